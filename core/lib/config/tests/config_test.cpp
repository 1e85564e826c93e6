/*
 * Unit tests of Config. A table drives parse over pairs, ignored lines and syntax errors, with and
 * without preserve, and a byte-by-byte check pins the three character classes over all 256 values.
 * File tests in a temporary folder cover read order and failures, long lines, the quoting chosen
 * by write, and round trips. A forked child under a file-size limit shows that a failed write
 * leaves the old file and its mode intact. The last tests check get_int and get_bool, and that
 * reading an absent key inserts it.
 */
#include "core/lib/config/config.h"

#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <filesystem>
#include <iterator>
#include <vector>

namespace {

// These mirror the values of ParseResult in config.cpp.
const int kPair = 0;
const int kIgnored = 1;
const int kSyntaxError = 2;

// A null key or value means parse must leave that output alone, which the "untouched" sentinels
// below detect.
struct ParseCase {
    const char *line;
    bool preserve;
    int result;
    const char *key;
    const char *value;
};

TEST(ConfigParse, ClassifiesLines) {
    // "lastline" is ignored and "key\n" is an error. A bare key followed by NUL is ignored, while
    // one followed by a newline is checked for an '='.
    const ParseCase cases[] = {
        // pairs
        {"key=value\n", false, kPair, "key", "value"},
        {"  a.b-c_9 \t=  v \r\n", false, kPair, "a.b-c_9", "v"},
        {"=value", false, kPair, "", "value"},
        {"  = x", false, kPair, "", "x"},
        {"k=\"\"", false, kPair, "k", ""},
        {"k=''", false, kPair, "k", ""},
        {"k = 'a b' # note\n", false, kPair, "k", "a b"},
        {"k = 'a b' # note\n", true, kPair, "k", "'a b'"},
        {"k=\"x 'y' #=z\"", false, kPair, "k", "x 'y' #=z"},
        {"k=\"q\"", true, kPair, "k", "\"q\""},
        {"k=bare", true, kPair, "k", "bare"},
        {"k=a#b", false, kPair, "k", "a#b"},
        {"k=#start", false, kPair, "k", "#start"},
        {"k=a=b'\"c", false, kPair, "k", "a=b'\"c"},
        {"k=v #comment", false, kPair, "k", "v"},
        {"k=v\t", false, kPair, "k", "v"},
        {"k=\xc3\xa9t\xc3\xa9", false, kPair, "k", "\xc3\xa9t\xc3\xa9"},
        // ignored
        {"", false, kIgnored, nullptr, nullptr},
        {"\n", false, kIgnored, nullptr, nullptr},
        {" \t \r\n", false, kIgnored, nullptr, nullptr},
        {"# comment = x\n", false, kIgnored, nullptr, nullptr},
        {"   #", false, kIgnored, nullptr, nullptr},
        {"key#=x", false, kIgnored, nullptr, nullptr},
        {"lastline", false, kIgnored, nullptr, nullptr},
        // syntax errors
        {"key\n", false, kSyntaxError, nullptr, nullptr},
        {"key #c", false, kSyntaxError, nullptr, nullptr},
        {"k=", false, kSyntaxError, nullptr, nullptr},
        {"k=  \t\n", false, kSyntaxError, nullptr, nullptr},
        {"k=v more", false, kSyntaxError, nullptr, nullptr},
        {"k@y=v", false, kSyntaxError, nullptr, nullptr},
        {"k \"v\"", false, kSyntaxError, nullptr, nullptr},
        {"k=\"open", false, kSyntaxError, nullptr, nullptr},
        {"k='a\tb'", false, kSyntaxError, nullptr, nullptr},
        {"k=\"v\"x", false, kSyntaxError, nullptr, nullptr},
        {"k=a\x7f", false, kSyntaxError, nullptr, nullptr},
    };
    for (const ParseCase &c : cases) {
        Config config;
        config.set_preserve(c.preserve);
        // parse writes NULs into its line, so each case gets a writable copy of its string
        // literal, NUL included.
        std::vector<char> buffer(c.line, c.line + strlen(c.line) + 1);
        std::string key = "untouched";
        std::string value = "untouched";
        const int result =
            config.parse(buffer.data(), static_cast<int>(buffer.size() - 1), key, value);
        EXPECT_EQ(result, c.result) << "line: " << c.line;
        EXPECT_EQ(key, c.key != nullptr ? c.key : "untouched") << "line: " << c.line;
        EXPECT_EQ(value, c.value != nullptr ? c.value : "untouched") << "line: " << c.line;
    }
}

TEST(ConfigParse, EndsKeyAndValueInTheBuffer) {
    Config config;
    char line[] = "key = 'v w' #c";
    std::string key;
    std::string value;
    // A length of 0 is passed to show that parse goes by the NUL alone.
    ASSERT_EQ(config.parse(line, 0, key, value), kPair);
    // Traced: the space after "key" and the closing quote after "v w" become NULs, turning the 14
    // bytes into "key\0= 'v w\0 #c"; the opening quote and the comment stay.
    EXPECT_EQ(std::string(line, sizeof(line) - 1), std::string("key\0= 'v w\0 #c", 14));
}

TEST(ConfigCharacterClasses, BoundaryBytes) {
    for (int c = 0; c < 256; ++c) {
        const bool alnum =
            (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        EXPECT_EQ(Config::is_key_char(c), alnum || c == '-' || c == '.' || c == '_') << c;
        EXPECT_EQ(Config::is_space(c), c == ' ' || (c >= 9 && c <= 13)) << c;
        EXPECT_EQ(Config::is_value_char(c), c >= 32 && c != 127) << c;
    }
}

class ConfigFileTest : public ::testing::Test {
protected:
    // The counter gives each call a file name of its own, so cases in one test do not overwrite
    // each other.
    std::string fileWith(const std::string &text) {
        const std::string path = m_dir.file("file" + std::to_string(m_count++) + ".conf");
        EXPECT_TRUE(vanetest::writeFile(path, text));
        return path;
    }

    static std::vector<std::pair<std::string, std::string>> pairsOf(const Config &config) {
        return {config.begin(), config.end()};
    }

    vanetest::TempDir m_dir;
    int m_count = 0;
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST_F(ConfigFileTest, ReadAddsPairsInKeyOrderAndTheLastLineWins) {
    Config config;
    config["held"] = "before";
    // This covers a comment, a blank line, a CRLF line ('\r' counts as space) and a final word
    // with no line feed, which is ignored.
    const std::string path = fileWith("# levels\n"
                                      "\n"
                                      "zeta = 1\n"
                                      "Alpha='x y'\n"
                                      "zeta=2 # again\r\n"
                                      "held=after\n"
                                      "tail"); // no final line feed
    EXPECT_EQ(config.read(path), 0);
    // "Alpha" sorts first because upper-case letters come before lower-case ones in byte order.
    // "held" shows that the file's value replaces one set by hand.
    EXPECT_EQ(pairsOf(config), (Pairs{{"Alpha", "x y"}, {"held", "after"}, {"zeta", "2"}}));

    Config fromPath(path);
    EXPECT_EQ(fromPath.get_int("zeta"), 2);
}

TEST_F(ConfigFileTest, ReadFailures) {
    Config config;
    config["kept"] = "1";
    EXPECT_EQ(config.read(""), -1);
    EXPECT_EQ(config.read(m_dir.file("missing.conf")), -1);
    // A folder opens but cannot be read, so ferror makes this fail too. None of these three
    // failures touches the pairs already held.
    EXPECT_EQ(config.read(m_dir.path()), -1);
    EXPECT_EQ(pairsOf(config), (Pairs{{"kept", "1"}}));

    // A syntax error, even in the last line, empties everything held.
    EXPECT_EQ(config.read(fileWith("a=1\nb=2\nbad line")), -1);
    EXPECT_TRUE(pairsOf(config).empty());

    // Through the constructor the error is only visible as an empty map.
    Config fromBad(fileWith("a=1\nkey\n"));
    EXPECT_TRUE(pairsOf(fromBad).empty());
}

TEST_F(ConfigFileTest, LongLinesAreReadInPieces) {
    // A line of 8,191 bytes or more goes on as a further line after its first piece.
    const std::string value(8191 - 2, 'v');
    Config config;
    EXPECT_EQ(config.read(fileWith("k=" + value + "next=1\n")), 0);
    EXPECT_EQ(pairsOf(config), (Pairs{{"k", value}, {"next", "1"}}));
}

TEST_F(ConfigFileTest, WriteChoosesQuotesPerValueAndReadsBack) {
    Config config;
    config["empty"] = "";
    config["plain"] = "a b";
    config["dq"] = "say \"hi\"";
    config["both"] = "it's\"x\"";
    const std::string path = m_dir.file("out.conf");
    ASSERT_EQ(config.write(path), 0);
    // Per value: "both" holds both quote kinds and goes bare, "dq" holds a double quote and gets
    // single quotes, and the others get double quotes.
    EXPECT_EQ(vanetest::readFile(path), "both=it's\"x\"\n"
                                        "dq='say \"hi\"'\n"
                                        "empty=\"\"\n"
                                        "plain=\"a b\"\n");
    // Reading the written file must give back exactly the pairs that were written.
    Config back(path);
    EXPECT_EQ(pairsOf(back), pairsOf(config));

    // Overwrites, never appends.
    config.unset("both");
    // Unsetting an absent key is a no-op.
    config.unset("absent");
    ASSERT_EQ(config.write(path), 0);
    EXPECT_EQ(vanetest::readFile(path).find("both"), std::string::npos);
}

TEST_F(ConfigFileTest, PreserveKeepsQuotesThroughReadAndWrite) {
    const std::string text = "a='x y'\nb=\"q\"\nc=bare\n";
    Config config;
    config.set_preserve(true);
    ASSERT_EQ(config.read(fileWith(text)), 0);
    EXPECT_EQ(config["a"], "'x y'");
    const std::string path = m_dir.file("out.conf");
    ASSERT_EQ(config.write(path), 0);
    EXPECT_EQ(vanetest::readFile(path), text);
}

TEST_F(ConfigFileTest, WriteFailures) {
    Config config;
    config["k"] = "v";
    EXPECT_EQ(config.write(""), -1);
    EXPECT_EQ(config.write(m_dir.file("no/such/folder.conf")), -1);
}

TEST_F(ConfigFileTest, AFailedWriteLeavesTheOldFileWholeAndKeepsItsMode) {
    const std::string path = fileWith("old=\"kept\"\n");
    // A mode other than the default is set so the test can tell that write copied it.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);

    // A child that may write only a few bytes plays the full disk.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {16, 16};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        Config big;
        big["value"] = std::string(100000, 'x');
        ::_exit(big.write(path) == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "write did not report failure";
    // The failed write's temporary file never replaced the original.
    EXPECT_EQ(vanetest::readFile(path), "old=\"kept\"\n");

    Config config;
    config["new"] = "1";
    ASSERT_EQ(config.write(path), 0);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // Nothing but the file itself is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_dir.path()),
                            std::filesystem::directory_iterator()),
              1);
}

TEST(ConfigValues, GetIntTakesTheLeadingNumber) {
    // Extraction stops at the first byte that cannot continue an int, so "3.9" gives 3 and "12abc"
    // gives 12. Out-of-range input saturates at the int limits.
    const std::pair<const char *, int> cases[] = {
        {"42", 42},
        {"12abc", 12},
        {"  7", 7},
        {"-3", -3},
        {"+5", 5},
        {"abc", 0},
        {"", 0},
        {"99999999999", INT_MAX},
        {"-99999999999", INT_MIN},
        {"2147483647", INT_MAX},
        {"3.9", 3},
    };
    for (const auto &c : cases) {
        Config config;
        config["k"] = c.first;
        EXPECT_EQ(config.get_int("k"), c.second) << "'" << c.first << "'";
    }
}

TEST(ConfigValues, GetBoolIsTrueOnlyForLowerCaseTrue) {
    const std::pair<const char *, bool> cases[] = {
        {"true", true}, {"TRUE", false},  {"True", false},
        {"1", false},   {"true ", false}, {"", false},
    };
    for (const auto &c : cases) {
        Config config;
        config["k"] = c.first;
        EXPECT_EQ(config.get_bool("k"), c.second) << "'" << c.first << "'";
    }
}

TEST(ConfigValues, ReadingAnAbsentKeyAddsItEmpty) {
    Config config;
    EXPECT_EQ(config.get_int("n"), 0);
    EXPECT_FALSE(config.get_bool("b"));
    EXPECT_EQ(config["s"], "");
    // get_int and get_bool inserted their keys just as operator[] did, all with empty values.
    EXPECT_EQ((Pairs{config.begin(), config.end()}), (Pairs{{"b", ""}, {"n", ""}, {"s", ""}}));
}

} // namespace

// Secrets in log text are masked before logs leave the Mac.
#include "log/log_redactor.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

TEST(LogRedactor, MasksValuesOfSecretKeysInEveryWrittenForm) {
    struct Case {
        const char *text;
        const char *expected;
    };
    const Case cases[] = {
        {"send {\"token\": \"abc\", \"a\": 1}", "send {\"token\": \"********\", \"a\": 1}"},
        {"auth password=hunter2 user=ada", "auth password=******** user=ada"},
        {"otp: 123456\n", "otp: ********\n"},
        {"proxy_password='p w'", "proxy_password='********'"},
        {"Token=XYZ;next", "Token=********;next"},
        // Only whole keys: other words and keys without a value stay.
        {"tokens=3 passwordless token", "tokens=3 passwordless token"},
        {"no secrets here\n", "no secrets here\n"},
        {"\"password\": \"unterminated", "\"password\": \"********\""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.expected, redactLogText(c.text)) << c.text;
    }
}

// The gzip program compresses and decompresses for these tests, so that the
// library the copy uses checks neither its own input nor its own output.
class CompressedLogTest : public ::testing::Test {
protected:
    std::string file(const std::string &name) const { return m_dir.file(name); }

    // `text` as the gzip program compresses it.
    std::string gzipped(const std::string &text) const {
        EXPECT_TRUE(vanetest::writeFile(file("plain"), text));
        EXPECT_EQ(
            std::system(("gzip -c '" + file("plain") + "' > '" + file("plain.gz") + "'").c_str()),
            0);
        return vanetest::readFile(file("plain.gz"));
    }

    // The copy of `compressed`, decompressed by the gzip program, which must
    // find one whole stream with nothing after it.
    CompressedLogCopy copy(const std::string &compressed, uint64_t maxBytes, size_t maxLine,
                           std::string &text) const {
        EXPECT_TRUE(vanetest::writeFile(file("in.gz"), compressed));
        const int in = ::open(file("in.gz").c_str(), O_RDONLY | O_CLOEXEC);
        const int out =
            ::open(file("out.gz").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const CompressedLogCopy result = redactCompressedLog(in, out, maxBytes, maxLine);
        ::close(in);
        ::close(out);
        if (result == CompressedLogCopy::Copied) {
            EXPECT_EQ(
                std::system(("gzip -dc '" + file("out.gz") + "' > '" + file("out") + "'").c_str()),
                0);
            text = vanetest::readFile(file("out"));
        }
        return result;
    }

    vanetest::TempDir m_dir;
};

// What is inside a compressed log is masked as the same text is masked
// plain, whatever its pieces; what cannot be masked whole gives no copy.
TEST_F(CompressedLogTest, TheTextInsideIsMaskedOrTheCopyRefused) {
    const std::string lines = "Mar  1 10:00:00 [INFO] auth (12): {\"password\": \"Gz-pw-1\"}\n"
                              "Mar  1 10:00:01 [INFO] session (40): token=Gz-tok-2 accepted\n";
    // A secret across the copy's reads of 64 KiB, and no line end at the end.
    const std::string straddling = std::string(65536 - 10, 'x') + "\npassword=Gz-pw-3 kept";
    const std::string member = gzipped(lines);
    const std::string second = gzipped("proxy (3): password=Gz-pw-4\n");
    const std::string thousand = std::string(999, '.') + "\n";
    struct Case {
        const char *what;
        std::string compressed;
        uint64_t maxBytes;
        size_t maxLine;
        CompressedLogCopy result;
        std::string masked; // for a copy
    };
    const Case cases[] = {
        {"log lines", member, 1 << 20, 1 << 20, CompressedLogCopy::Copied, redactLogText(lines)},
        {"a secret across the reads", gzipped(straddling), 1 << 20, 1 << 20,
         CompressedLogCopy::Copied, redactLogText(straddling)},
        {"two members one after the other", member + second, 1 << 20, 1 << 20,
         CompressedLogCopy::Copied, redactLogText(lines + "proxy (3): password=Gz-pw-4\n")},
        {"exactly the bound", gzipped(thousand + thousand), 2000, 1000, CompressedLogCopy::Copied,
         thousand + thousand},
        {"a byte past the bound", gzipped(thousand + thousand + "\n"), 2000, 1 << 20,
         CompressedLogCopy::TooLarge, ""},
        {"a bomb of zeros", gzipped(std::string(2 << 20, '\0')), 1 << 20, 4 << 20,
         CompressedLogCopy::TooLarge, ""},
        {"a line that waits past the bound for its end", gzipped(std::string(100000, '-') + "\n"),
         1 << 20, 1000, CompressedLogCopy::LineTooLong, ""},
        {"plain text", lines, 1 << 20, 1 << 20, CompressedLogCopy::Unreadable, ""},
        {"cut short", member.substr(0, member.size() - 12), 1 << 20, 1 << 20,
         CompressedLogCopy::Unreadable, ""},
        {"damaged inside", member.substr(0, 12) + std::string(40, '\x55') + member.substr(52),
         1 << 20, 1 << 20, CompressedLogCopy::Unreadable, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string text;
        EXPECT_EQ(copy(c.compressed, c.maxBytes, c.maxLine, text), c.result);
        EXPECT_EQ(text, c.masked);
    }
}

} // namespace

/*
 * Tests the application logger set up by AppLogger::InitializeForApplication. The tests cover
 * per-component levels read from a level file, the line format, rotation into numbered files once
 * the log passes 1 MiB, the cap on kept generations, and several forked processes sharing one log.
 * Each test uses its own temporary directory as both directories passed to the logger. The fixture
 * destroys the "DEFAULT" logger after every test, so the next initialisation starts fresh. Helpers
 * read the log back and reduce it to the level letters written for each component.
 */
#include "ui-agent/common/app_logger.h"

#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Splits on '\n'. A final newline adds no empty last element, and empty text gives an empty
// vector.
std::vector<std::string> linesOf(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

class AppLoggerTest : public ::testing::Test {
protected:
    // Destroying the "DEFAULT" logger here keeps one test's levels and open log from reaching the
    // next test.
    void TearDown() override { Logger::Destroy("DEFAULT"); }

    // The level file is written only for non-empty text, so the default argument tests the case
    // where the file is absent. The same directory is passed twice, and the result is the
    // initialiser's status, which the tests expect to be 0.
    int init(const std::string &levelText = "") {
        std::string levelFile = m_dir.file(AppLogger::kLevelFileName);
        if (!levelText.empty()) {
            vanetest::writeFile(levelFile, levelText);
        }
        return AppLogger::InitializeForApplication(m_dir.path(), m_dir.path());
    }
    std::string logPath() const { return m_dir.file(AppLogger::kLogFileName); }
    std::string log() const { return vanetest::readFile(logPath()); }

    // Each message begins with the component name and ends with its level letter, which is the
    // shape writtenFor searches for.
    void writeAllLevels(const char *component) {
        VANE_LOG(ERROR, component, "%s E", component);
        VANE_LOG(WARNING, component, "%s W", component);
        VANE_LOG(INFO, component, "%s I", component);
        VANE_LOG(DEBUG, component, "%s D", component);
    }
    // The level letters written for the component, in order.
    std::string writtenFor(const std::string &component) {
        std::string letters;
        for (const std::string &line : linesOf(log())) {
            // Finds the message start that follows the source location, ": " then the component
            // then a space. The letter sits past the two separator characters, the name and one
            // space: for "ipc" found at 40, it is read at 40 + 3 + 3 = 46.
            const size_t at = line.find(": " + component + " ");
            if (at != std::string::npos) {
                letters += line.substr(at + component.size() + 3, 1);
            }
        }
        return letters;
    }

    vanetest::TempDir m_dir;
};

// Each case starts from an empty log and its own level file, then writes all four levels for two
// components and compares the letters that reached the log.
TEST_F(AppLoggerTest, LevelsComeFromTheLevelFile) {
    struct Case {
        const char *name;
        const char *levelFile;
        // which of error, warning, info, debug of default_component / of
        // client_manager_debug are written
        const char *defaultWritten;
        const char *managerWritten;
    };
    // Spaces around '=' and a trailing "# ..." are accepted, a value that is not a number silences
    // even errors, and a single malformed line makes the whole file count as absent.
    const Case cases[] = {
        {"no level file", "", "EW", "EW"},
        {"raised", "default_component=7\nclient_manager_debug = 6 # info\n", "EWID", "EWI"},
        {"lowered", "default_component=3\n", "E", "EW"},
        {"not a number counts as 0", "client_manager_debug=high\n", "EW", ""},
        {"one bad line cancels the file", "default_component=7\nthis is not a pair\n", "EW", "EW"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The log, the level file and the logger are all removed first, so initialisation reads
        // only this case's file and the log holds only this case's lines.
        fs::remove(logPath());
        fs::remove(m_dir.file(AppLogger::kLevelFileName));
        Logger::Destroy("DEFAULT");
        ASSERT_EQ(init(c.levelFile), 0);
        writeAllLevels(AppLogger::kDefaultComponent);
        writeAllLevels(AppLogger::kClientManagerComponent);
        // The logger is destroyed before reading, so the read takes place after it has finished
        // with the file.
        Logger::Destroy("DEFAULT");

        EXPECT_EQ(writtenFor(AppLogger::kDefaultComponent), c.defaultWritten);
        EXPECT_EQ(writtenFor(AppLogger::kClientManagerComponent), c.managerWritten);
    }
}

TEST_F(AppLoggerTest, LinesCarryTheStampWithoutZoneThenTheMessage) {
    // Level 7 for default_component lets DEBUG through, while "ipc", which has no entry, keeps the
    // default and drops INFO.
    ASSERT_EQ(init("default_component=7\n"), 0);
    EXPECT_TRUE(Logger::IsNeedToLog(Logger::LEVEL_DEBUG, AppLogger::kDefaultComponent));
    EXPECT_FALSE(Logger::IsNeedToLog(Logger::LEVEL_INFO, "ipc"));
    VANE_LOG(ERROR, AppLogger::kDefaultComponent, "Failed to recv response from service");
    VANE_LOG(DEBUG, AppLogger::kDefaultComponent, "detail");
    const std::vector<std::string> lines = linesOf(log());
    ASSERT_EQ(lines.size(), 2u) << log();
    // Month abbreviation, day and time with no year or zone, then the level in brackets, the
    // source file's base name and line number, and the message.
    const std::regex line(
        "[A-Z][a-z]{2} [0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\[(ERROR|DEBUG)\\] "
        "app_logger_test\\.cpp \\([0-9]+\\): .*");
    for (const std::string &l : lines) {
        EXPECT_TRUE(std::regex_match(l, line)) << l;
    }
}

// With no level file, INFO is off and WARNING is on, even for a component name that appears
// nowhere.
TEST_F(AppLoggerTest, NoLevelFileMeansNoInformation) {
    ASSERT_EQ(init(), 0);
    EXPECT_FALSE(Logger::IsNeedToLog(Logger::LEVEL_INFO, AppLogger::kDefaultComponent));
    EXPECT_TRUE(Logger::IsNeedToLog(Logger::LEVEL_WARNING, "channel_debug"));
}

TEST_F(AppLoggerTest, TheLinePassingOneMebibyteIsWrittenWholeThenRotated) {
    ASSERT_EQ(init(), 0);
    const std::string filler(1000, 'x');
    // Lines of about 1060 bytes: the 990th passes 1 MiB.
    int written = 0;
    // Rotation shows up as the appearance of "_0", so the loop ends right after the line that
    // triggered it. The cap of 2000 stops the loop if no rotation ever happens.
    while (!fs::exists(logPath() + "_0")) {
        VANE_LOG(ERROR, AppLogger::kDefaultComponent, "%d %s", written, filler.c_str());
        ++written;
        ASSERT_LT(written, 2000);
    }
    const std::string rotated = vanetest::readFile(logPath() + "_0");
    // The size bounds allow at most one line past 1 MiB. The line count and the last line's number
    // show that the line crossing the limit went whole into "_0" rather than into the new file.
    EXPECT_GT(rotated.size(), 1048576u);
    EXPECT_LT(rotated.size(), 1048576u + 1100u);
    const std::vector<std::string> lines = linesOf(rotated);
    ASSERT_EQ(static_cast<int>(lines.size()), written);
    EXPECT_NE(lines.back().find(std::to_string(written - 1) + " " + filler), std::string::npos);
    EXPECT_EQ(rotated.back(), '\n');
    // The live log is empty right after rotation and takes new lines.
    EXPECT_EQ(fs::file_size(logPath()), 0u);
    VANE_LOG(ERROR, AppLogger::kDefaultComponent, "after");
    EXPECT_NE(log().find("after"), std::string::npos);
}

// Generation i is written and then rotated into "_0", so after 52 rounds "_0" holds 51 and "_48"
// holds 51 − 48 = 3. Only 49 files remain: generations 0 to 2, which would be "_49" to "_51", are
// gone.
TEST_F(AppLoggerTest, FiftyRotationsKeepFortyNineNumberedFiles) {
    ASSERT_EQ(init(), 0);
    for (int i = 0; i < 52; ++i) {
        VANE_LOG(ERROR, AppLogger::kDefaultComponent, "generation %d", i);
        ASSERT_EQ(Logger::Rotate("DEFAULT"), 0);
    }
    for (int n = 0; n <= 48; ++n) {
        EXPECT_TRUE(fs::exists(logPath() + "_" + std::to_string(n))) << n;
    }
    EXPECT_FALSE(fs::exists(logPath() + "_49"));
    EXPECT_FALSE(fs::exists(logPath() + "_50"));
    EXPECT_NE(vanetest::readFile(logPath() + "_0").find("generation 51"), std::string::npos);
    EXPECT_NE(vanetest::readFile(logPath() + "_48").find("generation 3"), std::string::npos);
}

// Several sessions of the user write the same ui.log and rotate it: every
// line ends up whole in exactly one of the files.
TEST_F(AppLoggerTest, SessionsSharingTheLogLoseNoLinesAcrossRotations) {
    // Four processes write 1500 lines of more than 700 bytes each, about 4 MiB in all, which
    // forces several rotations while the processes compete for the same files.
    const int kSessions = 4;
    const int kLines = 1500;
    const std::string filler(700, 'y');
    std::vector<pid_t> children;
    for (int s = 0; s < kSessions; ++s) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // Each child initialises its own logger and leaves with _exit, so the test framework's
        // exit handling does not run in the child. Exit status 1 reports a failed initialisation.
        if (pid == 0) {
            if (AppLogger::InitializeForApplication(m_dir.path(), m_dir.path()) != 0) {
                ::_exit(1);
            }
            for (int i = 0; i < kLines; ++i) {
                VANE_LOG(ERROR, AppLogger::kDefaultComponent, "session %d line %d %s", s, i,
                         filler.c_str());
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    std::map<std::string, int> seen;
    int files = 0;
    const std::regex whole("[A-Z][a-z]{2} [0-9]{2} [0-9:]{8} \\[ERROR\\] app_logger_test\\.cpp "
                           "\\([0-9]+\\): (session [0-9]+ line [0-9]+) y{700}");
    for (const auto &entry : fs::directory_iterator(m_dir.path())) {
        const std::string name = entry.path().filename().string();
        // rfind with position 0 is a prefix test. The lock file shares the prefix but holds no log
        // lines.
        if (name.rfind(AppLogger::kLogFileName, 0) != 0 || name == "ui.log.lock") {
            continue;
        }
        ++files;
        for (const std::string &line : linesOf(vanetest::readFile(entry.path().string()))) {
            std::smatch match;
            // Every line must match the whole pattern, with exactly 700 filler characters, so a
            // line interleaved with another or cut short fails here.
            ASSERT_TRUE(std::regex_match(line, match, whole)) << name << ": " << line.substr(0, 80);
            ++seen[match[1]];
        }
    }
    EXPECT_GE(files, 4) << "about 4 MiB were written";
    // Every session and line pair must appear, and each exactly once, across all the files
    // together.
    EXPECT_EQ(static_cast<int>(seen.size()), kSessions * kLines);
    for (const auto &pair : seen) {
        ASSERT_EQ(pair.second, 1) << pair.first;
    }
}

} // namespace

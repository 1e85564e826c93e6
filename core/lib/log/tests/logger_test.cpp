/*
 * Drives the Logger only through its public static calls. Logs are written to files in a per-test
 * temporary directory, then read back and matched exactly or against regexes built on the default
 * stamp. LoggerTest clears every log before and after each test, and initFileLog creates a file
 * log with an optional level file. CallerLinesTest adds lines of a known byte size and a reader
 * that collects their numbers and the counts in their left-out notes, so the per-caller budgets of
 * CallerScope can be measured. The threaded tests check that lines stay whole and none are lost
 * across rotation, re-initialization, destruction and first use of new names.
 */
#include "core/lib/log/logger.h"

#include "macsim/clock.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

// Matches the default stampFormat "%b %d %H:%M:%S %z ": a three-letter month, a two-digit day, the
// time, a signed four-digit zone and the trailing space. It carries no anchors, so each test adds
// ^ and $ where the whole text must match.
const char kStamp[] = "[A-Z][a-z]{2} [0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [-+][0-9]{4} ";

// getline drops each line feed, and a final line feed yields no empty last element. An empty line
// in the middle does yield one: "a\n\nb" gives three lines. An empty text gives none.
std::vector<std::string> linesOf(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// Every test starts and ends without logs, so a record left over by one test
// cannot decide the outcome of the next.
class LoggerTest : public ::testing::Test {
protected:
    // Destroy() without a name also drops logs created by first use in an earlier test, such as
    // the stderr fallback for "DEFAULT".
    void SetUp() override { Logger::Destroy(); }
    void TearDown() override { Logger::Destroy(); }

    // The log file is named after the log, so two logs in one test never share a file. EXPECT
    // rather than ASSERT lets a failed Initialize report and go on; it cannot return from a helper
    // that has a value.
    std::string initFileLog(const std::string &levelFileText = "", const std::string &prefix = "",
                            int rotateCount = 70, const std::string &name = "DEFAULT") {
        std::string levelFile;
        if (!levelFileText.empty()) {
            // The same level file name is used for every log, so each call with text overwrites
            // the previous one.
            levelFile = m_dir.file("service.debug");
            vanetest::writeFile(levelFile, levelFileText);
        }
        const std::string path = m_dir.file(name + ".txt");
        EXPECT_EQ(
            Logger::Initialize(Logger::TYPE_FILE, path, levelFile, prefix, rotateCount, 1, name),
            0);
        return path;
    }

    vanetest::TempDir m_dir;
};

TEST_F(LoggerTest, BeforeInitializeErrorsGoToStandardErrorWithStampAndLineFeed) {
    testing::internal::CaptureStderr();
    // No Initialize has run, so the first use creates "DEFAULT" writing to standard error with
    // levels 2 to 4. The ERROR line gains the stamp and a line feed, while the INFO line at level
    // 6 is filtered away, which is why the regex allows exactly one line.
    Logger::LogMsg(3, "default_component", "[ERROR] %s (%d): open failed", "disk.cpp", 42);
    Logger::LogMsg(6, "default_component", "[INFO] %s (%d): progress\n", "disk.cpp", 43);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_match(
        err,
        std::regex(std::string("^") + kStamp + "\\[ERROR\\] disk\\.cpp \\(42\\): open failed\n$")))
        << err;
}

TEST_F(LoggerTest, ComponentLevelsDecideWhatIsWritten) {
    struct Case {
        const char *levelFile;
        const char *component;
        int level;
        bool written;
    };
    // Worked case: with "default_component=7" a level 7 message passes, but "connection" still
    // falls back to 4, so its level 6 is dropped. With "default_component=2", level 3 is above 2
    // and is dropped.
    const Case cases[] = {
        {"", "default_component", 2, true},
        {"", "default_component", 3, true},
        {"", "default_component", 4, true},
        {"", "default_component", 6, false},
        {"", "default_component", 7, false},
        {"", "connection", 4, true},
        {"", "connection", 6, false},
        {"default_component=7\n", "default_component", 7, true},
        {"default_component=7\n", "connection", 6, false},
        {"default_component=7\nconnection=6\n", "connection", 6, true},
        {"default_component=7\nconnection=6\n", "connection", 7, false},
        {"default_component=2\n", "default_component", 3, false},
        // A faulty file sets nothing, not even the levels before the fault.
        {"default_component=7\nbroken line\n", "default_component", 7, false},
        {"default_component=7\nbroken line\n", "default_component", 4, true},
    };
    // Each case gets a fresh log, and at its end the file is removed, so finding "message" can
    // only see this case's line.
    for (const Case &c : cases) {
        const std::string path = initFileLog(c.levelFile);
        Logger::LogMsg(c.level, c.component, "message %d", c.level);
        const bool written = vanetest::readFile(path).find("message") != std::string::npos;
        EXPECT_EQ(written, c.written)
            << "levels '" << c.levelFile << "' component " << c.component << " level " << c.level;
        // The filter query must agree with what was actually written for every case.
        EXPECT_EQ(Logger::IsNeedToLog(c.level, c.component), c.written);
        Logger::Destroy("DEFAULT");
        std::filesystem::remove(path);
    }
}

TEST_F(LoggerTest, FileLinesCarryStampPrefixAndOneLineFeed) {
    macsim::ScopedFakeClock fake;
    // Makes the milliseconds printed on DEBUG lines the part of the clock's time below one second,
    // rather than a value that only holds at a whole second.
    fake->advance(std::chrono::milliseconds(1000 - 17)); // any offset into a second
    // Level 9 lets every level through, including the 8 used for the unstamped line below.
    const std::string path = initFileLog("default_component=9\n", "[agent] ");

    // Expected per line: a text already ending in a line feed gets no second one, and the INFO
    // text without one gets one. DEBUG adds ":" and the milliseconds after the stamp's space.
    // Level 8 gets no stamp at all, but still the prefix.
    Logger::LogMsg(3, "default_component", "[ERROR] %s (%d): first\n", "a.cpp", 1);
    Logger::LogMsg(6, "default_component", "[INFO] %s (%d): second", "a.cpp", 2);
    Logger::LogMsg(7, "default_component", "[DEBUG] %s (%d): third\n", "a.cpp", 3);
    Logger::LogMsg(8, "default_component", "unstamped\n");

    using namespace std::chrono;
    // The stamp is rebuilt from the clock's wall time the way the log is expected to build it:
    // local time of the whole seconds, and milliseconds as (micros % 1000000) / 1000. For example,
    // 983 ms prints as ":983". to_string adds no zero padding, so 5 ms would print ":5".
    const auto now = fake->wallNow();
    const auto micros = duration_cast<microseconds>(now.time_since_epoch()).count();
    const time_t secs = static_cast<time_t>(micros / 1000000);
    struct tm local;
    localtime_r(&secs, &local);
    char stamp[64];
    strftime(stamp, sizeof(stamp), "%b %d %H:%M:%S %z ", &local);
    const std::string s(stamp);
    const std::string ms = std::to_string((micros % 1000000) / 1000);

    EXPECT_EQ(vanetest::readFile(path),
              s + "[agent] [ERROR] a.cpp (1): first\n" + s + "[agent] [INFO] a.cpp (2): second\n" +
                  s + ":" + ms + " [agent] [DEBUG] a.cpp (3): third\n" + "[agent] unstamped\n");
}

// A plain call with exactly one extra argument that is 0 must not be taken for
// the started-argument-list form.
TEST_F(LoggerTest, SingleZeroArgumentAndStartedListsAreFormatted) {
    const std::string path = initFileLog();
    // A literal 0 is an int, not a null pointer constant, so acceptsVaList cannot take it and the
    // template drops out; the call must pick the variadic form.
    Logger::LogMsg(std::string("DEFAULT"), 3, "default_component", "zero=%d\n", 0);
    // nullptr_t could convert to a pointer-based va_list, which is why the template also excludes
    // it. The name is a literal here, and it still reaches the named variadic form.
    Logger::LogMsg("DEFAULT", 3, "default_component", "null=%p\n", nullptr);

    // Each helper starts its list, hands it to one of the two started-list entry points and ends
    // it; the list is used only once.
    struct Forward {
        static void viaList(const char *format, ...) {
            va_list args;
            va_start(args, format);
            Logger::LogMsg("DEFAULT", 3, "default_component", format, args);
            va_end(args);
        }
        static void viaList2(const char *format, ...) {
            va_list args;
            va_start(args, format);
            Logger::LogMsg2(3, "default_component", format, args, "DEFAULT");
            va_end(args);
        }
    };
    Forward::viaList("list=%s %d\n", "x", 5);
    Forward::viaList2("list2=%s %d\n", "y", 6);

    const std::vector<std::string> lines = linesOf(vanetest::readFile(path));
    // Four lines show that no call was dropped and each kept exactly one line feed.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find("zero=0"), std::string::npos) << lines[0];
    // What %p prints for a null pointer is up to the C library, so only the text before it is
    // checked.
    EXPECT_NE(lines[1].find("null="), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("list=x 5"), std::string::npos) << lines[2];
    EXPECT_NE(lines[3].find("list2=y 6"), std::string::npos) << lines[3];
}

TEST_F(LoggerTest, FileLogThatCannotOpenFailsAndStaysSilent) {
    // An empty path and a path inside a missing directory both fail with -1 and leave "DEFAULT"
    // disabled instead of falling back to standard error.
    EXPECT_EQ(Logger::Initialize(Logger::TYPE_FILE, "", "", "", 70, 1), -1);
    EXPECT_EQ(Logger::Initialize(Logger::TYPE_FILE, m_dir.file("missing/log.txt"), "", "", 70, 1),
              -1);
    testing::internal::CaptureStderr();
    Logger::LogMsg(2, "default_component", "[CRIT] lost\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(Logger::IsNeedToLog(2, "default_component"));
    // SetCompLevel is ignored while disabled, so the component still reports the default 4.
    Logger::SetCompLevel("DEFAULT", "default_component", 7);
    EXPECT_EQ(Logger::GetCompLevel("DEFAULT", "default_component"), 4);

    // A later successful Initialize brings it back.
    const std::string path = initFileLog();
    Logger::LogMsg(2, "default_component", "[CRIT] back\n");
    EXPECT_NE(vanetest::readFile(path).find("[CRIT] back"), std::string::npos);
}

TEST_F(LoggerTest, ReinitializeAppendsAndDestroyReturnsTheNameToDefaults) {
    const std::string path = initFileLog();
    Logger::LogMsg(3, "default_component", "one\n");
    // Initializing the same path again appends, so "one" survives beside "two".
    initFileLog();
    Logger::LogMsg(3, "default_component", "two\n");
    Logger::Destroy("DEFAULT");
    // Destroying a name that was never created must be harmless.
    Logger::Destroy("never-created");

    testing::internal::CaptureStderr();
    // After Destroy the name is created afresh on first use, so this line goes to standard error
    // and not to the old file.
    Logger::LogMsg(3, "default_component", "three\n");
    const std::string err = testing::internal::GetCapturedStderr();

    const std::vector<std::string> lines = linesOf(vanetest::readFile(path));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("one"), std::string::npos);
    EXPECT_NE(lines[1].find("two"), std::string::npos);
    EXPECT_NE(err.find("three"), std::string::npos);
}

TEST_F(LoggerTest, SystemLogGetsPrefixAndMessageWithoutStampOrLineFeed) {
    // The system log is read back from var/log/system.log under the directory named by this
    // variable. The path passed to Initialize is not used by this kind.
    vanetest::ScopedEnv root("HALCYRA_ROOT", m_dir.path());
    ASSERT_EQ(Logger::Initialize(Logger::TYPE_SYSLOG, "ignored", "", "agent: ", 70, 1), 0);
    // Trace: "started 7" gets the prefix and no line feed of its own; "stopped\n" keeps its own
    // line feed. Level 6 is filtered. That is where the doubled line feed at the end comes from.
    Logger::LogMsg(3, "default_component", "started %d", 7);
    Logger::LogMsg(4, "default_component", "stopped\n");
    Logger::LogMsg(6, "default_component", "filtered");
    // The stand-in ends each record with one line feed of its own.
    EXPECT_EQ(vanetest::readFile(m_dir.file("var/log/system.log")),
              "agent: started 7\nagent: stopped\n\n");
}

TEST_F(LoggerTest, StandardStreamsAndUnknownKinds) {
    // A standard output log stamps the text and appends the line feed, as the file log does.
    ASSERT_EQ(Logger::Initialize(Logger::TYPE_STDOUT, "", "", "", 70, 1, "out"), 0);
    testing::internal::CaptureStdout();
    Logger::LogMsg("out", 3, "default_component", "to stdout");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::regex_match(out, std::regex(std::string("^") + kStamp + "to stdout\n$")))
        << out;

    // Any other kind opens its path like a file log but writes the bare message
    // to standard error.
    const std::string path = m_dir.file("odd.txt");
    // Kind 5 matches none of the named kinds. It writes the message with no prefix, stamp or line
    // feed, and the opened file stays empty.
    ASSERT_EQ(Logger::Initialize(5, path, "", "pfx ", 70, 1, "odd"), 0);
    testing::internal::CaptureStderr();
    Logger::LogMsg("odd", 3, "default_component", "bare %d", 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "bare 1");
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(vanetest::readFile(path), "");
}

// The size past which RotateIfFileBig and the per-message counting rotate a file log.
const int kMiB = 1024 * 1024;

TEST_F(LoggerTest, RotatesOnlyWhenTheCountPassesOneMebibyte) {
    // The length of one line, learnt from a log of its own.
    const std::string probe = initFileLog("", "", 70, "probe");
    Logger::LogMsg("probe", 3, "default_component", "[ERROR] %s (%d): payload\n", "x.cpp", 9);
    const size_t lineLength = vanetest::readFile(probe).size();
    ASSERT_GT(lineLength, 0u);

    // An existing file keeps growing from its size.
    const std::string path = m_dir.file("log.txt");
    // Seeded with kMiB - L bytes, so one more line of length L brings the file to exactly kMiB.
    // Being exactly at the limit is not past it, so no rotation happens.
    ASSERT_TRUE(vanetest::writeFile(path, std::string(kMiB - lineLength, 'a')));
    ASSERT_EQ(Logger::Initialize(Logger::TYPE_FILE, path, "", "", 70, 1), 0);

    Logger::LogMsg(3, "default_component", "[ERROR] %s (%d): payload\n", "x.cpp", 9);
    EXPECT_EQ(std::filesystem::file_size(path), static_cast<uintmax_t>(kMiB));
    EXPECT_FALSE(std::filesystem::exists(path + "_0"));

    // Now kMiB + L passes the limit. The line is written first, then the file is rotated, so _0
    // holds kMiB + L and the new file is empty.
    Logger::LogMsg(3, "default_component", "[ERROR] %s (%d): payload\n", "x.cpp", 9);
    ASSERT_TRUE(std::filesystem::exists(path + "_0"));
    EXPECT_EQ(std::filesystem::file_size(path + "_0"), kMiB + lineLength);
    EXPECT_EQ(std::filesystem::file_size(path), 0u);

    // The counter starts again from zero: the next line lands in the new file.
    Logger::LogMsg(3, "default_component", "[ERROR] %s (%d): payload\n", "x.cpp", 9);
    EXPECT_EQ(std::filesystem::file_size(path), lineLength);
    EXPECT_FALSE(std::filesystem::exists(path + "_1"));
}

TEST_F(LoggerTest, RotationKeepsOneNumberedFileFewerThanTheRotateCount) {
    // rotateCount 10 keeps at most 9 numbered files, _0 to _8.
    const std::string path = initFileLog("", "", 10);
    // Twelve write-then-rotate rounds: _n ends with marker 11 - n. Markers 0 to 2 were pushed past
    // _8 and are gone, and the current file is empty after the last rotation.
    for (int i = 0; i < 12; ++i) {
        Logger::LogMsg(3, "default_component", "marker %d\n", i);
        ASSERT_EQ(Logger::Rotate("DEFAULT"), 0);
    }
    EXPECT_EQ(vanetest::readFile(path), "");
    for (int n = 0; n <= 8; ++n) {
        const std::string numbered = path + "_" + std::to_string(n);
        EXPECT_NE(vanetest::readFile(numbered).find("marker " + std::to_string(11 - n) + "\n"),
                  std::string::npos)
            << numbered;
    }
    EXPECT_FALSE(std::filesystem::exists(path + "_9"));

    // The new file is the one that receives later lines.
    Logger::LogMsg(3, "default_component", "after\n");
    EXPECT_NE(vanetest::readFile(path).find("after"), std::string::npos);

    // Every generation is private to its owner, whatever the umask.
    for (const std::string &file : {path, path + "_0", path + "_8"}) {
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
    }
}

TEST_F(LoggerTest, RotateIfFileBigCountsBytesAndRotatesPastTheLimit) {
    const std::string path = initFileLog();
    struct Step {
        int bytes;
        bool rotatedAfter;
    };
    // Trace of the counter: kMiB is at the limit, so no rotation. -5 leaves it at kMiB rather than
    // lowering it. +1 reaches kMiB + 1 and rotates, resetting to 0. A further kMiB is again only
    // at the limit.
    const Step steps[] = {
        {kMiB, false}, // exactly at the limit
        {-5, false},   // negative counts are ignored
        {1, true},     // past it
        {kMiB, false}, // the counter restarted at zero
    };
    for (const Step &step : steps) {
        // Removing _0 first means its existence reflects only the current step.
        std::filesystem::remove(path + "_0");
        EXPECT_EQ(Logger::RotateIfFileBig("DEFAULT", step.bytes), 0);
        EXPECT_EQ(std::filesystem::exists(path + "_0"), step.rotatedAfter) << step.bytes;
    }

    // For a non-file log, RotateIfFileBig does nothing and returns 0, while Rotate reports -1.
    // Unlike a failed file rotation, this leaves the log writing.
    ASSERT_EQ(Logger::Initialize(Logger::TYPE_STDERR, "", "", "", 70, 1, "err"), 0);
    EXPECT_EQ(Logger::RotateIfFileBig("err", 2 * kMiB), 0);
    EXPECT_EQ(Logger::Rotate("err"), -1);
    testing::internal::CaptureStderr();
    Logger::LogMsg("err", 3, "default_component", "still here");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("still here"), std::string::npos);
}

TEST_F(LoggerTest, FailedRotationSilencesTheLogUntilItIsInitializedAgain) {
    const std::string path = initFileLog();
    // With its file gone, rotation fails, and the log disables itself instead of recreating the
    // file.
    std::filesystem::remove(path);
    EXPECT_EQ(Logger::Rotate("DEFAULT"), -1);

    testing::internal::CaptureStderr();
    Logger::LogMsg(2, "default_component", "[CRIT] dropped\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(std::filesystem::exists(path));
    // PrintToFilePointer returns 0 because the disabled log has no stream.
    EXPECT_EQ(Logger::PrintToFilePointer(std::string("DEFAULT"), "dropped too"), 0);

    initFileLog();
    Logger::LogMsg(2, "default_component", "[CRIT] written\n");
    EXPECT_NE(vanetest::readFile(path).find("written"), std::string::npos);
}

TEST_F(LoggerTest, ThreadsWriteWholeLinesAcrossARotation) {
    const std::string path = m_dir.file("log.txt");
    // 20000 bytes of room against 1200 lines of roughly 100 bytes forces one rotation in the
    // middle of the threads' writing. The rest fits in the new file.
    ASSERT_TRUE(vanetest::writeFile(path, std::string(kMiB - 20000, 'a') + "\n"));
    ASSERT_EQ(Logger::Initialize(Logger::TYPE_FILE, path, "", "", 70, 1), 0);

    const int threads = 4;
    const int perThread = 300;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t] {
            for (int i = 0; i < perThread; ++i) {
                // Each thread puts its own number both in the line-number field and in the text,
                // so a line spliced from two threads would fail the backreference below.
                Logger::LogMsg(3, "default_component", "[ERROR] %s (%d): thread %d message %d %s\n",
                               "w.cpp", t, t, i, std::string(40, 'x').c_str());
            }
        });
    }
    for (std::thread &worker : workers) {
        worker.join();
    }

    ASSERT_TRUE(std::filesystem::exists(path + "_0"));
    const std::regex line(std::string(kStamp) +
                          "\\[ERROR\\] w\\.cpp \\(([0-9])\\): thread \\1 message [0-9]+ x{40}");
    int count = 0;
    for (const std::string &file : {path + "_0", path}) {
        for (const std::string &text : linesOf(vanetest::readFile(file))) {
            // The seeded filler is a single line of 'a' characters and is the only line skipped.
            if (text.find_first_not_of('a') == std::string::npos) {
                continue; // the seeded filler
            }
            EXPECT_TRUE(std::regex_match(text, line)) << text;
            ++count;
        }
    }
    // Every message appears exactly once across the two generations, with none lost or duplicated
    // by the rotation.
    EXPECT_EQ(count, threads * perThread);
}

// Start-up and shut-down are meant to run alone, but a straggling thread must
// not bring the process down when a log is replaced or dropped under it.
TEST_F(LoggerTest, InitializeAndDestroyWhileOtherThreadsLog) {
    const std::string levelFile = m_dir.file("levels");
    // While "churn" is initialized, its level 7 lets the workers' level 6 lines into the file.
    ASSERT_TRUE(vanetest::writeFile(levelFile, "churn=7\n"));
    const std::string path = m_dir.file("churn.txt");
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&stop] {
            // Level 6 is dropped by the default record the name falls back to.
            while (!stop.load()) {
                Logger::LogMsg("churn", 6, "churn", "[INFO] %s (%d): busy\n", "c.cpp", 1);
            }
        });
    }
    // Even rounds drop only this name and odd rounds drop every log, so both Destroy paths run
    // under concurrent writers.
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(Logger::Initialize(Logger::TYPE_FILE, path, levelFile, "", 70, 1, "churn"), 0);
        if (i % 2 == 0) {
            Logger::Destroy("churn");
        } else {
            Logger::Destroy();
        }
    }
    stop = true;
    for (std::thread &worker : workers) {
        worker.join();
    }
    // Every line that reached the file must be whole; the number of lines depends on timing and is
    // not checked.
    for (const std::string &text : linesOf(vanetest::readFile(path))) {
        EXPECT_TRUE(std::regex_match(
            text, std::regex(std::string(kStamp) + "\\[INFO\\] c\\.cpp \\(1\\): busy")))
            << text;
    }
}

// The first message to a name creates its log; threads that do so at once,
// for the same names and for names of their own, must not corrupt the map of
// logs nor lose a log another thread set up.
TEST_F(LoggerTest, FirstUseOfNewNamesFromManyThreads) {
    // "kept" is created before the threads start; its line count proves no concurrent first use
    // replaced or lost it.
    const std::string path = initFileLog("", "", 70, "kept");
    const int threads = 6;
    const int names = 40;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t] {
            for (int i = 0; i < names; ++i) {
                // Level 6 is dropped by a fresh log: nothing reaches standard error.
                Logger::LogMsg("shared-" + std::to_string(i), 6, "default_component", "x");
                Logger::LogMsg("own-" + std::to_string(t) + "-" + std::to_string(i), 6,
                               "default_component", "x");
                Logger::LogMsg("kept", 3, "default_component", "[ERROR] t%d i%d\n", t, i);
            }
        });
    }
    for (std::thread &worker : workers) {
        worker.join();
    }
    // 6 threads × 40 rounds = 240 lines, all in the file of "kept".
    EXPECT_EQ(linesOf(vanetest::readFile(path)).size(), static_cast<size_t>(threads * names));
    for (int i = 0; i < names; ++i) {
        // Each shared name answers with the default filter, which lets level 4 pass.
        EXPECT_TRUE(Logger::IsNeedToLog(4, "default_component", "shared-" + std::to_string(i)));
    }
}

TEST_F(LoggerTest, PrintToFilePointerWritesStampAndTextOnly) {
    const std::string path = initFileLog("", "[prefix] ");
    // The prefix is not written and no line feed is appended.
    const int written = Logger::PrintToFilePointer(std::string("DEFAULT"), "raw %d", 5);
    const std::string text = vanetest::readFile(path);
    EXPECT_TRUE(std::regex_match(text, std::regex(std::string("^") + kStamp + "raw 5$"))) << text;
    // The returned count equals the bytes written, which for this new file is the whole file.
    EXPECT_EQ(written, static_cast<int>(text.size()));
}

TEST_F(LoggerTest, GetFileSizeReportsFailuresToTheNamedLog) {
    const std::string path = initFileLog("", "", 70, "side");
    Logger::LogMsg("side", 3, "default_component", "12345");
    EXPECT_EQ(Logger::GetFileSize(path, "side"),
              static_cast<int>(std::filesystem::file_size(path)));

    const std::string missing = m_dir.file("nope");
    // A missing file gives 0 and writes a stamped report to "side", so the file now holds the
    // "12345" line and that report.
    EXPECT_EQ(Logger::GetFileSize(missing, "side"), 0);
    const std::vector<std::string> lines = linesOf(vanetest::readFile(path));
    ASSERT_EQ(lines.size(), 2u);
    // The report names the path and carries the system's error text followed by errno in
    // parentheses.
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(std::string(kStamp) + "stat\\(" + missing +
                                                      "\\): No such file or directory \\(2\\)")))
        << lines[1];
}

TEST_F(LoggerTest, LogsOfDifferentNamesKeepTheirOwnFilesAndLevels) {
    const std::string main = initFileLog();
    const std::string side = initFileLog("", "", 10, "log_show");
    // Component levels belong to one log: raising "stream" in log_show leaves "DEFAULT" at 4.
    Logger::SetCompLevel("log_show", "stream", 7);
    EXPECT_EQ(Logger::GetCompLevel("log_show", "stream"), 7);
    EXPECT_EQ(Logger::GetCompLevel("DEFAULT", "stream"), 4);

    Logger::LogMsg("log_show", 7, "stream", "side debug\n");
    // Level 7 is above the default 4 of "DEFAULT" and is dropped, so the main file holds only
    // "main error".
    Logger::LogMsg(7, "stream", "main debug\n");
    Logger::LogMsg(3, "stream", "main error\n");
    EXPECT_NE(vanetest::readFile(side).find("side debug"), std::string::npos);
    EXPECT_EQ(vanetest::readFile(side).find("main"), std::string::npos);
    EXPECT_EQ(linesOf(vanetest::readFile(main)).size(), 1u);
}

// Lines a thread writes for a local caller who is neither root nor the
// daemon's own user. Each test takes users of its own: the callers' budgets
// belong to the process, not to a log.
class CallerLinesTest : public LoggerTest {
protected:
    static uid_t someUser(int n) {
        // The counter keeps counting across tests, so every call gives a user no earlier test has
        // charged. For example, with euid 1000 the base is 2000, and the first three calls with n
        // = 0, 1, 2 give 2000, 2011 and 2022. Values stay distinct while n is below 10, and they
        // never equal root or the daemon's own user.
        static int next = 0;
        const uid_t base = ::geteuid() == 0 ? 40000 : ::geteuid() + 1000;
        return static_cast<uid_t>(base + 10 * next++ + n);
    }

    // A line of `bytes` characters in all, with the stamp in front.
    static void writeLine(int n, size_t bytes = 200) {
        // The stamp is 22 characters.
        const size_t stamp = std::string("Jan 01 00:00:00 +0000 ").size();
        const std::string head = "[ERROR] c.cpp (" + std::to_string(n) + "): ";
        // Fills with 'f' so the whole line, stamp and line feed included, is `bytes` long. For n =
        // 7 the head is 19 characters, giving 200 - 22 - 19 - 1 = 158 'f'. `bytes` must exceed
        // stamp + head + 1, or the size_t subtraction wraps.
        Logger::LogMsg(3, "default_component", "%s%s\n", head.c_str(),
                       std::string(bytes - stamp - head.size() - 1, 'f').c_str());
    }

    // The numbers of the lines written, and the counts their notes give.
    static void readBack(const std::string &path, std::vector<int> &written,
                         unsigned long long &leftOut, const std::string &whose) {
        written.clear();
        leftOut = 0;
        // Captures the line's number and, when present, the count of the note at the end. `whose`
        // is inserted unescaped into the pattern. Every line must match, or the helper stops the
        // test.
        const std::regex number(R"(\[ERROR\] c\.cpp \((\d+)\): f+( \((\d+) more lines of )" +
                                whose + R"( left out of the log\))?$)");
        for (const std::string &line : linesOf(vanetest::readFile(path))) {
            std::smatch match;
            ASSERT_TRUE(std::regex_search(line, match, number)) << line;
            written.push_back(std::stoi(match[1]));
            if (match[3].matched) {
                leftOut += std::stoull(match[3]);
            }
        }
    }
};

// A caller's flood writes its burst, then its rate and no more; every line it
// caused is either written or counted in the note of its next written line.
TEST_F(CallerLinesTest, AFloodWritesTheBurstThenTheRateAndCountsWhatItLeftOut) {
    using namespace std::chrono_literals;
    macsim::ScopedFakeClock clock;
    const std::string path = initFileLog();
    const uid_t user = someUser(0);
    // 120 s at 1000 lines of 200 bytes each is 200000 bytes a second, far above the 2048 bytes a
    // second the budget refills.
    constexpr int kSeconds = 120;
    constexpr int kPerSecond = 1000;
    int sent = 0;
    {
        Logger::CallerScope scope(true, user);
        for (int s = 0; s < kSeconds; ++s) {
            for (int i = 0; i < kPerSecond; ++i) {
                writeLine(sent++);
                clock->advance(1ms);
            }
        }
        // Once the budget has refilled, the next line says what was left out.
        clock->advance(1s);
        writeLine(sent++);
    }
    const uintmax_t bytes = std::filesystem::file_size(path);
    // Upper bound: 32768 + 120 × 2048 = 278528 bytes, plus one line and room for notes. The lower
    // bound is 80% of the rate's share, 196608 bytes.
    EXPECT_LE(bytes,
              Logger::kCallerBurstBytes + kSeconds * Logger::kCallerBytesPerSecond + 200 + 1024);
    EXPECT_GE(bytes, kSeconds * Logger::kCallerBytesPerSecond * 0.8);
    // The bound stays under 1 MiB, so no rotation splits the lines being counted.
    EXPECT_LT(Logger::kCallerBurstBytes + kSeconds * Logger::kCallerBytesPerSecond, 1024.0 * 1024);

    std::vector<int> written;
    unsigned long long leftOut = 0;
    readBack(path, written, leftOut, "uid " + std::to_string(user));
    ASSERT_FALSE(written.empty());
    // Every line sent is either written or counted in a note.
    EXPECT_EQ(written.size() + leftOut, size_t(sent));
    EXPECT_EQ(written.back(), sent - 1);
    // The burst is written at once, then a line now and then.
    EXPECT_EQ(written[10], 10);
    // The middle written line comes from after the first second, once only the refill rate lets
    // lines through.
    EXPECT_GT(written[written.size() / 2], kPerSecond);
}

// Who is bounded: callers apart from one another (callers the kernel could
// not name as one), root, the daemon's own user and lines outside any scope
// never; an inner scope names its own caller until it ends; lines the level
// filter drops cost nothing.
TEST_F(CallerLinesTest, EachCallerHasItsOwnBudgetAndRootAndTheDaemonsOwnWorkNone) {
    macsim::ScopedFakeClock clock;
    const std::string path = initFileLog();
    // Far more than any budget, no time passing.
    const int flood = static_cast<int>(Logger::kCallerBurstBytes / 200) * 3;
    // Each scenario restarts the log and its file, but not the callers' budgets, which belong to
    // the process.
    const auto writtenOf = [&](const std::function<void()> &inScope) {
        Logger::Destroy();
        std::filesystem::remove(path);
        initFileLog();
        inScope();
        return linesOf(vanetest::readFile(path)).size();
    };
    const auto floodAs = [&](bool known, uid_t uid) {
        return writtenOf([&] {
            Logger::CallerScope scope(known, uid);
            for (int i = 0; i < flood; ++i) {
                writeLine(i);
            }
        });
    };
    const size_t bounded = floodAs(true, someUser(0));
    EXPECT_LT(bounded, size_t(flood) / 2);
    EXPECT_GT(bounded, 10u);
    EXPECT_EQ(floodAs(true, someUser(1)), bounded) << "another user has a budget of its own";
    EXPECT_EQ(floodAs(true, 0), size_t(flood)) << "root";
    EXPECT_EQ(floodAs(true, ::geteuid()), size_t(flood)) << "the daemon's own user";
    // The first nameless flood spends the one budget all nameless callers share.
    EXPECT_EQ(floodAs(false, static_cast<uid_t>(-1)), bounded) << "a caller without a name";
    // With no time passed, the shared budget is still spent, so a different nameless caller writes
    // nothing.
    EXPECT_EQ(floodAs(false, someUser(2)), 0u) << "callers without a name share one budget";
    EXPECT_EQ(writtenOf([&] {
                  for (int i = 0; i < flood; ++i) {
                      writeLine(i);
                  }
              }),
              size_t(flood))
        << "outside any scope";

    const uid_t user = someUser(3);
    EXPECT_EQ(writtenOf([&] {
                  Logger::CallerScope outer(true, user);
                  for (int i = 0; i < flood; ++i) {
                      // DEBUG lines fail the level filter and spend none of the outer user's
                      // budget.
                      Logger::LogMsg(7, "default_component", "[DEBUG] filtered out\n");
                  }
                  {
                      // The inner root scope is never bounded; when it ends, the outer user is
                      // charged again, for the full burst still unspent.
                      Logger::CallerScope inner(true, 0);
                      for (int i = 0; i < flood; ++i) {
                          writeLine(i);
                      }
                  }
                  for (int i = 0; i < flood; ++i) {
                      writeLine(i);
                  }
              }),
              size_t(flood) + bounded);
}

// The daemon's own threads write every line while callers flood it from
// others at the same time.
TEST_F(CallerLinesTest, TheDaemonsOwnLinesAreAllWrittenBesideAFlood) {
    const std::string path = initFileLog();
    std::atomic<bool> stop{false};
    std::vector<std::thread> flooders;
    for (int t = 0; t < 4; ++t) {
        // Four flooding threads share two users, so pairs of threads draw on one budget.
        const uid_t user = someUser(t % 2);
        flooders.emplace_back([&stop, user] {
            Logger::CallerScope scope(true, user);
            while (!stop) {
                Logger::LogMsg(3, "default_component", "[ERROR] flood line of %u\n", user);
            }
        });
    }
    constexpr int kOwn = 2000;
    // This thread never enters a scope, so none of its lines may be left out, however fast the
    // others flood.
    std::thread own([] {
        for (int i = 0; i < kOwn; ++i) {
            Logger::LogMsg(3, "default_component", "[ERROR] own line %d\n", i);
        }
    });
    own.join();
    stop = true;
    for (std::thread &flooder : flooders) {
        flooder.join();
    }
    int ownLines = 0;
    for (const std::string &line : linesOf(vanetest::readFile(path))) {
        ownLines += line.find("own line") != std::string::npos;
    }
    EXPECT_EQ(ownLines, kOwn);
}

TEST(NewLine, AppendsALineFeedOnlyWhenMissing) {
    const std::pair<const char *, const char *> cases[] = {
        {"", "\n"}, {"a", "a\n"}, {"a\n", "a\n"}, {"a\n\n", "a\n\n"}, {"a\r", "a\r\n"}};
    for (const auto &c : cases) {
        EXPECT_EQ(newLine(c.first), c.second) << c.first;
    }
}

} // namespace

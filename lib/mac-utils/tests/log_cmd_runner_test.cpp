#include "lib/mac-utils/log_cmd_runner.h"

#include "core/lib/log/logger.h"
#include "testing/support/fake_tools.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

class LogCmdRunnerTest : public ::testing::Test {
protected:
    LogCmdRunnerTest() : m_env("HALCYRA_ROOT", m_root.path()) {
        EXPECT_EQ(Logger::Initialize(Logger::TYPE_FILE, m_logDir.file("log_show.txt"), "", "", 70,
                                     1, "log_show"),
                  0);
        Logger::SetCompLevel("log_show", "asr_cmd_debug", 7);
    }
    ~LogCmdRunnerTest() override { Logger::Destroy("log_show"); }

    std::string logShow() const { return vanetest::readFile(m_logDir.file("log_show.txt")); }

    vanetest::TempDir m_root;
    vanetest::TempDir m_logDir;
    vanetest::ScopedEnv m_env;
};

TEST_F(LogCmdRunnerTest, CollectsTheFirstGroupOfEveryMatchingLine) {
    LogCmdRunner runner;
    EXPECT_EQ(runner.setPatternCheck(".*error (\\d+).*"), 0);
    runner.addLogStr("x error 12 y\nno match");
    runner.addLogStr(" here\n");
    EXPECT_EQ(runner.getFoundResults(), std::vector<std::string>{"12"});
    EXPECT_NE(logShow().find("x error 12 y"), std::string::npos);
    EXPECT_NE(logShow().find("no match here"), std::string::npos);

    // A last piece without a line feed waits; it is never matched.
    runner.addLogStr("y error 5 z");
    EXPECT_EQ(runner.getFoundResults(), std::vector<std::string>{"12"});
    EXPECT_EQ(logShow().find("y error 5 z"), std::string::npos);

    // A line far too long for the matcher is logged, not matched, and the
    // lines around it still are.
    const std::string huge = std::string(200000, 'x') + " error 66 y";
    runner.addLogStr("\n" + huge + "\nz error 8 z\n");
    EXPECT_EQ(runner.getFoundResults(), (std::vector<std::string>{"12", "5", "8"}));
    EXPECT_NE(logShow().find(huge), std::string::npos);

    // A pattern without a group records an empty text per match.
    LogCmdRunner plain;
    plain.setPatternCheck("disk.*");
    plain.addLogStr("disk2\nkernel\n");
    EXPECT_EQ(plain.getFoundResults(), std::vector<std::string>{""});
}

TEST_F(LogCmdRunnerTest, RunsTheFilteredLogCommandForTheWindow) {
    vanetest::FakeTool log(m_root.path(), "/usr/bin/log");
    log.on({"show", "--start", "@1700000000", "--end", "@1700000600"},
           {"kernel: disk2 error 12 y\n"
            "diskarbitrationd private: disk3 error 99\n"
            "kernel: disk4 ok\n"
            "unrelated line error 7\n"
            "kernel: disk5 error 34\n",
            "warning from log\n", 0});

    LogCmdRunner runner;
    runner.setPatternCheck(".*error (\\d+).*");
    EXPECT_EQ(runner.executeLogCmd(1700000000, 1700000600), 0);
    // The private and the unrelated lines are filtered out.
    EXPECT_EQ(runner.getFoundResults(), (std::vector<std::string>{"12", "34"}));
    const std::string text = logShow();
    EXPECT_NE(text.find("start run collect log with command 'log show --start '@1700000000' "
                        "--end '@1700000600' | grep"),
              std::string::npos);
    EXPECT_NE(text.find("kernel: disk4 ok"), std::string::npos);
    EXPECT_NE(text.find("warning from log"), std::string::npos);
    EXPECT_EQ(text.find("diskarbitrationd private:"), std::string::npos);
    EXPECT_EQ(text.find("unrelated line"), std::string::npos);
    EXPECT_EQ(log.calls().size(), 1u);

    // Reused with no pattern: results start empty and stay empty.
    runner.setPatternCheck("");
    EXPECT_EQ(runner.executeLogCmd(1700000000, 1700000600), 0);
    EXPECT_TRUE(runner.getFoundResults().empty());
}

TEST_F(LogCmdRunnerTest, AbortAndFailures) {
    vanetest::FakeTool log(m_root.path(), "/usr/bin/log");
    log.otherwise({"kernel: disk0 x\n", "", 0});

    LogCmdRunner runner;
    runner.setAbort(true);
    EXPECT_EQ(runner.executeLogCmd(1, 2), -1);
    EXPECT_TRUE(log.calls().empty());
    runner.setAbort(false);

    // The exit status of the pipeline is the last command's (grep finds nothing).
    log.otherwise({"nothing relevant\n", "", 0});
    EXPECT_EQ(runner.executeLogCmd(1, 2), 1);

    // An invalid pattern reaches the caller.
    log.otherwise({"kernel: disk0 x\n", "", 0});
    runner.setPatternCheck("(unclosed");
    EXPECT_THROW(runner.executeLogCmd(1, 2), std::regex_error);
}

} // namespace

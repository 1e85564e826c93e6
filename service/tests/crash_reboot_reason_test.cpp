/*
 * Runs the crash-and-reboot-reason recorder against fake `log` and `ls` tools placed under a
 * temporary root named in the environment, and reads what it logged. startCrashAndRebootReason
 * starts the queries without waiting for them. waitForCrashAndRebootReason waits up to a bound for
 * them to end, and stopCrashAndRebootReason cuts them short.
 */
#include "service/crash_reboot_reason.h"

#include "testing/support/fake_tools.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vanetest::FakeTool;

// `log` is expected to run three times and `ls` twice in a fixed order. Each query's filter text
// and output must appear in the log in the listed order, including after the failed panic listing.
TEST(CrashRebootReasonTest, EveryQueryRunsInOrderAndItsOutputReachesTheLog) {
    vanetest::TempDir root;
    vanetest::ScopedEnv env("HALCYRA_ROOT", root.path());
    vanetest::LogCapture log;
    FakeTool logTool(root.path(), "/usr/bin/log");
    FakeTool ls(root.path(), "/bin/ls");
    logTool.on({"show", "--predicate", "eventMessage contains \"Previous shutdown cause\"",
                "--last", "30m"},
               {"2024-01-08 09:30:01 kernel: Previous shutdown cause: 5\n", "", 0});
    logTool.on({"show", "--last", "10m"}, {"09:31:02 norvane-backupd[412]: crash report written\n"
                                           "09:31:03 launchd: norvane-backupd PID 412 exited\n",
                                           "", 0});
    // The listings look into the sandbox's report folder. No panic reports:
    // that query fails and the next one still runs.
    const std::string reports = root.file("Library/Logs/DiagnosticReports");
    ls.on({reports + "/*.panic"}, {"", "No such file or directory\n", 1});
    ls.on({reports + "/norvane-backupd*"}, {reports + "/norvane-backupd-2024-01-08.ips\n", "", 0});

    startCrashAndRebootReason();
    ASSERT_TRUE(waitForCrashAndRebootReason(30s));

    EXPECT_EQ(logTool.calls().size(), 3u);
    EXPECT_EQ(ls.calls(), (std::vector<std::vector<std::string>>{{reports + "/*.panic"},
                                                                 {reports + "/norvane-backupd*"}}));
    const std::string text = log.text();
    const std::vector<std::string> inOrder = {
        "Previous shutdown cause: 5",
        "grep 'crash' | grep 'norvane-backupd'",
        "norvane-backupd[412]: crash report written",
        "grep 'norvane-backupd' | grep 'PID'",
        "norvane-backupd PID 412 exited",
        "ls " + reports + "/*.panic",
        "norvane-backupd-2024-01-08.ips",
    };
    // `at` moves to each match rather than past it, so the lines must appear in order, though two
    // may start at the same place.
    size_t at = 0;
    for (const std::string &line : inOrder) {
        const size_t found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << text;
        at = found;
    }
}

// A daemon stopped right after its start must not end while a query still
// runs: the recorder would log through a logger already torn down.
TEST(CrashRebootReasonTest, AStopAbortsTheRunningQueryAndStartsNoOther) {
    vanetest::TempDir root;
    vanetest::ScopedEnv env("HALCYRA_ROOT", root.path());
    vanetest::LogCapture log;
    const std::string started = root.file("log-started");
    std::filesystem::create_directories(root.file("usr/bin"));
    // The script marks that a query has started and then sleeps, so the stop lands while a query
    // is still running.
    ASSERT_TRUE(vanetest::writeFile(root.file("usr/bin/log"),
                                    "#!/bin/sh\ntouch '" + started + "'\nexec sleep 120\n"));
    // owner_all makes the script executable by its owner.
    std::filesystem::permissions(root.file("usr/bin/log"), std::filesystem::perms::owner_all);
    FakeTool ls(root.path(), "/bin/ls");

    startCrashAndRebootReason();
    ASSERT_TRUE(vanetest::waitUntil([&] { return std::filesystem::exists(started); }, 30s));
    stopCrashAndRebootReason();
    EXPECT_TRUE(waitForCrashAndRebootReason(30s));
    // The stop must keep the recorder from going on to the listings.
    EXPECT_TRUE(ls.calls().empty());
}

} // namespace

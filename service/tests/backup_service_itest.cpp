/*
 * Starts and stops the whole backup service inside a simulated Mac whose files live under root();
 * host() maps the service's absolute paths there so tests can inspect them. The tests check that
 * start-up creates the working space, log files, databases and status file, and that the
 * working-space debug file wins over the application's. They also check that a blocked
 * working-space path makes start-up fail, and that worker threads run from start-up to stop and
 * take queued commands. After each start, the test waits for the shutdown-cause recorder and
 * destroys the logger, so the next start opens a fresh log.
 */
#include "service/backup_service.h"

#include "core/lib/log/logger.h"
#include "service/crash_reboot_reason.h"
#include "system-db/backup_data_manager.h"
#include "testing/sandbox/mac_sim_test.h"
#include "testing/support/temp_dir.h"
#include "threads/async_event_list.h"
#include "threads/thread_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

// Absolute paths on the simulated Mac, for the working space and the application's resource
// folder; they are always passed through host().
const char kWorkingSpace[] = "/Library/Norvane/Halcyra/data";
const char kAppFolder[] = "/Applications/Norvane Halcyra Agent.app/Contents/Resources";

using namespace std::chrono_literals;

// A simulated Mac for starts of the service in this process.
class BackupServiceTest : public vanetest::MacSimTest {
protected:
    // The logger and the abort flag are process-wide: the logger is destroyed so the next start
    // opens its own log, and the flag is cleared because Finalize sets it.
    void TearDown() override {
        // The recorder of the last shutdown's causes logs on its own thread.
        EXPECT_TRUE(waitForCrashAndRebootReason(30s));
        Logger::Destroy();
        BackupDataManager::getInstance()->setServiceAbort(false, ABORT_REASON_NONE);
        vanetest::MacSimTest::TearDown();
    }

    // The path must start with "/", as every caller's does.
    std::string host(const std::string &path) const { return root() + path; }
};

TEST_F(BackupServiceTest, StartUpMakesTheWorkingSpaceLogsAndDatabasesAndStopCloses) {
    BackupService service;
    ASSERT_EQ(service.Initialize(), 0);
    // The first stop is needed so the second Initialize is a fresh start.
    ASSERT_EQ(service.Finalize(), 0);
    // The upgrade runs first, so its status file appears once the working
    // space exists: from the second start on.
    ASSERT_EQ(service.Initialize(), 0);

    for (const char *file : {"/log/log.txt", "/log/agent_read_to_dedup.txt", "/log/log_show.txt",
                             "/system-db.sqlite", "/log-db.sqlite"}) {
        EXPECT_TRUE(fs::exists(host(kWorkingSpace) + file)) << file;
    }
    // After the second start, the status file holds "running".
    EXPECT_EQ(vanetest::readFile(host(kWorkingSpace) + "/service-status"), "running")
        << "the database upgrade ran first";
    EXPECT_EQ(service.Finalize(), 0);
    // Stopping marks the service as aborted, with the service-stop reason.
    EXPECT_TRUE(BackupDataManager::getInstance()->isServiceAbort());
    EXPECT_EQ(BackupDataManager::getInstance()->getServiceAbortReason(), ABORT_REASON_SERVICE_STOP);
}

TEST_F(BackupServiceTest, TheWorkingSpaceLevelFileWinsOverTheApplications) {
    struct Case {
        bool inWorkingSpace;
        bool inAppFolder;
        const char *usedFolder;
    };
    // With both files present, the working-space one is used; with only the application's, that
    // one is used.
    const Case cases[] = {
        {true, true, kWorkingSpace},
        {false, true, kAppFolder},
    };
    for (const Case &c : cases) {
        // Each start on a Mac without the daemon's files.
        fs::remove_all(host("/Library/Norvane"));
        fs::remove_all(host("/Applications"));
        for (const auto &[wanted, folder] :
             {std::pair{c.inWorkingSpace, kWorkingSpace}, std::pair{c.inAppFolder, kAppFolder}}) {
            if (wanted) {
                // Each chosen folder gets a debug file at level 6, so the start-up line naming the
                // debug file is logged.
                fs::create_directories(host(folder));
                vanetest::writeFile(host(folder) + "/service.debug", "default_component=6\n");
            }
        }

        BackupService service;
        ASSERT_EQ(service.Initialize(), 0);
        service.Finalize();
        // Waiting here, as TearDown does, lets the recorder's lines reach the log before it is
        // read and the logger destroyed.
        ASSERT_TRUE(waitForCrashAndRebootReason(30s));
        const std::string log = vanetest::readFile(host(kWorkingSpace) + "/log/log.txt");
        // The log line names both the log file and the debug file that was read, each under the
        // sandbox root.
        const std::string expected = "initialize log at '" + host(kWorkingSpace) +
                                     "/log/log.txt' '" + host(c.usedFolder) + "/service.debug'";
        EXPECT_NE(log.find(expected), std::string::npos) << log;
        EXPECT_NE(log.find("service version: 2.6.2-3081"), std::string::npos);
        // Destroyed for each case, so the next case's start opens the logger anew.
        Logger::Destroy();
    }
}

TEST_F(BackupServiceTest, AWorkingSpaceThatCannotBeMadeStopsTheStartUp) {
    // A file where a folder of the path should be.
    fs::remove_all(host("/Library/Norvane/Halcyra")); // the sandbox installed the driver there
    fs::create_directories(host("/Library/Norvane"));
    // A plain file at the parent path means the data folder beneath it cannot be created.
    ASSERT_TRUE(vanetest::writeFile(host("/Library/Norvane/Halcyra"), "not a folder"));

    BackupService service;
    // Start-up fails with -1, and no database is created.
    EXPECT_EQ(service.Initialize(), -1);
    EXPECT_FALSE(fs::exists(host(kWorkingSpace) + "/system-db.sqlite"));
}

TEST_F(BackupServiceTest, TheWorkersRunFromTheStartUpToTheStopAndTakeCommands) {
    fs::create_directories(host(kWorkingSpace));
    // Level 6 makes the workers' start and stop lines reach the log.
    vanetest::writeFile(host(kWorkingSpace) + "/service.debug", "default_component=6\n");
    BackupService service;
    ASSERT_EQ(service.Initialize(), 0);
    EXPECT_TRUE(ThreadManager::getInstance()->isRunning());

    AsyncEvent unknown;
    unknown.type = "get_notification";
    AsyncEventList::getInstance()->addEvent(unknown);
    // Waits up to 30 s for a worker to take the event by its id; an unknown type is still taken
    // and then logged as unhandled.
    EXPECT_TRUE(AsyncEventMonitor(unknown.id, std::chrono::seconds(30)).monitor())
        << "a worker took it";

    EXPECT_EQ(service.Finalize(), 0);
    // Stopping the service ends the thread manager.
    EXPECT_FALSE(ThreadManager::getInstance()->isRunning());
    const std::string log = vanetest::readFile(host(kWorkingSpace) + "/log/log.txt");
    for (const char *line : {"AsyncWorker (9): start to run", "AsyncWorker (0): stop",
                             "Cannot handle event of type 'get_notification'"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << log;
    }
}

} // namespace

/*
 * Tests the functions that queue session commands into the process-wide AsyncEventList:
 * StartBackupProcedure, pushInitEvent, checkMissSchedule and checkGoing2Backup. Each test calls
 * them and then drains the queue through take(). take() marks each runnable command as running
 * without removing it, so a later call shows whether the code would queue a duplicate. SetUp opens
 * a fresh system database and empties the queue. TearDown empties the queue again and resets the
 * BackupDataManager task list and service status, because these singletons outlive any one test.
 */
#include "service/session_commands.h"

#include "macsim/clock.h"
#include "system-db/backup_data_manager.h"
#include "system-db/system-db.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"
#include "threads/async_event_list.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

// Fills in only the id, the name and a uuid derived from the name; the checkMissSchedule test
// compares its toPObject() form with the queued task list.
TaskInfo sessionTask(uint64_t id, const std::string &name) {
    TaskInfo info;
    info.id = id;
    info.name = name;
    info.task_uuid = "uuid-" + name;
    return info;
}

// One queued command as a line: type, retry, unique and content.
std::string describe(const AsyncEvent &command) {
    // The expectations show an empty content printing as null, and they must match toString()
    // spacing exactly, for example {"subaction": "heart_beat"}.
    return command.type + (command.retry ? " retry" : " once") +
           (command.unique ? " unique " : " ") + command.content.toString();
}

class SessionCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test opens its own database file under m_dir, and a non-zero return stops the test
        // before the queue is touched.
        ASSERT_EQ(SystemDB::initialize(m_dir.file("system-db.sqlite")), 0);
        // The queue is a singleton, so commands left by an earlier test would otherwise show up in
        // take().
        queue()->clearAllEvents();
    }
    void TearDown() override {
        queue()->clearAllEvents();
        // Task infos live in the BackupDataManager singleton, not in the database, so destroying
        // the database does not clear them.
        BackupDataManager::getInstance()->clearAllTaskInfos();
        // Later tests in this process expect the status never written.
        BackupDataManager::getInstance()->setServiceData(BackupDataManager::TYPE_BOTH,
                                                         SERVICE_STATUS_NONE, PObject());
        // Pairs with initialize in SetUp, so the next test can open its own file.
        SystemDB::destroy();
    }

    static AsyncEventList *queue() { return AsyncEventList::getInstance(); }

    // Takes every command that may run (they stay "running" in the queue).
    std::vector<AsyncEvent> take() {
        std::vector<AsyncEvent> commands;
        AsyncEvent command;
        // getNextEvent keeps handing out commands until none may run; a handed-out command stays
        // queued as running, so the loop ends instead of returning it again.
        while (queue()->getNextEvent(command)) {
            commands.push_back(command);
        }
        return commands;
    }

    std::vector<std::string> takeDescribed() {
        std::vector<std::string> lines;
        for (const AsyncEvent &command : take()) {
            // Session commands are not tied to a server event, task or version, so all three ids
            // stay zero.
            EXPECT_EQ(command.server_event_id, 0u);
            EXPECT_EQ(command.task_id, 0u);
            EXPECT_EQ(command.version_id, 0u);
            lines.push_back(describe(command));
        }
        return lines;
    }

    // Fixes the clock, so the queued wakeup_time can be compared exactly with clock().wallNow().
    macsim::ScopedFakeClock m_clock;
    vanetest::TempDir m_dir;
};

TEST_F(SessionCommandsTest, LinkingQueuesTheSessionLoopsOnceAndShowsIdleAtOnce) {
    BackupDataManager *state = BackupDataManager::getInstance();
    // Starting from login-running shows that StartBackupProcedure sets both the service entry and
    // the auth entry to idle at once, before any queued command runs.
    state->setServiceData(BackupDataManager::TYPE_BOTH, SERVICE_STATUS_LOGIN_RUNNING, PObject());
    EXPECT_EQ(StartBackupProcedure(), 0);
    for (auto type : {BackupDataManager::TYPE_SERVICE, BackupDataManager::TYPE_AUTH}) {
        ServiceStatus status = SERVICE_STATUS_NONE;
        PObject content;
        state->getServiceData(type, status, content);
        EXPECT_EQ(status, SERVICE_STATUS_IDLE);
    }
    // Linking again while the loops wait, and again while they run.
    EXPECT_EQ(StartBackupProcedure(), 0);
    // Two calls before any take() still yield three commands, so the second call found the waiting
    // loops and added nothing; the order is heart beat, token auth, backup window.
    const std::vector<std::string> loops = {
        R"(routine retry {"subaction": "heart_beat"})",
        R"(routine retry {"subaction": "auth_by_token"})",
        "backup_window retry null",
    };
    EXPECT_EQ(takeDescribed(), loops);
    // After take() the loops count as running, and that also blocks a second copy.
    StartBackupProcedure();
    EXPECT_TRUE(take().empty()) << "running loops are not queued a second time";

    // A changed link empties the queue; the new session starts its own loops.
    queue()->clearAllEvents();
    StartBackupProcedure();
    EXPECT_EQ(takeDescribed(), loops);
}

TEST_F(SessionCommandsTest, AfterLoginTheMissedStateIsAskedForEveryTime) {
    // Called twice without draining in between.
    pushInitEvent();
    pushInitEvent();
    // take() returns four commands: the first call's three, plus the second call's
    // get_running_task_result, which is not held back like the other two.
    const std::vector<std::string> init = {
        "get_running_task_result retry null",
        "update_task retry null",
        "update_running_task retry null",
        "get_running_task_result retry null",
    };
    // The second update_task and update_running_task wait while the first run.
    EXPECT_EQ(takeDescribed(), init);
}

TEST_F(SessionCommandsTest, TheMissedScheduleCheckNeedsAKnownNextBackupTime) {
    // Stored in descending id order, so the test can show that task_infos come out sorted by id.
    BackupDataManager::getInstance()->updateAllTaskInfos(
        {sessionTask(3, "three"), sessionTask(1, "one")});
    // An empty, a zero and a non-numeric stored time each make checkMissSchedule return 0 without
    // queueing a check.
    for (const char *stored : {"", "0", "soon"}) {
        SCOPED_TRACE(stored);
        ASSERT_EQ(SystemDB::setConfig("server_next_backup_time", stored), 0);
        EXPECT_EQ(checkMissSchedule(), 0);
        EXPECT_FALSE(queue()->hasEventType("check_miss_schedule"));
    }

    // With a numeric time the check is queued, and this value is copied into
    // last_server_next_backup_time.
    ASSERT_EQ(SystemDB::setConfig("server_next_backup_time", "1700000300"), 0);
    vanetest::LogCapture log;
    EXPECT_EQ(checkMissSchedule(), 0);
    // The second call finds the unique check still waiting and only logs that it exists.
    EXPECT_EQ(checkMissSchedule(), 0); // a second wake-up while the first waits
    const std::vector<AsyncEvent> commands = take();
    ASSERT_EQ(commands.size(), 1u);
    const AsyncEvent &check = commands[0];
    EXPECT_EQ(check.type, "check_miss_schedule");
    // The check is queued as unique without retry, and being unique is what turns the second call
    // into a log line.
    EXPECT_FALSE(check.retry);
    EXPECT_TRUE(check.unique);
    const auto now = std::chrono::system_clock::to_time_t(macsim::clock().wallNow());
    // wakeup_time is the fake clock's wall time converted with to_time_t, that is, whole seconds.
    EXPECT_EQ(check.content["wakeup_time"].asInteger(), static_cast<unsigned long long>(now));
    EXPECT_EQ(check.content["last_server_next_backup_time"].asInteger(), 1700000300u);
    const PObject::array_type &infos = check.content["task_infos"].asArray();
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[0].toString(), sessionTask(1, "one").toPObject().toString()) << "ascending id";
    EXPECT_EQ(infos[1]["name"].asString(), "three");

    const std::string text = log.text();
    const std::string existed = "checkMissSchedule event is existed.";
    ASSERT_NE(text.find(existed), std::string::npos);
    // Searching again from just past the first hit proves the message appears exactly once for the
    // two calls.
    EXPECT_EQ(text.find(existed, text.find(existed) + 1), std::string::npos) << "once";
}

TEST_F(SessionCommandsTest, TheGoingToBackupCheckCarriesTheTasksAndIsQueuedOnce) {
    // Two calls with different flags give one command carrying from_hibernation 1, so the flag of
    // the call that queued it is the one kept.
    EXPECT_EQ(checkGoing2Backup(true), 0);
    EXPECT_EQ(checkGoing2Backup(false), 0);
    const std::vector<std::string> once = {
        R"(check_going_to_backup once unique {"from_hibernation": 1, "task_infos": []})"};
    const std::vector<std::string> taken = takeDescribed();
    ASSERT_EQ(taken.size(), 1u);
    // The single command is now running, so a second take() finds nothing.
    const std::vector<AsyncEvent> none = take();
    EXPECT_TRUE(none.empty());
    // Still running: a new check is not queued.
    checkGoing2Backup(false);
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(taken, once);
}

} // namespace

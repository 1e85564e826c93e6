/*
 * Tests of the BackupDataManager singleton, which every test in this process shares. Each test
 * therefore resets what it changes, and the fresh-start values are checked in a forked child. They
 * cover the service and auth status entries, the abort flag, progress with a rate limit and a
 * speed measure, performance counters that are read once, the back-off and next-backup lookups,
 * and the set of tasks denied by the backup window. A second fixture gives the task map its own
 * system database, to check what updateAllTaskInfos stores and keeps.
 */
#include "system-db/backup_data_manager.h"

#include "macsim/clock.h"
#include "system-db/system-db.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

namespace {

// The shared instance, taken by reference to shorten the calls.
BackupDataManager &sharedState() {
    return *BackupDataManager::getInstance();
}

// What a fresh daemon starts with; true when all of it holds.
bool freshStateLooksRight() {
    const time_t before = std::time(nullptr);
    // The status and content start with values that differ from the fresh ones, so the check shows
    // that getServiceData wrote them.
    ServiceStatus status = 12345;
    PObject content("stale");
    sharedState().getServiceData(BackupDataManager::TYPE_SERVICE, status, content);
    // Must still be 77 afterwards, because a failed lookup leaves its output alone.
    uint32_t next = 77;
    uint64_t current = 1;
    uint64_t total = 1;
    int speed = 1;
    // The first progress update has nothing to measure a speed against.
    sharedState().setTransferProgress(4000, 0, 8000);
    sharedState().getTransferInfo(current, total, speed);
    // The last online time may lie up to one second before the moment taken at the start, to allow
    // for a change of second.
    return status == 0 && content.isNull() && sharedState().isDisconnected() &&
           !sharedState().isServiceAbort() && sharedState().getBakType() == 1 &&
           sharedState().getAuthByTokenErrLog() == -1 &&
           sharedState().getNextBackupTime(next) == -1 && next == 77 && current == 4000 &&
           total == 8000 && speed == 0 && sharedState().getLastOnlineTime() >= uint32_t(before) - 1;
}

// The state is a process-wide singleton: what a fresh daemon starts with can
// only be seen in a fresh process. The child leaves without exit handlers, so
// a leak checker's pass at exit (which can fail on a loaded machine) does not
// decide its status.
TEST(BackupDataManagerTest, StartsEmptyAndDisconnected) {
    EXPECT_EXIT(std::_Exit(freshStateLooksRight() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// A test for TYPE_BOTH: setting the status and content once makes both the service entry and the
// auth entry read back with that status and content.
TEST(BackupDataManagerTest, WritingBothTypesFillsServiceAndAuthEntries) {
    PObject content;
    content["error"]["code"] = 4106;
    // Sets the service and auth entries at once with one status and one content.
    sharedState().setServiceData(BackupDataManager::TYPE_BOTH, 8192, content);

    for (auto type : {BackupDataManager::TYPE_SERVICE, BackupDataManager::TYPE_AUTH}) {
        ServiceStatus status = 0;
        PObject read;
        sharedState().getServiceData(type, status, read);
        EXPECT_EQ(status, 8192) << type;
        EXPECT_EQ(read.toString(), content.toString()) << type;
    }

    // An auth-only write that the next read shows left the service status alone.
    sharedState().setServiceData(BackupDataManager::TYPE_AUTH, 4098, PObject());
    ServiceStatus status = 0;
    PObject read;
    sharedState().getServiceData(BackupDataManager::TYPE_SERVICE, status, read);
    EXPECT_EQ(status, 8192) << "writing one type leaves the other alone";
}

TEST(BackupDataManagerTest, ServiceAbortIsVisibleThroughItsAddress) {
    // The pointer stays valid, and reads through it see each later change to the flag.
    const int *flag = sharedState().getServiceAbortInstance();
    sharedState().setServiceAbort(true, ABORT_REASON_CONN_CHANGE);
    EXPECT_EQ(*flag, 1);
    EXPECT_TRUE(sharedState().isServiceAbort());
    EXPECT_EQ(sharedState().getServiceAbortReason(), ABORT_REASON_CONN_CHANGE);
    // Cleared again so later tests start without an abort.
    sharedState().setServiceAbort(false, ABORT_REASON_NONE);
    EXPECT_EQ(*flag, 0);
}

TEST(BackupDataManagerTest, TransferProgressTakesOneUpdatePerSecondAndMeasuresSpeed) {
    macsim::ScopedFakeClock clock;
    using std::chrono::seconds;
    struct Step {
        int advanceSeconds;
        uint64_t current, base, changed;
        uint64_t wantCurrent, wantTotal;
        int wantSpeed;
    };
    // The total is base plus changed: 500 + 9500 = 10000, and later 0 + 200 = 200. The third step
    // is 2 seconds after the first, so 5000 - 1000 over 2 s gives 2000. The last step is 3 s after
    // 100, so 3100 - 100 over 3 s gives 1000.
    const Step steps[] = {
        // A baseline (its speed depends on what came before in this process).
        {1, 1000, 500, 9500, 1000, 10000, -1},
        // Same second: ignored, the total included.
        {0, 5000, 0, 1, 1000, 10000, 0},
        // Two seconds later: 4000 bytes more.
        {2, 5000, 500, 9500, 5000, 10000, 2000},
        // Fewer bytes than before (a restarted transfer): stored, speed 0.
        {1, 100, 0, 200, 100, 200, 0},
        {3, 3100, 0, 200, 3100, 200, 1000},
    };
    int index = 0;
    for (const Step &step : steps) {
        clock->advance(seconds(step.advanceSeconds));
        sharedState().setTransferProgress(step.current, step.base, step.changed);
        uint64_t current = 0;
        uint64_t total = 0;
        int speed = -1;
        sharedState().getTransferInfo(current, total, speed);
        EXPECT_EQ(current, step.wantCurrent) << "step " << index;
        EXPECT_EQ(total, step.wantTotal) << "step " << index;
        // A wanted speed of -1 skips the speed check for that step.
        if (step.wantSpeed >= 0) {
            EXPECT_EQ(speed, step.wantSpeed) << "step " << index;
        }
        ++index;
    }
}

TEST(BackupDataManagerTest, PerformanceCountersAddUpPerTaskAndAreReadOnce) {
    // The counters of task 7 are recorded first and are expected to be gone once task 8 reports.
    sharedState().updateRunningTaskPerformanceData(7, "snapshot", 10, 0);
    sharedState().updateRunningTaskPerformanceData(8, "send", 100, 4096);
    sharedState().updateRunningTaskPerformanceData(8, "send", 50, 1024);
    // A second phase of the same task keeps its own sums next to "send".
    sharedState().updateRunningTaskPerformanceData(8, "snapshot", 5, 0);

    // "send" adds up to 100 + 50 = 150 in time and 4096 + 1024 = 5120 in size.
    RunningTaskPerformanceData data = sharedState().getRunningTaskPerformanceData();
    EXPECT_EQ(data.running_task_id, 8u);
    ASSERT_EQ(data.performance_data.size(), 2u) << "the counters of task 7 were dropped";
    EXPECT_EQ(data.performance_data["send"].time, 150u);
    EXPECT_EQ(data.performance_data["send"].size, 5120u);
    EXPECT_EQ(data.performance_data["snapshot"].time, 5u);

    // The first read emptied the counters, so the second read finds no task and no counters.
    RunningTaskPerformanceData again = sharedState().getRunningTaskPerformanceData();
    EXPECT_EQ(again.running_task_id, 0u);
    EXPECT_TRUE(again.performance_data.empty());
}

TEST(BackupDataManagerTest, LookupsOfUnknownEntriesFailAndLeaveTheOutputAlone) {
    // Preset with 9 and 99 so the failed lookup can be seen to leave them.
    ContinuousFallBackInfo info{9, 99};
    EXPECT_EQ(sharedState().getContinuousFallBackInfo(424242, info), -1);
    EXPECT_EQ(info.fail_count, 9u);

    // The second insert replaces the first, so the lookup reads 2 and 2000.
    sharedState().insertContinuousFallBackInfo(424242, {1, 1000});
    sharedState().insertContinuousFallBackInfo(424242, {2, 2000});
    ASSERT_EQ(sharedState().getContinuousFallBackInfo(424242, info), 0);
    EXPECT_EQ(info.fail_count, 2u);
    EXPECT_EQ(info.next_enable_time, 2000u);

    uint32_t next = 5;
    // 0 means no next backup, so the lookup fails and leaves next at 5.
    sharedState().setNextBackupTime(0);
    EXPECT_EQ(sharedState().getNextBackupTime(next), -1);
    EXPECT_EQ(next, 5u);
    sharedState().setNextBackupTime(1700000000);
    EXPECT_EQ(sharedState().getNextBackupTime(next), 0);
    EXPECT_EQ(next, 1700000000u);
    // Reset so the next-backup time does not carry into later tests.
    sharedState().setNextBackupTime(0);
}

TEST(BackupDataManagerTest, WindowDeniedTasksAreASet) {
    sharedState().setTaskDeniedByBackupWindow(31, false);
    EXPECT_FALSE(sharedState().isTaskDeniedByBackupWindow(31));
    sharedState().setTaskDeniedByBackupWindow(31, true);
    // Inserting twice still leaves one member, which the single removal below clears.
    sharedState().setTaskDeniedByBackupWindow(31, true);
    sharedState().setTaskDeniedByBackupWindow(32, true);
    EXPECT_TRUE(sharedState().isTaskDeniedByBackupWindow(31));
    sharedState().setTaskDeniedByBackupWindow(31, false);
    EXPECT_FALSE(sharedState().isTaskDeniedByBackupWindow(31))
        << "one removal clears a double insert";
    EXPECT_TRUE(sharedState().isTaskDeniedByBackupWindow(32));
    sharedState().setTaskDeniedByBackupWindow(32, false);
}

} // namespace

namespace {

// The uuid is derived from the id, unlike the helper of the context tests.
TaskInfo taskInfo(uint64_t id, const std::string &name) {
    TaskInfo info;
    info.id = id;
    info.task_uuid = "uuid-" + std::to_string(id);
    info.name = name;
    return info;
}

// The task map with a system database of its own.
class BackupDataManagerTaskTest : public ::testing::Test {
protected:
    // Each test opens its own database in its own temporary folder.
    void SetUp() override { ASSERT_EQ(SystemDB::initialize(m_dir.file("system-db.sqlite")), 0); }
    void TearDown() override {
        SystemDB::destroy();
        // The database is destroyed before the task map is cleared, so clearing cannot write to
        // it.
        sharedState().clearAllTaskInfos();
    }

    vanetest::TempDir m_dir;
};

TEST_F(BackupDataManagerTaskTest, UpdatingTheTasksStoresThemAndKeepsBackOffOnlyForListedTasks) {
    // Task 2 has back-off but is missing from the list below, so its back-off is expected to be
    // dropped.
    sharedState().insertContinuousFallBackInfo(1, {3, 100});
    sharedState().insertContinuousFallBackInfo(2, {4, 200});

    // Id 1 appears twice; the map keeps the first entry, "first".
    sharedState().updateAllTaskInfos(
        {taskInfo(1, "first"), taskInfo(3, "third"), taskInfo(1, "duplicate")});

    std::map<uint64_t, TaskInfo> tasks;
    sharedState().getAllTaskInfos(tasks);
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[1].name, "first") << "the first of two entries with one id wins";
    EXPECT_EQ(tasks[3].name, "third");
    std::vector<TaskInfo> stored;
    ASSERT_EQ(SystemDB::getTaskList(stored), 0);
    // The list was also written to the system database.
    EXPECT_FALSE(stored.empty());

    ContinuousFallBackInfo info;
    EXPECT_EQ(sharedState().getContinuousFallBackInfo(1, info), 0);
    EXPECT_EQ(info.fail_count, 3u);
    // Back-off is kept only for tasks present in the new list.
    EXPECT_EQ(sharedState().getContinuousFallBackInfo(2, info), -1) << "task 2 is gone";
}

TEST_F(BackupDataManagerTaskTest, ALastBackupTimeChangesOnlyTheCopyInMemory) {
    sharedState().updateAllTaskInfos({taskInfo(5, "five")});
    // An id not in the map fails and changes nothing.
    EXPECT_EQ(sharedState().updateTaskLastBackupSuccessTime(5, 1700000000), 0);
    EXPECT_EQ(sharedState().updateTaskLastBackupSuccessTime(6, 1700000000), -1);

    // Preset so the failed lookup can be seen to leave the output alone.
    TaskInfo info = taskInfo(99, "untouched");
    EXPECT_EQ(sharedState().getTaskInfo(6, info), -1);
    EXPECT_EQ(info.name, "untouched");
    ASSERT_EQ(sharedState().getTaskInfo(5, info), 0);
    EXPECT_EQ(info.last_backup_success_time, 1700000000u);
    TaskInfo stored;
    ASSERT_EQ(SystemDB::getTaskInfo(5, stored), 0);
    // The database copy keeps 0, because only the in-memory task was updated.
    EXPECT_EQ(stored.last_backup_success_time, 0u);
}

TEST_F(BackupDataManagerTaskTest, AFailedDatabaseWriteLeavesNoTasksAndTheBackOffAsItWas) {
    sharedState().updateAllTaskInfos({taskInfo(1, "first")});
    sharedState().insertContinuousFallBackInfo(7, {1, 10});
    // Closing the database makes the next update's write fail.
    SystemDB::destroy();

    // The update fails to write, and the map is expected to end up empty instead of holding the
    // old tasks.
    sharedState().updateAllTaskInfos({taskInfo(1, "first"), taskInfo(7, "seventh")});

    std::map<uint64_t, TaskInfo> tasks;
    sharedState().getAllTaskInfos(tasks);
    EXPECT_TRUE(tasks.empty());
    ContinuousFallBackInfo info;
    // The back-off of task 7 stays, even though task 7 was in the list whose update failed.
    EXPECT_EQ(sharedState().getContinuousFallBackInfo(7, info), 0);
}

} // namespace

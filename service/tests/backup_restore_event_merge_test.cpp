/*
 * Tests how the event queue merges the server's list of running tasks into its events through
 * updateEventFromServer, and how isRunningTaskChanged compares such a list with the queue. The
 * fixture registers tasks 1 and 2 with BackupDataManager so that server tasks can be matched to
 * local task uuids, while task 99 stays unknown. Tests queue events, sometimes make one current
 * with getNextEvent, run the merge, then inspect waiting events, the current event's accessors and
 * stored row counts.
 */
#include "service/backup_restore_event_list.h"
#include "service/running_task.h"
#include "system-db/backup_data_manager.h"

#include "macsim/clock.h"
#include "system-db/system-db.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// A queue over a database of its own; the service state knows tasks 1 and 2.
class EventMergeTest : public ::testing::Test {
protected:
    // Task infos must be registered before any merge looks up uuids; ids 1 and 2 map to "uuid-1"
    // and "uuid-2", the same strings the add helper builds.
    void SetUp() override {
        ASSERT_EQ(SystemDB::initialize(m_dir.file("system-db.sqlite")), 0);
        std::vector<TaskInfo> tasks(2);
        for (size_t i = 0; i < tasks.size(); ++i) {
            tasks[i].id = i + 1;
            tasks[i].task_uuid = "uuid-" + std::to_string(i + 1);
        }
        BackupDataManager::getInstance()->updateAllTaskInfos(tasks);
        m_list = std::make_unique<BackupRestoreEventList>();
    }
    // The task infos live in the singleton rather than the fixture, so they are cleared here to
    // keep tests apart.
    void TearDown() override {
        m_list.reset();
        BackupDataManager::getInstance()->clearAllTaskInfos();
        SystemDB::destroy();
    }

    // Fixed detail values let a test check that each one was copied into the merged event.
    static DetailRunningTask backup(uint64_t id, int32_t task, int32_t status = 0,
                                    int32_t base = 2) {
        DetailRunningTask t;
        t.id = id;
        t.type = RunningTask::TYPE_BACKUP;
        t.task_id = task;
        t.status = status;
        t.result_id = 70;
        t.backup_task.task_name = "server backup";
        t.backup_task.version_id = 9;
        t.backup_task.base_version_id = base;
        t.backup_task.resume_info = "resume-a";
        t.backup_task.error_code = 31;
        return t;
    }
    // Device and source device are passed separately so a test can build a restore whose source
    // differs from its device.
    static DetailRunningTask restore(uint64_t id, int32_t task, int32_t device, int32_t source) {
        DetailRunningTask t;
        t.id = id;
        t.type = RunningTask::TYPE_FILE_RESTORE;
        t.task_id = task;
        t.device_id = device;
        t.version_id = 4;
        t.result_id = 80;
        t.file_restore_task.source_device_id = source;
        t.file_restore_task.task_name = "restore";
        t.file_restore_task.destination = "/Users/alice/Out";
        t.file_restore_task.conflict_handle = "skip";
        t.file_restore_task.encryption = false;
        t.file_restore_task.total_size = 100;
        t.file_restore_task.current_size = 10;
        t.file_restore_task.error_code = 41;
        return t;
    }

    // Queues a local event; runningTask 0 means none, base is the base version that duplicate
    // backups are matched on, and kParked as retry keeps the event waiting.
    uint64_t add(EventType type, uint64_t task, uint64_t runningTask = 0, int32_t base = 2,
                 uint32_t retry = 0) {
        BackupRestoreEvent e;
        e.event_type = type;
        e.task_id = task;
        e.task_uuid = "uuid-" + std::to_string(task);
        e.running_task_id = runningTask;
        e.base_version_id = base;
        e.next_retry_time = retry;
        m_list->addEvent(e);
        return e.id;
    }
    std::vector<BackupRestoreEvent> waiting() { return m_list->getWaitingEvents(); }
    size_t storedRows() {
        std::list<BackupRestoreEvent> rows;
        EXPECT_EQ(SystemDB::getBackupRestoreEventList(rows), 0);
        return rows.size();
    }

    macsim::ScopedFakeClock m_clock;
    vanetest::TempDir m_dir;
    std::unique_ptr<BackupRestoreEventList> m_list;
};

TEST_F(EventMergeTest, ARunningTaskTheServerDropsIsCancelledOnlyWhileItWaits) {
    // The parked backup stays waiting, so the restore becomes current.
    add(EVENT_TYPE_BACKUP, 1, 11, 2, BackupRestoreEvent::kParked);
    add(EVENT_TYPE_RESTORE, 2, 12);
    BackupRestoreEvent current;
    ASSERT_TRUE(m_list->getNextEvent(current));
    ASSERT_EQ(current.running_task_id, 12u);

    // An empty server list drops both running tasks 11 and 12.
    m_list->updateEventFromServer({});

    const auto events = waiting();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].running_task_status, RUNNING_TASK_CANCELING);
    EXPECT_EQ(events[0].next_retry_time, 0u) << "due at once so its handler sees it";
    EXPECT_FALSE(m_list->isRunningTaskCancelled()) << "the current event is left alone";
}

TEST_F(EventMergeTest, NewServerTasksBecomeEventsWithTheirDetail) {
    vanetest::LogCapture log;
    DetailRunningTask cached = backup(22, 2, RUNNING_TASK_WAITING, 5);
    cached.backup_task.is_cache = true;
    // Of the five server tasks, the backup of unknown task 99 is dropped and logged, the cache
    // backup becomes a CACHE_UPLOAD event, and the restore for task 99 is queued with an empty
    // uuid.
    m_list->updateEventFromServer({backup(21, 1), cached, restore(23, 1, 4, 4),
                                   restore(24, 99, 4, 3), backup(25, 99)});

    const auto events = waiting();
    ASSERT_EQ(events.size(), 4u) << "the backup of an unknown task adds nothing";
    EXPECT_EQ(events[0].event_type, EVENT_TYPE_BACKUP);
    EXPECT_EQ(events[0].running_task_id, 21u);
    EXPECT_EQ(events[0].task_uuid, "uuid-1");
    EXPECT_EQ(events[0].task_name, "server backup");
    EXPECT_EQ(events[0].version_id, 9);
    EXPECT_EQ(events[0].resume_info, "resume-a");
    EXPECT_EQ(events[0].result_id, 70u);
    EXPECT_EQ(events[0].running_task_error_code, 31);
    EXPECT_EQ(events[1].event_type, EVENT_TYPE_CACHE_UPLOAD);
    EXPECT_EQ(events[1].task_uuid, "uuid-2");

    EXPECT_EQ(events[2].event_type, EVENT_TYPE_RESTORE);
    EXPECT_EQ(events[2].task_uuid, "uuid-1");
    EXPECT_EQ(events[2].destination, "/Users/alice/Out");
    EXPECT_EQ(events[2].conflict_handle, "skip");
    EXPECT_FALSE(events[2].encryption);
    EXPECT_EQ(events[2].total_size, 100u);
    EXPECT_EQ(events[2].version_id, 4);
    EXPECT_EQ(events[2].device_id, 4u);
    EXPECT_EQ(events[2].running_task_error_code, 41);
    // A restore onto this Mac from another device needs no local task.
    EXPECT_EQ(events[3].running_task_id, 24u);
    EXPECT_EQ(events[3].task_uuid, "");
    EXPECT_NE(log.text().find("Get task info failure, id: 99"), std::string::npos);
    EXPECT_EQ(storedRows(), 0u) << "events of running tasks are never stored";
}

TEST_F(EventMergeTest, AServerBackupReplacesOlderLocalBackupsOfTheSameBase) {
    const uint64_t running = add(EVENT_TYPE_BACKUP, 1, 0, 2);
    BackupRestoreEvent current;
    ASSERT_TRUE(m_list->getNextEvent(current));
    ASSERT_EQ(current.id, running);
    // Besides the current backup of base 2, a second base-2 backup, a base-3 backup and a restore
    // are queued, giving four stored rows.
    const uint64_t local = add(EVENT_TYPE_BACKUP, 1, 0, 2);
    const uint64_t otherBase = add(EVENT_TYPE_BACKUP, 1, 0, 3);
    const uint64_t restoreOfTask = add(EVENT_TYPE_RESTORE, 1, 0, 2);
    ASSERT_EQ(storedRows(), 4u);

    // The server backup of task 1 with base 2 removes the waiting and current local backups with
    // that base, keeps the base-3 backup and the restore, and is appended itself.
    m_list->updateEventFromServer({backup(31, 1, RUNNING_TASK_WAITING, 2)});

    std::vector<uint64_t> ids;
    for (const auto &event : waiting()) {
        ids.push_back(event.id);
    }
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids[0], otherBase);
    EXPECT_EQ(ids[1], restoreOfTask);
    EXPECT_EQ(waiting()[2].running_task_id, 31u) << "the new event itself stays";
    EXPECT_NE(local, ids[0]);
    EXPECT_EQ(m_list->getRunningTaskId(), 0u) << "the current duplicate is cleared";
    EXPECT_EQ(storedRows(), 2u) << "the rows of the two duplicates are gone";
}

TEST_F(EventMergeTest, KnownRunningTasksTakeTheServersStatus) {
    add(EVENT_TYPE_BACKUP, 1, 41, 2, BackupRestoreEvent::kParked);
    add(EVENT_TYPE_RESTORE, 1, 42, 2, BackupRestoreEvent::kParked);
    add(EVENT_TYPE_BACKUP, 2, 43, 2, BackupRestoreEvent::kParked);
    add(EVENT_TYPE_RESTORE, 2, 44);
    BackupRestoreEvent current;
    ASSERT_TRUE(m_list->getNextEvent(current));
    ASSERT_EQ(current.running_task_id, 44u);

    DetailRunningTask running = backup(41, 1, RUNNING_TASK_RUNNING);
    running.backup_task.resume_info = "resume-b";
    running.backup_task.data_format = 3;
    DetailRunningTask failedRestore = restore(42, 1, 4, 4);
    failedRestore.status = RUNNING_TASK_ERROR;
    DetailRunningTask pausing = backup(43, 2, RUNNING_TASK_PAUSING);
    DetailRunningTask failedCurrent = restore(44, 2, 4, 4);
    failedCurrent.status = RUNNING_TASK_ERROR;
    // All four running tasks are known, so nothing is added. Task 41 takes the status, resume info
    // and data format and becomes due, 42 takes the error and its code 41 and becomes due, 43
    // takes only the status and stays parked, and the current 44 takes the error.
    m_list->updateEventFromServer({running, failedRestore, pausing, failedCurrent});

    const auto events = waiting();
    ASSERT_EQ(events.size(), 3u) << "no event is added for a known running task";
    EXPECT_EQ(events[0].running_task_status, RUNNING_TASK_RUNNING);
    EXPECT_EQ(events[0].next_retry_time, 0u);
    EXPECT_EQ(events[0].resume_info, "resume-b");
    EXPECT_EQ(events[0].data_format, 3);
    EXPECT_EQ(events[1].running_task_status, RUNNING_TASK_ERROR);
    EXPECT_EQ(events[1].running_task_error_code, 41);
    EXPECT_EQ(events[1].next_retry_time, 0u);
    EXPECT_EQ(events[2].running_task_status, RUNNING_TASK_PAUSING);
    EXPECT_EQ(events[2].next_retry_time, BackupRestoreEvent::kParked) << "only the status";
    int code = 0;
    ASSERT_TRUE(m_list->isRunningTaskErrorOccured(code));
    EXPECT_EQ(code, 41);
}

TEST_F(EventMergeTest, RunningTasksChangeWhenIdsOrStatusesDiffer) {
    struct Case {
        const char *name;
        // Each pair is a running task id and its status.
        std::vector<std::pair<uint64_t, int32_t>> local;
        std::vector<std::pair<uint64_t, int32_t>> server;
        bool changed;
    };
    const std::vector<Case> cases = {
        {"nothing anywhere", {}, {}, false},
        {"a new server task", {}, {{5, 0}}, true},
        {"the server dropped one", {{5, 0}}, {}, true},
        {"the same", {{5, 0}, {6, 1}}, {{6, 1}, {5, 0}}, false},
        {"listed twice", {{5, 0}}, {{5, 0}, {5, 0}}, true},
        {"another status", {{5, 0}, {6, 1}}, {{5, 0}, {6, 3}}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        m_list->clearAllEvents();
        for (const auto &entry : c.local) {
            add(EVENT_TYPE_RESTORE, 1, entry.first);
        }
        // Statuses of the waiting events are set through the merge itself.
        std::vector<DetailRunningTask> local;
        for (const auto &entry : c.local) {
            local.push_back(restore(entry.first, 1, 4, 4));
            local.back().status = entry.second;
        }
        // The merge sets the statuses of the just-queued events, so the queue then matches the
        // local list exactly.
        m_list->updateEventFromServer(local);
        std::vector<DetailRunningTask> server;
        for (const auto &entry : c.server) {
            server.push_back(restore(entry.first, 1, 4, 4));
            server.back().status = entry.second;
        }
        // Changed when the ids differ, an id is listed twice or a status differs; a different
        // order alone does not count.
        EXPECT_EQ(m_list->isRunningTaskChanged(server), c.changed);
    }
}

TEST_F(EventMergeTest, TheCurrentEventCountsAsARunningTaskOfTheQueue) {
    add(EVENT_TYPE_RESTORE, 1, 51);
    BackupRestoreEvent current;
    ASSERT_TRUE(m_list->getNextEvent(current));
    DetailRunningTask same = restore(51, 1, 4, 4);
    // The current event's running task matches the server entry, so nothing changed; a new status
    // on that entry does count as a change.
    EXPECT_FALSE(m_list->isRunningTaskChanged({same}));
    same.status = RUNNING_TASK_CANCELING;
    EXPECT_TRUE(m_list->isRunningTaskChanged({same}));
}

} // namespace

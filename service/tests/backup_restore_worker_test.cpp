/*
 * Runs single passes of the backup/restore worker over a queue and a temporary system database
 * that the fixture owns. The backup and file-restore handler factories are swapped for a
 * ScriptedHandler, which records each event and answers with the action the test put in Script.
 * The fixture seeds three tasks and an online state; version() adds snapshot rows and event()
 * queues events. Each test arranges rows and events, calls runPass() or
 * GenerateCachedUploadEvent(), then checks what the handler saw, what stayed queued and how
 * snapshot statuses changed. A fake clock makes retry times exact and lets tests jump past them.
 */
#include "service/backup_restore_worker.h"

#include "macsim/clock.h"
#include "service/backup_restore_event_list.h"
#include "service/running_task_handler.h"
#include "system-db/backup_data_manager.h"
#include "system-db/system-db-data.h"
#include "system-db/system-db.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Reads the fake clock, so the value matches the worker's retry times exactly; it is truncated to
// whole seconds in 32 bits.
uint32_t workerNowSeconds() {
    return static_cast<uint32_t>(std::chrono::system_clock::to_time_t(macsim::clock().wallNow()));
}

// Answers every event with one action and notes what it saw.
struct Script {
    // DONE by default, so unless a test changes it, each handled event is removed from the queue.
    EventAction action = EVENT_ACTION_DONE;
    // Copies are taken at the call, so tests see the type and running_task_id the worker set
    // before handing the event over, e.g. a BACKUP turned into CACHE_BACKUP.
    std::vector<BackupRestoreEvent> seen;
};

class ScriptedHandler : public RunningTaskHandler {
public:
    explicit ScriptedHandler(Script *script) : m_script(script) {}
    // Records before answering, so an event answered with a retry is counted again on every call.
    EventAction handle(BackupRestoreEvent &event) override {
        m_script->seen.push_back(event);
        return m_script->action;
    }

private:
    // Not owned; it points at the fixture's Script, which is declared before the overrides that
    // create handlers.
    Script *m_script;
};

// A worker over a queue and a database of its own; tasks 1 (cache enabled)
// and 2 (cache enabled and paused) are known; the service is online.
class WorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(SystemDB::initialize(m_dir.file("system-db.sqlite")), 0);
        // Ids 1 to 3 get names "task N" and uuids "uuid-N"; i < 2 turns the cache on for ids 1 and
        // 2 only, so task 3 is the cache-off task.
        std::vector<TaskInfo> tasks(3);
        for (size_t i = 0; i < tasks.size(); ++i) {
            tasks[i].id = i + 1;
            tasks[i].task_uuid = "uuid-" + std::to_string(i + 1);
            tasks[i].name = "task " + std::to_string(i + 1);
            tasks[i].cached_enabled = i < 2;
        }
        // Index 1 is task 2, the paused one.
        tasks[1].is_paused = true;
        state()->updateAllTaskInfos(tasks);
        state()->setDisconnected(false);
        // The current time counts as online; the offline case later moves this back 1800 s.
        state()->setLastOnlineTime(workerNowSeconds());
        m_list = std::make_unique<BackupRestoreEventList>();
        // Built over the fixture's own list, so nothing from the shared queue reaches these tests.
        m_worker = std::make_unique<BackupRestoreWorker>(nullptr, m_list.get());
        // Called without an argument; the tests expect an event that is put back to come due 30 s
        // after the pass.
        m_worker->setEventTimeout();
    }
    void TearDown() override {
        // The worker goes first because it holds a raw pointer to the list.
        m_worker.reset();
        m_list.reset();
        state()->clearAllTaskInfos();
        state()->setDisconnected(true);
        SystemDB::destroy();
    }

    static BackupDataManager *state() { return BackupDataManager::getInstance(); }
    // TearDown never clears these first-synchronisation flags, so once any test calls this they
    // stay set for the rest of the process.
    static void synced() {
        state()->setFirstUpdateTaskEventDone();
        state()->setFirstUpdateRunningTaskEventDone();
    }

    // Returns the id the database assigned, or 0 after a failed insert, since the EXPECT lets the
    // test go on.
    uint64_t version(uint64_t task, const std::string &status) {
        SnapshotInfo info;
        info.task_id = task;
        info.task_uuid = "uuid-" + std::to_string(task);
        info.status = status;
        uint64_t id = 0;
        EXPECT_EQ(SystemDB::addSnapshot(info, id), 0);
        return id;
    }
    std::string statusOf(uint64_t id) {
        SnapshotInfo info;
        EXPECT_EQ(SystemDB::getSnapshotByID(id, info), 0);
        return info.status;
    }
    // Adds the event to the fixture's queue and returns the copy as built, with running task 60 in
    // state running; resume_info stays empty unless given.
    BackupRestoreEvent event(EventType type, uint64_t task, const std::string &resume = "") {
        BackupRestoreEvent e;
        e.event_type = type;
        e.task_id = task;
        e.task_uuid = "uuid-" + std::to_string(task);
        e.running_task_id = 60;
        e.running_task_status = RUNNING_TASK_RUNNING;
        e.resume_info = resume;
        m_list->addEvent(e);
        return e;
    }

    // Declared first, so the fake clock is installed before the worker and database exist and
    // outlives them.
    macsim::ScopedFakeClock m_clock;
    vanetest::TempDir m_dir;
    std::unique_ptr<BackupRestoreEventList> m_list;
    std::unique_ptr<BackupRestoreWorker> m_worker;
    Script m_script;
    // Both handler names map to ScriptedHandler over the same Script, so backups and restores are
    // answered alike; the overrides end with the fixture.
    RunningTaskHandlerTable::ScopedOverride m_backup{
        "BackupHandler", [this] { return std::make_unique<ScriptedHandler>(&m_script); }};
    RunningTaskHandlerTable::ScopedOverride m_restore{
        "FileRestoreHandler", [this] { return std::make_unique<ScriptedHandler>(&m_script); }};
};

TEST_F(WorkerTest, UploadsWaitForTheFirstSynchronisationsButCacheBackupsDoNot) {
    // The flags cannot be reset, so this test only means something if it runs before any test that
    // calls synced().
    if (state()->isFirstUpdateTaskEventDone() || state()->isFirstUpdateRunningTaskEventDone()) {
        GTEST_SKIP() << "another test of this program already synchronised";
    }
    event(EVENT_TYPE_CACHE_UPLOAD, 1);
    // Before synchronisation an upload is not handed to the handler; it is put back, due 30 s
    // later.
    m_worker->runPass();
    EXPECT_TRUE(m_script.seen.empty());
    const auto waiting = m_list->getWaitingEvents();
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].next_retry_time, workerNowSeconds() + 30)
        << "back after the custom time-out";

    m_list->clearAllEvents();
    // A cache backup, unlike an upload, runs before synchronisation.
    event(EVENT_TYPE_CACHE_BACKUP, 1);
    m_worker->runPass();
    EXPECT_EQ(m_script.seen.size(), 1u);
}

TEST_F(WorkerTest, ABackupGoesIntoTheCacheWhileTheTaskHasCachedVersionsOrTheServerIsGone) {
    synced();
    struct Case {
        const char *name;
        const char *cachedStatus; // a version of task 1 with this status; "" none
        std::string resume;
        bool offline;
        uint64_t task;
        EventType expected;
        uint64_t runningTaskId;
    };
    // Cached or partially cached versions send a new backup to CACHE_BACKUP and a resumed one to
    // CACHE_UPLOAD. With only merged versions while online, the backup goes direct. Offline, the
    // cache-on task 1 goes to the cache with running_task_id reset to 0, while the cache-off task
    // 3 still goes direct and keeps 60.
    const std::vector<Case> cases = {
        {"cached versions, new backup", "cached", "", false, 1, EVENT_TYPE_CACHE_BACKUP, 60},
        {"cached versions, resumed backup", "partial_cached", "r", false, 1,
         EVENT_TYPE_CACHE_UPLOAD, 60},
        {"merged versions only, online", "merged", "", false, 1, EVENT_TYPE_BACKUP, 60},
        {"offline with the cache on", "", "", true, 1, EVENT_TYPE_CACHE_BACKUP, 0},
        {"offline with the cache off", "", "", true, 3, EVENT_TYPE_BACKUP, 60},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        m_script.seen.clear();
        // Each case starts from an empty queue and with every listed snapshot removed, so versions
        // from earlier cases cannot change the routing.
        m_list->clearAllEvents();
        std::vector<SnapshotInfo> rows;
        ASSERT_EQ(SystemDB::getSnapshotList("", rows), 0);
        for (const SnapshotInfo &row : rows) {
            SystemDB::removeSnapshot(row.id);
        }
        // A case with an empty status adds no version.
        if (*c.cachedStatus != '\0') {
            version(1, c.cachedStatus);
        }
        // A last online time 1800 s back counts as gone; the other cases use the current time.
        state()->setLastOnlineTime(c.offline ? workerNowSeconds() - 1800 : workerNowSeconds());
        event(EVENT_TYPE_BACKUP, c.task, c.resume);
        m_worker->runPass();
        ASSERT_EQ(m_script.seen.size(), 1u);
        EXPECT_EQ(m_script.seen[0].event_type, c.expected);
        EXPECT_EQ(m_script.seen[0].running_task_id, c.runningTaskId);
    }
}

TEST_F(WorkerTest, ABackupWhoseCacheStateCannotBeReadIsKeptForARetry) {
    synced();
    vanetest::LogCapture log;
    event(EVENT_TYPE_BACKUP, 1);
    // Closing the database makes the cache check fail during the pass.
    SystemDB::destroy();
    m_worker->runPass();
    // Reopened before the checks, so that TearDown has a database to destroy.
    ASSERT_EQ(SystemDB::initialize(m_dir.file("system-db.sqlite")), 0);
    EXPECT_TRUE(m_script.seen.empty());
    const auto waiting = m_list->getWaitingEvents();
    ASSERT_EQ(waiting.size(), 1u) << "not dropped";
    EXPECT_EQ(waiting[0].event_type, EVENT_TYPE_BACKUP);
    EXPECT_NE(log.text().find("Check if backup to cached file failure with task uuid 'uuid-1'"),
              std::string::npos);
}

TEST_F(WorkerTest, TheHandlersActionSettlesTheEvent) {
    synced();
    m_script.action = EVENT_ACTION_RETRY_LATER;
    event(EVENT_TYPE_RESTORE, 1);
    // RETRY_LATER puts the event back, due 30 s after the pass.
    m_worker->runPass();
    ASSERT_EQ(m_list->getWaitingEvents().size(), 1u) << "given back";
    EXPECT_EQ(m_list->getWaitingEvents()[0].next_retry_time, workerNowSeconds() + 30);

    // Advancing 31 s puts the clock one second past the due time, so the next pass takes the event
    // again.
    m_clock->advance(31s);
    m_script.action = EVENT_ACTION_DONE;
    m_worker->runPass();
    EXPECT_EQ(m_script.seen.size(), 2u);
    EXPECT_TRUE(m_list->isIdle()) << "done: removed";
}

TEST_F(WorkerTest, AParkedEventStaysQueuedAndStored) {
    synced();
    // PARK keeps the event queued with next_retry_time set to kParked instead of a time, and its
    // stored row stays.
    m_script.action = EVENT_ACTION_PARK;
    BackupRestoreEvent backup;
    backup.event_type = EVENT_TYPE_BACKUP;
    backup.task_id = 1;
    // Added straight to the list with only a type and task id, without a uuid.
    m_list->addEvent(backup);
    m_worker->runPass();
    const auto waiting = m_list->getWaitingEvents();
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].next_retry_time, BackupRestoreEvent::kParked);
    std::list<BackupRestoreEvent> rows;
    ASSERT_EQ(SystemDB::getBackupRestoreEventList(rows), 0);
    EXPECT_EQ(rows.size(), 1u);
}

TEST_F(WorkerTest, AFailedUploadDropsTheTasksCachedVersionsFromItsOwnOn) {
    synced();
    // Enables level 6 for backup_restore_worker, so the removal lines checked below are logged.
    vanetest::LogCapture log("backup_restore_worker=6\n");
    // Ids are assigned in insertion order, so older < uploaded < newer; task 3's version is the
    // control.
    const uint64_t older = version(1, "cached");
    // The stored status of the uploaded version is error, which makes this upload the failed one;
    // the handler itself answers DONE.
    const uint64_t uploaded = version(1, "error");
    const uint64_t newer = version(1, "partial_cached");
    const uint64_t otherTask = version(3, "cached");
    BackupRestoreEvent upload;
    upload.event_type = EVENT_TYPE_CACHE_UPLOAD;
    upload.task_id = 1;
    upload.task_uuid = "uuid-1";
    upload.snapshot_id = uploaded;
    m_list->addEvent(upload);

    m_worker->runPass();

    ASSERT_EQ(m_script.seen.size(), 1u);
    // Every cached version of task 1 ends as merged, the older one included. File resources are
    // removed only for the uploaded version and the later one, and task 3 is untouched.
    EXPECT_EQ(statusOf(older), "merged");
    EXPECT_EQ(statusOf(uploaded), "error");
    EXPECT_EQ(statusOf(newer), "merged");
    EXPECT_EQ(statusOf(otherTask), "cached");
    const std::string text = log.text();
    auto removed = [&](uint64_t id) {
        return text.find("Remove cached file resource with snapshot id '" + std::to_string(id) +
                         "'") != std::string::npos;
    };
    EXPECT_FALSE(removed(older));
    EXPECT_TRUE(removed(uploaded));
    EXPECT_TRUE(removed(newer));
}

TEST_F(WorkerTest, AfterAMinuteIdleTheOldestDueCachedVersionIsQueuedForUpload) {
    synced();
    // Task 2 is left out because its cache is paused; task 3 has the cache off, which does not
    // count as paused.
    version(2, "cached");                         // cache paused
    const uint64_t wanted = version(3, "cached"); // cache off: not paused
    version(1, "complete");
    const uint64_t later = version(1, "cached");
    event(EVENT_TYPE_BACKUP, 1);
    BackupRestoreEvent busy;
    // Taking the event marks task 1 as running, so its later cached version is left out as well,
    // leaving task 3's.
    ASSERT_TRUE(m_list->getNextEvent(busy)) << "task 1 has a backup running";

    EXPECT_EQ(m_worker->GenerateCachedUploadEvent(), 1);
    auto waiting = m_list->getWaitingEvents();
    ASSERT_EQ(waiting.size(), 1u) << "one event per call";
    EXPECT_EQ(waiting[0].event_type, EVENT_TYPE_CACHE_UPLOAD);
    EXPECT_EQ(waiting[0].snapshot_id, wanted);
    EXPECT_EQ(waiting[0].task_name, "task 3");
    EXPECT_EQ(waiting[0].base_version_id, -1);
    EXPECT_NE(waiting[0].snapshot_id, later);

    // The idle loop: nothing for under a minute, nothing while disconnected.
    m_list->clearAllEvents();
    // Straight after clearing, the worker has not been idle for a minute, so no upload is queued.
    m_worker->runPass();
    EXPECT_TRUE(m_list->getWaitingEvents().empty());
    state()->setDisconnected(true);
    // Idle time passes, but while disconnected no upload is queued.
    m_clock->advance(61s);
    m_worker->runPass();
    EXPECT_TRUE(m_list->getWaitingEvents().empty());
    state()->setDisconnected(false);
    m_clock->advance(61s);
    // Connected and idle for over a minute, the pass queues task 3's version again; it was
    // inserted before the later one, so it is the oldest either way.
    m_worker->runPass();
    waiting = m_list->getWaitingEvents();
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].snapshot_id, wanted);
}

} // namespace

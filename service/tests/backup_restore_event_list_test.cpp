/*
 * Tests the backup and restore event queue over a freshly initialized system database under a fake
 * clock. Each test queues events with addEvent, takes them with getNextEvent (which makes one
 * event current), and gives them back with returnEvent or removeEvent. It then checks what
 * getWaitingEvents and the stored database rows show. Tables of cases drive the hand-out order and
 * the return actions, and further tests cover restarts, a failed load, concurrent adds, the
 * history list and status names.
 */
#include "service/backup_restore_event_list.h"

#include "macsim/clock.h"
#include "system-db/system-db.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Whole seconds of the fake wall clock, the unit next_retry_time is compared in; because the clock
// does not advance, now + 100 stays in the future for the whole test.
uint32_t nowSeconds() {
    return static_cast<uint32_t>(std::chrono::system_clock::to_time_t(macsim::clock().wallNow()));
}

// A queue over a system database of its own, under a clock that stands still.
class EventListTest : public ::testing::Test {
protected:
    // The database must exist before the list is built, because the constructor loads stored
    // events from it, as the failed-load test shows by destroying it first.
    void SetUp() override {
        ASSERT_EQ(SystemDB::initialize(m_dir.file("system-db.sqlite")), 0);
        m_list = std::make_unique<BackupRestoreEventList>();
    }
    // Reverse of SetUp: the list goes first, then the database it was loaded from.
    void TearDown() override {
        m_list.reset();
        SystemDB::destroy();
    }

    // The uuid is derived from the task id, so task 4 gives "uuid-4", which is what
    // removeEventByTaskUuid matches; a retry of 0 makes the event due at once.
    BackupRestoreEvent event(EventType type, uint64_t task_id = 1, uint32_t retry = 0,
                             int32_t status = RUNNING_TASK_WAITING) {
        BackupRestoreEvent e;
        e.event_type = type;
        e.task_id = task_id;
        e.task_uuid = "uuid-" + std::to_string(task_id);
        e.next_retry_time = retry;
        e.running_task_status = status;
        return e;
    }

    // addEvent writes the assigned id into the event it is given, and that id is what this helper
    // returns.
    uint64_t add(BackupRestoreEvent e) {
        m_list->addEvent(e);
        return e.id;
    }

    std::vector<uint64_t> waitingIds() {
        std::vector<uint64_t> ids;
        for (const BackupRestoreEvent &e : m_list->getWaitingEvents()) {
            ids.push_back(e.id);
        }
        return ids;
    }

    // Reads rows straight from the database rather than the list's memory, to check what was
    // persisted.
    std::vector<BackupRestoreEvent> stored() {
        std::list<BackupRestoreEvent> rows;
        EXPECT_EQ(SystemDB::getBackupRestoreEventList(rows), 0);
        return std::vector<BackupRestoreEvent>(rows.begin(), rows.end());
    }

    // Members are built in declaration order, so the fake clock is in place before the directory
    // and the list and is destroyed after them.
    macsim::ScopedFakeClock m_clock;
    vanetest::TempDir m_dir;
    std::unique_ptr<BackupRestoreEventList> m_list;
};

// Which events the worker gets, and in what order, when it takes one after
// the other and none comes back. Ids are 1, 2, ... in the order queued.
TEST_F(EventListTest, HandingOutFollowsOrderBlockingAndRetryTimes) {
    // Any retry time above now keeps an event from being due, while kParked keeps it from being
    // due by time alone.
    const uint32_t later = nowSeconds() + 100;
    const uint32_t parked = BackupRestoreEvent::kParked;
    struct Queued {
        EventType type;
        uint32_t retry;
        int32_t status;
    };
    // handedOut gives 1-based positions in the queue, so {3} means only the third queued event
    // came out and the rest stayed behind.
    struct Case {
        const char *name;
        std::vector<Queued> queue;
        std::vector<uint64_t> handedOut;
    } cases[] = {
        {"a backup not yet due holds back a later upload of another task; a restore passes",
         {{EVENT_TYPE_BACKUP, later, 0},
          {EVENT_TYPE_CACHE_UPLOAD, 0, 0},
          {EVENT_TYPE_RESTORE, 0, 0}},
         {3}},
        {"an upload blocks only uploads",
         {{EVENT_TYPE_CACHE_UPLOAD, later, 0},
          {EVENT_TYPE_BACKUP, 0, 0},
          {EVENT_TYPE_CACHE_BACKUP, 0, 0},
          {EVENT_TYPE_CACHE_UPLOAD, 0, 0}},
         {2, 3}},
        {"a cache backup blocks backups and cache backups, not uploads",
         {{EVENT_TYPE_CACHE_BACKUP, later, 0},
          {EVENT_TYPE_CACHE_UPLOAD, 0, 0},
          {EVENT_TYPE_BACKUP, 0, 0},
          {EVENT_TYPE_CACHE_BACKUP, 0, 0}},
         {2}},
        {"a blocked event blocks in turn: cache backup -> backup -> upload",
         {{EVENT_TYPE_CACHE_BACKUP, later, 0},
          {EVENT_TYPE_BACKUP, 0, 0},
          {EVENT_TYPE_CACHE_UPLOAD, 0, 0}},
         {}},
        {"recoveries, restores and pre-backup steps are never blocked and block nothing",
         {{EVENT_TYPE_BACKUP, parked, 0},
          {EVENT_TYPE_PRE_BACKUP, later, 0},
          {EVENT_TYPE_RECOVERY, 0, 0},
          {EVENT_TYPE_PRE_BACKUP, 0, 0},
          {EVENT_TYPE_BACKUP, 0, 0}},
         {3, 4}},
        {"a parked event is never due", {{EVENT_TYPE_RESTORE, parked, 2}}, {}},
        {"a due event whose server run is active goes before idle ones",
         {{EVENT_TYPE_CACHE_BACKUP, 0, 0}, {EVENT_TYPE_BACKUP, 0, 1}},
         {2, 1}},
        {"the first active candidate is kept; a paused one counts as idle",
         {{EVENT_TYPE_RESTORE, 0, 2},
          {EVENT_TYPE_RESTORE, 0, 4},
          {EVENT_TYPE_RESTORE, 0, 5},
          {EVENT_TYPE_RESTORE, 0, 0}},
         {2, 3, 1, 4}},
        {"an unknown status neither replaces nor is replaced",
         {{EVENT_TYPE_RESTORE, 0, 9}, {EVENT_TYPE_RESTORE, 0, 3}},
         {1, 2}},
    };
    // Ids keep rising across cases because clearAllEvents does not reset numbering, so positions
    // are computed from the first id of each case.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        m_list->clearAllEvents();
        uint64_t first = 0;
        for (const Queued &q : c.queue) {
            const uint64_t id = add(event(q.type, 7, q.retry, q.status));
            // Only the first id of the case is kept; later ids leave it unchanged.
            first = first == 0 ? id : first;
        }
        std::vector<uint64_t> handedOut;
        BackupRestoreEvent next;
        // A handed-out event stays current and is never returned here, so each event comes out at
        // most once and the loop stops when nothing else is due.
        while (m_list->getNextEvent(next)) {
            // Every case queues its due events with retry 0, so a nonzero value here would mean a
            // not-yet-due event was handed out.
            EXPECT_EQ(next.next_retry_time, 0u);
            handedOut.push_back(next.id - first + 1);
        }
        EXPECT_EQ(handedOut, c.handedOut);
    }
}

// What returnEvent makes of the event for each action, with the retry,
// disconnect and custom time-outs 1, 1800 and 30 s. The handler's copy says
// status 1 with error 7; the queue's current event still has status 0.
TEST_F(EventListTest, ReturnActionsSetRetryTimeAndStatus) {
    // Distinct time-outs make each resulting retry time identify its source: RETRY gives now + 1,
    // DISCONNECTED now + 1800 and RETRY_LATER now + 30.
    m_list->setRetryTimeout(1);
    m_list->setDisconnectTimeout(1800);
    m_list->setCustomTimeout(30);
    const uint32_t now = nowSeconds();
    // DONE and the unknown action 9 keep the handler's status 1 and error 7; the other actions
    // drop the error, and DISCONNECTED and PARK also set status 2.
    struct Case {
        int action;
        uint32_t retry;
        int32_t status;
        int32_t error;
    } cases[] = {
        {EVENT_ACTION_DONE, 0, 1, 7},
        {EVENT_ACTION_RETRY, now + 1, 0, 0},
        {EVENT_ACTION_DISCONNECTED, now + 1800, 2, 0},
        {EVENT_ACTION_RETRY_LATER, now + 30, 0, 0},
        {EVENT_ACTION_PARK, BackupRestoreEvent::kParked, 2, 0},
        {9, 0, 1, 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.action);
        m_list->clearAllEvents();
        const uint64_t id = add(event(EVENT_TYPE_BACKUP));
        BackupRestoreEvent running;
        // The event becomes current; the altered copy below is what returnEvent receives.
        ASSERT_TRUE(m_list->getNextEvent(running));
        running.running_task_status = RUNNING_TASK_RUNNING;
        running.running_task_error_code = 7;
        m_list->returnEvent(running, static_cast<EventAction>(c.action));
        const auto waiting = m_list->getWaitingEvents();
        ASSERT_EQ(waiting.size(), 1u);
        EXPECT_EQ(waiting[0].id, id);
        EXPECT_EQ(waiting[0].next_retry_time, c.retry);
        EXPECT_EQ(waiting[0].running_task_status, c.status);
        EXPECT_EQ(waiting[0].running_task_error_code, c.error);
        // Task id 1 is the helper's default; after the return the event sits in the waiting queue
        // again, so the lookup still finds it.
        EXPECT_TRUE(m_list->hasBackupEvent(1)) << "no longer current, but waiting";
    }
}

TEST_F(EventListTest, ReturnMergesTheWaitingCopyOfItsRunningTaskAndKeepsIdOrder) {
    // Event 2 carries running task 77; a second event for the same running task is queued while 2
    // is current.
    add(event(EVENT_TYPE_RESTORE, 1)); // 1
    BackupRestoreEvent serverRun = event(EVENT_TYPE_RESTORE, 2);
    serverRun.running_task_id = 77;
    add(serverRun);                    // 2
    add(event(EVENT_TYPE_RESTORE, 3)); // 3
    BackupRestoreEvent first;
    ASSERT_TRUE(m_list->getNextEvent(first));
    m_list->removeEvent(first); // 1 done
    BackupRestoreEvent running;
    ASSERT_TRUE(m_list->getNextEvent(running));
    ASSERT_EQ(running.id, 2u);
    // Meanwhile a copy of the same running task arrived with the server's word.
    BackupRestoreEvent copy = event(EVENT_TYPE_RESTORE, 2, 0, RUNNING_TASK_ERROR);
    copy.running_task_id = 77;
    copy.running_task_error_code = 9;
    add(copy);                         // 4
    add(event(EVENT_TYPE_RESTORE, 5)); // 5

    // Returning 2 puts it back in id order ahead of 3 and removes the waiting copy 4. The returned
    // event takes the copy's status and error code instead of its own.
    m_list->returnEvent(running, EVENT_ACTION_RETRY);

    EXPECT_EQ(waitingIds(), (std::vector<uint64_t>{2, 3, 5})) << "back between 1 and 3, copy gone";
    const auto waiting = m_list->getWaitingEvents();
    EXPECT_EQ(waiting[0].running_task_status, RUNNING_TASK_ERROR);
    EXPECT_EQ(waiting[0].running_task_error_code, 9);
    EXPECT_FALSE(m_list->isIdle());
}

TEST_F(EventListTest, AReturnAfterTheEventWasRemovedQueuesNothing) {
    add(event(EVENT_TYPE_BACKUP, 4));
    add(event(EVENT_TYPE_RESTORE, 5));
    BackupRestoreEvent running;
    ASSERT_TRUE(m_list->getNextEvent(running));
    // Deletes the event of task 4 while the worker still holds it as its current copy.
    m_list->removeEventByTaskUuid("uuid-4");
    EXPECT_FALSE(m_list->hasBackupEvent(4));
    // With its event gone, the return puts nothing back, so only the restore (id 2) remains, in
    // memory and on disk.
    m_list->returnEvent(running, EVENT_ACTION_RETRY);
    EXPECT_EQ(waitingIds(), (std::vector<uint64_t>{2}));
    EXPECT_EQ(stored().size(), 1u);

    BackupRestoreEvent restore;
    ASSERT_TRUE(m_list->getNextEvent(restore));
    // Clearing while the restore is current makes the later park a no-op too.
    m_list->clearAllEvents();
    m_list->returnEvent(restore, EVENT_ACTION_PARK);
    EXPECT_TRUE(m_list->isIdle());
    EXPECT_TRUE(stored().empty());
    // Ids 1 and 2 were used, so the next is 3 even though the list is empty.
    EXPECT_EQ(add(event(EVENT_TYPE_BACKUP)), 3u) << "ids never go back within a run";
}

// Local events are written once, when queued: a restart finds them as first
// queued, with the same ids, and numbering goes on after the last.
TEST_F(EventListTest, StoredEventsComeBackWithTheirIdsAfterARestart) {
    add(event(EVENT_TYPE_BACKUP, 1));
    BackupRestoreEvent server = event(EVENT_TYPE_RESTORE, 2);
    server.running_task_id = 50;
    add(server);
    add(event(EVENT_TYPE_CACHE_UPLOAD, 3));
    add(event(EVENT_TYPE_BACKUP, 4));
    BackupRestoreEvent running;
    ASSERT_TRUE(m_list->getNextEvent(running));
    ASSERT_EQ(running.id, 1u);
    // Parking the backup of task 1 blocks the later upload and backup, while the restore passes
    // them.
    m_list->returnEvent(running, EVENT_ACTION_PARK);
    ASSERT_TRUE(m_list->getNextEvent(running)); // the restore passes
    ASSERT_EQ(running.id, 2u);
    m_list->removeEvent(running);
    BackupRestoreEvent third;
    ASSERT_TRUE(m_list->getNextEvent(third) == false) << "3 and 4 wait behind the parked 1";
    // After this call the parked backup of task 1 is handed out again.
    m_list->updateBackupEventFromLocal(1);
    ASSERT_TRUE(m_list->getNextEvent(running));
    ASSERT_EQ(running.id, 1u);
    m_list->updateRunningTaskId(1, 900); // the server registered it: no row any more

    // A new list reloads from the same database. Event 2 was removed and event 1 lost its row, so
    // only 3 and 4 come back, without their retry times or statuses, and numbering continues at 5.
    m_list = std::make_unique<BackupRestoreEventList>();

    std::vector<uint64_t> ids;
    for (const BackupRestoreEvent &e : m_list->getWaitingEvents()) {
        ids.push_back(e.id);
        EXPECT_EQ(e.next_retry_time, 0u);
        EXPECT_EQ(e.running_task_status, 0);
    }
    EXPECT_EQ(ids, (std::vector<uint64_t>{3, 4}));
    EXPECT_EQ(add(event(EVENT_TYPE_BACKUP, 5)), 5u);
}

TEST_F(EventListTest, AFailedLoadStartsEmptyFromIdOne) {
    add(event(EVENT_TYPE_BACKUP));
    add(event(EVENT_TYPE_BACKUP));
    // With the database gone, both the load in the constructor and the row write in addEvent fail;
    // each failure is logged and the list keeps working in memory.
    SystemDB::destroy();
    vanetest::LogCapture log("event_list=6\n");
    m_list = std::make_unique<BackupRestoreEventList>();
    EXPECT_TRUE(m_list->isIdle());
    EXPECT_EQ(add(event(EVENT_TYPE_BACKUP)), 1u);
    EXPECT_EQ(m_list->getWaitingEvents().size(), 1u) << "kept in memory without a database";
    EXPECT_NE(log.text().find("BackupRestoreEventList SystemDB::getBackupRestoreEventList failed"),
              std::string::npos);
    EXPECT_NE(log.text().find("addDbBackupRestoreEvent SystemDB::addBackupRestoreEvent failed"),
              std::string::npos);
}

TEST_F(EventListTest, CurrentEventAccessorsAndTaskLookups) {
    BackupRestoreEvent e = event(EVENT_TYPE_BACKUP, 8, 0, RUNNING_TASK_ERROR);
    e.running_task_error_code = 33;
    e.running_task_id = 12;
    add(e);
    add(event(EVENT_TYPE_RESTORE, 9));
    EXPECT_FALSE(m_list->hasBackupEvent(9)) << "a restore is no backup event";
    BackupRestoreEvent out;
    // Returns -1 when the task has no backup event, and 0 with the event copied into out when it
    // has one.
    EXPECT_EQ(m_list->getAssignedBackupRunningTaskId(9, out), -1);
    ASSERT_EQ(m_list->getAssignedBackupRunningTaskId(8, out), 0);
    EXPECT_EQ(out.id, 1u);

    BackupRestoreEvent running;
    ASSERT_TRUE(m_list->getNextEvent(running));
    // These accessors read the current event, the backup of task 8 with running task 12 and error
    // code 33.
    EXPECT_EQ(m_list->getRunningTaskId(), 12u);
    int code = 0;
    EXPECT_TRUE(m_list->isRunningTaskErrorOccured(code));
    EXPECT_EQ(code, 33);
    EXPECT_FALSE(m_list->isRunningTaskCancelled());
    // updateRunningEventType changes the type only when the id matches the current event.
    m_list->updateRunningEventType(99, EVENT_TYPE_CACHE_BACKUP);
    EXPECT_EQ(m_list->getRunningEventType(), EVENT_TYPE_BACKUP) << "another id changes nothing";
    m_list->updateRunningEventType(1, EVENT_TYPE_CACHE_BACKUP);
    EXPECT_EQ(m_list->getRunningEventType(), EVENT_TYPE_CACHE_BACKUP);
    EXPECT_TRUE(m_list->hasBackupEvent(8)) << "the current event counts";
    EXPECT_FALSE(m_list->isIdle());
}

// Two triggers racing for one task queue one backup between them.
TEST_F(EventListTest, TheDuplicateTestAndTheAddAreOneStep) {
    std::atomic<int> added{0};
    std::vector<std::thread> threads;
    // Eight threads times 50 rounds all try to queue a backup of task 3. Exactly one may succeed,
    // which holds only if the duplicate check and the add are done as one step.
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            for (int round = 0; round < 50; ++round) {
                BackupRestoreEvent e = event(EVENT_TYPE_BACKUP, 3);
                if (m_list->addEventUnlessBackupQueued(e)) {
                    ++added;
                }
            }
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    EXPECT_EQ(added.load(), 1);
    EXPECT_EQ(stored().size(), 1u);
    // A restore of task 4 does not count as a queued backup, so a cache backup of the same task is
    // still added.
    BackupRestoreEvent restore = event(EVENT_TYPE_RESTORE, 4);
    m_list->addEvent(restore);
    BackupRestoreEvent backup = event(EVENT_TYPE_CACHE_BACKUP, 4);
    EXPECT_TRUE(m_list->addEventUnlessBackupQueued(backup)) << "a restore does not count";
}

TEST(EventHistoryListTest, KeepsTheLastRunOfEachEventUntilAsked) {
    BackupRestoreEventHistoryList history;
    BackupRestoreEvent run;
    run.id = 1;
    run.task_id = 5;
    run.version_id = 3;
    run.result_id = 10;
    history.addRunningEvent(run);
    run.result_id = 11;
    history.addRunningEvent(run); // the same event ran again
    BackupRestoreEvent cache = run;
    cache.id = 2;
    cache.version_id = 4;
    cache.event_type = EVENT_TYPE_CACHE_BACKUP;
    // A cache backup run is handed to the history but not kept.
    history.addRunningEvent(cache);

    BackupRestoreEvent out;
    // A sentinel value shows whether the lookup wrote into out.
    out.result_id = 99;
    // Version 0 returns 0 without writing out.
    EXPECT_EQ(history.getRunningEvent(5, 0, out), 0);
    EXPECT_EQ(out.result_id, 99u) << "version 0: untouched";
    EXPECT_EQ(history.getRunningEvent(5, 4, out), -1) << "cache backups are not kept";
    EXPECT_EQ(history.getRunningEvent(5, 3, out), 0);
    EXPECT_EQ(out.result_id, 11u);
    // A successful lookup removes the entry, so asking again fails.
    EXPECT_EQ(history.getRunningEvent(5, 3, out), -1) << "taken out";
}

TEST(RunningTaskStatusTest, NamesAsTheLogPrintsThem) {
    const char *names[] = {"waiting", "running", "pausing", "canceling", "force_stoping", "error"};
    // Statuses 0 to 5 map to these names; any value outside that range gives an empty string.
    for (int status = 0; status < 6; ++status) {
        EXPECT_STREQ(runningTaskStatusName(status), names[status]);
    }
    EXPECT_STREQ(runningTaskStatusName(6), "");
    EXPECT_STREQ(runningTaskStatusName(-1), "");
}

} // namespace

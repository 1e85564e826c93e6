// The missed-schedule and imminent-backup checks against the task settings
// they are handed, on a fake clock and the server's calendar in UTC.
#include "event-handlers/async/check_going2_backup_handler.h"
#include "event-handlers/async/check_miss_schedule_handler.h"

#include "log/log-db.h"
#include "log/upload_log_manager.h"
#include "macsim/clock.h"
#include "service/backup_restore_event_list.h"
#include "system-db/backup_data_manager.h"
#include "system-db/system-db.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"
#include "threads/async_event.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <list>
#include <string>
#include <vector>

namespace {

// Tests add seconds or whole days to this; kMonday0930 + 7 * 86400 is the same Monday time one
// week later.
const time_t kMonday0930 = 1704706200; // 2024-01-08 09:30:00 UTC, a Monday

// Builds the schedule JSON by concatenation. For example, weekly(9, 30, 1) gives type 1, run_hour
// 9, run_min 30, run_weekday [1] and the backup window off. A window is inserted as given, without
// escaping; the tests pass 168 characters, one per hour of the week.
std::string weekly(int hour, int minute, int weekday, const std::string &window = "") {
    std::string text = R"({"schedule_setting_type": 1, "repeat_hour": 0, "run_hour": )" +
                       std::to_string(hour) + R"(, "run_min": )" + std::to_string(minute) +
                       R"(, "run_weekday": [)" + std::to_string(weekday) + "]";
    if (window.empty()) {
        text += R"(, "enable_backup_window": false)";
    } else {
        text += R"(, "enable_backup_window": true, "backup_window": ")" + window + "\"";
    }
    return text + "}";
}

// The schedule of a run at `t` on the server's calendar (UTC here).
std::string weeklyAt(time_t t) {
    tm date{};
    // gmtime_r gives the UTC calendar fields, matching the zero server time offset set in SetUp;
    // tm_wday counts from Sunday as 0, so a Monday gives 1, as in weekly(9, 30, 1).
    gmtime_r(&t, &date);
    return weekly(date.tm_hour, date.tm_min, date.tm_wday);
}

// The name and uuid are derived from id so that log lines such as "Task 'task 1' '1'" can be
// matched.
TaskInfo task(uint64_t id, const std::string &schedule, bool wakeUp = false) {
    TaskInfo info;
    info.id = id;
    info.name = "task " + std::to_string(id);
    info.task_uuid = "uuid-" + std::to_string(id);
    info.sched_content = schedule;
    info.wake_up = wakeUp;
    return info;
}

PObject taskArray(const std::vector<TaskInfo> &tasks) {
    PObject array;
    // Assigning an empty array first makes the PObject an array even when tasks is empty, so
    // asArray() can be pushed into.
    array = PObject::array_type{};
    for (const TaskInfo &info : tasks) {
        array.asArray().push_back(info.toPObject());
    }
    return array;
}

class ScheduleChecksTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(SystemDB::initialize(m_dir.file("system-db.sqlite")), 0);
        ASSERT_EQ(LogDB::initialize(m_dir.file("log-db.sqlite")), 0);
        queue()->clearAllEvents();
        // A zero offset and zero difference keep the handlers' calendar in UTC, the same as
        // gmtime_r in weeklyAt().
        state()->setServerTimeOffset("0");
        state()->setServerTimeDiff(0);
        // Emptying the upload queue keeps activity left by earlier tests out of this one.
        drainUploads();
    }
    void TearDown() override {
        queue()->clearAllEvents();
        state()->clearAllTaskInfos();
        state()->setServerTimeOffset("");
        state()->setNextBackupTime(0);
        drainUploads();
        LogDB::destroy();
        SystemDB::destroy();
    }

    static BackupDataManager *state() { return BackupDataManager::getInstance(); }
    static BackupRestoreEventList *queue() { return BackupRestoreEventList::getInstance(); }
    static void drainUploads() {
        std::list<LogData> sink;
        // The sink is thrown away; only taking the logs out of the manager matters.
        UploadLogManager::getInstance()->getUploadActivityLog(sink);
    }
    void setMacTime(time_t t) {
        // Moves the fake clock by the gap between t and its current wall time, so that the
        // handlers read t as now.
        m_clock->advance(std::chrono::system_clock::from_time_t(t) - m_clock->wallNow());
    }

    // "<task>:<event type>/<trigger type>[ busy]" of each waiting event.
    static std::vector<std::string> queued() {
        std::vector<std::string> lines;
        for (const BackupRestoreEvent &e : queue()->getWaitingEvents()) {
            lines.push_back(std::to_string(e.task_id) + ":" + std::to_string(e.event_type) + "/" +
                            std::to_string(e.trigger_type) + (e.power_state ? " busy" : ""));
        }
        return lines;
    }
    static std::vector<int> localActivity() {
        std::list<LogData> local;
        LogDB::dumpLogs(local, 0, -1);
        std::vector<int> types;
        for (const LogData &entry : local) {
            types.push_back(entry.type);
        }
        return types;
    }

    // Builds the event from the wake-up time, the next backup time the server last gave and the
    // tasks as an array, then runs the handler directly instead of through a queue.
    static int checkMissed(time_t wakeup, time_t lastNext, const std::vector<TaskInfo> &tasks) {
        AsyncEvent event;
        event.type = "check_miss_schedule";
        event.content["wakeup_time"] = static_cast<unsigned long long>(wakeup);
        event.content["last_server_next_backup_time"] = static_cast<unsigned long long>(lastNext);
        event.content["task_infos"] = taskArray(tasks);
        CheckMissScheduleHandler handler;
        return handler.handle(event);
    }
    static int checkGoing(bool fromHibernation, const std::vector<TaskInfo> &tasks) {
        AsyncEvent event;
        event.type = "check_going_to_backup";
        event.content["from_hibernation"] = fromHibernation;
        event.content["task_infos"] = taskArray(tasks);
        CheckGoing2BackupHandler handler;
        return handler.handle(event);
    }

    vanetest::TempDir m_dir;
    // One fake clock serves the whole test, so each setMacTime() in a case loop moves the same
    // clock.
    macsim::ScopedFakeClock m_clock;
};

TEST_F(ScheduleChecksTest, AScheduleThatFellDueDuringTheSleepIsQueuedOnce) {
    vanetest::LogCapture log;
    // Next backup was Monday 09:30; the Mac slept from before it until the wake-up.
    struct Case {
        const char *name;
        time_t wakeup;
        std::vector<std::string> expected;
    };
    // The run is due at 09:30:00. Waking at 09:29:59 queues nothing, while waking at 09:30:30 or
    // 10:30 queues task 1 exactly once. The last server time passed in is 17 s after the run.
    const Case cases[] = {
        {"woke just before the run's minute", kMonday0930 - 1, {}},
        {"woke within the run's minute", kMonday0930 + 30, {"1:1/2"}},
        {"woke an hour later", kMonday0930 + 3600, {"1:1/2"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        setMacTime(c.wakeup);
        const TaskInfo missed = task(1, weekly(9, 30, 1));
        // The task is stored in the manager as well as passed in the event.
        state()->updateAllTaskInfos({missed});
        EXPECT_EQ(checkMissed(c.wakeup, kMonday0930 + 17, {missed}), 0);
        EXPECT_EQ(queued(), c.expected);
        // Clearing the queue makes each case see only its own events.
        queue()->clearAllEvents();
    }
    const std::string text = log.text();
    // No connection exists in this test, so the time zone update fails and is logged.
    EXPECT_NE(text.find("Failed to update time zone"), std::string::npos) << "no link here";
    EXPECT_NE(text.find("CheckMissScheduleHandler add miss schedule Task 'task 1' '1'"),
              std::string::npos);
}

TEST_F(ScheduleChecksTest, MissedRunsOnlyForScheduledTasksTheWindowAllows) {
    vanetest::LogCapture log;
    // Monday 10:00:00, half an hour after the runs of tasks 1 and 2 fell due.
    const time_t wakeup = kMonday0930 + 1800;
    setMacTime(wakeup);
    std::string closedAtTen(168, '1');
    // Index 34 is 24 * 1 + 10: Sunday's hours come first, so this is Monday's 10 o'clock hour,
    // which holds the wake-up.
    closedAtTen[24 + 10] = '0'; // Monday 10:00 to 11:00
    // Only task 1 is due and allowed. Task 2 is due but its window is closed, task 3 has another
    // schedule type, tasks 4 and 5 have no readable schedule, and task 6 at 11:00 is not due yet
    // at 10:00.
    const std::vector<TaskInfo> tasks = {
        task(1, weekly(9, 30, 1)),
        task(2, weekly(9, 30, 1, closedAtTen)),
        task(3, R"({"schedule_setting_type": 2, "screen_lock": true})"),
        task(4, "not json"),
        task(5, ""),
        task(6, weekly(11, 0, 1)),
    };
    state()->updateAllTaskInfos(tasks);
    EXPECT_EQ(checkMissed(wakeup, kMonday0930, tasks), 0);
    EXPECT_EQ(queued(), (std::vector<std::string>{"1:1/2"}));
    EXPECT_EQ(localActivity(), (std::vector<int>{1124})) << "task 2 was kept out by its window";
    const std::string text = log.text();
    EXPECT_NE(text.find("Failed to parse 'not json' as json"), std::string::npos);
    EXPECT_NE(text.find("skip backuptask because backup window"), std::string::npos);
}

TEST_F(ScheduleChecksTest, AWakeUpTaskDueWithinFiveMinutesKeepsTheMacBusy) {
    vanetest::LogCapture log;
    struct Case {
        const char *name;
        int dueIn;
        bool wakeUp;
        bool fromHibernation;
        std::vector<std::string> expected;
    };
    // The busy mark needs all three: wake-up on, a start from hibernation, and under 300 s to go.
    // At 300 s, or with wake-up off, the event is still queued but not busy; without hibernation
    // at 299 s nothing is queued.
    const Case cases[] = {
        {"due in 299 s, after a sleep", 299, true, true, {"0:6/0 busy"}},
        {"due in 299 s, not after a sleep", 299, true, false, {}},
        {"due in 300 s", 300, true, false, {"0:6/0"}},
        {"due in 299 s, no wake-up", 299, false, true, {"0:6/0"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A week after kMonday0930, so weeklyAt(run) gives Monday 09:30 and the run lies ahead of
        // the Mac's time.
        const time_t run = kMonday0930 + 7 * 86400;
        setMacTime(run - c.dueIn);
        // Task 1 has an unreadable schedule, so it must add nothing despite wake_up; only task 2
        // decides each case.
        const std::vector<TaskInfo> tasks = {task(1, "not json", true),
                                             task(2, weeklyAt(run), c.wakeUp)};
        EXPECT_EQ(checkGoing(c.fromHibernation, tasks), 0);
        EXPECT_EQ(queued(), c.expected);
        queue()->clearAllEvents();
    }
    EXPECT_NE(log.text().find("CheckGoing2BackupHandler set thread busy for Task 'task 2' '2'"),
              std::string::npos);
}

} // namespace

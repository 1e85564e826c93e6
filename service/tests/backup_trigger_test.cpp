/*
 * Tests the backup triggers: schedule matching, the schedule loop, continuous backups, system
 * events, the deduplication in AddClientEvent, the stored next backup time, and small time and
 * type helpers. They run against temporary system and log databases, the shared queue and state
 * singletons, and a fake clock. SetUp and TearDown reset the shared server offset, difference,
 * power source, queued events and upload entries, because these outlive a test. SteppedTrigger
 * turns each one-second pause of the loop into a clock step, so run() covers minutes at once and
 * stops after the asked number of passes. queued() and activity() turn the results into strings
 * the tests compare.
 */
#include "service/backup_trigger.h"

#include "log/log-db.h"
#include "log/upload_log_manager.h"
#include "macsim/clock.h"
#include "macsim/power_events.h"
#include "service/backup_restore_event_list.h"
#include "service/mac_event_monitor.h"
#include "service/schedule_task_backup_trigger.h"
#include "system-db/backup_data_manager.h"
#include "system-db/system-db.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <list>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// timegm reads the fields as UTC, so results do not depend on the machine's zone; utc(2024, 1, 8,
// ...) is a Monday, the weekday the daily schedules use.
time_t utc(int year, int month, int day, int hour, int minute, int second = 0) {
    tm date{};
    date.tm_year = year - 1900;
    date.tm_mon = month - 1;
    date.tm_mday = day;
    date.tm_hour = hour;
    date.tm_min = minute;
    date.tm_sec = second;
    return timegm(&date);
}

// The schedule JSON is stored as it is; every other field, last_backup_success_time included,
// keeps its default.
TaskInfo makeTask(uint64_t id, const std::string &schedule) {
    TaskInfo task;
    task.id = id;
    task.name = "task " + std::to_string(id);
    task.task_uuid = "uuid-" + std::to_string(id);
    task.sched_content = schedule;
    return task;
}

// One slot per hour of the week, 168 = 7 × 24, all '1' except the listed ones, which become '0'.
// The tests index a slot as weekday × 24 + hour, so 24 × 3 + 12 is Wednesday 12:00 to 12:59.
// Indexes must be below 168.
std::string denyingWindow(std::vector<int> hours) {
    std::string window(168, '1');
    for (int hour : hours) {
        window[hour] = '0';
    }
    return window;
}

// A trigger whose one-second pause moves the fake clock instead of waiting,
// for as many passes as the test asks; a hook runs before each pass.
class SteppedTrigger : public ScheduleTaskBackupTrigger {
public:
    SteppedTrigger(macsim::FakeClock &clock, int passes)
        : ScheduleTaskBackupTrigger(nullptr), m_clock(clock), m_passes(passes) {}
    // Receives the number of passes done so far, starting at 0.
    std::function<void(int)> beforePass;

protected:
    // The clock moves before the stop check, so a run of n passes advances n + 1 seconds: 4 × 60
    // passes from 08:28:30 end at 08:32:31.
    void pause() override {
        m_clock.advance(1s);
        if (m_done == m_passes) {
            stop();
            return;
        }
        if (beforePass) {
            beforePass(m_done);
        }
        ++m_done;
    }

private:
    macsim::FakeClock &m_clock;
    int m_passes;
    int m_done = 0;
};

class BackupTriggerTest : public ::testing::Test {
protected:
    // Clears what earlier tests left in the shared upload log and queue. An offset of "0" makes
    // the server and Mac clocks agree for schedule checks, and AC power is the baseline that the
    // sleep test changes.
    void SetUp() override {
        ASSERT_EQ(SystemDB::initialize(m_dir.file("system-db.sqlite")), 0);
        ASSERT_EQ(LogDB::initialize(m_dir.file("log-db.sqlite")), 0);
        drainUploads();
        queue()->clearAllEvents();
        state()->setServerTimeOffset("0");
        state()->setServerTimeDiff(0);
        macsim::setLocalPowerSource(kIOPMACPowerKey);
    }
    // Undoes the shared settings that tests change, since the singletons outlive the test.
    void TearDown() override {
        queue()->clearAllEvents();
        state()->clearAllTaskInfos();
        state()->setServerTimeOffset("");
        state()->setServerTimeDiff(0);
        state()->setNextBackupTime(0);
        state()->setLastOnlineTime(0);
        macsim::clearLocalPowerSource();
        drainUploads();
        LogDB::destroy();
        SystemDB::destroy();
    }

    static BackupDataManager *state() { return BackupDataManager::getInstance(); }
    static BackupRestoreEventList *queue() { return BackupRestoreEventList::getInstance(); }
    // Reads the pending upload entries into a list that is thrown away, so earlier entries do not
    // show in this test's activity().
    static void drainUploads() {
        std::list<LogData> sink;
        UploadLogManager::getInstance()->getUploadActivityLog(sink);
    }
    // Moves the fake clock by the difference, forwards or back, so that it then reads t.
    void setMacTime(time_t t) {
        m_clock->advance(std::chrono::system_clock::from_time_t(t) - m_clock->wallNow());
    }
    time_t macTime() { return std::chrono::system_clock::to_time_t(m_clock->wallNow()); }
    void setTasks(const std::vector<TaskInfo> &tasks) { state()->updateAllTaskInfos(tasks); }

    // "<type>/<trigger type>/<trigger event>" of each stored event, and the
    // same of the queue, which must agree.
    std::vector<std::string> queued() {
        std::vector<std::string> lines;
        for (const BackupRestoreEvent &e : queue()->getWaitingEvents()) {
            // Each line is "<task id>:<event type>/<trigger type>/<trigger event>" in numbers,
            // e.g. "1:1/2/0", so renumbering an enum changes the expected strings.
            lines.push_back(std::to_string(e.task_id) + ":" + std::to_string(e.event_type) + "/" +
                            std::to_string(e.trigger_type) + "/" + std::to_string(e.trigger_event));
        }
        std::list<BackupRestoreEvent> rows;
        EXPECT_EQ(SystemDB::getBackupRestoreEventList(rows), 0);
        // Only the counts are compared with the stored rows, not the contents.
        EXPECT_EQ(rows.size(), lines.size()) << "queue and system database differ";
        return lines;
    }
    // Types of the activity-log entries stored locally and queued for upload.
    std::vector<std::string> activity() {
        std::vector<std::string> lines;
        std::list<LogData> local;
        // Lists every local entry, then the upload entries; clearing LogDB afterwards makes each
        // call report only the entries made since the previous one.
        LogDB::dumpLogs(local, 0, -1);
        for (const LogData &entry : local) {
            lines.push_back("local " + std::to_string(entry.type) + " " + entry.event);
        }
        std::list<LogData> upload;
        UploadLogManager::getInstance()->getUploadActivityLog(upload);
        for (const LogData &entry : upload) {
            lines.push_back("upload " + std::to_string(entry.type) + " " + entry.event);
        }
        LogDB::clearLogs();
        return lines;
    }

    macsim::ScopedFakeClock m_clock;
    vanetest::TempDir m_dir;
};

// Type 1 at 09:30 on weekday 1, with the backup window off.
const std::string kDailyMonday0930 =
    R"({"schedule_setting_type": 1, "repeat_hour": 0, "run_hour": 9, "run_min": 30,)"
    R"( "run_weekday": [1], "enable_backup_window": false})";

TEST_F(BackupTriggerTest, WeeklyScheduleMatchesTheServersMinute) {
    const std::string hourly =
        R"({"schedule_setting_type": 3, "repeat_hour": 1, "run_hour": 9, "run_min": 30,)"
        R"( "run_weekday": [1, 5]})";
    const std::string everyHour =
        R"({"schedule_setting_type": 1, "repeat_hour": 2, "run_hour": 9, "run_min": 30,)"
        R"( "run_weekday": [1]})";
    const std::string eventsOnly =
        R"({"schedule_setting_type": 6, "repeat_hour": 0, "run_hour": 9, "run_min": 30,)"
        R"( "run_weekday": [1]})";
    struct Case {
        const std::string &schedule;
        int weekday, hour, minute;
        bool match;
    };
    // Types are bit sets, so eventsOnly (6) lacks the schedule bit and never matches. The daily
    // schedule needs weekday, hour and minute exact. The hourly type 3 matches on its weekdays
    // from 09:30 on but not at 08:30. everyHour, with repeat_hour 2, matches 03:30 and 23:30 on
    // Monday but nothing on Tuesday.
    const Case cases[] = {
        {kDailyMonday0930, 1, 9, 30, true},
        {kDailyMonday0930, 1, 10, 30, false},
        {kDailyMonday0930, 1, 9, 31, false},
        {kDailyMonday0930, 2, 9, 30, false},
        {hourly, 1, 9, 30, true},
        {hourly, 5, 23, 30, true},
        {hourly, 1, 8, 30, false},
        {hourly, 1, 12, 29, false},
        {everyHour, 1, 3, 30, true},
        {everyHour, 1, 23, 30, true},
        {everyHour, 2, 3, 30, false},
        {eventsOnly, 1, 9, 30, false},
    };
    ScheduleTaskBackupTrigger trigger;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.schedule + " at " + std::to_string(c.weekday) + " " +
                     std::to_string(c.hour) + ":" + std::to_string(c.minute));
        EXPECT_EQ(
            trigger.checkTaskScheduleMatch(c.weekday, c.hour, c.minute, makeTask(1, c.schedule)),
            c.match);
    }
    // Checking for matches writes no activity entry.
    EXPECT_TRUE(activity().empty());
}

TEST_F(BackupTriggerTest, ScheduledRunIsQueuedOnceOnTheServersCalendar) {
    vanetest::LogCapture log("default_component=7\nschedule_backup_trigger=7\n");
    // The server is an hour ahead: its Monday 09:30 is 08:30 on the Mac.
    state()->setServerTimeOffset("3600");
    setTasks({makeTask(1, kDailyMonday0930)});
    // Starts 90 s before 08:30 Mac time; 240 passes run past 08:32, so the whole of the server's
    // 09:30 minute is covered.
    setMacTime(utc(2024, 1, 8, 8, 28, 30));
    SteppedTrigger trigger(*m_clock, 4 * 60);
    trigger.run();
    // Queued once, although the matching minute spans 60 passes.
    EXPECT_EQ(queued(), std::vector<std::string>{"1:1/2/0"});
    EXPECT_TRUE(activity().empty()) << "matched once, so no duplicate entry";
    EXPECT_NE(log.text().find("Task 'task 1' '1' triggered trigger_type: 2"), std::string::npos);

    // An hour later nothing matches.
    queue()->clearAllEvents();
    SteppedTrigger later(*m_clock, 2 * 60);
    // 09:29 on the Mac is 10:29 on the server, and 120 passes reach only 10:31, so nothing
    // matches.
    setMacTime(utc(2024, 1, 8, 9, 29));
    later.run();
    EXPECT_TRUE(queued().empty());
}

TEST_F(BackupTriggerTest, ScheduleInsideADeniedHourIsOnlyLoggedLocally) {
    const std::string denied =
        R"({"schedule_setting_type": 1, "repeat_hour": 0, "run_hour": 9, "run_min": 30,)"
        R"( "run_weekday": [1], "enable_backup_window": true, "backup_window": ")" +
        denyingWindow({33}) + "\"}";
    // Slot 33 = 24 × 1 + 9 denies Monday 09:00 to 09:59, the hour of this task's run.
    setTasks({makeTask(4, denied)});
    // With the offset of "0" from SetUp, the server and the Mac agree that it is 09:30.
    setMacTime(utc(2024, 1, 8, 9, 30, 10));
    ScheduleTaskBackupTrigger trigger;
    std::list<ScheduleTaskBackupTrigger::Candidate> found;
    EXPECT_EQ(trigger.findNeedTriggeredSchedTask(found), 0);
    EXPECT_TRUE(found.empty());
    // One entry goes to the local log and none to the upload log.
    EXPECT_EQ(activity(),
              std::vector<std::string>{"local 1124 {\n   \"task_name\" : \"task 4\"\n}\n"});

    state()->setServerTimeOffset("");
    // With the offset cleared, the search fails with -1.
    EXPECT_EQ(trigger.findNeedTriggeredSchedTask(found), -1);
}

TEST_F(BackupTriggerTest, ContinuousBackupWhileOnlineAtMostOncePending) {
    const std::string continuous = R"({"schedule_setting_type": 4})";
    const std::string paused = R"({"schedule_setting_type": 4, "is_continuous_paused": true})";
    // Task 2 is paused and task 3 has no continuous bit, so only tasks 1 and 5 can be due.
    setTasks({makeTask(1, continuous), makeTask(2, paused), makeTask(3, kDailyMonday0930),
              makeTask(5, continuous)});
    setMacTime(utc(2024, 1, 9, 12, 0, 0));
    state()->setLastOnlineTime(static_cast<uint32_t>(macTime()));
    ContinuousFallBackInfo backOff;
    backOff.fail_count = 2;
    // Each run of 20 passes moves the clock 21 s, so the first run ends before this time and the
    // second, ending at +42 s, after it.
    backOff.next_enable_time = static_cast<uint32_t>(macTime() + 30);
    state()->insertContinuousFallBackInfo(5, backOff);

    SteppedTrigger trigger(*m_clock, 20);
    trigger.run();
    // Every pass finds task 1 due, but it is asked only once because its event is still pending.
    EXPECT_EQ(queued(), std::vector<std::string>{"1:1/4/0"}) << "pending, so asked once";
    EXPECT_TRUE(activity().empty());

    // Past its back-off task 5 is due too.
    SteppedTrigger afterBackOff(*m_clock, 20);
    afterBackOff.run();
    EXPECT_EQ(queued(), (std::vector<std::string>{"1:1/4/0", "5:1/4/0"}));

    // Offline for longer than the disconnect time-out: nothing.
    queue()->clearAllEvents();
    // One minute beyond the disconnect time-out.
    state()->setLastOnlineTime(static_cast<uint32_t>(
        macTime() - ScheduleTaskBackupTrigger::kDefaultDisconnectTimeout - 60));
    SteppedTrigger offline(*m_clock, 20);
    offline.run();
    EXPECT_TRUE(queued().empty());
}

TEST_F(BackupTriggerTest, WhileTheMacSleepsOnBatteryDueTasksAreSkipped) {
    vanetest::LogCapture log("default_component=6\nschedule_backup_trigger=6\n");
    MacEventMonitor *monitor = MacEventMonitor::getInstance();
    monitor->initialize();
    macsim::setLocalPowerSource(kIOPMBatteryPowerKey);
    macsim::postPowerMessage(kIOMessageSystemWillSleep);
    // The monitor reacts on its own thread, hence the wait of up to 5 s.
    ASSERT_TRUE(vanetest::waitUntil([&] { return !monitor->proceedBackup(); }, 5s));

    setTasks({makeTask(1, R"({"schedule_setting_type": 4})")});
    setMacTime(utc(2024, 1, 9, 12, 0, 0));
    state()->setLastOnlineTime(static_cast<uint32_t>(macTime()));
    SteppedTrigger trigger(*m_clock, 12);
    trigger.run();
    // The task is due but skipped: only the log line shows the trigger.
    EXPECT_TRUE(queued().empty());
    EXPECT_NE(log.text().find("Task 'task 1' '1' triggered trigger_type: 4 (skipped due to "
                              "hibernation\n"),
              std::string::npos)
        << log.text();
    monitor->deinitialize();
}

TEST_F(BackupTriggerTest, WithoutTasksEveryPassSaysSoAndANewTaskIsCheckedAtOnce) {
    vanetest::LogCapture log("default_component=7\nschedule_backup_trigger=7\n");
    setMacTime(utc(2024, 1, 8, 9, 29, 50));
    SteppedTrigger trigger(*m_clock, 30);
    // The task arrives at 09:30:05, after the minute's window opened: a
    // fresh checker would have waited for 09:31.
    trigger.beforePass = [this](int pass) {
        // The task is set before pass 15, so the 15 checks before it found no task.
        if (pass == 15) {
            setTasks({makeTask(1, kDailyMonday0930)});
        }
    };
    trigger.run();
    // The task's 09:30 run is still queued, although the task arrived inside that minute.
    EXPECT_EQ(queued(), std::vector<std::string>{"1:1/2/0"});
    const std::string text = log.text();
    size_t noTask = 0;
    // Steps one past each match, so every occurrence is counted once.
    for (size_t at = text.find("No task"); at != std::string::npos;
         at = text.find("No task", at + 1)) {
        ++noTask;
    }
    EXPECT_EQ(noTask, 15u);
}

TEST_F(BackupTriggerTest, SystemEvents) {
    const time_t now = utc(2024, 1, 10, 12, 0);
    // The period is two hours: 90 minutes falls short and 120 minutes meets it.
    const uint64_t ninetyMinutesAgo = static_cast<uint64_t>(now - 90 * 60);
    const uint64_t twoHoursAgo = static_cast<uint64_t>(now - 120 * 60);
    auto schedule = [](const std::string &flags) {
        return R"({"schedule_setting_type": 2, "period_base": "hour", "period_length": 2, )" +
               flags + "}";
    };
    const std::string allowAll = R"("enable_backup_window": false)";
    struct Case {
        const char *name;
        vanenvk::AgentTriggerEvent event;
        std::string schedule;
        uint64_t lastSuccess;
        std::vector<std::string> queued;
    };
    // A last success of 0 counts as due. An event the schedule did not enable, AGENT_TRIGGER_NONE,
    // type 5 (no event bit) and period_base "week" all queue nothing. Screen lock, sign-out and
    // start-up queue trigger type 3 with events 1, 2 and 3.
    const Case cases[] = {
        {"screen lock after 90 of 120 minutes",
         vanenvk::AGENT_TRIGGER_SCREEN_LOCK,
         schedule(R"("screen_lock": true)"),
         ninetyMinutesAgo,
         {}},
        {"screen lock after 120 minutes",
         vanenvk::AGENT_TRIGGER_SCREEN_LOCK,
         schedule(R"("screen_lock": true)"),
         twoHoursAgo,
         {"1:1/3/1"}},
        {"never succeeded",
         vanenvk::AGENT_TRIGGER_SCREEN_LOCK,
         schedule(R"("screen_lock": true)"),
         0,
         {"1:1/3/1"}},
        {"log-off",
         vanenvk::AGENT_TRIGGER_SIGN_OUT,
         schedule(R"("log_off": true, )" + allowAll),
         twoHoursAgo,
         {"1:1/3/2"}},
        {"start-up",
         vanenvk::AGENT_TRIGGER_STARTUP,
         schedule(R"("startup": true)"),
         0,
         {"1:1/3/3"}},
        {"another event than wanted",
         vanenvk::AGENT_TRIGGER_SIGN_OUT,
         schedule(R"("screen_lock": true)"),
         0,
         {}},
        {"no event value", vanenvk::AGENT_TRIGGER_NONE, schedule(R"("screen_lock": true)"), 0, {}},
        {"events not chosen",
         vanenvk::AGENT_TRIGGER_SCREEN_LOCK,
         R"({"schedule_setting_type": 5, "screen_lock": true})",
         0,
         {}},
        {"unknown period unit",
         vanenvk::AGENT_TRIGGER_SCREEN_LOCK,
         R"({"schedule_setting_type": 2, "screen_lock": true, "period_base": "week"})",
         twoHoursAgo,
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        queue()->clearAllEvents();
        TaskInfo task = makeTask(1, c.schedule);
        task.last_backup_success_time = c.lastSuccess;
        setTasks({task});
        setMacTime(now);
        EXPECT_EQ(HandleSystemEvent(c.event), 0);
        EXPECT_EQ(queued(), c.queued);
    }
    // Last success times are on the server's clock.
    queue()->clearAllEvents();
    // toServerTime adds the difference, so the server's now is 12:30 and a success at 10:30 lies
    // 120 minutes back. It is now due, where the same value without the difference was not.
    state()->setServerTimeDiff(30 * 60);
    TaskInfo task = makeTask(1, schedule(R"("screen_lock": true)"));
    task.last_backup_success_time = ninetyMinutesAgo;
    setTasks({task});
    HandleSystemEvent(vanenvk::AGENT_TRIGGER_SCREEN_LOCK);
    EXPECT_EQ(queued(), std::vector<std::string>{"1:1/3/1"});
    // Discards the entries this test wrote.
    activity();
}

TEST_F(BackupTriggerTest, SystemEventInsideADeniedHourIsLoggedForTheServerToo) {
    vanetest::LogCapture log;
    const std::string denied = R"({"schedule_setting_type": 2, "screen_lock": true,)"
                               R"( "enable_backup_window": true, "backup_window": ")" +
                               denyingWindow({24 * 3 + 12}) + "\"}";
    setTasks({makeTask(9, denied),
              makeTask(10, R"({"schedule_setting_type": 2, "screen_lock": true})")});
    setMacTime(utc(2024, 1, 10, 12, 15)); // a Wednesday
    HandleSystemEvent(vanenvk::AGENT_TRIGGER_SCREEN_LOCK);
    // Task 10 has no window and has never succeeded, so only task 10 is queued.
    EXPECT_EQ(queued(), std::vector<std::string>{"10:1/3/1"});
    const std::string entry = "1124 {\n   \"task_id\" : 9,\n   \"task_name\" : \"task 9\"\n}\n";
    // Unlike a denied scheduled run, this entry goes to both logs and carries task_id.
    EXPECT_EQ(activity(), (std::vector<std::string>{"local " + entry, "upload " + entry}));
    EXPECT_NE(log.text().find("System event ignored due to backup window: 9"), std::string::npos);
    EXPECT_NE(log.text().find("Task task 10 '10' system event: 1 triggered"), std::string::npos);
}

TEST_F(BackupTriggerTest, ASecondTriggerQueuesNothingButAnEntry) {
    vanetest::LogCapture log;
    const TaskInfo task = makeTask(3, kDailyMonday0930);
    setTasks({task});
    AddClientEvent(task, vanenvk::AGENT_TASK_TRIGGER_SCHEDULE, vanenvk::AGENT_TRIGGER_NONE);
    // The second trigger finds the task's backup already queued, so it only adds an activity
    // entry, locally and for upload, and logs its own type and event.
    AddClientEvent(task, vanenvk::AGENT_TASK_TRIGGER_SYSTEM_EVENT,
                   vanenvk::AGENT_TRIGGER_SCREEN_LOCK);
    EXPECT_EQ(queued(), std::vector<std::string>{"3:1/2/0"});
    const std::string entry = "1137 {\n   \"task_id\" : 3,\n   \"task_name\" : \"task 3\"\n}\n";
    EXPECT_EQ(activity(), (std::vector<std::string>{"local " + entry, "upload " + entry}));
    EXPECT_NE(log.text().find("Task task 3 '3' hasBackupEvent in EventList. trigger_event: 1, "
                              "trigger_type: 3"),
              std::string::npos);

    // The stored event is the one the worker will run.
    std::list<BackupRestoreEvent> rows;
    ASSERT_EQ(SystemDB::getBackupRestoreEventList(rows), 0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.front().task_uuid, "uuid-3");
    EXPECT_EQ(rows.front().task_name, "task 3");
    // The stored row carries the task's uuid and name, base_version_id -1 and no check point.
    EXPECT_EQ(rows.front().base_version_id, -1);
    EXPECT_FALSE(rows.front().check_point_backup);

    // A task whose only event is a restore gets its backup.
    queue()->clearAllEvents();
    BackupRestoreEvent restore;
    restore.task_id = 3;
    restore.event_type = EVENT_TYPE_RESTORE;
    queue()->addEvent(restore);
    AddClientEvent(task, vanenvk::AGENT_TASK_TRIGGER_SYSTEM_EVENT, vanenvk::AGENT_TRIGGER_SIGN_OUT);
    // A restore does not count as the task's backup, so a backup is queued beside it.
    EXPECT_EQ(queued(), (std::vector<std::string>{"3:3/0/0", "3:1/3/2"}));
}

TEST_F(BackupTriggerTest, TwoTriggersAtOnceQueueOneEvent) {
    const TaskInfo task = makeTask(6, kDailyMonday0930);
    setTasks({task});
    for (int round = 0; round < 20; ++round) {
        queue()->clearAllEvents();
        // Both threads spin until go is set, so their calls overlap as closely as possible.
        std::atomic<bool> go{false};
        auto trigger = [&](vanenvk::AgentTaskTriggerType type, vanenvk::AgentTriggerEvent event) {
            while (!go) {
            }
            AddClientEvent(task, type, event);
        };
        std::thread scheduled(trigger, vanenvk::AGENT_TASK_TRIGGER_SCHEDULE,
                              vanenvk::AGENT_TRIGGER_NONE);
        std::thread screenLock(trigger, vanenvk::AGENT_TASK_TRIGGER_SYSTEM_EVENT,
                               vanenvk::AGENT_TRIGGER_SCREEN_LOCK);
        go = true;
        scheduled.join();
        screenLock.join();
        // The ASSERT stops at the first round that queued two events.
        ASSERT_EQ(queued().size(), 1u) << "round " << round;
    }
    // Drains the entries written by the losing triggers.
    activity();
}

TEST_F(BackupTriggerTest, NextBackupTimeIsStoredOnTheServersClockOnlyWhenItChanges) {
    auto stored = [] {
        std::string text;
        // Returns the setting's text; the return code of the read is not checked.
        SystemDB::getConfig("server_next_backup_time", text);
        return text;
    };
    setMacTime(utc(2024, 1, 8, 8, 0));
    // Nothing scheduled since the start: nothing written.
    setTasks({makeTask(2, R"({"schedule_setting_type": 2})")});
    EXPECT_EQ(updateNextBackupTime(), 0);
    EXPECT_EQ(stored(), "");

    const std::string dailyTuesday =
        R"({"schedule_setting_type": 1, "run_hour": 7, "run_min": 0, "run_weekday": [2],)"
        R"( "enable_backup_window": false})";
    // Monday 09:30 comes before Tuesday 07:00, so task 1 sets the time; the unparsable schedule of
    // task 3 does not make the call fail.
    setTasks({makeTask(1, kDailyMonday0930), makeTask(2, dailyTuesday), makeTask(3, "{broken")});
    state()->setServerTimeDiff(-20);
    EXPECT_EQ(updateNextBackupTime(), 0);
    const time_t next = utc(2024, 1, 8, 9, 30);
    uint32_t kept = 0;
    EXPECT_EQ(state()->getNextBackupTime(kept), 0);
    // The state keeps Mac time, while the database gets server time: next + (−20) = next − 20.
    EXPECT_EQ(kept, static_cast<uint32_t>(next));
    EXPECT_EQ(stored(), std::to_string(next - 20));

    // Unchanged: the setting is not written again.
    ASSERT_EQ(SystemDB::setConfig("server_next_backup_time", "marker"), 0);
    updateNextBackupTime();
    EXPECT_EQ(stored(), "marker");

    // The last weekly task goes: 0, written once.
    setTasks({makeTask(2, R"({"schedule_setting_type": 2})")});
    // Once no weekly task is left, the value becomes 0 and is stored as "0", once.
    updateNextBackupTime();
    EXPECT_EQ(stored(), "0");
    ASSERT_EQ(SystemDB::setConfig("server_next_backup_time", "marker"), 0);
    updateNextBackupTime();
    EXPECT_EQ(stored(), "marker");
}

TEST(BackupTriggerHelpers, TimesAndTypeBits) {
    // Types are bit sets with 1 for schedule, 2 for event and 4 for continuous: 6 = 2 + 4 lacks
    // schedule, 5 = 1 + 4 lacks event, 3 = 1 + 2 lacks continuous, and 7 has all three.
    EXPECT_TRUE(HasScheduleType(1) && HasEventType(2) && HasContinuousType(4));
    EXPECT_FALSE(HasScheduleType(6) || HasEventType(5) || HasContinuousType(3));
    EXPECT_TRUE(HasScheduleType(7) && HasEventType(7) && HasContinuousType(7));
    // The formatted time is 17 characters long.
    EXPECT_EQ(timeToRegistryFormat(utc(2024, 1, 8, 9, 30, 5)).size(), 17u);
    // This test has no fixture, so it sets and resets the difference itself: 1000 + 45 gives the
    // server time 1045, and 1045 − 45 gives back 1000.
    BackupDataManager::getInstance()->setServerTimeDiff(45);
    EXPECT_EQ(toServerTime(1000), 1045);
    EXPECT_EQ(toClientTime(1045), 1000);
    BackupDataManager::getInstance()->setServerTimeDiff(0);
    EXPECT_EQ(updateWakeUpAlarms(), 0);
}

} // namespace

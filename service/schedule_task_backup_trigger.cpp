/*
 * Runs a polling loop that turns task schedules into backup events. Each pass pauses up to a
 * second and ends the loop on stop() or the service abort flag. When tasks exist, it gathers
 * candidates from the weekly-schedule check (once its 60-period checker expires) and the
 * continuous check (5-period checker). It queues a client event for each candidate while the Mac
 * event monitor allows backups. Both checks read every task from BackupDataManager, parse its
 * schedule JSON and consult the backup window. m_stop is shared by stop() and the loop under
 * m_mutex.
 */
#include "service/schedule_task_backup_trigger.h"

#include "core/lib/log/logger.h"
#include "log/activity_log.h"
#include "macsim/clock.h"
#include "service/backup_restore_event_list.h"
#include "service/backup_trigger.h"
#include "service/backup_window.h"
#include "service/mac_event_monitor.h"
#include "system-db/backup_data_manager.h"
#include "system-db/lenient_json.h"
#include "threads/timeout_checker.h"

#include <json/value.h>

#include <chrono>
#include <ctime>
#include <map>

// Log lines of this unit carry the source name "schedule-trigger".
#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "schedule-trigger"

namespace {

const char kComponent[] = "schedule_backup_trigger";
constexpr int kSchedulePeriod = 60;
constexpr int kContinuousPeriod = 5;
// The gap between passes goes through macsim::scaled before the wait, so the simulated clock sets
// its real length.
constexpr std::chrono::seconds kPause(1);

time_t macNow() {
    return std::chrono::system_clock::to_time_t(macsim::clock().wallNow());
}

// Reads schedule_setting_type as an integer and casts it to unsigned, so a negative stored value
// becomes a large one before the type tests.
unsigned settingType(const Json::Value &schedule) {
    return static_cast<unsigned>(
        dbjson::integerOf(dbjson::member(schedule, "schedule_setting_type")));
}

// True only when run_weekday is an array holding an integral element equal to weekday (tm_wday, 0
// to 6); a missing member, a non-array or string elements never match.
bool listsWeekday(const Json::Value &schedule, int weekday) {
    const Json::Value &days = dbjson::member(schedule, "run_weekday");
    if (!days.isArray()) {
        return false;
    }
    for (const Json::Value &day : days) {
        if (day.isIntegral() && dbjson::integerOf(day) == weekday) {
            return true;
        }
    }
    return false;
}

} // namespace

ScheduleTaskBackupTrigger::ScheduleTaskBackupTrigger(int (*disconnectTimeout)())
    : m_readDisconnectTimeout(disconnectTimeout) {}

void ScheduleTaskBackupTrigger::stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    // Notifies after the lock is released; pause's predicate then sees m_stop set and returns at
    // once.
    m_wake.notify_all();
}

bool ScheduleTaskBackupTrigger::stopRequested() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stop;
}

void ScheduleTaskBackupTrigger::pause() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Returns after the scaled second or as soon as m_stop is set, and the predicate absorbs
    // spurious wakeups.
    m_wake.wait_for(lock, macsim::scaled(kPause), [this] { return m_stop; });
}

void ScheduleTaskBackupTrigger::run() {
    VANE_LOG(INFO, kComponent, "ScheduleTaskBackupTrigger: start to run");
    TimeoutChecker scheduleChecker(kSchedulePeriod);
    TimeoutChecker continuousChecker(kContinuousPeriod);
    // Read once per run, so a changed time-out only takes effect when the thread starts again.
    m_disconnectTimeout =
        m_readDisconnectTimeout != nullptr ? m_readDisconnectTimeout() : kDefaultDisconnectTimeout;
    BackupDataManager *state = BackupDataManager::getInstance();
    for (;;) {
        pause();
        // Tested right after the pause, so a stop during the pause ends the loop without another
        // scan.
        if (stopRequested() || state->isServiceAbort()) {
            break;
        }
        if (!isTaskExist()) {
            // The first task that arrives is checked at the next pass.
            scheduleChecker.setAsTimeout();
            continuousChecker.setAsTimeout();
            VANE_LOG(DEBUG, kComponent, "No task");
            continue;
        }
        std::list<Candidate> candidates;
        // The schedule results go in first; nothing removes duplicates, so a task whose setting
        // passes both type tests can be listed twice, once per trigger type.
        if (scheduleChecker.check() && findNeedTriggeredSchedTask(candidates) == -1) {
            VANE_LOG(ERROR, kComponent, "ScheduleTaskBackupTrigger findNeedTriggerSchedTask error");
        }
        if (continuousChecker.check()) {
            findNeedTriggeredContinuousTask(candidates);
        }
        for (const Candidate &candidate : candidates) {
            const TaskInfo &task = candidate.first;
            // Asked for each candidate. A candidate refused here is only logged and gets no event.
            if (MacEventMonitor::getInstance()->proceedBackup()) {
                VANE_LOG(INFO, kComponent, "Task '%s' '%llu' triggered trigger_type: %d",
                         task.name.c_str(), static_cast<unsigned long long>(task.id),
                         static_cast<int>(candidate.second));
                AddClientEvent(task, candidate.second, vanenvk::AGENT_TRIGGER_NONE);
            } else {
                VANE_LOG(INFO, kComponent,
                         "Task '%s' '%llu' triggered trigger_type: %d (skipped due to hibernation",
                         task.name.c_str(), static_cast<unsigned long long>(task.id),
                         static_cast<int>(candidate.second));
            }
        }
    }
    VANE_LOG(INFO, kComponent, "ScheduleTaskBackupTrigger: stop");
}

int ScheduleTaskBackupTrigger::findNeedTriggeredSchedTask(std::list<Candidate> &out) {
    tm date{};
    // A nonzero result ends the scan with -1, which run logs before going on to the continuous
    // check.
    if (getDateForSchedule(macNow(), date) != 0) {
        VANE_LOG(ERROR, kComponent, "Failed to get server time");
        return -1;
    }
    VANE_LOG(INFO, kComponent,
             "findNeedTriggeredSchedTask: trigger_time_info hour: %d, min: %d, sec: %d, "
             "server_time_offset: %s ",
             date.tm_hour, date.tm_min, date.tm_sec,
             BackupDataManager::getInstance()->getServerTimeOffset().c_str());
    std::map<uint64_t, TaskInfo> tasks;
    BackupDataManager::getInstance()->getAllTaskInfos(tasks);
    for (const auto &entry : tasks) {
        // Only weekday, hour and minute are compared; seconds are ignored, so any pass inside the
        // due minute matches.
        if (checkTaskScheduleMatch(date.tm_wday, date.tm_hour, date.tm_min, entry.second)) {
            out.emplace_back(entry.second, vanenvk::AGENT_TASK_TRIGGER_SCHEDULE);
        }
    }
    return 0;
}

bool ScheduleTaskBackupTrigger::checkTaskScheduleMatch(int weekday, int hour, int minute,
                                                       const TaskInfo &task) {
    Json::Value schedule;
    if (getJsonSchedContent(task, schedule) != 0 || !HasScheduleType(settingType(schedule))) {
        return false;
    }
    if (!listsWeekday(schedule, weekday)) {
        return false;
    }
    if (dbjson::integerOf(dbjson::member(schedule, "run_min")) != minute) {
        return false;
    }
    const int64_t repeatHour = dbjson::integerOf(dbjson::member(schedule, "repeat_hour"));
    const int64_t runHour = dbjson::integerOf(dbjson::member(schedule, "run_hour"));
    // repeat_hour 0 means one run at run_hour; 1 means every hour from run_hour on. With run_hour
    // 9 and run_min 30, 0 matches only 09:30, while 1 matches 09:30, 10:30 … 23:30 but not 08:30.
    // Any other repeat_hour passes every hour.
    if ((repeatHour == 0 && runHour != hour) || (repeatHour == 1 && runHour > hour)) {
        return false;
    }
    // The window is tested last, so the ignored-task activity entry is written only for a task
    // otherwise due this minute.
    if (!isTaskAllowedByBackupWindow(task.id)) {
        Json::Value params;
        params["task_name"] = task.name;
        InsertActivityLog(vanenvk::LOG_TASK_IGNORED_BY_BACKUP_WINDOW, params, false, true);
        return false;
    }
    return true;
}

int ScheduleTaskBackupTrigger::findNeedTriggeredContinuousTask(std::list<Candidate> &out) {
    BackupDataManager *state = BackupDataManager::getInstance();
    const uint32_t now = static_cast<uint32_t>(macNow());
    const uint32_t onlineUntil =
        state->getLastOnlineTime() + static_cast<uint32_t>(m_disconnectTimeout);
    // No continuous candidates once the client has been offline past the disconnect time-out: last
    // online 1000 with time-out 1800 allows up to now 2800.
    if (now > onlineUntil) {
        return 0;
    }
    std::map<uint64_t, TaskInfo> tasks;
    state->getAllTaskInfos(tasks);
    for (const auto &entry : tasks) {
        if (checkTaskContinuousOnlineMatch(entry.second)) {
            out.emplace_back(entry.second, vanenvk::AGENT_TASK_TRIGGER_CONTINUOUS);
        }
    }
    return 0;
}

bool ScheduleTaskBackupTrigger::checkTaskContinuousOnlineMatch(const TaskInfo &task) {
    Json::Value schedule;
    if (getJsonSchedContent(task, schedule) != 0 || !HasContinuousType(settingType(schedule))) {
        return false;
    }
    // Paused or out-of-window tasks are skipped without an activity entry, unlike the schedule
    // path.
    if (dbjson::boolOf(dbjson::member(schedule, "is_continuous_paused"))) {
        return false;
    }
    if (!isTaskAllowedByBackupWindow(task.id)) {
        return false;
    }
    ContinuousFallBackInfo fallBack;
    // Without stored fall-back info the task counts as enabled now; with it, the task waits until
    // next_enable_time.
    if (BackupDataManager::getInstance()->getContinuousFallBackInfo(task.id, fallBack) != 0) {
        fallBack.next_enable_time = 0;
    }
    if (static_cast<uint32_t>(macNow()) < fallBack.next_enable_time) {
        return false;
    }
    // A task that already has a backup event in the list is not offered again by this check.
    return !BackupRestoreEventList::getInstance()->hasBackupEvent(task.id);
}

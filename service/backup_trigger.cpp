/*
 * Decides when backups are queued from task schedules. Each task's schedule is JSON text whose
 * schedule_setting_type holds bits for schedule, event and continuous triggers. HandleSystemEvent
 * picks the tasks that ask for a backup on a given system event, whose period since the last
 * success has passed and whose backup window allows it, then queues a backup for each through
 * AddClientEvent. Every queued backup first refreshes the next scheduled backup time. That time is
 * kept in memory in client time and in the system config in server time, and toServerTime and
 * toClientTime convert between the two using the server time difference.
 */
#include "service/backup_trigger.h"

#include "core/lib/log/logger.h"
#include "log/activity_log.h"
#include "macsim/clock.h"
#include "service/backup_restore_event_list.h"
#include "service/backup_window.h"
#include "system-db/backup_data_manager.h"
#include "system-db/lenient_json.h"
#include "system-db/system-db.h"

#include <json/value.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <vector>

// Log lines of this unit carry the source name "backup-trigger".
#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "backup-trigger"

namespace {

const char kComponent[] = "default_component";
const char kNextBackupTimeKey[] = "server_next_backup_time";

// Bits of schedule_setting_type, and a schedule may set several; for example, 5 sets the schedule
// and continuous bits.
constexpr unsigned kScheduleBit = 1u << 0;
constexpr unsigned kEventBit = 1u << 1;
constexpr unsigned kContinuousBit = 1u << 2;

time_t macNow() {
    return std::chrono::system_clock::to_time_t(macsim::clock().wallNow());
}

unsigned settingType(const Json::Value &schedule) {
    return static_cast<unsigned>(
        dbjson::integerOf(dbjson::member(schedule, "schedule_setting_type")));
}

// Seconds of one "period_base" unit; 0 for an unknown unit.
uint64_t convertPeriodBase(const std::string &base) {
    if (base == "min") {
        return 60;
    }
    if (base == "hour") {
        return 3600;
    }
    if (base == "day") {
        return 86400;
    }
    return 0;
}

// The schedule key that asks for a backup on this event; null for none.
const char *eventKey(vanenvk::AgentTriggerEvent event) {
    switch (event) {
    case vanenvk::AGENT_TRIGGER_STARTUP:
        return "startup";
    case vanenvk::AGENT_TRIGGER_SIGN_OUT:
        return "log_off";
    case vanenvk::AGENT_TRIGGER_SCREEN_LOCK:
        return "screen_lock";
    default:
        return nullptr;
    }
}

Json::Value taskParams(const TaskInfo &task) {
    Json::Value params;
    params["task_name"] = task.name;
    params["task_id"] = static_cast<Json::UInt64>(task.id);
    return params;
}

// Label passed to dbjson::parse along with each task's schedule text.
std::string scheduleOwner(const TaskInfo &task) {
    return "the schedule of task " + std::to_string(task.id);
}

} // namespace

bool HasScheduleType(unsigned type) {
    return (type & kScheduleBit) != 0;
}

bool HasEventType(unsigned type) {
    return (type & kEventBit) != 0;
}

bool HasContinuousType(unsigned type) {
    return (type & kContinuousBit) != 0;
}

// Returns -1 for an empty schedule, with no log line, or for text that does not parse; otherwise
// returns 0 with the parsed JSON in out.
int getJsonSchedContent(const TaskInfo &task, Json::Value &out) {
    if (task.sched_content.empty()) {
        return -1;
    }
    if (!dbjson::parse(task.sched_content, out, scheduleOwner(task))) {
        VANE_LOG(ERROR, kComponent, "Failed to parse %s as json, task_id: %llu",
                 dbjson::shown(task.sched_content).c_str(),
                 static_cast<unsigned long long>(task.id));
        return -1;
    }
    return 0;
}

int HandleSystemEvent(const vanenvk::AgentTriggerEvent &event) {
    std::map<uint64_t, TaskInfo> tasks;
    BackupDataManager::getInstance()->getAllTaskInfos(tasks);
    // With no key for this event every task is skipped below, so nothing is queued and 0 is still
    // returned.
    const char *key = eventKey(event);
    std::vector<TaskInfo> kept;
    for (const auto &entry : tasks) {
        const TaskInfo &task = entry.second;
        Json::Value schedule;
        if (getJsonSchedContent(task, schedule) != 0 || !HasEventType(settingType(schedule))) {
            continue;
        }
        if (key == nullptr || !dbjson::boolOf(dbjson::member(schedule, key))) {
            continue;
        }
        // A task that never succeeded is not held back by its period.
        if (task.last_backup_success_time != 0) {
            const std::string base = dbjson::textOf(dbjson::member(schedule, "period_base"));
            const uint64_t unit = convertPeriodBase(base);
            // An unknown unit skips only this task.
            if (unit == 0) {
                VANE_LOG(ERROR, kComponent, "convertPeriodBase failed period_base: %s",
                         base.c_str());
                continue;
            }
            const uint64_t length =
                static_cast<uint64_t>(dbjson::integerOf(dbjson::member(schedule, "period_length")));
            const uint64_t serverNow = static_cast<uint64_t>(toServerTime(macNow()));
            // The last success time is compared in server time. Example: period_base hour with
            // period_length 6 gives 21600 s, so a last success at 1000 lets the task through once
            // server time reaches 22600.
            if (serverNow < length * unit + task.last_backup_success_time) {
                continue;
            }
        }
        // A task blocked by its backup window goes to the activity log instead of the queue.
        if (isTaskAllowedByBackupWindow(task.id)) {
            kept.push_back(task);
        } else {
            VANE_LOG(INFO, kComponent, "System event ignored due to backup window: %llu",
                     static_cast<unsigned long long>(task.id));
            InsertActivityLog(vanenvk::LOG_TASK_IGNORED_BY_BACKUP_WINDOW, taskParams(task), true,
                              true);
        }
    }
    // Queuing starts only after every task has been judged; each AddClientEvent then re-reads all
    // tasks to update the next backup time.
    for (const TaskInfo &task : kept) {
        VANE_LOG(INFO, kComponent, "Task %s '%llu' system event: %d triggered", task.name.c_str(),
                 static_cast<unsigned long long>(task.id), static_cast<int>(event));
        AddClientEvent(task, vanenvk::AGENT_TASK_TRIGGER_SYSTEM_EVENT, event);
    }
    return 0;
}

// Builds a plain backup event with every server and snapshot field at 0 and base version -1,
// tagged with the trigger type and event.
void AddClientEvent(const TaskInfo &task, const vanenvk::AgentTaskTriggerType &type,
                    const vanenvk::AgentTriggerEvent &event) {
    // Refreshed on every client trigger, before the queue is touched; its result is not checked.
    updateNextBackupTime();
    BackupRestoreEvent backup;
    backup.task_id = task.id;
    backup.task_uuid = task.task_uuid;
    backup.task_name = task.name;
    backup.event_type = EVENT_TYPE_BACKUP;
    backup.running_task_id = 0;
    backup.result_id = 0;
    backup.running_task_status = 0;
    backup.running_task_error_code = 0;
    backup.snapshot_id = 0;
    backup.base_snapshot_id = 0;
    backup.version_id = 0;
    backup.base_version_id = -1;
    backup.resume_info.clear();
    backup.trigger_type = type;
    backup.trigger_event = event;
    backup.check_point_backup = false;
    // One step of the queue: two triggers of one task at the same moment
    // (the trigger thread and a system event) never queue two backups.
    if (BackupRestoreEventList::getInstance()->addEventUnlessBackupQueued(backup)) {
        return;
    }
    // Reached only when the queue refused the event, and the refusal is recorded in the activity
    // log.
    InsertActivityLog(vanenvk::LOG_TASK_SAME_BACKUP_EXIST, taskParams(task), true, true);
    VANE_LOG(INFO, kComponent,
             "Task %s '%llu' hasBackupEvent in EventList. trigger_event: %d, trigger_type: %d",
             task.name.c_str(), static_cast<unsigned long long>(task.id), static_cast<int>(event),
             static_cast<int>(type));
}

// Stores the earliest next trigger among schedule-type tasks; negative trigger times are ignored,
// and 0 means none. Example: next times 1700 and 1500 give 1500, and with a server difference of
// 30 the config stores 1530. Nothing is written when the value equals the stored one, and a failed
// read of the stored value counts as 0. Always returns 0.
int updateNextBackupTime() {
    const time_t now = macNow();
    std::map<uint64_t, TaskInfo> tasks;
    BackupDataManager *state = BackupDataManager::getInstance();
    state->getAllTaskInfos(tasks);
    time_t next = 0;
    for (const auto &entry : tasks) {
        const TaskInfo &task = entry.second;
        if (task.sched_content.empty()) {
            continue;
        }
        Json::Value schedule;
        if (!dbjson::parse(task.sched_content, schedule, scheduleOwner(task))) {
            VANE_LOG(ERROR, kComponent, "Failed to parse %s as json",
                     dbjson::shown(task.sched_content).c_str());
            continue;
        }
        if (!HasScheduleType(settingType(schedule))) {
            continue;
        }
        const time_t t = getNextTriggerTime(schedule, now);
        if (t >= 0 && (next == 0 || t < next)) {
            next = t;
        }
    }
    VANE_LOG(INFO, kComponent, "updateNextBackupTime next_backup_time_str: '%s",
             timeToRegistryFormat(next).c_str());

    uint32_t stored = 0;
    if (state->getNextBackupTime(stored) != 0) {
        stored = 0;
    }
    const uint32_t result = static_cast<uint32_t>(next);
    if (stored == result) {
        return 0;
    }
    VANE_LOG(INFO, kComponent,
             "updateNextBackupTime update timestamp_str: '%s, timestamp: %lu, next_backup_time: "
             "%lu ",
             timeToRegistryFormat(stored).c_str(), static_cast<unsigned long>(stored),
             static_cast<unsigned long>(result));
    state->setNextBackupTime(result);
    // 0 is written as is, not shifted to server time.
    const std::string value =
        result == 0 ? "0" : std::to_string(static_cast<long long>(toServerTime(result)));
    if (SystemDB::setConfig(kNextBackupTimeKey, value) != 0) {
        VANE_LOG(ERROR, kComponent, "SystemDB::setConfig failed next_backup_time value: '%s'",
                 value.c_str());
    }
    return 0;
}

// Local time as four-digit year, month and day, a space, then hours, minutes and seconds joined by
// colons; the result is empty when the conversion fails.
std::string timeToRegistryFormat(time_t t) {
    tm local{};
    if (localtime_r(&t, &local) == nullptr) {
        VANE_LOG(ERROR, kComponent, "timeToRegistryFormat: Failed to get localtime. (%s)",
                 std::strerror(errno));
        return std::string();
    }
    char buffer[50];
    const size_t length = std::strftime(buffer, sizeof buffer, "%Y%m%d %H:%M:%S", &local);
    return std::string(buffer, length);
}

// Example with a difference of 30: client time 1000 is server time 1030, and toClientTime takes it
// back to 1000.
time_t toServerTime(time_t t) {
    return t + static_cast<time_t>(BackupDataManager::getInstance()->getServerTimeDiff());
}

time_t toClientTime(time_t t) {
    return t - static_cast<time_t>(BackupDataManager::getInstance()->getServerTimeDiff());
}

// Does no work and always returns 0.
int updateWakeUpAlarms() {
    return 0;
}

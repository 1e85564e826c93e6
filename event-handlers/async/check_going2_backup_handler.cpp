/*
 * Decides, from the task list carried in the event, whether a scheduled backup is close enough
 * that the Mac should stay awake, and queues a pre-backup event to match. Only tasks with wake_up
 * set and a parseable schedule object of a known schedule type count. The scan stops at the first
 * task whose next trigger is at most 299 seconds away. A busy result outside hibernation queues
 * nothing; otherwise the event's power_state carries whether a run is near.
 */
#include "event-handlers/async/check_going2_backup_handler.h"

#include "core/lib/log/logger.h"
#include "macsim/clock.h"
#include "service/backup_restore_event_list.h"
#include "service/backup_trigger.h"
#include "service/backup_window.h"
#include "system-db/lenient_json.h"
#include "system-db/system-db-data.h"
#include "threads/async_event.h"

#include <json/json.h>

#include <chrono>
#include <ctime>

#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "check-going2-backup-handler"

namespace {

const char kComponent[] = "default_component";
// A scheduled run at most this far ahead keeps the Mac awake for it.
constexpr time_t kAheadSeconds = 299;

} // namespace

int CheckGoing2BackupHandler::handle(const AsyncEvent &event) {
    const time_t now = std::chrono::system_clock::to_time_t(macsim::clock().wallNow());
    VANE_LOG(INFO, kComponent, "AsyncWorker (%d): CheckGoing2BackupHandler, current time is %lu",
             m_workerId, static_cast<unsigned long>(now));
    const PObject &tasks = event.content["task_infos"];
    bool busy = false;
    // A non-array or empty list runs no iteration and leaves busy false. The loop also stops as
    // soon as one task is found busy.
    for (size_t i = 0; tasks.isArray() && i < tasks.asArray().size() && !busy; ++i) {
        TaskInfo task;
        task.fromPObject(tasks[i]);
        if (!task.wake_up || task.sched_content.empty()) {
            continue;
        }
        Json::Value schedule;
        if (!dbjson::parse(task.sched_content, schedule,
                           "the schedule of task " + std::to_string(task.id)) ||
            !schedule.isObject()) {
            VANE_LOG(ERROR, kComponent, "Failed to parse '%s' as json",
                     dbjson::shown(task.sched_content).c_str());
            continue;
        }
        const auto type = static_cast<unsigned>(
            dbjson::integerOf(dbjson::member(schedule, "schedule_setting_type")));
        if (!HasScheduleType(type)) {
            continue;
        }
        const time_t next = getNextTriggerTime(schedule, now);
        // -1 means no next trigger. Example: now 1000 and next 1299 gives 299, which is busy; next
        // 1300 is not.
        if (next != -1 && next - now <= kAheadSeconds) {
            VANE_LOG(INFO, kComponent,
                     "CheckGoing2BackupHandler set thread busy for Task '%s' '%llu'",
                     task.name.c_str(), static_cast<unsigned long long>(task.id));
            busy = true;
        }
    }
    // Busy and not coming from hibernation: return without queuing an event.
    if (busy && !event.content["from_hibernation"].asBool()) {
        return 0;
    }
    BackupRestoreEvent preBackup;
    preBackup.event_type = EVENT_TYPE_PRE_BACKUP;
    // Reached either when no run is near (false) or when one is near after hibernation (true).
    preBackup.power_state = busy;
    BackupRestoreEventList::getInstance()->addEvent(preBackup);
    return 0;
}

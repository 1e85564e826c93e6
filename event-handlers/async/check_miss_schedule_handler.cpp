/*
 * Refreshes the server's time zone, then compares the wake-up time with the last next-backup time
 * the server reported. That backup time is converted to client time and floored to the minute
 * before the comparison. For each task in task_infos whose schedule parses and has a known type,
 * the first trigger found from a minute before that floor counts as missed when it comes before
 * the wake-up. A missed task is queued as a schedule-triggered client event if its backup window
 * allows it; otherwise an ignored-by-window activity log is written.
 */
#include "event-handlers/async/check_miss_schedule_handler.h"

#include "core/lib/log/logger.h"
#include "event-handlers/async/update_timezone_handler.h"
#include "log/activity_log.h"
#include "service/backup_trigger.h"
#include "service/backup_window.h"
#include "system-db/lenient_json.h"
#include "system-db/system-db-data.h"
#include "threads/async_event.h"

#include <json/json.h>

#include <ctime>
#include <memory>

#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "check-miss-schedule-handler"

namespace {

const char kComponent[] = "default_component";

} // namespace

int CheckMissScheduleHandler::handle(const AsyncEvent &event) {
    VANE_LOG(INFO, kComponent, "AsyncWorker (%d): CheckMissScheduleHandler", m_workerId);
    // The schedules are read on the server's calendar: learn it first.
    auto timezone = std::make_unique<UpdateTimezoneHandler>();
    timezone->setWorkerId(m_workerId);
    if (timezone->handle(event) != 0) {
        VANE_LOG(WARNING, kComponent, "Failed to update time zone");
    }

    const PObject &content = event.content;
    const time_t last =
        toClientTime(static_cast<time_t>(content["last_server_next_backup_time"].asUInt64()));
    const time_t wakeup = static_cast<time_t>(content["wakeup_time"].asUInt64());
    // Floors to the whole minute. For example, 10:05:37 becomes 10:05:00, so the seconds of the
    // server's time never decide whether a trigger was missed.
    const time_t lastMinute = last - last % 60;
    VANE_LOG(INFO, kComponent,
             "CheckMissScheduleHandler: last_server_next_backup_time: '%s', toClientTime: '%s', "
             "toClientTime_in_min: '%s' wakeup_time: '%s'",
             timeToRegistryFormat(
                 static_cast<time_t>(content["last_server_next_backup_time"].asUInt64()))
                 .c_str(),
             timeToRegistryFormat(last).c_str(), timeToRegistryFormat(lastMinute).c_str(),
             timeToRegistryFormat(wakeup).c_str());
    // The agent woke before the expected backup minute, so nothing can have been missed and no
    // task is examined.
    if (wakeup < lastMinute) {
        return 0;
    }

    const PObject &tasks = content["task_infos"];
    for (size_t i = 0; tasks.isArray() && i < tasks.asArray().size(); ++i) {
        TaskInfo task;
        task.fromPObject(tasks[i]);
        if (task.sched_content.empty()) {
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
        // Searches from one minute before lastMinute; -1 means no trigger was found. Only triggers
        // before the wake-up count: with wakeup 10:20, a trigger at 10:19 is queued and one at
        // 10:20 is skipped.
        const time_t next = getNextTriggerTime(schedule, lastMinute - 60);
        if (next == -1 || next >= wakeup) {
            continue;
        }
        // The backup window decides between queuing the backup now and recording that the task was
        // ignored.
        if (isTaskAllowedByBackupWindow(task.id)) {
            VANE_LOG(INFO, kComponent,
                     "CheckMissScheduleHandler add miss schedule Task '%s' '%llu'",
                     task.name.c_str(), static_cast<unsigned long long>(task.id));
            AddClientEvent(task, vanenvk::AGENT_TASK_TRIGGER_SCHEDULE, vanenvk::AGENT_TRIGGER_NONE);
        } else {
            VANE_LOG(
                INFO, kComponent,
                "AsyncWorker: CheckMissScheduleHandler, skip backuptask because backup window");
            Json::Value params;
            params["task_name"] = task.name;
            InsertActivityLog(vanenvk::LOG_TASK_IGNORED_BY_BACKUP_WINDOW, params, false, true);
        }
    }
    return 0;
}

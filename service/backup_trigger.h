#pragma once

#include "shared-struct/agent_trigger.h"

#include <cstdint>
#include <ctime>
#include <string>

namespace Json {
class Value;
}
class TaskInfo;

// Turning a task's schedule into backup events, and the daemon's next
// scheduled backup time. Bits of a schedule's "schedule_setting_type":
bool HasScheduleType(unsigned type);   // weekly schedule
bool HasEventType(unsigned type);      // system events
bool HasContinuousType(unsigned type); // continuous backup

// Queues backups of the tasks that want one for this system event. Always 0.
int HandleSystemEvent(const vanenvk::AgentTriggerEvent &event);
// Queues one backup event for the task unless it has one queued or running
// (then only an activity-log entry says so). The test and the add are one
// step of the queue, so triggers racing for one task queue one event.
void AddClientEvent(const TaskInfo &task, const vanenvk::AgentTaskTriggerType &type,
                    const vanenvk::AgentTriggerEvent &event);
// 0 with the task's schedule; -1 when it is empty or not JSON.
int getJsonSchedContent(const TaskInfo &task, Json::Value &out);
// Recomputes the earliest coming scheduled run of all tasks and keeps it, in
// memory and (on the server's clock) in the system database. Always 0.
int updateNextBackupTime();
// Local time as "%Y%m%d %H:%M:%S"; empty when it cannot be formed.
std::string timeToRegistryFormat(time_t t);
// Between the Mac's clock and the server's.
time_t toServerTime(time_t t);
time_t toClientTime(time_t t);
// Nothing to do on this platform. 0.
int updateWakeUpAlarms();

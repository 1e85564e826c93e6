/*
 * Builds a BackupRestoreEvent from a "generate_event" request and queues it. The kind is checked
 * first, then the task id against BackupDataManager's tasks, so nothing is queued for an unknown
 * kind or task. Only after both checks are the trigger fields set and, for recovery alone, the
 * recovery fields copied from the request. The event's id goes back as "event_id".
 */
#include "service-handlers/service_generate_event_handler.h"

#include "core/lib/log/logger.h"
#include "lib/protocol/pobject.h"
#include "service/backup_restore_event_list.h"
#include "system-db/backup_data_manager.h"
#include "system-db/system-db-data.h"

#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "service-handlers"

namespace {

const char kComponent[] = "default_component";

// EVENT_TYPE_NONE for a kind a local client may not queue.
EventType eventTypeOf(const PObject &kind) {
    if (!kind.isString()) {
        return EVENT_TYPE_NONE;
    }
    const std::string text = kind.asString();
    if (text == "backup") {
        return EVENT_TYPE_BACKUP;
    }
    if (text == "recovery") {
        return EVENT_TYPE_RECOVERY;
    }
    if (text == "cache_write") {
        return EVENT_TYPE_CACHE_BACKUP;
    }
    if (text == "cache_upload") {
        return EVENT_TYPE_CACHE_UPLOAD;
    }
    return EVENT_TYPE_NONE;
}

} // namespace

int ServiceGenerateEventHandler::handle(const PObject &request, PObject &response) {
    BackupRestoreEvent event;
    event.task_id = request["task_id"].asUInt64();
    event.task_name = request["task_name"].asString();
    event.task_uuid = request["task_uuid"].asString();
    event.event_type = eventTypeOf(request["event_type"]);
    // Whatever is queued runs as root against the server's tasks: only the
    // known kinds, and only for a task the server gave this Mac.
    if (event.event_type == EVENT_TYPE_NONE) {
        VANE_LOG(ERROR, kComponent, "generate_event: unknown event type '%s'",
                 request["event_type"].toString().c_str());
        return -1;
    }
    TaskInfo task;
    if (BackupDataManager::getInstance()->getTaskInfo(event.task_id, task) != 0) {
        VANE_LOG(ERROR, kComponent, "generate_event: unknown task %llu",
                 static_cast<unsigned long long>(event.task_id));
        return -1;
    }
    // Every event queued here is marked as triggered by the schedule with no trigger event,
    // whatever the request holds.
    event.trigger_type = vanenvk::AGENT_TASK_TRIGGER_SCHEDULE;
    event.trigger_event = vanenvk::AGENT_TRIGGER_NONE;
    if (event.event_type == EVENT_TYPE_RECOVERY) {
        // Read only when present, so an absent key leaves the event's default.
        if (request.hasMember("encryption")) {
            event.encryption = request["encryption"].asBool();
        }
        event.running_task_id = request["running_task_id"].asUInt64();
        event.device_id = request["device_id"].asUInt64();
        event.version_id = request["version_id"].asInt32();
        const PObject &partitions = request["partition_map"];
        // A partition_map that is not a map is ignored and leaves the event's map empty.
        if (partitions.isMap()) {
            for (const auto &entry : partitions.asMap()) {
                event.partition_map[entry.first] = entry.second;
            }
        }
    }
    BackupRestoreEventList::getInstance()->addEvent(event);
    response["event_id"] = static_cast<unsigned long long>(event.id);
    return 0;
}

#include "service-handlers/service_generate_event_handler.h"

#include "lib/protocol/pobject.h"
#include "service/backup_restore_event_list.h"
#include "system-db/system-db-data.h"

namespace {

EventType eventTypeOf(const std::string &text) {
    if (text == "backup") {
        return EVENT_TYPE_BACKUP;
    }
    if (text == "recovery") {
        return EVENT_TYPE_RECOVERY;
    }
    if (text == "cache_write") {
        return EVENT_TYPE_CACHE_BACKUP;
    }
    return EVENT_TYPE_CACHE_UPLOAD;
}

} // namespace

int ServiceGenerateEventHandler::handle(const PObject &request, PObject &response) {
    BackupRestoreEvent event;
    event.task_id = request["task_id"].asUInt64();
    event.task_name = request["task_name"].asString();
    event.task_uuid = request["task_uuid"].asString();
    event.event_type = eventTypeOf(request["event_type"].asString());
    event.trigger_type = vanenvk::AGENT_TASK_TRIGGER_SCHEDULE;
    event.trigger_event = vanenvk::AGENT_TRIGGER_NONE;
    if (event.event_type == EVENT_TYPE_RECOVERY) {
        if (request.hasMember("encryption")) {
            event.encryption = request["encryption"].asBool();
        }
        event.running_task_id = request["running_task_id"].asUInt64();
        event.device_id = request["device_id"].asUInt64();
        event.version_id = request["version_id"].asInt32();
        const PObject &partitions = request["partition_map"];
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

#include "system-db/system-db-data.h"

BackupRestoreEvent::BackupRestoreEvent(BackupRestoreEvent &&other) noexcept {
    takeOver(other);
}

BackupRestoreEvent &BackupRestoreEvent::operator=(BackupRestoreEvent &&other) noexcept {
    if (this != &other) {
        takeOver(other);
    }
    return *this;
}

void BackupRestoreEvent::takeOver(BackupRestoreEvent &other) {
    id = other.id;
    running_task_id = other.running_task_id;
    task_id = other.task_id;
    task_uuid = std::move(other.task_uuid);
    result_id = other.result_id;
    running_task_status = other.running_task_status;
    running_task_error_code = other.running_task_error_code;
    task_name = std::move(other.task_name);
    event_type = other.event_type;
    next_retry_time = other.next_retry_time;
    device_id = other.device_id;
    disconnect_timeout = other.disconnect_timeout;
    disconnect_start_time = other.disconnect_start_time;
    snapshot_id = other.snapshot_id;
    base_snapshot_id = other.base_snapshot_id;
    version_id = other.version_id;
    base_version_id = other.base_version_id;
    resume_info = std::move(other.resume_info);
    trigger_type = other.trigger_type;
    trigger_event = other.trigger_event;
    data_format = other.data_format;
    force_full_backup = other.force_full_backup;
    check_point_backup = other.check_point_backup;
    check_point_backup_size = other.check_point_backup_size;
    encryption = other.encryption;
    total_size = other.total_size;
    current_size = other.current_size;
    destination = std::move(other.destination);
    selected_paths = std::move(other.selected_paths);
    conflict_handle = std::move(other.conflict_handle);
    partition_map = std::move(other.partition_map);
    power_state = other.power_state;

    // A moved-from string or container is only "valid"; callers rely on empty.
    other.task_uuid.clear();
    other.task_name.clear();
    other.resume_info.clear();
    other.destination.clear();
    other.selected_paths.clear();
    other.conflict_handle.clear();
    other.partition_map.clear();
}

void BackupRestoreEvent::clear() {
    *this = BackupRestoreEvent();
}

std::string BackupRestoreEvent::toString() const {
    PObject object;
    object["id"] = static_cast<unsigned long long>(id);
    object["running_task_id"] = static_cast<unsigned long long>(running_task_id);
    object["task_id"] = static_cast<unsigned long long>(task_id);
    object["result_id"] = static_cast<unsigned long long>(result_id);
    object["snapshot_id"] = static_cast<unsigned long long>(snapshot_id);
    object["base_snapshot_id"] = static_cast<unsigned long long>(base_snapshot_id);
    object["total_size"] = static_cast<unsigned long long>(total_size);
    object["current_size"] = static_cast<unsigned long long>(current_size);
    object["check_point_backup_size"] = static_cast<unsigned long long>(check_point_backup_size);
    object["device_id"] = static_cast<unsigned long long>(device_id);

    object["running_task_status"] = static_cast<int>(running_task_status);
    object["running_task_error_code"] = static_cast<int>(running_task_error_code);
    object["event_type"] = static_cast<int>(event_type);
    object["version_id"] = static_cast<int>(version_id);
    object["base_version_id"] = static_cast<int>(base_version_id);
    object["trigger_type"] = static_cast<int>(trigger_type);
    object["trigger_event"] = static_cast<int>(trigger_event);
    object["data_format"] = static_cast<int>(data_format);

    object["next_retry_time"] = static_cast<unsigned int>(next_retry_time);
    object["disconnect_timeout"] = static_cast<unsigned int>(disconnect_timeout);
    object["disconnect_start_time"] = static_cast<unsigned int>(disconnect_start_time);

    object["encryption"] = encryption;
    object["check_point_backup"] = check_point_backup;

    object["task_uuid"] = task_uuid;
    object["task_name"] = task_name;
    object["resume_info"] = resume_info;
    object["destination"] = destination;
    object["conflict_handle"] = conflict_handle;

    object["partition_map"] = PObject::map_type(partition_map.begin(), partition_map.end());
    object["selected_paths"] = PObject::array_type(selected_paths.begin(), selected_paths.end());
    return object.toString();
}

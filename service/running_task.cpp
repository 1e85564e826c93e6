/*
 * Converts the server's running-task records between PObject maps and the structs of
 * running_task.h, and uses them to resume an event. Readers go through small helpers that turn a
 * missing or wrongly typed value into 0, false or an empty text. Writers start from an empty map
 * and send signed numbers as 64-bit two's complement. DetailRunningTask picks the detail key by
 * its type. A session text is built from and parsed back to a task id. getEventResumeInfo asks the
 * server for its list, finds the event's task and copies what a resumed run needs into the event.
 */
#include "service/running_task.h"

#include "connection/server_requester.h"
#include "core/lib/json/bounded_json.h"
#include "core/lib/log/logger.h"
#include "system-db/system-db-data.h"

#include <json/writer.h>

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <sstream>

namespace {

const char kComponent[] = "default_component";
constexpr int kRequestTimeout = 10;
// The sscanf format in parseRunningTaskIdFromSession repeats this prefix literally, so a change
// here must be made there too, or no session parses back.
const char kSessionPrefix[] = "AgentRestore-id";

// Numbers and flags travel as integers; anything else reads as 0 or false.
uint64_t u64(const PObject &object, const char *key) {
    return object[key].asUInt64();
}
int32_t i32(const PObject &object, const char *key) {
    return object[key].asInt32();
}
uint32_t u32(const PObject &object, const char *key) {
    return object[key].asUInt32();
}
// Any nonzero integer reads true; a value of another type, such as the text "1", reads false.
bool flag(const PObject &object, const char *key) {
    const PObject &value = object[key];
    return value.isInteger() && value.asInteger() != 0;
}
// A number stored under a text key is dropped, not converted to its digits.
std::string text(const PObject &object, const char *key) {
    const PObject &value = object[key];
    return value.isString() ? value.asString() : std::string();
}

// Negative values travel as their 64-bit two's complement.
PObject signedValue(int32_t value) {
    // For example, -1 becomes the long long -1 and then 18446744073709551615, all 64 bits set.
    return PObject(static_cast<unsigned long long>(static_cast<long long>(value)));
}

// Assigning map_type makes the object a map even before any key is set, so a record is always sent
// as a map.
PObject emptyMap() {
    PObject map;
    map = PObject::map_type();
    return map;
}

} // namespace

void RunningTask::fromPObject(const PObject &object) {
    id = u64(object, "id");
    type = i32(object, "type");
    device_id = i32(object, "device_id");
    task_id = i32(object, "task_id");
    version_id = i32(object, "version_id");
    job_id = i32(object, "job_id");
    result_id = i32(object, "result_id");
    bandwidth = u64(object, "bandwidth");
    create_time = u64(object, "create_time");
    start_time = u64(object, "start_time");
    trigger_uid = u32(object, "trigger_uid");
    status = i32(object, "status");
    detail_status = i32(object, "detail_status");
}

// Unsigned fields go out as they are; signed ones go through signedValue. So a job_id of -1 goes
// out as 2^64-1, while the default trigger_uid goes out as 4294967295, not as -1.
PObject RunningTask::toPObject() const {
    PObject object = emptyMap();
    object["id"] = static_cast<unsigned long long>(id);
    object["type"] = signedValue(type);
    object["device_id"] = signedValue(device_id);
    object["task_id"] = signedValue(task_id);
    object["version_id"] = signedValue(version_id);
    object["job_id"] = signedValue(job_id);
    object["result_id"] = signedValue(result_id);
    object["bandwidth"] = static_cast<unsigned long long>(bandwidth);
    object["create_time"] = static_cast<unsigned long long>(create_time);
    object["start_time"] = static_cast<unsigned long long>(start_time);
    object["trigger_uid"] = static_cast<unsigned long long>(trigger_uid);
    object["status"] = signedValue(status);
    object["detail_status"] = signedValue(detail_status);
    return object;
}

// Only the detail matching the type is read; the other details are left as they were, so reusing
// an object keeps their earlier contents.
void DetailRunningTask::fromListElement(const PObject &element) {
    RunningTask::fromPObject(element);
    if (type == TYPE_BACKUP) {
        backup_task = PObjectToBackupTask(element["backup_task"]);
    } else if (type == TYPE_FILE_RESTORE) {
        file_restore_task = PObjectToFileRestoreTask(element["file_restore_task"]);
    }
}

// A type other than the two known ones yields the common keys alone.
PObject DetailRunningTask::toListElement() const {
    PObject element = RunningTask::toPObject();
    if (type == TYPE_BACKUP) {
        element["backup_task"] = BackupTaskToPObject(backup_task);
    } else if (type == TYPE_FILE_RESTORE) {
        element["file_restore_task"] = FileRestoreTaskToPObject(file_restore_task);
    }
    return element;
}

// A missing "base_version_id" reads as 0, not as the struct's default of -1.
BackupTask PObjectToBackupTask(const PObject &object) {
    BackupTask task;
    task.running_task_id = u64(object, "running_task_id");
    task.task_id = i32(object, "task_id");
    task.task_name = text(object, "task_name");
    task.task_uuid = text(object, "task_uuid");
    task.version_id = i32(object, "version_id");
    task.total_size = u64(object, "total_size");
    task.current_size = u64(object, "current_size");
    task.is_cbt = flag(object, "is_cbt");
    task.base_version_id = i32(object, "base_version_id");
    task.resume_info = text(object, "resume_info");
    task.error_code = i32(object, "error_code");
    task.trigger_type = i32(object, "trigger_type");
    task.trigger_event = i32(object, "trigger_event");
    task.is_cache = flag(object, "is_cache");
    task.check_point_backup = flag(object, "check_point_backup");
    task.check_point_backup_size = u64(object, "check_point_backup_size");
    task.data_format = i32(object, "data_format");
    return task;
}

// Flags are written as the integers 1 and 0, which is the only form flag() reads back as true.
PObject BackupTaskToPObject(const BackupTask &task) {
    PObject object = emptyMap();
    object["running_task_id"] = static_cast<unsigned long long>(task.running_task_id);
    object["task_id"] = signedValue(task.task_id);
    object["task_name"] = task.task_name;
    object["task_uuid"] = task.task_uuid;
    object["version_id"] = signedValue(task.version_id);
    object["total_size"] = static_cast<unsigned long long>(task.total_size);
    object["current_size"] = static_cast<unsigned long long>(task.current_size);
    object["is_cbt"] = task.is_cbt ? 1 : 0;
    object["base_version_id"] = signedValue(task.base_version_id);
    object["resume_info"] = task.resume_info;
    object["error_code"] = signedValue(task.error_code);
    object["trigger_type"] = signedValue(task.trigger_type);
    object["trigger_event"] = signedValue(task.trigger_event);
    object["is_cache"] = task.is_cache ? 1 : 0;
    object["check_point_backup"] = task.check_point_backup ? 1 : 0;
    object["check_point_backup_size"] =
        static_cast<unsigned long long>(task.check_point_backup_size);
    object["data_format"] = signedValue(task.data_format);
    return object;
}

// A moved-from std::string has an unspecified value, so each moved text is cleared to leave it
// empty. selected_paths is copied, so the source keeps its paths.
FileRestoreTask &FileRestoreTask::operator=(FileRestoreTask &&other) noexcept {
    running_task_id = other.running_task_id;
    device_name = std::move(other.device_name);
    other.device_name.clear();
    source_device_id = other.source_device_id;
    task_name = std::move(other.task_name);
    other.task_name.clear();
    version_time = other.version_time;
    target_path = std::move(other.target_path);
    other.target_path.clear();
    source = std::move(other.source);
    other.source.clear();
    destination = std::move(other.destination);
    other.destination.clear();
    selected_paths = other.selected_paths;
    encryption = other.encryption;
    compression = other.compression;
    conflict_handle = std::move(other.conflict_handle);
    other.conflict_handle.clear();
    total_count = other.total_count;
    current_count = other.current_count;
    total_size = other.total_size;
    current_size = other.current_size;
    error_count = other.error_count;
    error_code = other.error_code;
    return *this;
}

// Restores the same values as the member initializers; the constructor relies on it.
void FileRestoreTask::clear() {
    running_task_id = 0;
    device_name.clear();
    source_device_id = 0;
    task_name.clear();
    version_time = 0;
    target_path.clear();
    source.clear();
    destination.clear();
    selected_paths = Json::Value(Json::arrayValue);
    encryption = true;
    compression = true;
    conflict_handle = "overwrite";
    total_count = 0;
    current_count = 0;
    total_size = 0;
    current_size = 0;
    error_count = 0;
    error_code = 0;
}

// Missing keys give the reader's defaults, not the struct's: "encryption" and "compression" read
// false, and "conflict_handle" reads empty rather than "overwrite".
FileRestoreTask PObjectToFileRestoreTask(const PObject &object) {
    FileRestoreTask task;
    task.running_task_id = u64(object, "running_task_id");
    task.device_name = text(object, "device_name");
    task.source_device_id = i32(object, "source_device_id");
    task.task_name = text(object, "task_name");
    task.version_time = u32(object, "version_time");
    task.target_path = text(object, "target_path");
    task.source = text(object, "source");
    task.destination = text(object, "destination");
    // A value that is not an array leaves the constructor's empty array. A non-text element
    // becomes an empty text, so the count of paths is kept.
    const PObject &paths = object["selected_paths"];
    if (paths.isArray()) {
        for (const PObject &path : paths.asArray()) {
            task.selected_paths.append(path.isString() ? path.asString() : std::string());
        }
    }
    task.encryption = flag(object, "encryption");
    task.compression = flag(object, "compression");
    task.conflict_handle = text(object, "conflict_handle");
    task.total_count = u64(object, "total_count");
    task.current_count = u64(object, "current_count");
    task.total_size = u64(object, "total_size");
    task.current_size = u64(object, "current_size");
    task.error_count = i32(object, "error_count");
    task.error_code = i32(object, "error_code");
    return task;
}

PObject FileRestoreTaskToPObject(const FileRestoreTask &task) {
    PObject object = emptyMap();
    object["running_task_id"] = static_cast<unsigned long long>(task.running_task_id);
    object["device_name"] = task.device_name;
    object["source_device_id"] = signedValue(task.source_device_id);
    object["task_name"] = task.task_name;
    object["version_time"] = static_cast<unsigned long long>(task.version_time);
    object["target_path"] = task.target_path;
    object["source"] = task.source;
    object["destination"] = task.destination;
    // An empty path list is left out. Reading it back gives the same empty array, so the round
    // trip holds.
    if (task.selected_paths.isArray() && !task.selected_paths.empty()) {
        PObject paths;
        paths = PObject::array_type();
        for (const Json::Value &path : task.selected_paths) {
            paths.asArray().emplace_back(path.isString() ? path.asString() : std::string());
        }
        object["selected_paths"] = paths;
    }
    object["encryption"] = task.encryption ? 1 : 0;
    object["compression"] = task.compression ? 1 : 0;
    object["conflict_handle"] = task.conflict_handle;
    object["total_count"] = static_cast<unsigned long long>(task.total_count);
    object["current_count"] = static_cast<unsigned long long>(task.current_count);
    object["total_size"] = static_cast<unsigned long long>(task.total_size);
    object["current_size"] = static_cast<unsigned long long>(task.current_size);
    object["error_count"] = signedValue(task.error_count);
    object["error_code"] = signedValue(task.error_code);
    return object;
}

// The partitions travel as one JSON text rather than as a PObject array. An empty text yields no
// partitions and no log line.
ImageRestoreTask PObjectToImageRestoreTask(const PObject &object) {
    ImageRestoreTask task;
    task.running_task_id = u64(object, "running_task_id");
    task.device_name = text(object, "device_name");
    task.task_name = text(object, "task_name");
    task.version_time = u32(object, "version_time");
    const std::string partitions = text(object, "restore_partitions_json_string");
    if (!partitions.empty()) {
        Json::Value parsed;
        // If the text does not parse or is not an array, one error is logged and
        // restore_partitions stays empty.
        if (boundedjson::parse(partitions, parsed,
                               "the restore partitions of running task " +
                                   std::to_string(task.running_task_id)) &&
            parsed.isArray()) {
            for (const Json::Value &entry : parsed) {
                // Entries that are not objects, or that fromJson throws on, are skipped; the rest
                // are still read.
                if (!entry.isObject()) {
                    continue;
                }
                VolumeMountPath mount;
                try {
                    mount.fromJson(entry);
                } catch (const std::exception &) {
                    VANE_LOG(ERROR, kComponent, "Restore partition entry cannot be read");
                    continue;
                }
                // Two entries with the same mount path: the later one replaces the earlier.
                task.restore_partitions[mount.mount_path] = mount;
            }
        } else {
            VANE_LOG(ERROR, kComponent, "Restore partitions are no JSON array");
        }
    }
    task.total_size = u64(object, "total_size");
    task.current_size = u64(object, "current_size");
    task.restore_network = flag(object, "restore_network");
    return task;
}

PObject ImageRestoreTaskToPObject(const ImageRestoreTask &task) {
    PObject object = emptyMap();
    object["running_task_id"] = static_cast<unsigned long long>(task.running_task_id);
    object["device_name"] = task.device_name;
    object["task_name"] = task.task_name;
    object["version_time"] = static_cast<unsigned long long>(task.version_time);
    // The map iterates in key order, so the partitions are written sorted by mount path. An empty
    // map is written as an empty array, which reads back as no partitions.
    Json::Value partitions(Json::arrayValue);
    for (const auto &entry : task.restore_partitions) {
        partitions.append(entry.second.toJson());
    }
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "\t";
    object["restore_partitions_json_string"] = Json::writeString(writer, partitions);
    object["total_size"] = static_cast<unsigned long long>(task.total_size);
    object["current_size"] = static_cast<unsigned long long>(task.current_size);
    return object;
}

// For example, id 42 and type 1 give "AgentRestore-id42-type1".
std::string getRestoreTaskUniqueSession(const RunningTask &task) {
    return std::string(kSessionPrefix) + std::to_string(task.id) + "-type" +
           std::to_string(task.type);
}

uint64_t parseRunningTaskIdFromSession(const std::string &session) {
    unsigned long long id = 0;
    // "AgentRestore-id42-type1" yields 42. sscanf counts the number as converted even if "-type"
    // does not follow, so "AgentRestore-id42" also yields 42. An id of 0 cannot be told apart from
    // a failure.
    if (std::sscanf(session.c_str(), "AgentRestore-id%llu-type", &id) != 1) {
        return 0;
    }
    return id;
}

int getEventResumeInfo(BackupRestoreEvent &event) {
    PObject request;
    request["action"] = "get_running_task";
    PObject response;
    const int rc = requestServer(request, response, true, kRequestTimeout, "");
    // A failed request returns its negative code and leaves the event untouched.
    if (rc < 0) {
        VANE_LOG(ERROR, kComponent, "getEventResumeInfo: Failed to requestServer");
        return rc;
    }
    if (response.hasMember("error")) {
        VANE_LOG(ERROR, kComponent, "getEventResumeInfo: response error '%s'",
                 response.toString().c_str());
        return kResumeServerError;
    }
    const PObject &list = response["running_task_list"];
    // A response without a list is treated as success, with nothing copied.
    if (!list.isArray()) {
        return 0;
    }
    for (const PObject &element : list.asArray()) {
        RunningTask task;
        task.fromPObject(element);
        // Only the first element with the event's id is used.
        if (task.id != event.running_task_id) {
            continue;
        }
        if (task.type == RunningTask::TYPE_FILE_RESTORE) {
            const FileRestoreTask restore = PObjectToFileRestoreTask(element["file_restore_task"]);
            event.total_size = restore.total_size;
            event.current_size = restore.current_size;
            // Equal counts mean nothing is left to restore, so 10 of 10 gives kResumeNothingLeft.
            // The sizes are copied first, so the event still gets them. A restore with 0 of 0
            // files counts as nothing left too.
            return restore.total_count == restore.current_count ? kResumeNothingLeft : 0;
        }
        // For a backup, only the resume text is copied; other types return 0 with the event
        // unchanged.
        if (task.type == RunningTask::TYPE_BACKUP) {
            event.resume_info = PObjectToBackupTask(element["backup_task"]).resume_info;
        }
        return 0;
    }
    // A task missing from the list returns 0 as well, the same as success, so a caller cannot tell
    // the two apart from the return value.
    return 0;
}

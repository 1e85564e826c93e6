/*
 * Implements the system database's record types. It moves a backup/restore event and dumps it as
 * PObject text, turns snapshot records into and out of the JSON content kept in the database, and
 * looks up volumes in a snapshot's device description. It also turns task settings into and out of
 * the server's PObject form and the database's JSON columns. Every reader goes through the lenient
 * JSON helpers, so a damaged or older text yields defaults instead of an exception. Large numbers
 * are written as decimal strings and read back with base detection.
 */
#include "system-db/system-db-data.h"

#include "core/lib/log/logger.h"
#include "core/lib/version/agent_version.h"
#include "system-db/lenient_json.h"

#include <cstdlib>

// Moves through takeOver, which leaves the source's strings and containers empty.
BackupRestoreEvent::BackupRestoreEvent(BackupRestoreEvent &&other) noexcept {
    takeOver(other);
}

BackupRestoreEvent &BackupRestoreEvent::operator=(BackupRestoreEvent &&other) noexcept {
    // A self-move is skipped, because takeOver would otherwise clear the very members it has just
    // taken.
    if (this != &other) {
        takeOver(other);
    }
    return *this;
}

// Scalars are copied and strings and containers are moved; the source keeps its scalar values.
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

// Move-assigns a newly built event, so every member returns to what a fresh event holds.
void BackupRestoreEvent::clear() {
    *this = BackupRestoreEvent();
}

std::string BackupRestoreEvent::toString() const {
    PObject object;
    // Ids and sizes go in as unsigned long long, status and type codes as int, and times as
    // unsigned int. The two flags and the texts go in as they are, and the map and the list become
    // a PObject map and array.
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

    // Both are built from iterator ranges, so every entry of the map and the list appears in the
    // text.
    object["partition_map"] = PObject::map_type(partition_map.begin(), partition_map.end());
    object["selected_paths"] = PObject::array_type(selected_paths.begin(), selected_paths.end());
    return object.toString();
}

// Snapshot records.

namespace {

using dbjson::boolOf;
using dbjson::int32Of;
using dbjson::integerOf;
using dbjson::member;
using dbjson::shown;
using dbjson::textOf;

const char kComponent[] = "default_component";

// Kept in the content so a later release can tell which build wrote it.
const char *const kAgentBuildNumber = vanenvk::kAgentVersionBuild;

// Offsets and times are written as decimal text and read like strtoull with
// base 0, so "0x10" and "010" read as 16 and 8.
uint64_t offsetOf(const Json::Value &value) {
    // A value that is neither text nor a number gives "" and therefore 0, as does text that does
    // not start with digits. A negative text such as "-1" wraps to 18446744073709551615, and a
    // number above that saturates to it.
    return std::strtoull(textOf(value).c_str(), nullptr, 0);
}

// The outcome of the parse does not matter: whatever does not parse reads as
// absent members.
Json::Value parseLeniently(const std::string &text, const std::string &owner) {
    // member() gives null for any root that is not an object, so each field read from such a root
    // falls back to its default.
    Json::Value root;
    dbjson::parse(text, root, owner);
    return root;
}

// Offsets go out as decimal text, which offsetOf reads back exactly for any 64-bit value.
// withCache adds the cache header and data paths and the file hash; the device-spec form leaves
// them out.
Json::Value intervalToJson(const DiskInterval &interval, bool withCache) {
    Json::Value value(Json::objectValue);
    value["device_name"] = interval.device_name;
    value["mount_path"] = interval.mount_path;
    value["volume_name"] = interval.volume_name;
    value["alias_name"] = interval.alias_name;
    value["path"] = interval.path;
    value["snapshot_id"] = interval.snapshot_id;
    if (withCache) {
        value["cached_header_path"] = interval.cached_header_path;
        value["cached_data_path"] = interval.cached_data_path;
    }
    value["disk_start"] = std::to_string(interval.disk_start);
    value["disk_end"] = std::to_string(interval.disk_end);
    value["source_start"] = std::to_string(interval.source_start);
    value["source_end"] = std::to_string(interval.source_end);
    value["destination_start"] = std::to_string(interval.destination_start);
    value["destination_end"] = std::to_string(interval.destination_end);
    value["type"] = interval.type;
    value["is_system"] = interval.is_system;
    value["is_system_drive"] = interval.is_system_drive;
    value["is_primary_partition"] = interval.is_primary_partition;
    value["file_system"] = interval.file_system;
    if (withCache) {
        value["file_hash"] = interval.file_hash;
    }
    return value;
}

// Every member is read, including the cache paths and the hash, so an interval written without
// them gets empty texts there. A missing offset reads as 0.
DiskInterval intervalFromJson(const Json::Value &value) {
    DiskInterval interval;
    interval.device_name = textOf(member(value, "device_name"));
    interval.mount_path = textOf(member(value, "mount_path"));
    interval.volume_name = textOf(member(value, "volume_name"));
    interval.alias_name = textOf(member(value, "alias_name"));
    interval.path = textOf(member(value, "path"));
    interval.snapshot_id = textOf(member(value, "snapshot_id"));
    interval.cached_header_path = textOf(member(value, "cached_header_path"));
    interval.cached_data_path = textOf(member(value, "cached_data_path"));
    interval.disk_start = offsetOf(member(value, "disk_start"));
    interval.disk_end = offsetOf(member(value, "disk_end"));
    interval.source_start = offsetOf(member(value, "source_start"));
    interval.source_end = offsetOf(member(value, "source_end"));
    interval.destination_start = offsetOf(member(value, "destination_start"));
    interval.destination_end = offsetOf(member(value, "destination_end"));
    interval.type = int32Of(member(value, "type"));
    interval.is_system = boolOf(member(value, "is_system"));
    interval.is_system_drive = boolOf(member(value, "is_system_drive"));
    interval.is_primary_partition = boolOf(member(value, "is_primary_partition"));
    interval.file_system = textOf(member(value, "file_system"));
    interval.file_hash = textOf(member(value, "file_hash"));
    return interval;
}

// With no images the result is a JSON null rather than an empty array; the reader then finds no
// array and leaves disk_images empty.
Json::Value imagesToJson(const std::vector<DiskImage> &images, bool withCache) {
    if (images.empty()) {
        return Json::Value();
    }
    Json::Value array(Json::arrayValue);
    for (const DiskImage &image : images) {
        Json::Value value(Json::objectValue);
        // disk_number is written as text and read back with atoi.
        value["disk_number"] = std::to_string(image.disk_number);
        // The reader takes only the exact text MBR as is_mbr, so any other layout reads as GPT.
        value["disk_layout"] = image.is_mbr ? "MBR" : "GPT";
        value["image_name"] = image.image_name;
        value["need_upload"] = image.need_upload;
        // An image with no intervals gets no intervals member at all.
        if (!image.intervals.empty()) {
            Json::Value intervals(Json::arrayValue);
            for (const DiskInterval &interval : image.intervals) {
                intervals.append(intervalToJson(interval, withCache));
            }
            value["intervals"] = intervals;
        }
        array.append(value);
    }
    return array;
}

} // namespace

// Resets the identity and status fields only. device_spec, disk_images, cached_file_log and the
// cached performance counters keep their contents.
void SnapshotInfo::clear() {
    id = 0;
    task_id = 0;
    version_id = 0;
    qv_id.clear();
    task_uuid.clear();
    base_version_id = -1;
    base_snapshot_id = 0;
    create_time = 0;
    error = 0;
    status.clear();
    enable_app_aware = true;
    cbt_version_count = 0;
}

// Writes the full record, including cache paths and file hashes, and records the writing build
// under agent_version. Log times and counter values go out as decimal text.
std::string SnapshotInfo::toContentString() const {
    Json::Value root(Json::objectValue);
    root["agent_version"] = kAgentBuildNumber;
    root["device_spec"] = device_spec.toJson();
    root["disk_images"] = imagesToJson(disk_images, true);

    // logs starts as null and becomes an array on its first append, so an empty log is stored as
    // null; the reader skips that like a missing member.
    Json::Value logs;
    for (const LogData &log : cached_file_log) {
        Json::Value value(Json::objectValue);
        value["log_id"] = log.id;
        value["log_type"] = static_cast<int32_t>(log.type);
        value["log_time"] = std::to_string(log.time);
        value["log_event"] = log.event;
        logs.append(value);
    }
    root["cached_file_log"] = logs;

    // counters likewise stays null when there are no counters, and otherwise becomes an object
    // keyed by counter name.
    Json::Value counters;
    for (const auto &entry : cached_file_performance_data.performance_data) {
        Json::Value value(Json::objectValue);
        value["size"] = std::to_string(entry.second.size);
        value["time"] = std::to_string(entry.second.time);
        counters[entry.first] = value;
    }
    root["cached_file_performance_data"] = counters;

    root["enable_app_aware"] = enable_app_aware;
    root["cbt_version_count"] = cbt_version_count;
    return root.toStyledString();
}

// disk_images is emptied first, so the stored images replace the held ones. Stored log entries are
// appended to the held log, and stored counters are merged into the held ones.
void SnapshotInfo::fromContentString(const std::string &text) {
    disk_images.clear();
    const Json::Value root =
        parseLeniently(text, "the content of snapshot record " + std::to_string(id));

    Json::Value description = member(root, "device_spec");
    // The description is parsed into a copy and moved in only on success, so an exception partway
    // through leaves device_spec as it was.
    DeviceSpec parsed = device_spec;
    try {
        parsed.fromJson(description);
        device_spec = std::move(parsed);
    } catch (const std::exception &) {
        // A description of the wrong shape keeps the one held; the other
        // members are still read.
    }

    const Json::Value &images = member(root, "disk_images");
    if (images.isArray()) {
        for (const Json::Value &value : images) {
            DiskImage image;
            // atoi gives 0 for a missing or non-numeric disk number.
            image.disk_number = std::atoi(textOf(member(value, "disk_number")).c_str());
            const Json::Value &layout = member(value, "disk_layout");
            image.is_mbr = layout.isString() && layout.asString() == "MBR";
            image.image_name = textOf(member(value, "image_name"));
            // Images written before the flag existed were all uploaded.
            const Json::Value &upload = member(value, "need_upload");
            image.need_upload = upload.isNull() ? true : boolOf(upload);
            const Json::Value &intervals = member(value, "intervals");
            if (intervals.isArray()) {
                for (const Json::Value &interval : intervals) {
                    image.intervals.push_back(intervalFromJson(interval));
                }
            }
            disk_images.push_back(std::move(image));
        }
    }

    const Json::Value &logs = member(root, "cached_file_log");
    if (logs.isArray()) {
        for (const Json::Value &value : logs) {
            LogData log;
            log.id = int32Of(member(value, "log_id"));
            log.type = static_cast<vanenvk::LogType>(int32Of(member(value, "log_type")));
            log.time = offsetOf(member(value, "log_time"));
            log.event = textOf(member(value, "log_event"));
            // force_upload is not stored, so it always reads false.
            log.force_upload = false;
            cached_file_log.push_back(std::move(log));
        }
    }

    const Json::Value &counters = member(root, "cached_file_performance_data");
    if (counters.isObject()) {
        // operator[] creates a counter for a new name and overwrites both values of an existing
        // one.
        for (const std::string &name : counters.getMemberNames()) {
            RunningTaskPerformanceData::PerformanceData &data =
                cached_file_performance_data.performance_data[name];
            data.time = offsetOf(member(counters[name], "time"));
            data.size = offsetOf(member(counters[name], "size"));
        }
    }

    // A missing enable_app_aware reads as false here, whereas clear() sets it to true.
    enable_app_aware = boolOf(member(root, "enable_app_aware"));
    cbt_version_count = int32Of(member(root, "cbt_version_count"));
}

// Same layout as toContentString, without the cache paths, hashes, log, counters or app-aware
// settings.
std::string SnapshotInfo::toDeviceSpecString() const {
    Json::Value root(Json::objectValue);
    root["agent_version"] = kAgentBuildNumber;
    root["device_spec"] = device_spec.toJson();
    root["disk_images"] = imagesToJson(disk_images, false);
    return root.toStyledString();
}

// The first match in image order, then interval order, wins. With no match, both outputs are left
// untouched.
bool SnapshotInfo::getDiskIntervalByVolumeName(const std::string &volume_name, int &disk_number,
                                               DiskInterval &interval) const {
    for (const DiskImage &image : disk_images) {
        for (const DiskInterval &candidate : image.intervals) {
            if (candidate.volume_name == volume_name) {
                interval = candidate;
                disk_number = image.disk_number;
                return true;
            }
        }
    }
    return false;
}

// Compares the given uuid with each volume's volume_name. Containers are walked in map key order,
// each container's own volumes before those in its volume groups, and the first match is copied
// out. `volume` is untouched when false is returned.
bool SnapshotInfo::getAPFSVolumeByUuid(const std::string &uuid, VolumeInfo &volume) const {
    for (const auto &entry : device_spec.disk_layout.apfs_containers) {
        const APFSContainer &container = entry.second;
        for (const VolumeInfo &candidate : container.apfs_volumes) {
            if (candidate.volume_name == uuid) {
                volume = candidate;
                return true;
            }
        }
        for (const APFSVolumeGroup &group : container.apfs_volume_groups) {
            for (const VolumeInfo &candidate : group.apfs_volumes) {
                if (candidate.volume_name == uuid) {
                    volume = candidate;
                    return true;
                }
            }
        }
    }
    return false;
}

// Matches on the group's own uuid, taking the first match in container key order. `group` is
// untouched when false is returned.
bool SnapshotInfo::getAPFSVolumeGroupByUuid(const std::string &uuid, APFSVolumeGroup &group) const {
    for (const auto &entry : device_spec.disk_layout.apfs_containers) {
        for (const APFSVolumeGroup &candidate : entry.second.apfs_volume_groups) {
            if (candidate.uuid == uuid) {
                group = candidate;
                return true;
            }
        }
    }
    return false;
}

// Task settings.

namespace {

// Texts from the server are taken up to their first NUL byte.
std::string cString(const PObject &value) {
    // For example, a text "ab\0cd" becomes "ab".
    return std::string(value.asString().c_str());
}

// Keeps the low 32 bits of the integer, so 4294967301 becomes 5 and 4294967295 becomes -1.
int32_t low32(const PObject &value) {
    return static_cast<int32_t>(value.asInteger());
}

} // namespace

// Overwrites every setting from the server's object and rebuilds custom_volume. Script settings
// come from the nested pre_post_script_setting object. Cache settings are taken only when
// cached_enabled is present and true; otherwise disableCache clears them all.
void TaskInfo::fromPObject(const PObject &task) {
    task_uuid = cString(task["task_uuid"]);
    id = task["id"].asInteger();
    name = cString(task["name"]);
    backup_type = low32(task["backup_type"]);
    source_type = low32(task["source_type"]);

    custom_volume.clear();
    for (const PObject &volume : task["custom_volume"].asArray()) {
        custom_volume.push_back(cString(volume));
    }

    backup_external = task["backup_external"].asBool();
    trigger_type = low32(task["trigger_type"]);
    // Flags sent as integers are true for any non-zero value, such as 2.
    compression = task["compression"].asInteger() != 0;
    encryption = task["encryption"].asInteger() != 0;
    app_aware_bkp = task["app_aware_bkp"].asInteger() != 0;
    windows_working_state = task["windows_working_state"].asInteger() != 0;
    shutdown_after_complete = task["shutdown_after_complete"].asInteger() != 0;
    wake_up = task["wake_up"].asInteger() != 0;
    sched_content = cString(task["sched_content"]);

    const PObject &script = task["pre_post_script_setting"];
    pre_script_enabled = script["pre_script_enabled"].asBool();
    pre_script_extension = script["pre_script_extension"].asString();
    pre_script_error = script["pre_script_error"].asInt32();
    post_script_enabled = script["post_script_enabled"].asBool();
    post_script_extension = script["post_script_extension"].asString();
    post_script_error = script["post_script_error"].asInt32();
    script_exec_mode = low32(script["script_exec_mode"]);

    last_backup_success_time = task["last_backup_success_time"].asInteger();

    if (task.hasMember("cached_enabled") && task["cached_enabled"].asBool()) {
        cached_enabled = true;
        cached_mount_path = task["cached_mount_path"].asString();
        cached_volume_name = task["cached_volume_name"].asString();
        cached_volume_space_lower_bound_unit = low32(task["cached_volume_space_lower_bound_unit"]);
        cached_volume_space_lower_bound_value =
            low32(task["cached_volume_space_lower_bound_value"]);
        is_paused = task["is_paused"].asBool();
    } else {
        disableCache();
    }
}

// Uses the same member names as fromPObject, with the script settings nested. Every cache member
// is written whatever cached_enabled holds.
PObject TaskInfo::toPObject() const {
    PObject task;
    task["task_uuid"] = task_uuid;
    task["id"] = static_cast<unsigned long long>(id);
    task["name"] = name;
    task["backup_type"] = backup_type;
    task["source_type"] = source_type;
    PObject::array_type volumes;
    for (const std::string &volume : custom_volume) {
        volumes.push_back(PObject(volume));
    }
    task["custom_volume"] = volumes;
    task["backup_external"] = backup_external;
    task["trigger_type"] = trigger_type;
    task["compression"] = compression;
    task["encryption"] = encryption;
    task["app_aware_bkp"] = app_aware_bkp;
    task["windows_working_state"] = windows_working_state;
    task["shutdown_after_complete"] = shutdown_after_complete;
    task["wake_up"] = wake_up;
    task["sched_content"] = sched_content;

    PObject script;
    script["pre_script_error"] = pre_script_error;
    script["pre_script_enabled"] = pre_script_enabled;
    script["pre_script_extension"] = pre_script_extension;
    script["post_script_error"] = post_script_error;
    script["post_script_enabled"] = post_script_enabled;
    script["post_script_extension"] = post_script_extension;
    script["script_exec_mode"] = script_exec_mode;
    task["pre_post_script_setting"] = script;

    task["last_backup_success_time"] = static_cast<unsigned long long>(last_backup_success_time);
    task["cached_enabled"] = cached_enabled;
    task["cached_mount_path"] = cached_mount_path;
    task["cached_volume_name"] = cached_volume_name;
    task["cached_volume_space_lower_bound_unit"] = cached_volume_space_lower_bound_unit;
    task["cached_volume_space_lower_bound_value"] = cached_volume_space_lower_bound_value;
    task["is_paused"] = is_paused;
    return task;
}

// Stored as a styled JSON array of strings; an empty list gives an empty array.
std::string TaskInfo::customVolumeToString() const {
    Json::Value array(Json::arrayValue);
    for (const std::string &volume : custom_volume) {
        array.append(volume);
    }
    return array.toStyledString();
}

// The list is cleared first, so text that is not an array leaves no sources, after a logged error.
// Numbers and booleans in the array are kept as their text (3 becomes "3"), and a null element
// becomes an empty entry.
void TaskInfo::stringToCustomVolume(const std::string &text) {
    custom_volume.clear();
    const Json::Value root = parseLeniently(text, "the sources of task " + std::to_string(id));
    if (!root.isArray()) {
        VANE_LOG(ERROR, kComponent, "Cannot parse sources from string '%s'", shown(text).c_str());
        return;
    }
    for (const Json::Value &volume : root) {
        // Nested arrays and objects name no volume.
        if (!volume.isArray() && !volume.isObject()) {
            custom_volume.push_back(textOf(volume));
        }
    }
}

std::string TaskInfo::prePostScriptSettingToString() const {
    Json::Value value(Json::objectValue);
    // Written as a 64-bit number; the reader truncates it back to 32 bits.
    value["script_exec_mode"] = Json::Int64(script_exec_mode);
    value["pre_script_error"] = pre_script_error;
    value["pre_script_enabled"] = pre_script_enabled;
    value["pre_script_extension"] = pre_script_extension;
    value["post_script_error"] = post_script_error;
    value["post_script_enabled"] = post_script_enabled;
    value["post_script_extension"] = post_script_extension;
    return value.toStyledString();
}

// Every member is read even when the text is not an object. Each then falls back to 0, false or
// empty, so none of the previous settings survive.
void TaskInfo::stringToPrePostScriptSetting(const std::string &text) {
    const Json::Value root =
        parseLeniently(text, "the script settings of task " + std::to_string(id));
    if (!root.isObject()) {
        VANE_LOG(ERROR, kComponent, "Cannot parse sources from string '%s'", shown(text).c_str());
    }
    script_exec_mode = static_cast<int32_t>(integerOf(member(root, "script_exec_mode")));
    pre_script_error = int32Of(member(root, "pre_script_error"));
    pre_script_enabled = boolOf(member(root, "pre_script_enabled"));
    pre_script_extension = textOf(member(root, "pre_script_extension"));
    post_script_error = int32Of(member(root, "post_script_error"));
    post_script_enabled = boolOf(member(root, "post_script_enabled"));
    post_script_extension = textOf(member(root, "post_script_extension"));
}

// The cache details are written only when the cache is on. The lower-bound value goes out as its
// unsigned 32-bit pattern, so -1 is stored as 4294967295.
std::string TaskInfo::backupCacheContentToString() const {
    Json::Value value(Json::objectValue);
    value["cached_enabled"] = cached_enabled;
    if (cached_enabled) {
        value["cached_mount_path"] = cached_mount_path;
        value["cached_volume_name"] = cached_volume_name;
        value["cached_volume_space_lower_bound_unit"] = cached_volume_space_lower_bound_unit;
        value["cached_volume_space_lower_bound_value"] =
            Json::UInt(static_cast<uint32_t>(cached_volume_space_lower_bound_value));
        value["is_paused"] = is_paused;
    }
    return value.toStyledString();
}

// Empty text or a JSON null disables the cache. Text that fails to parse or is refused is logged
// and leaves the settings untouched. Otherwise cached_enabled decides between disableCache and
// reading the details.
void TaskInfo::stringToBackupCacheContent(const std::string &text) {
    if (text.empty()) {
        VANE_LOG(WARNING, kComponent, "Empty string is unexpectedly, disable cache instead");
        disableCache();
        return;
    }
    Json::Value root;
    if (!dbjson::parse(text, root, "the backup cache settings of task " + std::to_string(id))) {
        VANE_LOG(ERROR, kComponent, "Failed to parse backup cache content '%s'",
                 shown(text).c_str());
        return;
    }
    if (root.isNull()) {
        VANE_LOG(WARNING, kComponent, "Empty string is unexpectedly, disable cache instead");
        disableCache();
        return;
    }
    // A non-object root and a false or missing flag all land here, since member() and boolOf then
    // give null and false.
    if (!boolOf(member(root, "cached_enabled"))) {
        disableCache();
        return;
    }
    cached_enabled = true;
    cached_mount_path = textOf(member(root, "cached_mount_path"));
    cached_volume_name = textOf(member(root, "cached_volume_name"));
    // The value is written unsigned; its low 32 bits give back what was held.
    cached_volume_space_lower_bound_unit =
        int32Of(member(root, "cached_volume_space_lower_bound_unit"));
    // For example, a stored 4294967295 reads back as -1.
    cached_volume_space_lower_bound_value =
        int32Of(member(root, "cached_volume_space_lower_bound_value"));
    is_paused = boolOf(member(root, "is_paused"));
}

// fromPObject and stringToBackupCacheContent call this whenever the cache is off, so no path or
// bound from an earlier setting remains.
void TaskInfo::disableCache() {
    cached_enabled = false;
    cached_mount_path.clear();
    cached_volume_name.clear();
    cached_volume_space_lower_bound_unit = 0;
    cached_volume_space_lower_bound_value = 0;
    is_paused = false;
}

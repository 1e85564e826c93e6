#pragma once

#include "lib/protocol/pobject.h"
#include "shared-struct/agent_trigger.h"
#include "shared-struct/device_spec.h"
#include "shared-struct/log-db-data.h"
#include "shared-struct/running_task_performance_data.h"
#include "system-db/event_type.h"

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

// One unit of work of the backup/restore worker: a backup, a restore, a
// recovery, a cache upload or a pre-backup step. A plain value.
class BackupRestoreEvent {
public:
    // next_retry_time of an event parked until a local trigger resets it.
    static constexpr uint32_t kParked = 0xFFFFFFFFu;

    BackupRestoreEvent() = default;
    BackupRestoreEvent(const BackupRestoreEvent &other) = default;
    BackupRestoreEvent &operator=(const BackupRestoreEvent &other) = default;
    // Take over the texts, the paths and the partitions; the source is left
    // with them empty and keeps its numbers and flags.
    BackupRestoreEvent(BackupRestoreEvent &&other) noexcept;
    BackupRestoreEvent &operator=(BackupRestoreEvent &&other) noexcept;
    ~BackupRestoreEvent() = default;

    // Every field back to its default.
    void clear();

    // One-line text for log lines: every field but force_full_backup and
    // power_state, keys in ascending order.
    std::string toString() const;

    uint64_t id = 0;
    uint64_t running_task_id = 0;
    uint64_t task_id = 0;
    std::string task_uuid;
    uint64_t result_id = 0;
    int32_t running_task_status = 0;
    int32_t running_task_error_code = 0;
    std::string task_name;
    EventType event_type = EVENT_TYPE_NONE;
    uint32_t next_retry_time = 0;
    uint64_t device_id = 0;
    uint32_t disconnect_timeout = 0;
    uint32_t disconnect_start_time = 0;
    uint64_t snapshot_id = 0;
    uint64_t base_snapshot_id = 0;
    int32_t version_id = 0;
    int32_t base_version_id = -1;
    std::string resume_info;
    vanenvk::AgentTaskTriggerType trigger_type = vanenvk::AGENT_TASK_TRIGGER_NONE;
    vanenvk::AgentTriggerEvent trigger_event = vanenvk::AGENT_TRIGGER_NONE;
    int32_t data_format = 0;
    bool force_full_backup = false;
    bool check_point_backup = false;
    uint64_t check_point_backup_size = 0;
    bool encryption = true;
    uint64_t total_size = 0;
    uint64_t current_size = 0;
    std::string destination;
    std::list<PObject> selected_paths;
    std::string conflict_handle = "overwrite";
    std::map<std::string, PObject> partition_map;
    bool power_state = false;

private:
    void takeOver(BackupRestoreEvent &other);
};

// One partition or APFS volume copied into a disk image of a backup version.
struct DiskInterval {
    std::string device_name;
    std::string mount_path;
    std::string file_system;
    std::string volume_name;
    std::string alias_name;
    std::string path;
    // The APFS snapshot taken of the volume.
    std::string snapshot_id;
    // Header and data files of the range in the local backup cache.
    std::string cached_header_path;
    std::string cached_data_path;
    std::string file_hash;
    // The range on the source disk, and where its bytes come from and go to.
    uint64_t disk_start = 0;
    uint64_t disk_end = 0;
    uint64_t source_start = 0;
    uint64_t source_end = 0;
    uint64_t destination_start = 0;
    uint64_t destination_end = 0;
    int32_t type = 0;
    bool is_system = false;
    bool is_system_drive = false;
    bool is_primary_partition = false;
};

// One disk image of a backup version.
struct DiskImage {
    int32_t disk_number = 0;
    // Partition scheme of the disk: MBR when true, GPT otherwise.
    bool is_mbr = false;
    // The image's name on the server.
    std::string image_name;
    bool need_upload = false;
    std::vector<DiskInterval> intervals;
};

// One backup version kept on the Mac: a row of snapshot_table. The first ten
// fields are columns; the rest travel in the row's "content" text.
class SnapshotInfo {
public:
    SnapshotInfo() = default;

    // The column fields back to their defaults (id 0, base_version_id -1,
    // enable_app_aware true); images, device description, cached log entries
    // and counters are left as they are.
    void clear();

    // The "content" column: a styled JSON object with the agent build, the
    // device description, the images, the cached log entries and counters,
    // enable_app_aware and cbt_version_count.
    std::string toContentString() const;
    // Fills the content members from such a text. Never fails: what does not
    // parse, or has another shape, reads as absent (so a text without
    // "enable_app_aware" gives false). Images and counters are replaced;
    // cached log entries are appended after those already held.
    void fromContentString(const std::string &text);
    // What the server is sent: the agent build, the device description and
    // the images, without cache paths and hashes.
    std::string toDeviceSpecString() const;

    // The first range (images in order, then ranges in order) whose
    // volume_name matches exactly, with its image's disk number. False, with
    // the out-arguments untouched, when none does.
    bool getDiskIntervalByVolumeName(const std::string &volume_name, int &disk_number,
                                     DiskInterval &interval) const;
    // The first APFS volume of the device description whose volume_name
    // matches: containers in ascending key, each container's own volumes
    // before those of its groups.
    bool getAPFSVolumeByUuid(const std::string &uuid, VolumeInfo &volume) const;
    bool getAPFSVolumeGroupByUuid(const std::string &uuid, APFSVolumeGroup &group) const;

    uint64_t id = 0;
    uint64_t task_id = 0;
    int32_t version_id = 0;
    // Identifier of the backup server that holds the version.
    std::string qv_id;
    std::string task_uuid;
    // version_id of the version this one is incremental to; -1 none.
    int32_t base_version_id = -1;
    uint64_t base_snapshot_id = 0;
    int32_t create_time = 0;
    int32_t error = 0;
    // "", "complete", "partial", "error", "cached", "partial_cached", "merged".
    std::string status;
    bool enable_app_aware = true;
    int32_t cbt_version_count = 0;
    std::vector<DiskImage> disk_images;
    DeviceSpec device_spec;
    // Activity-log entries and counters of a backup written into the local
    // cache, kept until the cached backup is uploaded.
    std::list<LogData> cached_file_log;
    RunningTaskPerformanceData cached_file_performance_data;
};

// One changed-block bitmap file of one volume between two versions.
struct CbtInfo {
    uint64_t id = 0;
    // id of the version the bitmap leads to, and of the one it starts from.
    uint64_t snapshot_id = 0;
    uint64_t base_snapshot_id = 0;
    std::string task_uuid;
    std::string volume_name;
    int32_t block_size = 0;
    std::string path;
};

// One file of the local backup cache.
struct MacCacheInfo {
    uint64_t id = 0;
    uint64_t snapshot_id = 0;
    std::string folder;
    std::string file_path;
    std::string mtime;
    std::string md5;
};

// The settings of one backup task as the server defines them. A plain value.
class TaskInfo {
public:
    TaskInfo() = default;

    // From a task map as the server sends it. Absent keys read as 0, false or
    // empty (so source_type 0 and backup_external false, not the defaults);
    // enabled is not touched; the cache fields are cleared unless
    // "cached_enabled" is true.
    void fromPObject(const PObject &task);
    // The task map with the same keys (no "enabled"); flags as 1 or 0.
    PObject toPObject() const;

    // The three text columns of task_table. The parsers log what they cannot
    // read and go on.
    std::string customVolumeToString() const;
    void stringToCustomVolume(const std::string &text);
    std::string prePostScriptSettingToString() const;
    void stringToPrePostScriptSetting(const std::string &text);
    // Also the "cached_setting" sent to the server.
    std::string backupCacheContentToString() const;
    void stringToBackupCacheContent(const std::string &text);

    std::string task_uuid;
    // The server's id of the task.
    uint64_t id = 0;
    std::string name;
    // Kept in task_table only.
    bool enabled = true;
    int32_t backup_type = 0;
    int32_t source_type = 1;
    std::vector<std::string> custom_volume;
    bool backup_external = true;
    int32_t trigger_type = 0;
    bool compression = false;
    bool encryption = false;
    bool app_aware_bkp = false;
    bool windows_working_state = false;
    bool shutdown_after_complete = false;
    bool wake_up = false;
    // The schedule as JSON text.
    std::string sched_content;
    int32_t pre_script_error = 0;
    bool pre_script_enabled = false;
    std::string pre_script_extension;
    int32_t post_script_error = 0;
    bool post_script_enabled = false;
    std::string post_script_extension;
    int32_t script_exec_mode = 0;
    uint64_t last_backup_success_time = 0;
    // The local backup cache.
    bool cached_enabled = false;
    std::string cached_mount_path;
    std::string cached_volume_name;
    int32_t cached_volume_space_lower_bound_unit = 0;
    int32_t cached_volume_space_lower_bound_value = 0;
    bool is_paused = false;

private:
    void disableCache();
};

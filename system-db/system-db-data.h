#pragma once

#include "lib/protocol/pobject.h"

#include <cstdint>
#include <list>
#include <map>
#include <string>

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
    int32_t event_type = 0;
    uint32_t next_retry_time = 0;
    uint64_t device_id = 0;
    uint32_t disconnect_timeout = 0;
    uint32_t disconnect_start_time = 0;
    uint64_t snapshot_id = 0;
    uint64_t base_snapshot_id = 0;
    int32_t version_id = 0;
    int32_t base_version_id = -1;
    std::string resume_info;
    int32_t trigger_type = 0;
    int32_t trigger_event = 0;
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

#pragma once

#include "lib/protocol/pobject.h"
#include "shared-struct/volume_mount_map.h"

#include <json/value.h>

#include <cstdint>
#include <map>
#include <string>

class BackupRestoreEvent;

// The server's record of one backup or restore it started or accepted for
// this Mac: the common part of an element of "running_task_list".
class RunningTask {
public:
    enum Type : int32_t { TYPE_BACKUP = 0, TYPE_FILE_RESTORE = 1 };

    // Every field from its key; a missing key (or one of another type) reads
    // as 0, so also "job_id", "result_id" and "trigger_uid".
    void fromPObject(const PObject &object);
    PObject toPObject() const;

    uint64_t id = 0;
    int32_t type = TYPE_BACKUP;
    int32_t device_id = 0;
    int32_t task_id = 0;
    int32_t version_id = 0;
    int32_t job_id = -1;
    int32_t result_id = -1;
    uint64_t bandwidth = 0;
    uint64_t create_time = 0;
    uint64_t start_time = 0;
    uint32_t trigger_uid = 0xFFFFFFFFu;
    int32_t status = 0;
    int32_t detail_status = 0;
};

// The detail of a running backup ("backup_task").
struct BackupTask {
    uint64_t running_task_id = 0;
    int32_t task_id = 0;
    std::string task_name;
    std::string task_uuid;
    int32_t version_id = 0;
    uint64_t total_size = 0;
    uint64_t current_size = 0;
    bool is_cbt = false;
    int32_t base_version_id = -1;
    // Written and read back by the backup steps only.
    std::string resume_info;
    int32_t error_code = 0;
    int32_t trigger_type = 0;
    int32_t trigger_event = 0;
    bool is_cache = false;
    bool check_point_backup = false;
    uint64_t check_point_backup_size = 0;
    int32_t data_format = 0;
};

// The detail of a running file restore ("file_restore_task").
class FileRestoreTask {
public:
    FileRestoreTask() { clear(); }
    FileRestoreTask(const FileRestoreTask &other) = default;
    FileRestoreTask &operator=(const FileRestoreTask &other) = default;
    // Member by member; the source's texts are left empty.
    FileRestoreTask &operator=(FileRestoreTask &&other) noexcept;
    ~FileRestoreTask() = default;

    void clear();

    uint64_t running_task_id = 0;
    std::string device_name;
    int32_t source_device_id = 0;
    std::string task_name;
    uint32_t version_time = 0;
    std::string target_path;
    std::string source;
    std::string destination;
    // A JSON array of texts.
    Json::Value selected_paths{Json::arrayValue};
    bool encryption = true;
    bool compression = true;
    std::string conflict_handle = "overwrite";
    uint64_t total_count = 0;
    uint64_t current_count = 0;
    uint64_t total_size = 0;
    uint64_t current_size = 0;
    int32_t error_count = 0;
    int32_t error_code = 0;
};

// The detail of an image restore; carried, never filled from the server list.
struct ImageRestoreTask {
    uint64_t running_task_id = 0;
    std::string device_name;
    std::string task_name;
    uint32_t version_time = 0;
    // Keyed by mount path.
    std::map<std::string, VolumeMountPath> restore_partitions;
    uint64_t total_size = 0;
    uint64_t current_size = 0;
    // Read, never written.
    bool restore_network = false;
};

// One running task with all its details.
struct DetailRunningTask : public RunningTask {
    BackupTask backup_task;
    FileRestoreTask file_restore_task;
    ImageRestoreTask image_restore_task;

    // One element of "running_task_list": the common keys, the detail of its
    // type under "backup_task" or "file_restore_task", other types none.
    void fromListElement(const PObject &element);
    PObject toListElement() const;
};

BackupTask PObjectToBackupTask(const PObject &object);
PObject BackupTaskToPObject(const BackupTask &task);
FileRestoreTask PObjectToFileRestoreTask(const PObject &object);
// "selected_paths" is written only when there is at least one path.
PObject FileRestoreTaskToPObject(const FileRestoreTask &task);
ImageRestoreTask PObjectToImageRestoreTask(const PObject &object);
PObject ImageRestoreTaskToPObject(const ImageRestoreTask &task);

// "AgentRestore-id<id>-type<type>".
std::string getRestoreTaskUniqueSession(const RunningTask &task);
// The id of such a text; 0 when it does not start with the prefix and a number.
uint64_t parseRunningTaskIdFromSession(const std::string &session);

// What getEventResumeInfo returns for a file restore with nothing left to do.
constexpr int kResumeNothingLeft = -51;
// ... and for a server that refused the look-up.
constexpr int kResumeServerError = -7;

// Looks the event's running task up on the server and copies into the event
// what a resumed run needs: the sizes of a file restore, the resume text of a
// backup. 0; the request's negative code; kResumeServerError; or
// kResumeNothingLeft for a restore whose files are all done.
int getEventResumeInfo(BackupRestoreEvent &event);

#include "platform/mac/snapshot/snapshot_runner_base.h"

#include "core/lib/log/logger.h"
#include "macsim/clock.h"
#include "platform/mac/device_info.h"
#include "platform/mac/volume-info/backup_selection.h"
#include "service/activity_log.h"
#include "service/backup_context.h"
#include "service/backup_data_manager.h"
#include "system-db/system-db.h"

#include <chrono>
#include <ctime>
#include <map>

#include <json/value.h>

// Log lines of this unit carry the source name "snapshot-runner".
#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "snapshot-runner"

namespace {

const char kComponent[] = "snapshot";
// A backup into the local cache has no server version to build on.
const int kEventBackupToCache = 4;
const int kDataFormatNoAppAware = 2;

int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               macsim::clock().wallNow().time_since_epoch())
        .count();
}

} // namespace

vanenvk::LogType excludeReasonLogType(int reason) {
    switch (reason) {
    case 1:
        return vanenvk::LogType(7074);
    case 2:
        return vanenvk::LogType(7068);
    case 3:
        return vanenvk::LogType(7069);
    case 4:
    case 8:
        return vanenvk::LogType(7070);
    case 5:
        return vanenvk::LogType(7071);
    case 6:
        return vanenvk::LogType(7072);
    case 7:
        return vanenvk::LogType(7073);
    case 9:
    case 10:
    case 11:
    case 12:
        return vanenvk::LogType(7087);
    case 13:
        return vanenvk::LogType(7104);
    default:
        return SnapshotLogType::kInternalError;
    }
}

SnapshotRunnerBase::SnapshotRunnerBase(BackupContext *context)
    : m_context(context), m_volume_info_manager(DeviceInfo::getInstance().getMajorVersion()),
      m_snapshot_controller(new Snapshot::SnapshotController) {}

SnapshotRunnerBase::~SnapshotRunnerBase() {
    delete m_snapshot_controller;
}

void SnapshotRunnerBase::insertTaskLog(vanenvk::LogType type, Json::Value const &args) {
    InsertRunningTaskLog(type, args, m_context->getEventInfo(), true);
}

int SnapshotRunnerBase::snapshot() {
    const BackupRestoreEvent event = m_context->getEventInfo();
    m_snapshot_info.id = event.snapshot_id;
    m_snapshot_info.task_id = event.task_id;
    m_snapshot_info.task_uuid = event.task_uuid;
    m_snapshot_info.version_id = event.version_id;
    m_snapshot_info.base_snapshot_id = event.base_snapshot_id;

    if (m_snapshot_info.base_snapshot_id != 0) {
        SnapshotInfo base;
        if (SystemDB::getSnapshotByID(m_snapshot_info.base_snapshot_id, base) != 0) {
            VANE_LOG(ERROR, kComponent, "getSnapshotByID %d failed when checking force full backup",
                     static_cast<int>(m_snapshot_info.base_snapshot_id));
        } else if (base.id != 0) {
            m_snapshot_info.cbt_version_count = base.cbt_version_count + 1;
        }
    }
    if (event.event_type != kEventBackupToCache) {
        m_snapshot_info.base_version_id = event.base_version_id;
    }

    const auto start = macsim::steadyNow();
    setFilesNotToSnapshotReg();
    m_snapshot_info.enable_app_aware = needAppAware();
    m_snapshot_controller->SetSnapshotAttr(m_snapshot_info.enable_app_aware, false);

    if (doSnapshot() != 0) {
        VANE_LOG(ERROR, kComponent, "doSnapshot failed");
        unsetFilesNotToSnapshotReg();
        return -1;
    }
    unsetFilesNotToSnapshotReg();
    const auto end = macsim::steadyNow();

    if (GetQvID(m_snapshot_info.qv_id) != 0) {
        VANE_LOG(ERROR, kComponent, "Failed to get qv_id");
        return -1;
    }
    if (SystemDB::updateSnapshot(m_snapshot_info) != 0) {
        VANE_LOG(ERROR, kComponent, "Failed to addSnapshot");
        return -1;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start);
    BackupDataManager::getInstance()->updateRunningTaskPerformanceData(
        m_snapshot_info.id, "snapshot", static_cast<uint64_t>(elapsed.count()), 0);
    m_context->setEventInfo(event);
    return 0;
}

int SnapshotRunnerBase::doSnapshot() {
    const int64_t timeDiff = BackupDataManager::getInstance()->getServerTimeDiff();
    m_snapshot_info.create_time = static_cast<int32_t>(nowSeconds() + timeDiff);

    if (m_volume_info_manager.initialize() != 0) {
        VANE_LOG(ERROR, kComponent, "Cannot initialize VolumeInfoManager");
        m_snapshot_info.error = -3;
        return -1;
    }
    m_volume_info_manager.dump();
    const TaskInfo task = m_context->getTaskInfo();
    analyzeDisk(m_volume_info_manager, task, m_snapshot_info);
    reportExcludedVolumes();
    insertCustomVolumeNotExistLog(m_snapshot_info.disk_images, task.custom_volume);

    const uint64_t startTime = static_cast<uint64_t>(nowSeconds());
    VANE_LOG(INFO, kComponent, "after analyze, snapshot start time: %llu",
             static_cast<unsigned long long>(startTime));
    if (snapshotDisk() < 0) {
        VANE_LOG(ERROR, kComponent, "snapshotDisk failed");
        m_snapshot_info.error = -4;
        return -1;
    }
    if (getDeviceSpec() < 0) {
        VANE_LOG(ERROR, kComponent, "Cannot getDeviceSpec");
        m_snapshot_info.error = -3;
        return -1;
    }
    m_device_spec.snapshot_start_time = startTime + static_cast<uint64_t>(timeDiff);
    m_snapshot_info.device_spec = m_device_spec;
    return 0;
}

void SnapshotRunnerBase::reportExcludedVolumes() {
    const TaskInfo task = m_context->getTaskInfo();
    std::map<int, std::string> namesByReason;
    for (const VolumeInfo &volume : m_volume_info_manager.getExcludesVolumes()) {
        if (!isVolumeInCustomList(task, volume)) {
            continue;
        }
        const std::string &name = volume.alias_name.empty() ? volume.mount_path : volume.alias_name;
        std::string &names = namesByReason[volume.exclude_reason];
        if (!names.empty()) {
            names += ", ";
        }
        names += name;
    }
    for (const auto &entry : namesByReason) {
        Json::Value args;
        args["volume_name"] = entry.second;
        insertTaskLog(excludeReasonLogType(entry.first), args);
    }
}

bool SnapshotRunnerBase::needAppAware() {
    const TaskInfo task = m_context->getTaskInfo();
    const BackupRestoreEvent event = m_context->getEventInfo();
    const bool need = task.app_aware_bkp && event.data_format != kDataFormatNoAppAware;
    VANE_LOG(INFO, kComponent,
             "SnapshotRunnerBase::needAppAware() need_app_aware: %d, "
             "m_context->getTaskInfo().app_aware_bkp: %d, "
             "m_context->getEventInfo().data_format: %d",
             need, task.app_aware_bkp, event.data_format);
    return need;
}

void SnapshotRunnerBase::insertCustomVolumeNotExistLog(
    std::vector<DiskImage> const &images, std::vector<std::string> const &customVolumes) {
    if (customVolumes.empty()) {
        return;
    }
    std::set<std::string> present;
    for (const DiskImage &image : images) {
        for (const DiskInterval &interval : image.intervals) {
            if (!interval.mount_path.empty()) {
                present.insert(interval.mount_path);
            }
        }
    }
    std::string missing;
    for (const std::string &path : customVolumes) {
        if (present.count(path) == 0) {
            if (!missing.empty()) {
                missing += ", ";
            }
            missing += path;
        }
    }
    if (!missing.empty()) {
        Json::Value args;
        args["mount_path"] = missing;
        insertTaskLog(SnapshotLogType::kCustomVolumeNotFound, args);
    }
}

int SnapshotRunnerBase::createSnapshotFromDiskFallback(SnapshotMap &snapshots, bool withLogs) {
    for (auto &entry : snapshots) {
        const std::string &key = entry.first;
        Snapshot::Snapshot &record = entry.second;
        VANE_LOG(INFO, kComponent, "start snapshot '%s' '%s' ...", record.mount_path.c_str(),
                 key.c_str());
        Json::Value args;
        args["volume_name"] = m_volume_info_manager.getVolumeAliasByName(key);
        if (withLogs) {
            insertTaskLog(SnapshotLogType::kVolumeSnapshotStart, args);
        }

        SnapshotMap one;
        Snapshot::Snapshot &request = one[key];
        request.source = record.source;
        request.mount_path = record.mount_path;
        request.device_name = record.device_name;
        request.id = record.id;

        const uint64_t baseId = m_context->getEventInfo().base_snapshot_id;
        VANE_LOG(DEBUG, kComponent, "base_snapshot_id: %lu", static_cast<unsigned long>(baseId));
        SnapshotInfo base;
        if (baseId != 0 && SystemDB::getSnapshotByID(baseId, base) != 0) {
            VANE_LOG(ERROR, kComponent, "Failed to get snapshot info by id '%llu'",
                     static_cast<unsigned long long>(baseId));
            return -1;
        }
        int baseDisk = -1;
        DiskInterval baseInterval;
        if (base.getDiskIntervalByVolumeName(key, baseDisk, baseInterval)) {
            request.base_id = baseInterval.snapshot_id;
        }

        const bool taken = m_snapshot_controller->TakeSnapshot(one);
        if (taken && request.error_code == 0) {
            VANE_LOG(INFO, kComponent, "snapshot '%s' '%s' done", record.mount_path.c_str(),
                     key.c_str());
            if (withLogs) {
                insertTaskLog(SnapshotLogType::kVolumeSnapshotDone, args);
            }
        } else {
            const std::string code = std::to_string(request.error_code);
            args["error_code"] = code;
            VANE_LOG(ERROR, kComponent, "snapshot '%s' '%s' error '%s'", record.mount_path.c_str(),
                     key.c_str(), code.c_str());
            if (withLogs) {
                insertSnapshotFailedLog(args, static_cast<long>(request.error_code),
                                        request.error_reason);
            }
        }
        record = request;
    }
    return 0;
}

int SnapshotRunnerBase::createSnapshotFromDisk(SnapshotMap &snapshots) {
    std::string names;
    for (const auto &entry : snapshots) {
        if (!names.empty()) {
            names += ", ";
        }
        names += m_volume_info_manager.getVolumeAliasByName(entry.first);
    }
    Json::Value args;
    args["volume_name"] = names;
    insertTaskLog(SnapshotLogType::kSnapshotSetStart, args);
    VANE_LOG(INFO, kComponent, "start snapshot set ...");
    bool ok = m_snapshot_controller->TakeSnapshot(snapshots);
    for (const auto &entry : snapshots) {
        ok = ok && entry.second.error_code == 0;
    }
    if (ok) {
        insertTaskLog(SnapshotLogType::kSnapshotSetDone, args);
        VANE_LOG(INFO, kComponent, "snapshot set done");
        return 0;
    }
    insertTaskLog(SnapshotLogType::kSnapshotSetFailed, args);
    VANE_LOG(INFO, kComponent, "snapshot set error");
    return -1;
}

int SnapshotRunnerBase::deleteSnapshots(
    const std::vector<std::pair<std::string, std::string>> &snapshots) {
    Snapshot::SnapshotController controller;
    for (const auto &pair : snapshots) {
        controller.DeleteSnapshot(pair.first, pair.second);
    }
    return 0;
}

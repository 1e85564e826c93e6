/*
 * Takes one backup's volume snapshots and records what each disk image will upload. snapshot()
 * copies the event's ids into m_snapshot_info, brackets doSnapshot() with the exclusion-list hooks
 * and stores the result in the system database. doSnapshot() refreshes the volume list, analyses
 * disks, reports excluded or missing volumes, then calls snapshotDisk() and getDeviceSpec() in
 * that order. snapshotDisk() collects the snapshotable intervals into a SnapshotMap, has
 * createSnapshot fill it, then gives every interval a source path and a final type.
 * Change-tracking and used-block bitmaps are combined in getCbtBitmap and getImageLengthMeta to
 * size each image's upload.
 */
#include "platform/mac/snapshot/snapshot_runner_base.h"

#include "core/lib/encoding/encoding.h"
#include "core/lib/log/logger.h"
#include "log/activity_log.h"
#include "macsim/clock.h"
#include "platform/bitmap/bitmap_utils.h"
#include "platform/bitmap/cbt_context.h"
#include "platform/bitmap/used_context.h"
#include "platform/mac/device_info.h"
#include "platform/mac/volume-info/backup_selection.h"
#include "system-db/backup_context.h"
#include "system-db/backup_data_manager.h"
#include "system-db/system-db.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>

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

// Wall-clock seconds since the epoch from the macsim clock. doSnapshot adds the server time
// difference to this value; it is also used in cache file names.
int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               macsim::clock().wallNow().time_since_epoch())
        .count();
}

} // namespace

// Maps a volume's exclude reason to the task log type reported for it. Reasons 4 and 8 share one
// type, as do 9 through 12. Any reason not listed, including 0, is logged as an internal error.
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

// The volume manager is built for the running OS major version. The runner owns the controller it
// creates here, and the destructor deletes it.
SnapshotRunnerBase::SnapshotRunnerBase(BackupContext *context)
    : m_context(context), m_volume_info_manager(DeviceInfo::getInstance().getMajorVersion()),
      m_snapshot_controller(new Snapshot::SnapshotController) {}

SnapshotRunnerBase::~SnapshotRunnerBase() {
    delete m_snapshot_controller;
}

// Every task log from this runner is tied to the context's current event.
void SnapshotRunnerBase::insertTaskLog(vanenvk::LogType type, Json::Value const &args) {
    InsertRunningTaskLog(type, args, m_context->getEventInfo(), true);
}

// Runs the whole snapshot step and returns 0 or -1. The event read here is written back to the
// context at the end, so changes made to the context's event during the step are not kept.
int SnapshotRunnerBase::snapshot() {
    const BackupRestoreEvent event = m_context->getEventInfo();
    m_snapshot_info.id = event.snapshot_id;
    m_snapshot_info.task_id = event.task_id;
    m_snapshot_info.task_uuid = event.task_uuid;
    m_snapshot_info.version_id = event.version_id;
    m_snapshot_info.base_snapshot_id = event.base_snapshot_id;

    // Each incremental snapshot counts one more change-tracking version than its base. Example: a
    // base with count 3 gives 4. If the base lookup fails, the count keeps its current value and
    // the backup still goes on.
    if (m_snapshot_info.base_snapshot_id != 0) {
        SnapshotInfo base;
        if (SystemDB::getSnapshotByID(m_snapshot_info.base_snapshot_id, base) != 0) {
            VANE_LOG(ERROR, kComponent, "getSnapshotByID %d failed when checking force full backup",
                     static_cast<int>(m_snapshot_info.base_snapshot_id));
        } else if (base.id != 0) {
            m_snapshot_info.cbt_version_count = base.cbt_version_count + 1;
        }
    }
    // A backup into the cache leaves base_version_id as it is.
    if (event.event_type != kEventBackupToCache) {
        m_snapshot_info.base_version_id = event.base_version_id;
    }

    const auto start = macsim::steadyNow();
    // The exclusion hook is undone on both the failure path and the success path, so nothing stays
    // set after doSnapshot.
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

    // The snapshot record is written only after a successful snapshot and qv_id lookup. The
    // duration reported below covers only the doSnapshot span.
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

// Stages must run in order. analyzeDisk fills disk_images, which snapshotDisk needs, and
// getDeviceSpec reads the intervals that snapshotDisk has resolved. Failures leave a code in
// m_snapshot_info.error: -3 for volume or spec errors, -4 for snapshot errors.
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

    // The start time is taken after analysis, so the analysis time is not counted. The server time
    // difference is added only when the time is stored in the device spec.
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

// Builds one task log per exclude reason, with the names of all volumes excluded for that reason.
// Only volumes that isVolumeInCustomList accepts are reported. std::map emits reasons in ascending
// order. Example: volumes A and B with reason 2 give one log with volume_name "A, B".
void SnapshotRunnerBase::reportExcludedVolumes() {
    const TaskInfo task = m_context->getTaskInfo();
    std::map<int, std::string> namesByReason;
    for (const VolumeInfo &volume : m_volume_info_manager.getExcludesVolumes()) {
        if (!isVolumeInCustomList(task, volume)) {
            continue;
        }
        // A volume with no alias is listed by its mount path.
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

// App-aware snapshots need both the task setting and an event data format other than
// kDataFormatNoAppAware.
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

// Reports the custom volume paths that match no mount path of any analysed interval, joined by ",
// " into a single log. Nothing is logged when there are no custom volumes or when all of them are
// present.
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

// Takes the snapshots one volume at a time, each through a single-entry map, so one failure does
// not stop the others. Failures are logged, and each entry keeps its own error_code. Returns -1
// only if the base snapshot record cannot be read; entries already processed stay updated.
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

        // The base record is read again on every pass. A base that contains this volume supplies
        // the snapshot id that the new snapshot builds on.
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
        // Copies the controller's result (id, paths, error code) back into the caller's map.
        record = request;
    }
    return 0;
}

// Takes all volumes as one set in a single controller call. Success needs the controller to return
// true and every entry to have error_code 0. The start, done and failed logs all name every
// volume.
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

// Uses its own controller rather than the member one. Results of DeleteSnapshot are ignored, so
// the function always returns 0.
int SnapshotRunnerBase::deleteSnapshots(
    const std::vector<std::pair<std::string, std::string>> &snapshots) {
    Snapshot::SnapshotController controller;
    for (const auto &pair : snapshots) {
        controller.DeleteSnapshot(pair.first, pair.second);
    }
    return 0;
}

namespace {

// Largest byte span (source_end - source_start) that snapshotDisk will copy into a cache file; a
// longer cached interval is read raw from the disk instead.
const uint64_t kMaxCachedRange = 16777215;
// Raw intervals with no system file system are kept only up to this many bytes (1 GiB). Longer
// ones are treated as free space and skipped.
const uint64_t kMaxKeptFreeRange = 1073741824;
// Copy buffer size for createFileFromDisk: 4 MiB per read.
const uint64_t kCopyChunk = 4194304;
// Block size of the stored history bitmaps, also used as a fallback block size for a
// change-tracking context that reports none.
const uint64_t kCbtBlockSize = 65536;
// Block size for the transfer figure when there is no change-tracking bitmap.
const uint64_t kCoarseBlockSize = 1048576;
// Values of DiskInterval::type used by this file.
const int kIntervalFromSnapshot = 1;
const int kIntervalRaw = 2;
const int kIntervalCached = 3;
const int kIntervalSnapshotFailed = 4;
const int kIntervalSkipped = 5;
const char kSeparator = '/';

// Eight random alphanumeric characters. The bound sizeof - 2 leaves out the array's terminating
// NUL, so indices run 0 to 61.
std::string freshTempName() {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device device;
    std::uniform_int_distribution<size_t> pick(0, sizeof(kChars) - 2);
    std::string name;
    for (int i = 0; i < 8; ++i) {
        name += kChars[pick(device)];
    }
    return name;
}

bool findInterval(SnapshotInfo const &info, std::string const &volume, int &diskNumber,
                  DiskInterval &interval) {
    return info.getDiskIntervalByVolumeName(volume, diskNumber, interval);
}

} // namespace

// Returns -1 when no volume was snapshotted, otherwise 0. Intervals are keyed by volume name, so
// several intervals of one volume share a single snapshot entry.
int SnapshotRunnerBase::snapshotDisk() {
    VANE_LOG(DEBUG, kComponent, "%s", "snapshotDisk");
    SnapshotMap snapshots;
    for (const DiskImage &image : m_snapshot_info.disk_images) {
        if (!image.need_upload) {
            VANE_LOG(DEBUG, kComponent, "disk no need to upload, disk index: %d, disk name: %s",
                     image.disk_number, image.image_name.c_str());
            continue;
        }
        for (const DiskInterval &interval : image.intervals) {
            if (!isSnapshotableInterval(interval)) {
                continue;
            }
            Snapshot::Snapshot &entry = snapshots[interval.volume_name];
            entry.source = interval.volume_name;
            entry.mount_path = interval.mount_path;
            entry.device_name = interval.device_name;
        }
    }
    // Entries are read after this call for id, shadow_path and error_code.
    createSnapshot(snapshots);

    // Success needs at least one entry that has a mount path and no error. If the map was empty,
    // the task also logs that there was nothing to snapshot.
    bool anyTaken = false;
    for (const auto &entry : snapshots) {
        if (!entry.second.mount_path.empty() && entry.second.error_code == 0) {
            anyTaken = true;
            break;
        }
    }
    if (!anyTaken) {
        if (snapshots.empty()) {
            insertTaskLog(SnapshotLogType::kNothingToSnapshot, Json::Value(Json::objectValue));
        }
        m_context->setStatus("error");
        return -1;
    }

    const BackupRestoreEvent event = m_context->getEventInfo();
    const TaskInfo task = m_context->getTaskInfo();
    for (DiskImage &image : m_snapshot_info.disk_images) {
        if (!image.need_upload) {
            continue;
        }
        for (DiskInterval &interval : image.intervals) {
            // A snapshotable interval takes its volume's snapshot id and shadow path. An empty
            // path marks the task partial and the interval failed. A non-snapshotable system
            // interval is read raw from the disk. Any other interval is skipped, and it is
            // reported as unsupported if it is mounted.
            if (interval.type == kIntervalFromSnapshot) {
                if (isSnapshotableInterval(interval)) {
                    const Snapshot::Snapshot &entry = snapshots[interval.volume_name];
                    interval.snapshot_id = entry.id;
                    interval.path = entry.shadow_path;
                    if (interval.path.empty()) {
                        m_context->setStatus("partial");
                        interval.type = kIntervalSnapshotFailed;
                    }
                } else if (interval.is_system) {
                    interval.type = kIntervalRaw;
                } else {
                    interval.type = kIntervalSkipped;
                    if (!interval.mount_path.empty()) {
                        Json::Value args(Json::objectValue);
                        args["volume_name"] = interval.alias_name;
                        insertTaskLog(SnapshotLogType::kVolumeNotSupported, args);
                        addUnsupportedVolume(interval);
                    }
                }
            }
            std::string diskPath;
            // If no disk path is found, the interval keeps its current type and source fields.
            if (getDiskPath(image, diskPath) != 0) {
                VANE_LOG(ERROR, kComponent, "Get disk path failed");
                continue;
            }
            // The cache file name joins the current time, the snapshot create time and a random
            // suffix, so repeated copies do not collide. In this base class generateCachedLocation
            // fails, so a cached interval falls back to raw unless a subclass supplies a location.
            if (interval.type == kIntervalCached) {
                const std::string fileName = std::to_string(nowSeconds()) + "_" +
                                             std::to_string(m_snapshot_info.create_time) + "_" +
                                             freshTempName();
                std::string cachedPath;
                if (interval.source_end - interval.source_start > kMaxCachedRange ||
                    createFileFromDisk(diskPath, fileName, interval.disk_start, interval.disk_end,
                                       cachedPath) != 0) {
                    interval.type = kIntervalRaw;
                } else {
                    interval.file_hash = HashFileMD5(cachedPath);
                    interval.path =
                        convertPath(task.cached_volume_name, event.task_uuid, cachedPath);
                }
            }
            // A raw interval is read straight from the disk device, so its source range becomes
            // its disk range.
            if (interval.type == kIntervalRaw) {
                interval.path = diskPath;
                interval.source_start = interval.disk_start;
                interval.source_end = interval.disk_end;
            }
        }
    }

    // A second pass over raw intervals. Swap bodies and RAID or LVM member devices are always
    // skipped. A system interval with a known file system is always kept. Any other raw interval
    // is kept only up to kMaxKeptFreeRange. Example: a 512 MiB gap with no file system is
    // uploaded, while a 2 GiB gap is skipped as free space.
    for (DiskImage &image : m_snapshot_info.disk_images) {
        if (!image.need_upload) {
            VANE_LOG(DEBUG, kComponent, "disk no need to upload, disk index: %d, disk name: %s",
                     image.disk_number, image.image_name.c_str());
            continue;
        }
        for (DiskInterval &interval : image.intervals) {
            if (interval.type != kIntervalRaw) {
                continue;
            }
            const unsigned long long start = interval.source_start;
            const unsigned long long end = interval.source_end;
            if (interval.file_system == "swap_partition_body") {
                VANE_LOG(INFO, kComponent,
                         "'%s' interval %llu to %llu is swap partition body, backup will ignore "
                         "it.",
                         interval.path.c_str(), start, end);
                interval.type = kIntervalSkipped;
            } else if (interval.file_system == "linux_raid_member" ||
                       interval.file_system == "LVM2_member") {
                VANE_LOG(ERROR, kComponent,
                         "'%s' interval %llu to %llu is %s underlying device, treat it as free "
                         "space",
                         interval.path.c_str(), start, end, interval.file_system.c_str());
                interval.type = kIntervalSkipped;
            } else if (interval.is_system && !interval.file_system.empty()) {
                continue;
            } else if (end - start <= kMaxKeptFreeRange) {
                continue;
            } else {
                VANE_LOG(ERROR, kComponent, "'%s' interval %llu to %llu is free space",
                         interval.path.c_str(), start, end);
                interval.type = kIntervalSkipped;
            }
        }
    }
    insertNotSupportDynamicDiskLog(m_volume_info_manager.getDynamicVolumes());
    return 0;
}

// Copies the byte range [start, end) of diskPath into a new file in the cache location, and
// returns the file's path in outPath. A service abort stops the copy with -2; a task abort does so
// too, except in a backup to cache.
int SnapshotRunnerBase::createFileFromDisk(std::string const &diskPath,
                                           std::string const &fileName, uint64_t start,
                                           uint64_t end, std::string &outPath) {
    std::string location;
    if (generateCachedLocation(location) != 0) {
        VANE_LOG(ERROR, kComponent, "generate cached location failed");
        return -1;
    }
    // The full path is cut to its first 999 characters.
    outPath = (location + fileName).substr(0, 999);
    VANE_LOG(INFO, kComponent, "CreateDiskFile: '%s' %llu %llu to '%s'", diskPath.c_str(),
             static_cast<unsigned long long>(start), static_cast<unsigned long long>(end),
             outPath.c_str());
    FILE *out = std::fopen(outPath.c_str(), "wbe");
    if (out == nullptr) {
        VANE_LOG(ERROR, kComponent, "open file '%s' failed, %d", outPath.c_str(), errno);
        return -1;
    }
    FILE *in = std::fopen(diskPath.c_str(), "rbe");
    if (in == nullptr) {
        VANE_LOG(ERROR, kComponent, "open file '%s' failed, %d", diskPath.c_str(), errno);
        std::fclose(out);
        return -1;
    }
    if (fseeko(in, static_cast<off_t>(start), SEEK_SET) != 0) {
        VANE_LOG(WARNING, kComponent, "xfseek file '%s' failed, %d", diskPath.c_str(), errno);
    }
    const bool cacheBackup = m_context->getEventInfo().event_type == kEventBackupToCache;
    BackupDataManager *manager = BackupDataManager::getInstance();
    std::vector<char> buffer(kCopyChunk);
    int result = 0;
    uint64_t offset = start;
    while (offset < end) {
        if (manager->isServiceAbort() || (!cacheBackup && manager->isRunningTaskAbort())) {
            result = -2;
            break;
        }
        // The last read takes only what is left. Example: start 0 and end 10 MiB gives reads of 4,
        // 4 and 2 MiB.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(kCopyChunk, end - offset));
        const size_t got = std::fread(buffer.data(), 1, want, in);
        if (got < want) {
            if (std::feof(in)) {
                VANE_LOG(ERROR, kComponent, "EOF occurs, bytes_read is %d", static_cast<int>(got));
            } else {
                VANE_LOG(ERROR, kComponent, "fread '%s' failed on %llu, %d", diskPath.c_str(),
                         static_cast<unsigned long long>(offset), errno);
            }
            break;
        }
        if (std::fwrite(buffer.data(), 1, got, out) != got) {
            VANE_LOG(ERROR, kComponent, "fwrite '%s' failed, %d", outPath.c_str(), errno);
            result = -1;
            break;
        }
        offset += got;
    }
    std::fclose(in);
    std::fclose(out);
    return result;
}

// Rewrites a cache path to begin at the task uuid, with the cache volume's id in front. Example:
// "/c/u1/f" with uuid "u1" becomes id + "/u1/f". A path without the uuid is returned unchanged. An
// empty uuid gives offset 0, so the whole path is kept after the id.
std::string SnapshotRunnerBase::convertPath(std::string const &cacheVolume,
                                            std::string const &taskUuid,
                                            std::string const &path) {
    const size_t at = taskUuid.empty() ? 0 : path.find(taskUuid);
    if (at == std::string::npos) {
        return path;
    }
    return retrieveVolumeUUID(cacheVolume) + kSeparator + path.substr(at);
}

// Writes a line for the folder of the first interval's cached header, taking only intervals that
// have both a header and a data path. If no interval qualifies, outText is left untouched.
void SnapshotRunnerBase::reportNotToSnapshotPath(std::vector<DiskImage> const &images,
                                                 std::string &outText) {
    for (const DiskImage &image : images) {
        for (const DiskInterval &interval : image.intervals) {
            if (interval.cached_header_path.empty() || interval.cached_data_path.empty()) {
                continue;
            }
            const std::string header = convertToAbsoluteCachedPath(interval.cached_header_path);
            const size_t slash = header.rfind(kSeparator);
            const std::string folder = slash == std::string::npos ? header : header.substr(0, slash);
            outText = folder + kSeparator + "* /s\r\n";
            return;
        }
    }
}

// In this base class no location is produced, so every cache copy fails.
int SnapshotRunnerBase::generateCachedLocation(std::string &) {
    VANE_LOG(WARNING, kComponent, "this runner keeps no local cache");
    return -1;
}

std::string SnapshotRunnerBase::retrieveVolumeUUID(std::string const &volume) {
    return volume;
}

std::string SnapshotRunnerBase::convertToAbsoluteCachedPath(std::string const &path) {
    return path;
}

int SnapshotRunnerBase::getUsedBitmap(DiskInterval const &interval, uint64_t &used,
                                      uint64_t &excluded, UsedContext &context) {
    return getUsedBitmapWithExcludedFile(interval, used, excluded, &context);
}

// Returns 0 when cbt holds the blocks changed since the base snapshot. Returns -1 when there is no
// usable base, and the caller then counts the full used size. A stored history chain moves the
// base to its latest snapshot, and the chain's bitmap is later ORed into the current one.
int SnapshotRunnerBase::getCbtBitmap(SnapshotInfo const &current, DiskInterval const &interval,
                                     CbtContext &cbt, bool withLogs) {
    const BackupRestoreEvent event = m_context->getEventInfo();
    uint64_t baseId = event.base_snapshot_id;
    if (baseId == 0) {
        return -1;
    }
    std::vector<CbtInfo> files;
    if (SystemDB::getCbtFile(baseId, 0, event.task_uuid, interval.volume_name, files) != 0) {
        VANE_LOG(ERROR, kComponent,
                 "Failed to get CBT file by base snapshot id '%llu', task uuid '%s', volume name "
                 "'%s'",
                 static_cast<unsigned long long>(baseId), event.task_uuid.c_str(),
                 interval.volume_name.c_str());
        return -1;
    }
    std::vector<char> merged;
    // If the history bitmap cannot be built, the chain is dropped and the event's base snapshot is
    // used alone.
    if (!files.empty() && getHistoryCbtBitmap(files, merged) != 0) {
        VANE_LOG(WARNING, kComponent, "Generate CBT bitmap from base snapshot id '%llu' failure",
                 static_cast<unsigned long long>(baseId));
        files.clear();
        merged.clear();
    }
    if (!files.empty()) {
        baseId = files.back().snapshot_id;
    }
    VANE_LOG(INFO, kComponent,
             "Snapshot runner would use base snapshot with id '%llu' to retrieve change bitmap",
             static_cast<unsigned long long>(baseId));
    SnapshotInfo base;
    const int found = SystemDB::getSnapshotByID(baseId, base);
    if (found != 0) {
        VANE_LOG(ERROR, kComponent, "Failed to get snapshot info by id '%llu'",
                 static_cast<unsigned long long>(baseId));
        return -1;
    }
    // A successful lookup that returns another id means the record does not exist.
    if (base.id != baseId) {
        VANE_LOG(ERROR, kComponent, "Cannot find snapshot id '%llu'",
                 static_cast<unsigned long long>(baseId));
        return -1;
    }
    int baseDisk = 0;
    int currentDisk = 0;
    DiskInterval baseInterval;
    DiskInterval currentInterval;
    if (!findInterval(base, interval.volume_name, baseDisk, baseInterval)) {
        VANE_LOG(INFO, kComponent, "No previous uuid, do full upload");
        return -1;
    }
    if (!findInterval(current, interval.volume_name, currentDisk, currentInterval)) {
        VANE_LOG(ERROR, kComponent, "Current snapshot's uuid error");
        return -1;
    }
    // A layout change between base and current makes change tracking unusable.
    if (isDiskIntervalChanged(interval.volume_name, baseDisk, currentDisk, baseInterval,
                              currentInterval)) {
        return -1;
    }
    VANE_LOG(INFO, kComponent, "snapshot id is '%s' '%s'", baseInterval.snapshot_id.c_str(),
             currentInterval.snapshot_id.c_str());
    if (cbt.initialize(interval.volume_name, baseInterval.snapshot_id,
                       currentInterval.snapshot_id) != 0) {
        VANE_LOG(ERROR, kComponent, "Failed to query cbt context");
        if (withLogs) {
            insertCBTMissLog(interval.alias_name);
        }
        return -1;
    }
    // The Mac's change-tracking context reads nothing and has no block size;
    // merging into a size-0 map would be meaningless.
    if (cbt.getBlockSize() == 0) {
        cbt.initialize(nullptr, 0, kCbtBlockSize);
    }
    // The history bitmap, kept in kCbtBlockSize blocks, is resized to the context's block size
    // before the OR. A block then counts as changed if any step since the chain's first base
    // changed it.
    if (!merged.empty()) {
        VANE_LOG(INFO, kComponent, "Merge CBT bitmap chain to current CBT context");
        BitmapContext chain;
        chain.initialize(reinterpret_cast<const unsigned char *>(merged.data()), merged.size(),
                         kCbtBlockSize);
        chain.resizeBlockSize(cbt.getBlockSize());
        cbt.orBitmap(chain);
    }
    return 0;
}

// Fills the size figures of one image by summing over its intervals. Raw and cached intervals
// count their full length in every figure. Failed and skipped intervals add nothing.
int SnapshotRunnerBase::getImageLengthMeta(DiskImage const &image, DeviceSpec::Image &out) {
    out.length = 0;
    out.used_length = 0;
    out.original_used_length = 0;
    out.excluded_length = 0;
    out.changed_length = 0;
    out.transfer_length = 0;
    // A reused record must not carry the previous measurement's figure.
    out.transfer_length_4k = 0;
    for (const DiskInterval &interval : image.intervals) {
        const uint64_t len = interval.source_end - interval.source_start;
        uint64_t usedPart = 0, used = 0, excluded = 0, changedPart = 0, transfer = 0,
                 transfer4k = 0;
        if (interval.type == kIntervalRaw || interval.type == kIntervalCached) {
            usedPart = used = excluded = changedPart = transfer = transfer4k = len;
        } else if (interval.type == kIntervalFromSnapshot) {
            // Each figure is a fraction of the interval length. Example: a 10 GiB interval that is
            // 30% used adds 3 GiB to used_length.
            const double length = static_cast<double>(len);
            UsedContext usedMap;
            getUsedBitmap(interval, used, excluded, usedMap);
            CbtContext cbt;
            const int cbtResult = getCbtBitmap(m_snapshot_info, interval, cbt, false);
            usedPart = static_cast<uint64_t>(usedMap.getMeaningfulPercentage() * length);
            changedPart = static_cast<uint64_t>(cbt.getMeaningfulPercentage() * length);
            uint64_t coarse = kCoarseBlockSize;
            // With change tracking, only blocks that are both used and changed are sent. The finer
            // figure is measured at the used map's own block size. The coarser figure is then
            // measured at 64 KiB blocks with change tracking, or 1 MiB blocks without it.
            if (cbtResult == 0) {
                if (cbt.getBlockSize() != usedMap.getBlockSize()) {
                    cbt.resizeBlockSize(usedMap.getBlockSize());
                }
                usedMap.andBitmap(cbt);
                coarse = kCbtBlockSize;
            }
            transfer4k = static_cast<uint64_t>(usedMap.getMeaningfulPercentage() * length);
            usedMap.resizeBlockSize(coarse);
            transfer = static_cast<uint64_t>(usedMap.getMeaningfulPercentage() * length);
        }
        VANE_LOG(DEBUG, kComponent, "path: '%s'", interval.volume_name.c_str());
        for (uint64_t figure : {len, usedPart, used, excluded, changedPart, transfer, transfer4k}) {
            VANE_LOG(DEBUG, kComponent, "\t %llu", static_cast<unsigned long long>(figure));
        }
        out.used_length += usedPart;
        out.original_used_length += used;
        out.excluded_length += excluded;
        out.changed_length += changedPart;
        out.transfer_length += transfer;
        out.transfer_length_4k += transfer4k;
        // length ends as the disk_end of the last interval listed. Example: intervals ending at 1
        // GiB and 500 GiB give 500 GiB.
        out.length = interval.disk_end;
    }
    return 0;
}

/*
 * Takes a backup's APFS snapshots and builds the device description that goes with them.
 * snapshotDisk walks the volumes and volume groups of every container in m_snapshot_info. It
 * snapshots each one whose interval is of the snapshot type through snapshotAPFSVolume or
 * snapshotAPFSVolumeGroup, and marks which images need upload; both paths reach the controller
 * through takeAPFSVolumeSnapshot and createSnapshotFromDiskFallback. Failures turn intervals into
 * the failed type and add task logs. getDeviceSpec relies on what snapshotDisk left behind, namely
 * the volumes' snapshot ids, m_mount_map_volumes and the need_upload flags, and uses it to fill
 * m_device_spec's mount map and image lengths.
 */
#include "platform/mac/snapshot/snapshot_runner.h"

#include "core/lib/log/logger.h"
#include "platform/mac/cmd_runner.h"
#include "platform/mac/device_info.h"
#include "platform/mac/disk_command_utils.h"
#include "platform/mac/replay_template_tables.h"
#include "system-db/backup_context.h"

#include <json/value.h>

// Log lines of this unit carry the source name "snapshot-runner".
#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "snapshot-runner"

namespace {

const char kComponent[] = "snapshot";

// Interval types of the step.
const int kIntervalSnapshot = 1;
const int kIntervalFailed = 4;
const int kIntervalLeftOut = 5;
// The role value of a volume that is the system volume alone.
const int kSystemRole = 1;
// errno 1 (EPERM) as the Mac reports it, whatever the host's value.
const long kMacEPERM = 1;

} // namespace

// A disk size class with no template row leaves offset and length untouched and returns false.
bool templateImageRange(uint64_t diskSizeClass, uint64_t &offset, uint64_t &length) {
    const auto row = HFS_OFFSET_LENGTH_MAP.find(diskSizeClass);
    if (row == HFS_OFFSET_LENGTH_MAP.end()) {
        return false;
    }
    offset = row->second.first;
    length = row->second.second;
    return true;
}

// Built from disk_number alone, so disk number 3 gives "/dev/disk3"; it never fails.
int SnapshotRunner::getDiskPath(DiskImage const &image, std::string &path) {
    path = "/dev/disk" + std::to_string(image.disk_number);
    return 0;
}

// Only snapshot-type intervals on a mounted volume qualify, and the file system name must be
// exactly "APFS".
bool SnapshotRunner::isSnapshotableInterval(DiskInterval const &interval) {
    return interval.type == kIntervalSnapshot && !interval.mount_path.empty() &&
           interval.file_system == "APFS";
}

void SnapshotRunner::insertSnapshotFailedLog(Json::Value const &args, long errorCode,
                                             std::string const &errorReason) {
    // Only EPERM from opening the mount folder gets the refused-open log type; EPERM from the
    // create call, or any other error, is logged as a plain failure.
    const bool refusedOpen = errorCode == kMacEPERM && errorReason == "opendir";
    insertTaskLog(refusedOpen ? SnapshotLogType::kVolumeSnapshotRefusedOpen
                              : SnapshotLogType::kVolumeSnapshotFailed,
                  args);
}

int SnapshotRunner::snapshotDisk() {
    // Images are indexed by image name and intervals by volume name, and emplace keeps the first
    // entry when a name repeats. The pointers point into m_snapshot_info's vectors, which are not
    // resized during this pass.
    std::map<std::string, DiskImage *> images;
    std::map<std::string, DiskInterval *> intervals;
    for (DiskImage &image : m_snapshot_info.disk_images) {
        images.emplace(image.image_name, &image);
        for (DiskInterval &interval : image.intervals) {
            intervals.emplace(interval.volume_name, &interval);
        }
    }
    // These two flags choose the result: any success returns 0, with status "partial" if something
    // also failed; otherwise the status becomes "error".
    bool succeeded = false;
    bool failed = false;
    for (auto &entry : m_snapshot_info.device_spec.disk_layout.apfs_containers) {
        APFSContainer &container = entry.second;
        VANE_LOG(INFO, kComponent, ".-snapshot apfs_container '%s'", container.uuid.c_str());
        for (VolumeInfo &volume : container.apfs_volumes) {
            const auto image = images.find(volume.image_name);
            const auto interval = intervals.find(volume.volume_name);
            if (image == images.end() || interval == intervals.end()) {
                // The selection lists every volume; one it missed is never uploaded.
                VANE_LOG(ERROR, kComponent, "volume '%s' has no image or interval, skipped",
                         volume.volume_name.c_str());
                continue;
            }
            // Every matched image starts out not uploaded, so only images with a successful
            // snapshot are sent; images whose interval is of another type stay excluded.
            image->second->need_upload = false;
            if (interval->second->type != kIntervalSnapshot) {
                continue;
            }
            // The name carries the agent prefix that DeleteSnapshot checks for before it will
            // delete anything.
            std::string name = Snapshot::newAgentSnapshotName();
            if (snapshotAPFSVolume(volume, name, *interval->second) == 0) {
                image->second->need_upload = true;
                succeeded = true;
            } else {
                failed = true;
            }
        }
        for (APFSVolumeGroup &group : container.apfs_volume_groups) {
            const auto image = images.find(group.image_name);
            if (image == images.end()) {
                VANE_LOG(ERROR, kComponent, "volume group '%s' has no image, skipped",
                         group.uuid.c_str());
                continue;
            }
            image->second->need_upload = false;
            // -1 marks a group with no system volume and is skipped quietly; any other index
            // outside the volume list is logged and then skipped.
            if (group.system_volume_idx == -1) {
                continue;
            }
            if (group.system_volume_idx < 0 ||
                static_cast<size_t>(group.system_volume_idx) >= group.apfs_volumes.size()) {
                VANE_LOG(ERROR, kComponent, "volume group '%s' has no system volume %d, skipped",
                         group.uuid.c_str(), group.system_volume_idx);
                continue;
            }
            const auto system =
                intervals.find(group.apfs_volumes[group.system_volume_idx].volume_name);
            // The group is snapshotted only when its system volume's interval is of the snapshot
            // type; otherwise its image stays not uploaded.
            if (system == intervals.end() || system->second->type != kIntervalSnapshot) {
                continue;
            }
            if (snapshotAPFSVolumeGroup(group, intervals) == 0) {
                image->second->need_upload = true;
                succeeded = true;
            } else {
                failed = true;
            }
        }
    }
    if (succeeded) {
        if (failed) {
            m_context->setStatus("partial");
        }
        return 0;
    }
    m_context->setStatus("error");
    if (!failed) {
        // Neither success nor failure means every volume and group was skipped, and only that case
        // gets the nothing-to-snapshot log.
        insertTaskLog(SnapshotLogType::kNothingToSnapshot, Json::Value(Json::objectValue));
    }
    return -1;
}

int SnapshotRunner::snapshotAPFSVolume(VolumeInfo &volume, std::string &name,
                                       DiskInterval &interval) {
    CmdRunner runner;
    // A volume with no recorded mount path is mounted on demand, and mountedNow makes sure only
    // such a mount is undone at the end.
    std::string mountPath = volume.mount_path;
    bool mountedNow = false;
    if (mountPath.empty() &&
        runner.getMountPathAndMount(volume.device_name, mountPath, mountedNow) != 0) {
        VANE_LOG(ERROR, kComponent, "volume '%s' can not mount and get mount path",
                 volume.device_name.c_str());
        // When mounting fails, the interval becomes failed and the cannot-mount log names the
        // volume by its alias.
        interval.type = kIntervalFailed;
        Json::Value args;
        args["volume_name"] = volume.alias_name;
        insertTaskLog(SnapshotLogType::kVolumeCannotMount, args);
        return -1;
    }
    long code = 0;
    std::string reason;
    int result = 0;
    // Success writes the name into both the volume and its interval, while failure clears both and
    // marks the interval failed; the unmount below runs in either case.
    if (takeAPFSVolumeSnapshot(volume, mountPath, name, code, reason, true)) {
        volume.snapshot_id = name;
        interval.snapshot_id = name;
    } else {
        VANE_LOG(ERROR, kComponent, "Fail to take snapshot %s on %s(%s)", name.c_str(),
                 volume.device_name.c_str(), mountPath.c_str());
        interval.type = kIntervalFailed;
        volume.snapshot_id.clear();
        interval.snapshot_id.clear();
        result = -1;
    }
    if (mountedNow && runner.unmountVolume(volume.device_name) != 0) {
        VANE_LOG(ERROR, kComponent, "Fail to unmount volume mounted on %s", mountPath.c_str());
    }
    return result;
}

// name goes in as the record's id and is replaced only on success. errorCode and errorReason are
// set only after the fallback call returns 0; when it fails they keep the caller's values.
bool SnapshotRunner::takeAPFSVolumeSnapshot(VolumeInfo const &volume, std::string const &mountPath,
                                            std::string &name, long &errorCode,
                                            std::string &errorReason, bool withLogs) {
    SnapshotMap snapshots;
    // The map holds just this one record, keyed by the volume name.
    Snapshot::Snapshot &record = snapshots[volume.volume_name];
    record.source = volume.volume_name;
    record.mount_path = mountPath;
    record.device_name = volume.device_name;
    record.id = name;
    if (createSnapshotFromDiskFallback(snapshots, withLogs) != 0) {
        return false;
    }
    VANE_LOG(INFO, kComponent, "\n==============================");
    for (const auto &entry : snapshots) {
        VANE_LOG(INFO, kComponent, "%s", entry.second.ToString().c_str());
    }
    VANE_LOG(INFO, kComponent, "\n==============================");
    // Success is judged by the record's error_code, not only by the return value of the fallback
    // call.
    errorCode = static_cast<long>(record.error_code);
    errorReason = record.error_reason;
    if (record.error_code == 0) {
        name = record.id;
    }
    return record.error_code == 0;
}

int SnapshotRunner::snapshotAPFSVolumeGroup(APFSVolumeGroup &group,
                                            std::map<std::string, DiskInterval *> &intervals) {
    // The index is checked here as well as in snapshotDisk; an out-of-range index clears the
    // group's snapshot id and fails.
    if (group.system_volume_idx < 0 ||
        static_cast<size_t>(group.system_volume_idx) >= group.apfs_volumes.size()) {
        VANE_LOG(ERROR, kComponent, "volume group '%s' has no system volume", group.uuid.c_str());
        group.snapshot_id.clear();
        return -1;
    }
    VolumeInfo &system = group.apfs_volumes[group.system_volume_idx];
    const auto systemEntry = intervals.find(system.volume_name);
    if (systemEntry == intervals.end()) {
        VANE_LOG(ERROR, kComponent, "system volume '%s' has no interval",
                 system.volume_name.c_str());
        group.snapshot_id.clear();
        return -1;
    }
    DiskInterval &systemInterval = *systemEntry->second;
    // One name is shared by the system volume and every other volume of the group, so all of the
    // group's snapshots carry the same name.
    std::string name = Snapshot::newAgentSnapshotName();

    CmdRunner runner;
    std::string mountPath = system.mount_path;
    bool mountedNow = false;
    if (mountPath.empty() &&
        runner.getMountPathAndMount(system.device_name, mountPath, mountedNow) != 0) {
        VANE_LOG(ERROR, kComponent, "volume '%s' can not mount and get mount path",
                 system.device_name.c_str());
        systemInterval.type = kIntervalFailed;
        group.snapshot_id.clear();
        return -1;
    }

    bool failed = false;
    long code = 0;
    std::string reason;
    std::string blessed;
    // withLogs is false here, unlike for single volumes; a failure of this step is logged further
    // down through insertSnapshotFailedLog.
    if (takeAPFSVolumeSnapshot(system, mountPath, name, code, reason, false)) {
        group.snapshot_id = name;
        system.snapshot_id = name;
        systemInterval.snapshot_id = name;
        systemInterval.type = kIntervalSnapshot;
    } else if (reason == "create" && code == kMacEPERM &&
               getBlessedSnapshotName(system.device_name, mountPath, blessed)) {
        // A sealed system volume: its blessed snapshot stands for it.
        group.snapshot_id = blessed;
        // The system volume itself gets no snapshot id and its interval becomes left out;
        // recording it in m_mount_map_volumes still keeps it in the mount map that getDeviceSpec
        // builds.
        system.snapshot_id.clear();
        systemInterval.snapshot_id.clear();
        systemInterval.type = kIntervalLeftOut;
        m_mount_map_volumes.insert(system.volume_name);
    } else {
        systemInterval.type = kIntervalFailed;
        Json::Value args;
        // The log names the volume by its alias and carries the errno as a string.
        args["volume_name"] = m_volume_info_manager.getVolumeAliasByName(system.volume_name);
        args["error_code"] = std::to_string(code);
        insertSnapshotFailedLog(args, code, reason);
        failed = true;
    }

    // Runs only when the system step has not failed, skips volumes with the system role, and stops
    // at the first volume that has no interval or whose snapshot fails.
    for (size_t i = 0; !failed && i < group.apfs_volumes.size(); ++i) {
        VolumeInfo &volume = group.apfs_volumes[i];
        if (volume.role == kSystemRole) {
            continue;
        }
        const auto entry = intervals.find(volume.volume_name);
        if (entry == intervals.end()) {
            VANE_LOG(ERROR, kComponent, "volume '%s' has no interval", volume.volume_name.c_str());
            failed = true;
            break;
        }
        // On failure snapshotAPFSVolume has already marked the interval failed and cleared the
        // ids.
        if (snapshotAPFSVolume(volume, name, *entry->second) != 0) {
            failed = true;
            break;
        }
        // A missing snapshot UUID only produces a warning and does not fail the group.
        if (runner.getSnapshotUuidbySnapshotID(volume.device_name, name, volume.snapshot_uuid) !=
            0) {
            VANE_LOG(WARNING, kComponent, "Failed to get snapshot_uuid for %s",
                     volume.device_name.c_str());
        }
    }
    if (failed) {
        // A system snapshot already taken keeps its name so that the clean-up
        // deletes it.
        group.snapshot_id.clear();
    }
    // The system volume is unmounted last, after every other volume of the group has been tried.
    if (mountedNow && runner.unmountVolume(system.device_name) != 0) {
        VANE_LOG(ERROR, kComponent, "cannot unmount volume mounted on %s", mountPath.c_str());
    }
    return failed ? -1 : 0;
}

int SnapshotRunner::getDeviceSpec() {
    VANE_LOG(DEBUG, kComponent, "%s", "getDeviceSpec");
    DeviceInfo &device = DeviceInfo::getInstance();
    m_device_spec.is_system_mbr = m_volume_info_manager.isSystemMbr();
    m_device_spec.cpu_number = static_cast<int>(device.getCpuNumber());
    m_device_spec.memory_size = static_cast<int>(device.getMemorySize());
    // is_bootable becomes true only at the very end, so any early return -1 leaves it false.
    m_device_spec.is_volume = false;
    m_device_spec.is_bootable = false;
    m_device_spec.disk_layout = m_snapshot_info.device_spec.disk_layout;
    m_device_spec.volume_groups = m_volume_info_manager.getVolumeGroupList().getList();

    for (const VolumeInfo &volume : m_volume_info_manager.getSimpleVolumes()) {
        VolumeInfo found;
        if (!m_snapshot_info.getAPFSVolumeByUuid(volume.volume_name, found)) {
            VANE_LOG(ERROR, kComponent, "Cound not find %s from APFS Container.",
                     volume.alias_name.c_str());
            continue;
        }
        // Volumes without a snapshot are left out of the mount map, except sealed system volumes
        // listed in m_mount_map_volumes, whose blessed snapshot stands in for them.
        if (found.snapshot_id.empty() && m_mount_map_volumes.count(volume.volume_name) == 0) {
            VANE_LOG(INFO, kComponent, "Skipped %s from Mount Map.", volume.alias_name.c_str());
            continue;
        }
        // The container is found by the volume's disk number; a missing container, or a size class
        // with no template row, aborts the whole spec with -1.
        const auto container = m_device_spec.disk_layout.apfs_containers.find(volume.disk_number);
        uint64_t offset = 0;
        uint64_t length = 0;
        if (container == m_device_spec.disk_layout.apfs_containers.end() ||
            !templateImageRange(containerSizeToDiskSize(container->second.total_size), offset,
                                length)) {
            VANE_LOG(ERROR, kComponent, "no disk size class for the container of %s",
                     volume.alias_name.c_str());
            return -1;
        }
        VolumeMountPath entry;
        entry.mount_path = volume.mount_path;
        entry.object_id = 0;
        entry.image_path = volume.image_name;
        entry.disk_number = volume.disk_number;
        entry.device_name = volume.device_name;
        entry.alias_name = volume.alias_name;
        entry.partition_number = volume.partition_number;
        // object_id 0 and target_partition_number -1 are the same fixed values for every entry.
        entry.target_partition_number = -1;
        entry.volume_uuid = volume.volume_name;
        entry.valid_offset_length = true;
        entry.offset = offset;
        entry.length = length;
        // Keyed by volume name, so a second simple volume with the same name overwrites the first
        // entry.
        m_device_spec.mount_map[volume.volume_name] = entry;
    }
    for (const DiskImage &image : m_snapshot_info.disk_images) {
        // Only images that snapshotDisk left marked for upload are described.
        if (!image.need_upload) {
            continue;
        }
        DeviceSpec::Image out;
        out.image_name = image.image_name;
        // The return value is not checked; getImageLengthMeta always returns 0.
        getImageLengthMeta(image, out);
        m_device_spec.images.push_back(out);
    }
    m_device_spec.is_bootable = true;
    return 0;
}

// Zeroes every length, then adds up the interval spans into original_used_length; for example,
// intervals [0,100) and [200,250) give 150. The container's size class becomes length, and its
// used size becomes both used_length and transfer_length. An image with no container keeps 0 in
// those three.
int SnapshotRunner::getImageLengthMeta(DiskImage const &image, DeviceSpec::Image &out) {
    out.length = 0;
    out.used_length = 0;
    out.original_used_length = 0;
    out.excluded_length = 0;
    out.changed_length = 0;
    out.transfer_length = 0;
    for (const DiskInterval &interval : image.intervals) {
        out.original_used_length += interval.source_end - interval.source_start;
    }
    const auto container = m_device_spec.disk_layout.apfs_containers.find(image.disk_number);
    if (container != m_device_spec.disk_layout.apfs_containers.end()) {
        out.length = containerSizeToDiskSize(container->second.total_size);
        out.used_length = container->second.used_size;
        out.transfer_length = container->second.used_size;
    }
    return 0;
}

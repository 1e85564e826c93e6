/*
 * Turns the manager's disk layout into a snapshot's disk images for one backup task. analyzeDisk
 * applies a filter, copies the layout, then makes one image per non-empty volume group and one per
 * volume outside a group. insertAPFSVolume turns each volume into a DiskInterval and marks it
 * taken or left out from its exclude reason and from isVolumeInCustomList, which compares the
 * task's source type with the volume's roles or mount path. Group images are then all taken or all
 * left out together.
 */
#include "platform/mac/volume-info/backup_selection.h"

#include "core/lib/log/logger.h"
#include "platform/mac/command_utils.h"
#include "platform/mac/volume-info/volume_info_manager.h"
#include "system-db/system-db-data.h"
#include "system-db/system-db.h"

#include <algorithm>

namespace {

const char kComponent[] = "default_component";

// source_type of a task.
const int kSourceEntireDevice = 1;
const int kSourceSystemVolumes = 2;
const int kSourceCustomVolumes = 3;

// DiskInterval type.
const int32_t kIntervalTaken = 1;
const int32_t kIntervalLeftOut = 5;

// A volume holding any one of these roles counts as a system volume.
const int kSystemRoleBits = VOLUME_ROLE_SYSTEM | VOLUME_ROLE_DATA | VOLUME_ROLE_RECOVERY |
                            VOLUME_ROLE_VM | VOLUME_ROLE_PREBOOT;

// Names images as container uuid, "_", the given name and ".img"; C-3 and G-1 give C-3_G-1.img.
// need_upload starts false.
DiskImage newImage(const APFSContainer &container, const std::string &name) {
    DiskImage image;
    image.disk_number = container.disk_number;
    image.is_mbr = false;
    image.image_name = container.uuid + "_" + name + ".img";
    image.need_upload = false;
    return image;
}

} // namespace

std::string normalizeMountPath(std::string const &path) {
    return path;
}

// True when bit 0 of flags is set.
bool isSystemDrive(int flags) {
    return (flags & 0x1) != 0;
}

bool isSystemVolumeRole(int roles) {
    return (roles & kSystemRoleBits) != 0;
}

// Entire-device and system-volume tasks always cover system paths; custom tasks only when they
// list "/" or "/System/Volumes/Data" exactly.
bool isTaskHasSystemPath(TaskInfo const &task) {
    if (task.source_type == kSourceEntireDevice || task.source_type == kSourceSystemVolumes) {
        return true;
    }
    for (const std::string &path : task.custom_volume) {
        if (path == "/" || path == "/System/Volumes/Data") {
            return true;
        }
    }
    return false;
}

// Left-out intervals never count; a taken one counts when it has a mount path, or when it is a
// system volume and the task covers system paths.
bool isDiskNeedUpload(TaskInfo const &task, DiskImage const &image) {
    const bool systemPath = isTaskHasSystemPath(task);
    for (const DiskInterval &interval : image.intervals) {
        if (interval.type == kIntervalLeftOut) {
            continue;
        }
        if (!interval.mount_path.empty() || (interval.is_system && systemPath)) {
            return true;
        }
    }
    return false;
}

bool isVolumeInCustomList(TaskInfo const &task, VolumeInfo const &volume) {
    switch (task.source_type) {
    case kSourceEntireDevice:
        return true;
    case kSourceSystemVolumes:
        return isSystemVolumeRole(volume.role);
    case kSourceCustomVolumes:
        // Exact string match on the mount path, so an unmounted volume, whose path is empty,
        // matches only an empty entry.
        return std::find(task.custom_volume.begin(), task.custom_volume.end(), volume.mount_path) !=
               task.custom_volume.end();
    default:
        return false;
    }
}

void insertAPFSVolume(TaskInfo const &task, VolumeInfo const &volume, DiskInterval &interval) {
    interval.device_name = volume.device_name;
    interval.mount_path = volume.mount_path;
    interval.volume_name = volume.volume_name;
    interval.alias_name = volume.alias_name;
    interval.file_system = volume.file_system;
    // The interval runs from 0 to used_size on disk, source and destination alike; used_size 1536
    // gives 1536 for all three ends.
    interval.disk_start = 0;
    interval.source_start = 0;
    interval.destination_start = 0;
    interval.disk_end = volume.used_size;
    interval.source_end = volume.used_size;
    interval.destination_end = volume.used_size;
    interval.type = kIntervalTaken;
    interval.is_system = isSystemVolumeRole(volume.role);
    interval.is_system_drive = (volume.role & VOLUME_ROLE_SYSTEM) != 0;
    interval.is_primary_partition = true;

    // The cache volume stays out through its reserved name; the stored id is
    // only checked for being readable.
    std::string cacheVolume;
    if (SystemDB::getConfig("mac_cache_volume_id", cacheVolume) != 0) {
        VANE_LOG(WARNING, kComponent, "cannot get cache volume id, cache volume might be backup");
    }
    // Exclusion and task membership can each only move the interval to left out; entire-device
    // tasks skip the membership check.
    if (volume.exclude_reason != EXCLUDE_REASON_NONE) {
        interval.type = kIntervalLeftOut;
    }
    if (task.source_type != kSourceEntireDevice && !isVolumeInCustomList(task, volume)) {
        interval.type = kIntervalLeftOut;
    }
}

void analyzeDisk(VolumeInfoManager &manager, TaskInfo const &task, SnapshotInfo &snapshot) {
    DiskFilter filter;
    if (!task.backup_external) {
        filter.setExcludeExternal();
    }
    manager.applyDiskFilter(filter);
    snapshot.device_spec.disk_layout = manager.getDiskLayout();

    for (const auto &entry : snapshot.device_spec.disk_layout.apfs_containers) {
        const APFSContainer &container = entry.second;
        for (const APFSVolumeGroup &group : container.apfs_volume_groups) {
            if (group.apfs_volumes.empty()) {
                continue;
            }
            DiskImage image = newImage(container, group.uuid);
            bool anyTaken = false;
            for (const VolumeInfo &volume : group.apfs_volumes) {
                DiskInterval interval;
                insertAPFSVolume(task, volume, interval);
                anyTaken = anyTaken || interval.type == kIntervalTaken;
                image.intervals.push_back(interval);
            }
            // Taken when any member was taken and the group is not excluded; system-volume tasks
            // keep only the boot group. Every interval is then overwritten, so a member left out
            // alone is still taken with its group.
            bool taken = anyTaken && group.exclude_reason == EXCLUDE_REASON_NONE;
            if (task.source_type == kSourceSystemVolumes && !group.is_boot_volume_group) {
                taken = false;
            }
            for (DiskInterval &interval : image.intervals) {
                interval.type = taken ? kIntervalTaken : kIntervalLeftOut;
            }
            snapshot.disk_images.push_back(image);
        }
        // Each volume outside a group gets its own image named from its volume name; system-volume
        // tasks leave all of them out.
        for (const VolumeInfo &volume : container.apfs_volumes) {
            DiskImage image = newImage(container, volume.volume_name);
            DiskInterval interval;
            insertAPFSVolume(task, volume, interval);
            if (task.source_type == kSourceSystemVolumes) {
                interval.type = kIntervalLeftOut;
            }
            image.intervals.push_back(interval);
            snapshot.disk_images.push_back(image);
        }
    }
}

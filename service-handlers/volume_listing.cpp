#include "service-handlers/volume_listing.h"

#include "core/lib/log/logger.h"
#include "lib/protocol/pobject.h"
#include "platform/mac/device_info.h"
#include "platform/mac/utilities.h"
#include "platform/mac/volume-info/backup_selection.h"
#include "platform/mac/volume-info/volume_info_manager.h"
#include "system-db/backup_data_manager.h"

#include <cerrno>

namespace {

const char kComponent[] = "default_component";

// Whether the volume is the listed entry of the volume group the Mac started
// from. "/" is that group's system volume (since macOS 11 a snapshot of it)
// and the group is listed by its data volume.
bool isBootGroupEntry(const DiskLayout &layout, const VolumeInfo &volume) {
    for (const auto &entry : layout.apfs_containers) {
        for (const APFSVolumeGroup &group : entry.second.apfs_volume_groups) {
            if (!group.is_boot_volume_group) {
                continue;
            }
            for (const VolumeInfo &member : group.apfs_volumes) {
                if (member.volume_name == volume.volume_name) {
                    return true;
                }
            }
        }
    }
    return false;
}

unsigned long long freeSize(const std::string &mountPath) {
    uint64_t total = 0;
    uint64_t free = 0;
    if (measureVolumeSpace(mountPath, total, free) != 0) {
        VANE_LOG(WARNING, kComponent, "statvfs of '%s' failed with errno: %d", mountPath.c_str(),
                 errno);
        return 0;
    }
    return free;
}

} // namespace

int listVolume(PObject &list) {
    std::string bootGroupEntry;
    return listVolume(list, bootGroupEntry);
}

int listVolume(PObject &list, std::string &bootGroupEntry) {
    bootGroupEntry.clear();
    // The version decides how the volume "/" is mounted from is found, and
    // with it the group the Mac started from.
    VolumeInfoManager manager(static_cast<int>(DeviceInfo::getInstance().getMajorVersion()));
    if (manager.initialize() != 0) {
        VANE_LOG(ERROR, kComponent, "Cannot initialize VolumeInfoManager");
        return -1;
    }
    // The listing shows external disks whatever the tasks say.
    manager.applyDiskFilter(DiskFilter());
    const DiskLayout layout = manager.getDiskLayout();
    const std::string systemDrive =
        normalizeMountPath(BackupDataManager::getInstance()->getSystemDrive());

    if (!list.isArray()) {
        list = PObject::array_type();
    }
    for (const VolumeInfo &volume : manager.getMountedVolumes()) {
        if (volume.mount_path.empty()) {
            continue;
        }
        const std::string path = normalizeMountPath(volume.mount_path);
        PObject entry;
        entry["name"] = path;
        entry["path"] = path;
        entry["is_dir"] = true;
        entry["file_system"] = volume.file_system;
        entry["is_dynamic_volume"] = isDynamicVolume(volume);
        entry["is_system_drive"] = path == systemDrive;
        if (bootGroupEntry.empty() && isBootGroupEntry(layout, volume)) {
            bootGroupEntry = volume.volume_name;
        }
        entry["volume_name"] = volume.volume_name;
        entry["used_size"] = static_cast<unsigned long long>(volume.used_size);
        entry["free_size"] = freeSize(volume.mount_path);
        entry["exclude_reason"] = volume.exclude_reason;
        list.asArray().push_back(entry);
    }
    return 0;
}

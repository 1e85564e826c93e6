#pragma once

#include "platform/mac/volume-info/disk_filter.h"
#include "shared-struct/disk_layout.h"
#include "shared-struct/platform/mac/exclude_reason.h"
#include "shared-struct/platform/mac/volume_info.h"
#include "shared-struct/volume_group.h"

#include <memory>
#include <string>
#include <vector>

class VolumeInfoManagerImpl;

// The Mac's APFS containers, volume groups and volumes, found once: create a
// manager, initialize() it, applyDiskFilter(), then ask. Everything runs on
// the caller's thread; a manager is used by one thread only.
class VolumeInfoManager {
public:
    // The value DeviceInfo gives for macOS 10.x; "/" is then mounted from the
    // system volume itself rather than from a snapshot of it.
    static constexpr int kMacOS10MajorVersion = 1;

    // macMajorVersion as DeviceInfo reports it; any other value than
    // kMacOS10MajorVersion means macOS 11 or later.
    explicit VolumeInfoManager(int macMajorVersion = 0);
    ~VolumeInfoManager();
    VolumeInfoManager(const VolumeInfoManager &) = delete;
    VolumeInfoManager &operator=(const VolumeInfoManager &) = delete;

    // Discovers everything; 0, or -1 (logged) when a listing fails or does
    // not parse. Called once.
    int initialize();
    // Sets the exclude reasons; always 0.
    int applyDiskFilter(DiskFilter const &filter);

    DiskLayout getDiskLayout() const;
    // Every discovered volume: per container, its groups' volumes, then its
    // other volumes by partition number.
    std::vector<VolumeInfo> getSimpleVolumes() const;
    // One entry per mounted volume group (its data volume when mounted, else
    // its system volume, with the whole group's used size) and per mounted,
    // not excluded volume outside groups.
    std::vector<VolumeInfo> getMountedVolumes() const;
    // The volumes excluded for a reason worth reporting (not 0, 9 or 12).
    std::vector<VolumeInfo> getExcludesVolumes() const;
    // The name of the volume with that UUID; the UUID itself when none.
    std::string getVolumeAliasByName(std::string const &uuid) const;
    void dump() const;

    bool isSystemMbr() const { return false; }
    VolumeGroupList getVolumeGroupList() const { return VolumeGroupList(); }
    std::vector<VolumeInfo> getDynamicVolumes() const { return {}; }

private:
    std::unique_ptr<VolumeInfoManagerImpl> m_impl;
};

// By disk number, then partition number, both ascending.
bool compareVolume(VolumeInfo const &left, VolumeInfo const &right);

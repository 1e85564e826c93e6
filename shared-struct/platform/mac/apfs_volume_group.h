#pragma once

#include "shared-struct/platform/mac/volume_info.h"

#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

// Volumes that macOS keeps together (a system volume and its data volume).
// A plain value; its identity is uuid.
struct APFSVolumeGroup {
    int exclude_reason = 0;
    // The group holds the volume the Mac started from.
    bool is_boot_volume_group = false;
    std::string image_name;
    std::string snapshot_id;
    std::string uuid;
    std::vector<VolumeInfo> apfs_volumes;
    // Indexes into apfs_volumes of the System and Data role volumes; -1 none.
    int system_volume_idx = -1;
    int data_volume_idx = -1;

    bool operator==(const APFSVolumeGroup &other) const { return uuid == other.uuid; }
    bool operator!=(const APFSVolumeGroup &other) const { return !(*this == other); }

    Json::Value toJson() const;
    // Reads every key; volumes are appended (apply to a fresh record).
    void fromJson(const Json::Value &value);

    // Sum of the volumes' used_size.
    uint64_t getUsedSize() const;
    // False when the group has no system volume (or its index is out of range).
    bool getSystemAPFSVolume(VolumeInfo &out) const;
    // The system volume's device_name and alias_name; "" without one.
    std::string getSystemIdentifier() const;
    std::string getSystemAliasName() const;

private:
    const VolumeInfo *systemVolume() const;
};

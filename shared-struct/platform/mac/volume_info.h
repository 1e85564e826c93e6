#pragma once

#include <cstdint>
#include <string>

#include <json/value.h>

// One APFS volume as volume discovery found it, with what the snapshot runner
// and the backup command runner add. A plain value; its identity is
// volume_name, the APFS volume UUID.
struct VolumeInfo {
    // 0 when the volume is backed up, else why it is left out.
    int exclude_reason = 0;
    // From device_name's first and second run of digits; -1 without.
    int disk_number = -1;
    int partition_number = -1;
    // Bit set of the volume's APFS roles; 0 without.
    int role = 0;
    // Partition of the volume's copy inside its image; -1 until set.
    int target_partition_number = -1;
    std::string alias_name;
    // Disk identifier without "/dev/".
    std::string device_name;
    std::string image_name;
    std::string file_system;
    std::string mount_path;
    // Name and UUID of the snapshot taken for the current backup.
    std::string snapshot_id;
    std::string snapshot_uuid;
    // The APFS volume UUID.
    std::string volume_name;
    // As APFS reports it, and as the mounted file system reports it.
    uint64_t used_size = 0;
    uint64_t actual_used_size = 0;
    uint64_t quota = 0;
    uint64_t reserve = 0;

    // Same volume: only volume_name is compared.
    bool operator==(const VolumeInfo &other) const { return volume_name == other.volume_name; }
    bool operator!=(const VolumeInfo &other) const { return !(*this == other); }

    Json::Value toJson() const;
    // Assigns every key of toJson(), a missing one as 0 or "" (so {} gives
    // disk_number 0, not -1). Without "actual_used_size" that size takes
    // used_size. A value the JSON library cannot convert raises its exception.
    void fromJson(const Json::Value &value);
};

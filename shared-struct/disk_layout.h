#pragma once

#include "shared-struct/platform/mac/apfs_container.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <json/value.h>

// One partition of a whole disk.
struct MacDiskInterval {
    bool is_primary_partition = false;
    int block_size = -1;
    // The volume name.
    std::string alias_name;
    // The partition type, such as "Apple_APFS_ISC".
    std::string content;
    std::string file_system;
    // The partition's disk identifier.
    std::string identifier;
    std::string mount_path;
    std::string volume_uuid;
    uint64_t disk_end = 0;
    uint64_t disk_start = 0;
    uint64_t size = 0;

    Json::Value toJson() const;
    void fromJson(const Json::Value &value);
};

// One whole disk with its partitions.
struct MacDiskImage {
    bool is_mbr = false;
    int block_size = 0;
    int disk_number = 0;
    std::string bus_protocol;
    // The disk's content type.
    std::string content;
    std::vector<MacDiskInterval> disk_intervals;
    uint64_t size = 0;

    Json::Value toJson() const;
    // Appends the partitions (apply to a fresh record).
    void fromJson(const Json::Value &value);
};

// The disks and APFS containers of the machine.
struct DiskLayout {
    // Keyed by the container's disk number, ascending.
    std::map<int, APFSContainer> apfs_containers;
    // Not filled on the Mac; only read back from JSON.
    std::vector<MacDiskImage> disk_images;
    // The machine architecture; empty when not set.
    std::string arch;

    // False when a physical store of the container lies on a partition of type
    // "Apple_APFS_ISC" or "Apple_APFS_Recovery"; stores not found among the
    // disk images count as normal.
    bool isContainerNormalAPFS(const APFSContainer &container) const;
};

// "apfs_containers" (members named by the decimal key) and "disk_images" only
// when not empty; "arch" always.
Json::Value diskLayoutToJson(const DiskLayout &layout);
DiskLayout jsonToDiskLayout(const Json::Value &value);

#pragma once

#include "shared-struct/platform/mac/apfs_volume_group.h"
#include "shared-struct/platform/mac/volume_info.h"

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include <json/value.h>

class PropertyList;

// One disk partition that backs an APFS container.
struct PhysicalStore {
    // Disk identifier without "/dev/".
    std::string identifier;
    std::string uuid;
    uint64_t size = 0;

    Json::Value toJson() const;
    void fromJson(const Json::Value &value);
};

// One APFS container with its volumes, volume groups and physical stores.
// A plain value.
struct APFSContainer {
    // -1 when not known.
    int block_size = -1;
    int disk_number = -1;
    std::string bus_protocol;
    // The container reference, e.g. "disk3".
    std::string identifier;
    std::string uuid;
    std::string media_name;
    // The volumes that belong to no volume group.
    std::vector<VolumeInfo> apfs_volumes;
    std::vector<APFSVolumeGroup> apfs_volume_groups;
    std::vector<PhysicalStore> physical_stores;
    uint64_t total_size = 0;
    uint64_t used_size = 0;

    // Every key present, the three lists included even when empty.
    Json::Value toJson() const;
    // Reads the scalars and appends to the lists (apply to a fresh record).
    void fromJson(const Json::Value &value);

    // Takes the stores from the container's "PhysicalStores" array of a
    // `diskutil apfs list` property list: the list ends up exactly as long as
    // the array, and every store identifier is added to `identifiers`.
    void loadPhysicalStores(const PropertyList &stores,
                            std::unordered_set<std::string> &identifiers);
};

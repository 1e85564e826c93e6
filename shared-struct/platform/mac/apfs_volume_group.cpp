/*
 * Converts a volume group and its volumes to and from JSON, and answers queries about the group's
 * system volume. Every system-volume getter goes through one private lookup that range-checks
 * system_volume_idx. An index of -1 or one past the end therefore gives no volume rather than an
 * element access.
 */
#include "shared-struct/platform/mac/apfs_volume_group.h"

Json::Value APFSVolumeGroup::toJson() const {
    Json::Value value(Json::objectValue);
    value["exclude_reason"] = exclude_reason;
    value["is_boot_volume_group"] = is_boot_volume_group;
    value["image_name"] = image_name;
    value["snapshot_id"] = snapshot_id;
    value["uuid"] = uuid;
    Json::Value volumes(Json::arrayValue);
    for (const VolumeInfo &volume : apfs_volumes) {
        volumes.append(volume.toJson());
    }
    value["apfs_volumes"] = volumes;
    value["system_volume_idx"] = system_volume_idx;
    value["data_volume_idx"] = data_volume_idx;
    return value;
}

void APFSVolumeGroup::fromJson(const Json::Value &value) {
    exclude_reason = value["exclude_reason"].asInt();
    is_boot_volume_group = value["is_boot_volume_group"].asBool();
    image_name = value["image_name"].asString();
    snapshot_id = value["snapshot_id"].asString();
    uuid = value["uuid"].asString();
    for (const Json::Value &element : value["apfs_volumes"]) {
        VolumeInfo volume;
        volume.fromJson(element);
        apfs_volumes.push_back(volume);
    }
    // Absent index keys read as 0, not -1. A group read from JSON without them therefore points at
    // its first volume when it has one.
    system_volume_idx = value["system_volume_idx"].asInt();
    data_volume_idx = value["data_volume_idx"].asInt();
}

uint64_t APFSVolumeGroup::getUsedSize() const {
    // Sums in 64 bits; volumes of 10 and 20 give 30, and a group with no volumes gives 0.
    uint64_t total = 0;
    for (const VolumeInfo &volume : apfs_volumes) {
        total += volume.used_size;
    }
    return total;
}

const VolumeInfo *APFSVolumeGroup::systemVolume() const {
    // The cast to size_t happens only after the negative check, so -1 cannot become a huge index.
    if (system_volume_idx < 0 || static_cast<size_t>(system_volume_idx) >= apfs_volumes.size()) {
        return nullptr;
    }
    return &apfs_volumes[static_cast<size_t>(system_volume_idx)];
}

bool APFSVolumeGroup::getSystemAPFSVolume(VolumeInfo &out) const {
    const VolumeInfo *volume = systemVolume();
    if (volume == nullptr) {
        return false;
    }
    // On failure the function returns before this line, so out is left untouched.
    out = *volume;
    return true;
}

std::string APFSVolumeGroup::getSystemIdentifier() const {
    const VolumeInfo *volume = systemVolume();
    return volume ? volume->device_name : std::string();
}

std::string APFSVolumeGroup::getSystemAliasName() const {
    const VolumeInfo *volume = systemVolume();
    return volume ? volume->alias_name : std::string();
}

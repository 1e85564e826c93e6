/*
 * Converts the machine's disk layout (whole disks, their partitions and APFS containers) to and
 * from JSON. It also checks whether an APFS container sits on a special partition.
 * diskLayoutToJson and jsonToDiskLayout drive the per-disk and per-partition converters and the
 * container converter. The disk reader appends partitions, so it needs a fresh record, which
 * jsonToDiskLayout always creates.
 */
#include "shared-struct/disk_layout.h"

#include <cstdlib>

Json::Value MacDiskInterval::toJson() const {
    Json::Value value(Json::objectValue);
    value["is_primary_partition"] = is_primary_partition;
    value["block_size"] = block_size;
    value["alias_name"] = alias_name;
    value["content"] = content;
    value["file_system"] = file_system;
    value["identifier"] = identifier;
    value["mount_path"] = mount_path;
    value["volume_uuid"] = volume_uuid;
    value["disk_end"] = Json::UInt64(disk_end);
    value["disk_start"] = Json::UInt64(disk_start);
    value["size"] = Json::UInt64(size);
    return value;
}

void MacDiskInterval::fromJson(const Json::Value &value) {
    is_primary_partition = value["is_primary_partition"].asBool();
    // An absent block_size reads as 0, not the member's default of -1.
    block_size = value["block_size"].asInt();
    alias_name = value["alias_name"].asString();
    content = value["content"].asString();
    file_system = value["file_system"].asString();
    identifier = value["identifier"].asString();
    mount_path = value["mount_path"].asString();
    volume_uuid = value["volume_uuid"].asString();
    // asUInt64 gives 0 for an absent key and throws for a negative number.
    disk_end = value["disk_end"].asUInt64();
    disk_start = value["disk_start"].asUInt64();
    size = value["size"].asUInt64();
}

Json::Value MacDiskImage::toJson() const {
    Json::Value value(Json::objectValue);
    value["is_mbr"] = is_mbr;
    value["block_size"] = block_size;
    value["disk_number"] = disk_number;
    value["bus_protocol"] = bus_protocol;
    value["content"] = content;
    Json::Value intervals(Json::arrayValue);
    for (const MacDiskInterval &interval : disk_intervals) {
        intervals.append(interval.toJson());
    }
    value["disk_intervals"] = intervals;
    value["size"] = Json::UInt64(size);
    return value;
}

void MacDiskImage::fromJson(const Json::Value &value) {
    is_mbr = value["is_mbr"].asBool();
    block_size = value["block_size"].asInt();
    disk_number = value["disk_number"].asInt();
    bus_protocol = value["bus_protocol"].asString();
    content = value["content"].asString();
    // Partitions are appended to whatever the record already holds.
    for (const Json::Value &element : value["disk_intervals"]) {
        MacDiskInterval interval;
        interval.fromJson(element);
        disk_intervals.push_back(interval);
    }
    size = value["size"].asUInt64();
}

bool DiskLayout::isContainerNormalAPFS(const APFSContainer &container) const {
    for (const PhysicalStore &store : container.physical_stores) {
        const MacDiskInterval *partition = nullptr;
        for (const MacDiskImage &image : disk_images) {
            for (const MacDiskInterval &interval : image.disk_intervals) {
                // Only the first partition with a matching identifier, across all disks in order,
                // is checked. A later partition with the same identifier is never examined.
                if (interval.identifier == store.identifier) {
                    partition = &interval;
                    break;
                }
            }
            // Once a match is found, the search leaves the disk loop too.
            if (partition != nullptr) {
                break;
            }
        }
        // A store with no matching partition is skipped. For example, a store "disk0s2" matching
        // content "Apple_APFS_Recovery" gives false, while a container with no stores gives true.
        if (partition != nullptr && (partition->content == "Apple_APFS_ISC" ||
                                     partition->content == "Apple_APFS_Recovery")) {
            return false;
        }
    }
    return true;
}

Json::Value diskLayoutToJson(const DiskLayout &layout) {
    Json::Value value(Json::objectValue);
    // Empty maps and lists are left out; the reader treats a missing member as empty.
    if (!layout.apfs_containers.empty()) {
        Json::Value containers(Json::objectValue);
        for (const auto &entry : layout.apfs_containers) {
            // Members are named by the disk number in decimal, so container 3 becomes member "3".
            containers[std::to_string(entry.first)] = entry.second.toJson();
        }
        value["apfs_containers"] = containers;
    }
    if (!layout.disk_images.empty()) {
        Json::Value images(Json::arrayValue);
        for (const MacDiskImage &image : layout.disk_images) {
            images.append(image.toJson());
        }
        value["disk_images"] = images;
    }
    value["arch"] = layout.arch;
    return value;
}

DiskLayout jsonToDiskLayout(const Json::Value &value) {
    DiskLayout layout;
    const Json::Value &containers = value["apfs_containers"];
    // Only an object is walked, so a missing or non-object value gives no containers.
    if (containers.isObject()) {
        for (const std::string &name : containers.getMemberNames()) {
            // A later member with the same number replaces the earlier one.
            APFSContainer container;
            container.fromJson(containers[name]);
            // atoi turns "3" into 3 and a name without leading digits into 0.
            layout.apfs_containers[std::atoi(name.c_str())] = container;
        }
    }
    // A missing "disk_images" iterates as empty.
    for (const Json::Value &element : value["disk_images"]) {
        MacDiskImage image;
        image.fromJson(element);
        layout.disk_images.push_back(image);
    }
    // An absent "arch" reads as "".
    layout.arch = value["arch"].asString();
    return layout;
}

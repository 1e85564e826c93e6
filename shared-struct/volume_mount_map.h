#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <json/value.h>

// Where one volume is mounted and where its data lies: an entry of the device
// description's mount map (keyed by APFS volume UUID) and of the partition map
// of an image restore (keyed by mount path). A plain value.
struct VolumeMountPath {
    std::string mount_path;
    int32_t object_id = 0;
    std::string image_path;
    int32_t disk_number = -1;
    std::string device_name;
    std::string alias_name;
    int32_t partition_number = -1;
    int32_t target_partition_number = -1;
    std::string volume_uuid;
    std::string fs_type;
    // offset and length hold a range.
    bool valid_offset_length = false;
    bool is_system = false;
    bool is_primary_partition = false;
    uint64_t offset = 0;
    uint64_t length = 0;
    bool is_mbr = false;

    // All sixteen keys; offset and length as decimal text.
    Json::Value toJson() const;
    // Sets every field from its key; a missing key gives "", 0 or false (not
    // the defaults above). A value the JSON library cannot convert raises its
    // exception.
    void fromJson(Json::Value const &value);
};

// An empty map is written as JSON null.
Json::Value volumeMountMaptoJson(std::map<std::string, VolumeMountPath> const &map);
// One entry per member, keyed by the member's name; an entry without
// "mount_path" takes the member's name as its mount path. Null (or anything
// but an object) gives an empty map.
// A member whose values cannot be converted (an object where a number is
// expected, say) makes the whole map unreadable: an error is logged and the
// map comes back empty; nothing is thrown.
std::map<std::string, VolumeMountPath> jsonToVolumeMountMap(Json::Value value);
// The same with the outcome: 0, or -1 (logged) with `map` empty when a member
// cannot be converted.
int jsonToVolumeMountMap(Json::Value const &value, std::map<std::string, VolumeMountPath> &map);

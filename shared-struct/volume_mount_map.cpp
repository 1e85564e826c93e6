/*
 * Converts one volume's mount record, and maps of such records keyed by name, to and from JSON.
 * Offset and length are written as decimal text and read back as unsigned 64-bit values. The map
 * reader catches the JSON library's conversion exceptions for the whole map: it logs them, empties
 * the map and reports -1. The by-value reader wraps it and drops the outcome.
 */
#include "shared-struct/volume_mount_map.h"

#include "core/lib/log/logger.h"

#include <cstdlib>

#include <json/value.h>

namespace {

const char kComponent[] = "default_component";

// Written as text, but a number is accepted too; text that does not start
// with a number gives 0. Read as unsigned so that every written value, also
// one above the signed range, reads back unchanged.
uint64_t readDecimal(const Json::Value &value) {
    // asString turns a number into its text and throws Json::Exception for an object or array; the
    // map reader catches that exception. For example, "209735680" and 209735680 both read as
    // 209735680. Text with a leading minus wraps as strtoull does, so "-5" reads as 2^64 - 5.
    return std::strtoull(value.asString().c_str(), nullptr, 10);
}

} // namespace

Json::Value VolumeMountPath::toJson() const {
    Json::Value value(Json::objectValue);
    value["mount_path"] = mount_path;
    value["object_id"] = object_id;
    value["image_path"] = image_path;
    value["disk_number"] = disk_number;
    value["device_name"] = device_name;
    value["alias_name"] = alias_name;
    value["partition_number"] = partition_number;
    value["target_partition_number"] = target_partition_number;
    value["volume_uuid"] = volume_uuid;
    value["fs_type"] = fs_type;
    value["valid_offset_length"] = valid_offset_length;
    value["is_system"] = is_system;
    value["is_primary_partition"] = is_primary_partition;
    // std::to_string writes the full unsigned value, such as "18446744073709551615", which
    // readDecimal parses back exactly.
    value["offset"] = std::to_string(offset);
    value["length"] = std::to_string(length);
    value["is_mbr"] = is_mbr;
    return value;
}

// On a null member every lookup gives a null value, so every field reads as empty, zero or false.
// A value that is neither null nor an object makes the first lookup throw.
void VolumeMountPath::fromJson(Json::Value const &value) {
    mount_path = value["mount_path"].asString();
    object_id = value["object_id"].asInt();
    image_path = value["image_path"].asString();
    disk_number = value["disk_number"].asInt();
    device_name = value["device_name"].asString();
    alias_name = value["alias_name"].asString();
    partition_number = value["partition_number"].asInt();
    target_partition_number = value["target_partition_number"].asInt();
    volume_uuid = value["volume_uuid"].asString();
    fs_type = value["fs_type"].asString();
    valid_offset_length = value["valid_offset_length"].asBool();
    is_system = value["is_system"].asBool();
    is_primary_partition = value["is_primary_partition"].asBool();
    offset = readDecimal(value["offset"]);
    length = readDecimal(value["length"]);
    is_mbr = value["is_mbr"].asBool();
}

Json::Value volumeMountMaptoJson(std::map<std::string, VolumeMountPath> const &map) {
    // Stays null until the first insertion turns it into an object, so an empty map is written as
    // null.
    Json::Value value;
    for (const auto &entry : map) {
        value[entry.first] = entry.second.toJson();
    }
    return value;
}

int jsonToVolumeMountMap(Json::Value const &value, std::map<std::string, VolumeMountPath> &map) {
    // Clearing first means the map never keeps earlier content, whatever the outcome.
    map.clear();
    // An array, a string or a number at the top level also returns 0 here, not -1.
    if (!value.isObject()) {
        return 0;
    }
    try {
        for (const std::string &name : value.getMemberNames()) {
            const Json::Value &member = value[name];
            VolumeMountPath entry;
            // This runs before the kind check, so a string or array member throws here and fails
            // the whole map. In practice the name fallback below applies to a null member, or to
            // an object without "mount_path".
            entry.fromJson(member);
            if (!member.isObject() || !member.isMember("mount_path")) {
                entry.mount_path = name;
            }
            map[name] = entry;
        }
    } catch (const Json::Exception &error) {
        // Stored and server-sent maps are outside input: a wrong kind of value
        // is this map's error, not the caller's crash.
        VANE_LOG(ERROR, kComponent, "Cannot read volume mount map: %s", error.what());
        // Members read before the failing one are already in the map; clearing makes the failure
        // all-or-nothing.
        map.clear();
        return -1;
    }
    return 0;
}

std::map<std::string, VolumeMountPath> jsonToVolumeMountMap(Json::Value value) {
    std::map<std::string, VolumeMountPath> map;
    // The 0 or -1 outcome is dropped; a failure shows only as an empty map, the same as null
    // input.
    jsonToVolumeMountMap(static_cast<const Json::Value &>(value), map);
    return map;
}

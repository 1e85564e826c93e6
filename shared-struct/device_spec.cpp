/*
 * Serialises the description of a backed-up machine to JSON, reads it back, and stores it in a
 * file. toJson writes the 64-bit counters as decimal text and hands the mount map, disk layout and
 * volume groups to their own converters; fromJson reverses this. load reads and parses the file
 * with the bounded JSON parser and then always runs fromJson. Because of that, a failed read still
 * resets the description instead of leaving old values in place.
 */
#include "shared-struct/device_spec.h"

#include "core/lib/json/bounded_json.h"

#include <json/reader.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// Leading decimal digits of the value's text; a JSON number reads the same.
uint64_t readCounter(const Json::Value &value) {
    // strtoull stops at the first non-digit and gives 0 when there is no leading digit. For
    // example, "1234abc" reads as 1234, and "" (what asString gives for a null value) reads as 0.
    return std::strtoull(value.asString().c_str(), nullptr, 10);
}

} // namespace

Json::Value DeviceSpec::toJson() const {
    Json::Value value(Json::objectValue);
    value["is_volume"] = is_volume;
    value["is_bootable"] = is_bootable;
    value["is_system_mbr"] = is_system_mbr;
    value["cpu_number"] = cpu_number;
    value["memory_size"] = memory_size;
    // The start time and the image counters go out as strings, which readCounter accepts on the
    // way back in.
    value["snapshot_start_time"] = std::to_string(snapshot_start_time);
    value["mount_map"] = volumeMountMaptoJson(mount_map);
    value["disk_layout"] = diskLayoutToJson(disk_layout);
    if (!images.empty()) {
        Json::Value array(Json::arrayValue);
        for (const Image &image : images) {
            Json::Value entry(Json::objectValue);
            entry["image_name"] = image.image_name;
            entry["length"] = std::to_string(image.length);
            entry["used_length"] = std::to_string(image.used_length);
            entry["original_used_length"] = std::to_string(image.original_used_length);
            entry["excluded_length"] = std::to_string(image.excluded_length);
            entry["changed_length"] = std::to_string(image.changed_length);
            entry["transfer_length"] = std::to_string(image.transfer_length);
            entry["transfer_length_4k"] = std::to_string(image.transfer_length_4k);
            array.append(entry);
        }
        value["images"] = array;
    }
    Json::Value groups(Json::arrayValue);
    for (const VolumeGroup &group : volume_groups) {
        groups.append(group.toJson());
    }
    value["volume_groups"] = groups;
    Json::Value unsupported(Json::arrayValue);
    for (const auto &volume : unsupported_volumes) {
        Json::Value entry(Json::objectValue);
        entry["uuid"] = volume.first;
        entry["alias"] = volume.second;
        unsupported.append(entry);
    }
    value["unsupported_volumes"] = unsupported;
    return value;
}

void DeviceSpec::fromJson(Json::Value &value) {
    // Reading through a const reference makes operator[] look members up without adding null
    // members to the caller's value.
    const Json::Value &in = value;
    is_volume = in["is_volume"].asBool();
    is_bootable = in["is_bootable"].asBool();
    is_system_mbr = in["is_system_mbr"].asBool();
    cpu_number = in["cpu_number"].asInt();
    memory_size = in["memory_size"].asInt();
    snapshot_start_time = readCounter(in["snapshot_start_time"]);
    mount_map = jsonToVolumeMountMap(in["mount_map"]);
    disk_layout = jsonToDiskLayout(in["disk_layout"]);

    // images and volume_groups are cleared before they are filled; unsupported_volumes further
    // down is only appended to.
    images.clear();
    for (const Json::Value &entry : in["images"]) {
        Image image;
        image.image_name = entry["image_name"].asString();
        image.length = readCounter(entry["length"]);
        image.used_length = readCounter(entry["used_length"]);
        image.changed_length = readCounter(entry["changed_length"]);
        image.transfer_length = readCounter(entry["transfer_length"]);
        // Newer counters; older descriptions lack them.
        if (entry.isMember("original_used_length")) {
            image.original_used_length = readCounter(entry["original_used_length"]);
        }
        if (entry.isMember("excluded_length")) {
            image.excluded_length = readCounter(entry["excluded_length"]);
        }
        if (entry.isMember("transfer_length_4k")) {
            image.transfer_length_4k = readCounter(entry["transfer_length_4k"]);
        }
        images.push_back(image);
    }

    volume_groups.clear();
    for (const Json::Value &entry : in["volume_groups"]) {
        Json::Value copy = entry;
        VolumeGroup group;
        group.fromJson(copy);
        volume_groups.push_back(group);
    }

    // isMember is false on a null value, so a null root leaves unsupported_volumes as it was.
    if (in.isMember("unsupported_volumes")) {
        for (const Json::Value &entry : in["unsupported_volumes"]) {
            unsupported_volumes.emplace_back(entry["uuid"].asString(), entry["alias"].asString());
        }
    }
}

int DeviceSpec::save(const std::string &path) const {
    std::ofstream file(path, std::ios::out | std::ios::trunc);
    if (!file) {
        return -1;
    }
    file << toJson().toStyledString();
    file.close();
    // Closing flushes the stream, and checking the stream afterwards catches a write or flush
    // failure that the open check could not see.
    return file ? 0 : -1;
}

int DeviceSpec::load(const std::string &path) {
    std::ifstream file(path);
    std::stringstream text;
    // An unreadable file leaves the text empty and parsed false, while root stays null, so
    // fromJson below resets the description.
    bool readable = static_cast<bool>(file);
    if (readable) {
        text << file.rdbuf();
    }
    Json::Value root;
    bool parsed = readable && boundedjson::parse(text.str(), root, "the device description file");
    try {
        fromJson(root);
    } catch (const Json::Exception &) {
        // A damaged file (a member of the wrong JSON type) reads as an empty
        // description instead of taking the process down.
        Json::Value empty;
        // A null value resets every member fromJson clears or assigns, overwriting what the failed
        // read had filled in. Neither call clears unsupported_volumes.
        fromJson(empty);
        // The result is -1 here even when the text itself parsed.
        parsed = false;
    }
    return parsed ? 0 : -1;
}

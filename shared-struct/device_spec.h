#pragma once

#include "shared-struct/disk_layout.h"
#include "shared-struct/volume_group.h"
#include "shared-struct/volume_mount_map.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

// The description of the backed-up Mac that goes with every backup version:
// machine facts, the images with their length counters, the mount map and the
// disk layout. Stored with the version in the system database and sent to the
// backup server, so its JSON form is an interface with the server. A plain
// value.
class DeviceSpec {
public:
    struct Image {
        std::string image_name;
        // Bytes, set by the backup steps.
        uint64_t length = 0;
        uint64_t used_length = 0;
        uint64_t original_used_length = 0;
        uint64_t excluded_length = 0;
        uint64_t changed_length = 0;
        uint64_t transfer_length = 0;
        uint64_t transfer_length_4k = 0;
    };

    bool is_volume = false;
    bool is_bootable = false;
    bool is_system_mbr = false;
    int cpu_number = 0;
    // MiB.
    int memory_size = 0;
    // Seconds since the epoch on the server's clock.
    uint64_t snapshot_start_time = 0;
    // (uuid, alias) of volumes reported as unsupported.
    std::vector<std::pair<std::string, std::string>> unsupported_volumes;
    std::vector<Image> images;
    std::vector<VolumeGroup> volume_groups;
    // Keyed by APFS volume UUID.
    std::map<std::string, VolumeMountPath> mount_map;
    DiskLayout disk_layout;

    // Counters and the start time are written as decimal text; "images" is
    // left out when there is none.
    Json::Value toJson() const;
    // Fills the description from toJson()'s form; an absent member reads as
    // false, 0 or empty. Numbers stored as text are also accepted as numbers.
    // "unsupported_volumes" is appended to, and only when present. A value
    // the JSON library cannot convert raises its exception.
    void fromJson(Json::Value &value);

    // The styled JSON text to a file (created or truncated): 0, or -1 when the
    // file cannot be written.
    int save(const std::string &path) const;
    // fromJson of the file's JSON (comments allowed), applied whatever the
    // file held (a missing or broken file reads as null): 0, or -1 when the
    // file could not be read or did not parse. A file whose members have the
    // wrong JSON types gives an empty description and -1; nothing is thrown.
    int load(const std::string &path);
};

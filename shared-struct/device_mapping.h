#pragma once

#include <string>
#include <vector>

#include <json/value.h>

// Which source volume went to which destination, per image. Plain values.
struct VolumeMapping {
    std::string source;
    std::string destination;
    bool success = false;

    void clear();
    Json::Value toJson() const;
    // Resets the record, then reads the three keys.
    void fromJson(const Json::Value &value);
};

struct ImageMapping {
    std::vector<VolumeMapping> device_mapping;
    std::string image_name;

    // "device_mapping" is written even when empty.
    Json::Value toJson() const;
    // Replaces the list and the name.
    void fromJson(const Json::Value &value);
};

struct DeviceMappingMap {
    std::vector<ImageMapping> image_mappings;

    void clear();
    Json::Value toJson() const;
    // Replaces the list.
    void fromJson(const Json::Value &value);
};

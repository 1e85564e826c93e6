/*
 * Converts volume mapping records to and from JSON, with VolumeMapping nested in ImageMapping
 * nested in DeviceMappingMap. Each level builds its array from the level below. Reading replaces
 * the current contents rather than appending, so a record can be read into again. Absent keys read
 * as empty strings, false or empty lists.
 */
#include "shared-struct/device_mapping.h"

void VolumeMapping::clear() {
    source.clear();
    destination.clear();
    success = false;
}

Json::Value VolumeMapping::toJson() const {
    Json::Value value(Json::objectValue);
    value["source"] = source;
    value["destination"] = destination;
    value["success"] = success;
    return value;
}

void VolumeMapping::fromJson(const Json::Value &value) {
    clear();
    source = value["source"].asString();
    destination = value["destination"].asString();
    success = value["success"].asBool();
}

Json::Value ImageMapping::toJson() const {
    Json::Value value(Json::objectValue);
    Json::Value mappings(Json::arrayValue);
    for (const VolumeMapping &mapping : device_mapping) {
        mappings.append(mapping.toJson());
    }
    value["device_mapping"] = mappings;
    value["image_name"] = image_name;
    return value;
}

void ImageMapping::fromJson(const Json::Value &value) {
    // Both members are cleared first, so a reused ImageMapping keeps no entries from an earlier
    // read.
    device_mapping.clear();
    image_name.clear();
    // Iterating a missing or null "device_mapping" yields no elements, so the list stays empty.
    for (const Json::Value &element : value["device_mapping"]) {
        VolumeMapping mapping;
        mapping.fromJson(element);
        device_mapping.push_back(mapping);
    }
    image_name = value["image_name"].asString();
}

void DeviceMappingMap::clear() {
    image_mappings.clear();
}

Json::Value DeviceMappingMap::toJson() const {
    Json::Value value(Json::objectValue);
    Json::Value mappings(Json::arrayValue);
    for (const ImageMapping &mapping : image_mappings) {
        mappings.append(mapping.toJson());
    }
    value["image_mappings"] = mappings;
    return value;
}

void DeviceMappingMap::fromJson(const Json::Value &value) {
    image_mappings.clear();
    // A missing "image_mappings" iterates as empty, leaving the map with no images.
    for (const Json::Value &element : value["image_mappings"]) {
        ImageMapping mapping;
        mapping.fromJson(element);
        image_mappings.push_back(mapping);
    }
}

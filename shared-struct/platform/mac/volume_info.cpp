/*
 * Converts the description of one volume to and from JSON, one key per field. Reading assigns
 * every field, so a VolumeInfo can be read into again without stale values. An absent key reads as
 * 0 or an empty string, except actual_used_size, which falls back to used_size.
 */
#include "shared-struct/platform/mac/volume_info.h"

Json::Value VolumeInfo::toJson() const {
    Json::Value value(Json::objectValue);
    value["exclude_reason"] = exclude_reason;
    value["disk_number"] = disk_number;
    value["partition_number"] = partition_number;
    value["role"] = role;
    value["target_partition_number"] = target_partition_number;
    value["alias_name"] = alias_name;
    value["device_name"] = device_name;
    value["image_name"] = image_name;
    value["file_system"] = file_system;
    value["mount_path"] = mount_path;
    value["snapshot_id"] = snapshot_id;
    value["snapshot_uuid"] = snapshot_uuid;
    value["volume_name"] = volume_name;
    value["used_size"] = Json::UInt64(used_size);
    value["actual_used_size"] = Json::UInt64(actual_used_size);
    value["quota"] = Json::UInt64(quota);
    value["reserve"] = Json::UInt64(reserve);
    return value;
}

void VolumeInfo::fromJson(const Json::Value &value) {
    // An absent exclude_reason reads as 0, which is EXCLUDE_REASON_NONE.
    exclude_reason = value["exclude_reason"].asInt();
    disk_number = value["disk_number"].asInt();
    partition_number = value["partition_number"].asInt();
    role = value["role"].asInt();
    target_partition_number = value["target_partition_number"].asInt();
    alias_name = value["alias_name"].asString();
    device_name = value["device_name"].asString();
    image_name = value["image_name"].asString();
    file_system = value["file_system"].asString();
    mount_path = value["mount_path"].asString();
    snapshot_id = value["snapshot_id"].asString();
    snapshot_uuid = value["snapshot_uuid"].asString();
    volume_name = value["volume_name"].asString();
    used_size = value["used_size"].asUInt64();
    // Descriptions written before the mounted size was recorded lack it.
    actual_used_size =
        value.isMember("actual_used_size") ? value["actual_used_size"].asUInt64() : used_size;
    quota = value["quota"].asUInt64();
    reserve = value["reserve"].asUInt64();
}

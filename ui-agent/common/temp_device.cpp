/*
 * Converts a TempDevice to and from the daemon's map: one key per field under the field's own
 * name, with the agent version as a nested map whose keys are major, minor, mini and build.
 */
#include "ui-agent/common/temp_device.h"

#include "lib/protocol/pobject.h"

void TempDevice::Clear() {
    id = 0;
    device_uuid.clear();
    create_time = 0;
    backup_type = vanenvk::BACKUP_TYPE_PC;
    host_name.clear();
    host_ip.clear();
    os_name.clear();
    user_name.clear();
    user_id = 0;
    token.clear();
}

PObject TempDevice::toPObject() const {
    PObject map;
    map["id"] = static_cast<unsigned long long>(id);
    map["device_uuid"] = device_uuid;
    map["create_time"] = static_cast<unsigned long long>(create_time);
    map["backup_type"] = static_cast<int>(backup_type);
    map["host_name"] = host_name;
    map["host_ip"] = host_ip;
    map["os_name"] = os_name;
    map["user_name"] = user_name;
    map["user_id"] = user_id;
    map["token"] = token;
    // The four parts are written through a reference into the map's agent_version entry, not into
    // a copy of it.
    PObject &version = map["agent_version"];
    version["major"] = agent_version.major;
    version["minor"] = agent_version.minor;
    version["mini"] = agent_version.mini;
    version["build"] = agent_version.build;
    return map;
}

void TempDevice::fromPObject(const PObject &map) {
    // Every field, the agent version included, is overwritten from the map; unlike Clear, nothing
    // keeps its old value.
    id = map["id"].asUInt64();
    device_uuid = map["device_uuid"].asString();
    create_time = map["create_time"].asUInt64();
    backup_type = static_cast<vanenvk::BackupType>(map["backup_type"].asInt32());
    host_name = map["host_name"].asString();
    host_ip = map["host_ip"].asString();
    os_name = map["os_name"].asString();
    user_name = map["user_name"].asString();
    user_id = map["user_id"].asUInt32();
    token = map["token"].asString();
    const PObject &version = map["agent_version"];
    agent_version.major = version["major"].asInt32();
    agent_version.minor = version["minor"].asInt32();
    agent_version.mini = version["mini"].asInt32();
    // build is read as text; the other three parts are read as 32-bit numbers.
    agent_version.build = version["build"].asString();
}

#pragma once

#include "ui-agent/common/backup_kinds.h"

#include <cstdint>
#include <string>

class PObject;

// The server's record of the device being linked, as it comes with the task
// template before the link is confirmed.
class TempDevice {
public:
    struct AgentVersion {
        int32_t major = 0;
        int32_t minor = 0;
        int32_t mini = 0;
        std::string build;
    };

    TempDevice() = default;

    // Resets every field but the agent version, whose parts stay as set.
    void Clear();

    PObject toPObject() const;
    void fromPObject(const PObject &map);

    uint64_t id = 0;
    std::string device_uuid;
    uint64_t create_time = 0;
    vanenvk::BackupType backup_type = vanenvk::BACKUP_TYPE_PC;
    std::string host_name;
    std::string host_ip;
    std::string os_name;
    std::string user_name;
    uint32_t user_id = 0;
    std::string token;
    AgentVersion agent_version;
};

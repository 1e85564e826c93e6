#pragma once

#include "shared-struct/log_type.h"

#include <cstdint>
#include <string>

class PObject;

// One activity-log or running-task-log entry.
struct LogData {
    // Row id in the activity-log database; 0 for an entry not read from it.
    int32_t id = 0;
    // Seconds since the Unix epoch.
    uint64_t time = 0;
    vanenvk::LogType type = vanenvk::LOG_INTERNAL_ERROR;
    // The entry's parameters as JSON text.
    std::string event;
    // Lets the activity-log upload queue take the entry without a task id.
    bool force_upload = false;

    // The entry as the status handler writes it into a map ("id", "time",
    // "type", "event"); missing keys read as 0 or empty, so a map without
    // "type" gives type 0.
    static LogData fromPObject(const PObject &object);
};

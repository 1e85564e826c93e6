#pragma once

// The entries of one log type in the log database, oldest first. Header-only:
// its users link the log database already.

#include "log/log-db.h"

#include <list>

namespace vanetest {

inline std::list<LogData> storedLogs(int type) {
    std::list<LogData> all;
    LogDB::dumpLogs(all, 0, -1);
    std::list<LogData> found;
    for (const LogData &entry : all) {
        if (entry.type == type) {
            found.push_back(entry);
        }
    }
    return found;
}

} // namespace vanetest

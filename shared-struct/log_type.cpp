#include "shared-struct/log_type.h"

namespace vanenvk {

// Held once for the whole program; nothing reads it during static initialisation.
const std::map<LogType, LogLevel> LogLevelMap = {
#define L(type, level)                                                                             \
    { static_cast<LogType>(type), level }
#include "shared-struct/log_type_table.inc"
#undef L
};

bool isKnownLogType(int32_t type) {
    return LogLevelMap.count(static_cast<LogType>(type)) != 0;
}

} // namespace vanenvk

#pragma once

#include <cstdint>

// What the server's task records say about a machine and what of it is
// backed up. Both travel as signed 32-bit integers; values outside the named
// ones are kept as they are.
namespace vanenvk {

enum BackupType : int32_t {
    BACKUP_TYPE_PC = 2,
    BACKUP_TYPE_PHYSICAL_SERVER = 3,
};

enum SourceType : int32_t {
    SOURCE_TYPE_ENTIRE_DEVICE = 1,
    SOURCE_TYPE_SYSTEM_VOLUMES = 2,
    SOURCE_TYPE_CUSTOM_VOLUMES = 3,
};

} // namespace vanenvk

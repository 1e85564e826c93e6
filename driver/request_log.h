#pragma once

#include <libkern/OSTypes.h>

namespace driver {

// Timing record of one completed disk request, as the disk hands it to the
// request log.
struct RequestLog {
    UInt32 deviceFlags; // disk id << 16 | the flag bits below
    UInt32 reserved0;
    UInt64 offset; // bytes
    UInt32 length; // bytes
    UInt32 reserved1;
    UInt64 duration; // nanoseconds
};
static_assert(sizeof(RequestLog) == 32, "the record is copied as 32 bytes");

// Flag bits of RequestLog::deviceFlags.
constexpr UInt32 kRequestLogReadMiss = 0x1; // the read was sent to the daemon
constexpr UInt32 kRequestLogZeroFill = 0x2; // the read covered only unused blocks
constexpr UInt32 kRequestLogWrite = 0x100;

constexpr UInt32 kRequestLogDeviceShift = 16;

} // namespace driver

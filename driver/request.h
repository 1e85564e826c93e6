#pragma once

#include <libkern/OSTypes.h>

namespace driver {

// One queued I/O of a virtual disk, waiting for the daemon. Allocated from the
// kernel heap; `data` is an owned copy of a write's bytes (null for a read).
struct Request {
    SInt32 deviceId;
    SInt32 requestId;
    SInt32 type; // kRequestTypeRead or kRequestTypeWrite
    UInt64 offset;
    UInt64 length;
    UInt8 *data;
    Request *next;
};

// Request ids repeat after 999999.
constexpr UInt32 kRequestIdCycle = 1000000;

} // namespace driver

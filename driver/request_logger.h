#pragma once

#include "driver/log_queue.h"

#include "driver/request_log.h"

#include <IOKit/IOReturn.h>
#include <libkern/OSTypes.h>

class IOMemoryDescriptor;
struct IOLock;

namespace driver {

// The driver's request log: one timing record per completed disk request,
// drained by the daemon's poller. Bounded: once full, the oldest record makes
// room and is counted as dropped.
class RequestLogger {
public:
    static constexpr UInt32 kWireSize = 32;
    static constexpr UInt32 kBatchRecords = 500;
    static constexpr UInt32 kEndMarker = 0xFFFFFFFF;
    static constexpr UInt32 kDefaultMaxRecords = 65536;

    explicit RequestLogger(UInt32 maxRecords = kDefaultMaxRecords);
    ~RequestLogger();
    RequestLogger(const RequestLogger &) = delete;
    RequestLogger &operator=(const RequestLogger &) = delete;

    void insertLog(const RequestLog *record);
    // Moves up to 500 records (as many as fit) into the prepared descriptor at a
    // stride of 32 bytes; when fewer than 500 came and room remains, 0xFFFFFFFF
    // follows the last one.
    IOReturn getLog(IOMemoryDescriptor *descriptor);

    UInt32 getCount() const;
    UInt64 getDropped() const;

private:
    struct Element;

    IOLock *m_lock;
    LogQueue<Element> m_queue;
    UInt32 m_maxRecords;
    UInt64 m_dropped = 0;
};

} // namespace driver

#pragma once

#include "driver/log_queue.h"

#include <IOKit/IOReturn.h>
#include <libkern/OSTypes.h>

class IOMemoryDescriptor;
struct IOLock;

namespace driver {

// The driver's text log: entries of 256 bytes, "seconds:nanoseconds " of the
// uptime followed by the message, drained by the daemon's poller. Bounded: once
// full, the oldest entry makes room and is counted as dropped.
class Logger {
public:
    static constexpr UInt32 kEntrySize = 256;
    static constexpr UInt32 kBatchEntries = 500;
    static constexpr UInt32 kDefaultMaxEntries = 4096;

    explicit Logger(UInt32 maxEntries = kDefaultMaxEntries);
    ~Logger();
    Logger(const Logger &) = delete;
    Logger &operator=(const Logger &) = delete;

    void insertLog(const char *text);
    // Moves up to 500 entries (as many as fit) into the prepared descriptor at a
    // stride of 256 bytes; the rest of the buffer is left as it was.
    IOReturn getLog(IOMemoryDescriptor *descriptor);

    UInt32 getCount() const;
    UInt64 getDropped() const;

private:
    struct Entry;

    IOLock *m_lock;
    LogQueue<Entry> m_queue;
    UInt32 m_maxEntries;
    UInt64 m_dropped = 0;
};

} // namespace driver

#include "driver/logger.h"

#include <IOKit/IOLib.h>
#include <IOKit/IOMemoryDescriptor.h>
#include <kern/clock.h>

#include <libkern/libkern.h>

namespace driver {

struct Logger::Entry {
    Entry *next;
    char text[kEntrySize];
};

Logger::Logger(UInt32 maxEntries)
    : m_lock(IOLockAlloc()), m_maxEntries(maxEntries < 1 ? 1 : maxEntries) {}

Logger::~Logger() {
    Entry *entry = m_queue.head;
    while (entry != nullptr) {
        Entry *next = entry->next;
        IOFree(entry, sizeof(Entry));
        entry = next;
    }
    IOLockFree(m_lock);
}

void Logger::insertLog(const char *text) {
    auto *entry = static_cast<Entry *>(IOMalloc(sizeof(Entry)));
    if (entry == nullptr) {
        return;
    }
    // Whole entries cross to user space: nothing of earlier heap content may ride along.
    memset(entry, 0, sizeof(Entry));

    Entry *dropped = nullptr;
    IOLockLock(m_lock);
    clock_sec_t secs = 0;
    clock_nsec_t nanosecs = 0;
    clock_get_system_nanotime(&secs, &nanosecs);
    int prefix = snprintf(entry->text, kEntrySize, "%06lu:%09d ", secs, static_cast<int>(nanosecs));
    if (prefix < 0 || prefix >= static_cast<int>(kEntrySize)) {
        prefix = 0;
    }
    // The message follows the prefix actually written, which grows by a digit
    // with every power of ten of the uptime in seconds.
    const size_t room = kEntrySize - 1 - static_cast<size_t>(prefix);
    if (text != nullptr) {
        memcpy(entry->text + prefix, text, strnlen(text, room));
    }
    entry->text[kEntrySize - 1] = '\0';

    dropped = m_queue.push(entry, m_maxEntries);
    if (dropped != nullptr) {
        ++m_dropped;
    }
    IOLockUnlock(m_lock);

    if (dropped != nullptr) {
        IOFree(dropped, sizeof(Entry));
    }
}

IOReturn Logger::getLog(IOMemoryDescriptor *descriptor) {
    if (descriptor == nullptr) {
        return kIOReturnBadArgument;
    }
    UInt64 limit = descriptor->getLength() / kEntrySize;
    if (limit > kBatchEntries) {
        limit = kBatchEntries;
    }

    // Taken off the list under the lock, written and freed after it.
    IOLockLock(m_lock);
    Entry *batch = m_queue.take(limit);
    IOLockUnlock(m_lock);

    UInt64 index = 0;
    while (batch != nullptr) {
        Entry *next = batch->next;
        descriptor->writeBytes(index * kEntrySize, batch->text, kEntrySize);
        IOFree(batch, sizeof(Entry));
        batch = next;
        ++index;
    }
    return kIOReturnSuccess;
}

UInt32 Logger::getCount() const {
    IOLockLock(m_lock);
    const UInt32 count = m_queue.count;
    IOLockUnlock(m_lock);
    return count;
}

UInt64 Logger::getDropped() const {
    IOLockLock(m_lock);
    const UInt64 dropped = m_dropped;
    IOLockUnlock(m_lock);
    return dropped;
}

} // namespace driver

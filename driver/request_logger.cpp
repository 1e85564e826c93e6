/*
 * Keeps a bounded, lock-guarded queue of copied request timing records and moves them out into a
 * caller's descriptor at a fixed 32-byte stride. insertLog copies the record into a heap element
 * before locking, pushes it under the lock, and frees any element the push returns after
 * unlocking, counting it as dropped. getLog detaches a batch under the lock, then encodes, writes
 * and frees each element with the lock released. getCount and getDropped only read under the same
 * lock.
 */
#include "driver/request_logger.h"

#include <IOKit/IOLib.h>
#include <IOKit/IOMemoryDescriptor.h>

#include <libkern/libkern.h>

namespace driver {

// Queue node holding its own copy of a record; every node is released with IOFree of
// sizeof(Element), wherever it leaves the queue.
struct RequestLogger::Element {
    Element *next;
    RequestLog record;
};

namespace {

// The record as the daemon reads it: u32 id and flags at 0, u64 offset at 4,
// u32 length at 12, u32 0 at 16, u64 duration at 20 (little-endian, as the host).
constexpr UInt32 kWireWritten = 28;

// Fills 28 bytes at fixed offsets, with a zero word at 16; the last 4 bytes of each 32-byte slot
// are never written.
void encode(const RequestLog &record, UInt8 *wire) {
    const UInt32 reserved = 0;
    memcpy(wire + 0, &record.deviceFlags, 4);
    memcpy(wire + 4, &record.offset, 8);
    memcpy(wire + 12, &record.length, 4);
    memcpy(wire + 16, &reserved, 4);
    memcpy(wire + 20, &record.duration, 8);
}

} // namespace

// A cap of 0 is raised to 1, so the logger always keeps at least the newest record.
RequestLogger::RequestLogger(UInt32 maxRecords)
    : m_lock(IOLockAlloc()), m_maxRecords(maxRecords < 1 ? 1 : maxRecords) {}

// Frees every record that was never drained, then the lock.
RequestLogger::~RequestLogger() {
    Element *element = m_queue.head;
    while (element != nullptr) {
        Element *next = element->next;
        IOFree(element, sizeof(Element));
        element = next;
    }
    IOLockFree(m_lock);
}

void RequestLogger::insertLog(const RequestLog *record) {
    if (record == nullptr) {
        return;
    }
    // Allocating before taking the lock keeps the critical section to the push alone; if
    // allocation fails, the record is lost without being counted as dropped.
    auto *element = static_cast<Element *>(IOMalloc(sizeof(Element)));
    if (element == nullptr) {
        return;
    }
    element->next = nullptr;
    memcpy(&element->record, record, sizeof(RequestLog));

    Element *dropped = nullptr;
    IOLockLock(m_lock);
    // A non-null result is an element the queue let go to stay within m_maxRecords.
    dropped = m_queue.push(element, m_maxRecords);
    if (dropped != nullptr) {
        ++m_dropped;
    }
    IOLockUnlock(m_lock);

    if (dropped != nullptr) {
        IOFree(dropped, sizeof(Element));
    }
}

IOReturn RequestLogger::getLog(IOMemoryDescriptor *descriptor) {
    if (descriptor == nullptr) {
        return kIOReturnBadArgument;
    }
    const IOByteCount capacity = descriptor->getLength();
    // As many whole slots as the buffer holds: 16000 bytes give 500, and 96 bytes give 3.
    UInt64 limit = capacity / kWireSize;
    if (limit > kBatchRecords) {
        limit = kBatchRecords;
    }

    // Taken off the list under the lock, written and freed after it.
    IOLockLock(m_lock);
    Element *batch = m_queue.take(limit);
    IOLockUnlock(m_lock);

    UInt64 index = 0;
    while (batch != nullptr) {
        Element *next = batch->next;
        UInt8 wire[kWireWritten];
        encode(batch->record, wire);
        descriptor->writeBytes(index * kWireSize, wire, sizeof wire);
        IOFree(batch, sizeof(Element));
        batch = next;
        ++index;
    }
    const IOByteCount markerAt = index * kWireSize;
    // The marker needs 4 free bytes after the last slot: 3 records in 16000 bytes put it at 96,
    // but 3 records in a 96-byte buffer leave no room, so none is written.
    if (index < kBatchRecords && markerAt + sizeof(kEndMarker) <= capacity) {
        const UInt32 marker = kEndMarker;
        descriptor->writeBytes(markerAt, &marker, sizeof marker);
    }
    return kIOReturnSuccess;
}

UInt32 RequestLogger::getCount() const {
    IOLockLock(m_lock);
    const UInt32 count = m_queue.count;
    IOLockUnlock(m_lock);
    return count;
}

UInt64 RequestLogger::getDropped() const {
    IOLockLock(m_lock);
    const UInt64 dropped = m_dropped;
    IOLockUnlock(m_lock);
    return dropped;
}

} // namespace driver

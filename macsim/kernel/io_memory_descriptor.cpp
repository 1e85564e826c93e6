/*
 * Implements descriptors over a caller's buffer and the maps made of them. A descriptor counts
 * prepare calls atomically and copies bytes only while that count is above zero; complete lowers
 * it, never below zero. It tracks the end of the furthest byte written, by writeBytes or through
 * any writable map, for writtenExtent. A map records the descriptor's own address and length and
 * holds a reference to it, which IOMemoryMap::free drops.
 */
#include <IOKit/IOMemoryDescriptor.h>

#include <libkern/OSAtomic.h>

#include <cstring>
#include <new>

IOMemoryDescriptor *IOMemoryDescriptor::withAddress(void *address, IOByteCount length,
                                                    IODirection direction) {
    // A zero length is accepted; every read or write on it then moves 0 bytes.
    if (address == nullptr) {
        return nullptr;
    }
    auto *descriptor = new IOMemoryDescriptor;
    if (descriptor == nullptr) {
        return nullptr;
    }
    // On a failed init, release drops the only reference.
    if (!descriptor->init()) {
        descriptor->release();
        return nullptr;
    }
    descriptor->m_address = static_cast<UInt8 *>(address);
    descriptor->m_length = length;
    descriptor->m_direction = direction;
    return descriptor;
}

IOByteCount IOMemoryDescriptor::getLength() const {
    return m_length;
}

IODirection IOMemoryDescriptor::getDirection() const {
    return m_direction;
}

IOReturn IOMemoryDescriptor::prepare(IODirection) {
    OSIncrementAtomic(&m_prepared);
    return kIOReturnSuccess;
}

IOReturn IOMemoryDescriptor::complete(IODirection) {
    SInt32 prepared = __atomic_load_n(&m_prepared, __ATOMIC_SEQ_CST);
    // Lowers the count only while it is positive, so a complete without a matching prepare leaves
    // it at 0.
    while (prepared > 0 && !OSCompareAndSwap(UInt32(prepared), UInt32(prepared - 1),
                                             reinterpret_cast<volatile UInt32 *>(&m_prepared))) {
        prepared = __atomic_load_n(&m_prepared, __ATOMIC_SEQ_CST);
    }
    return kIOReturnSuccess;
}

IOByteCount IOMemoryDescriptor::readBytes(IOByteCount offset, void *bytes, IOByteCount length) {
    if (__atomic_load_n(&m_prepared, __ATOMIC_SEQ_CST) == 0 || offset >= m_length ||
        bytes == nullptr) {
        return 0;
    }
    // Clamps to the bytes left: offset 40, length 100 on a 64-byte descriptor copies 24.
    const IOByteCount count = length < m_length - offset ? length : m_length - offset;
    std::memcpy(bytes, m_address + offset, count);
    return count;
}

IOByteCount IOMemoryDescriptor::writeBytes(IOByteCount offset, const void *bytes,
                                           IOByteCount length) {
    if (__atomic_load_n(&m_prepared, __ATOMIC_SEQ_CST) == 0 || offset >= m_length ||
        bytes == nullptr) {
        return 0;
    }
    const IOByteCount count = length < m_length - offset ? length : m_length - offset;
    std::memcpy(m_address + offset, bytes, count);
    // Writing 10 bytes at offset 20 raises the extent to at least 30.
    noteWritten(offset + count);
    return count;
}

IOByteCount IOMemoryDescriptor::writtenExtent() const {
    return __atomic_load_n(&m_writtenExtent, __ATOMIC_SEQ_CST);
}

void IOMemoryDescriptor::noteWritten(UInt64 end) {
    UInt64 seen = __atomic_load_n(&m_writtenExtent, __ATOMIC_SEQ_CST);
    // Keeps the largest end seen; a failed exchange reloads `seen`, and the loop stops once
    // another thread has stored an end at least as far.
    while (seen < end && !__atomic_compare_exchange_n(&m_writtenExtent, &seen, end, false,
                                                      __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    }
}

IOMemoryMap *IOMemoryDescriptor::map(IOOptionBits options) {
    auto *mapping = new IOMemoryMap;
    if (mapping == nullptr) {
        return nullptr;
    }
    if (!mapping->init()) {
        mapping->release();
        return nullptr;
    }
    // A writable map can change any byte, so the extent becomes the whole length.
    if ((options & kIOMapReadOnly) == 0) {
        noteWritten(m_length);
    }
    // The reference taken here keeps the descriptor alive as long as the map.
    retain();
    mapping->m_descriptor = this;
    mapping->m_address = reinterpret_cast<IOVirtualAddress>(m_address);
    mapping->m_length = m_length;
    mapping->m_options = options;
    return mapping;
}

IOVirtualAddress IOMemoryMap::getVirtualAddress() const {
    return m_address;
}

mach_vm_address_t IOMemoryMap::getAddress() const {
    return m_address;
}

IOByteCount IOMemoryMap::getLength() const {
    return m_length;
}

mach_vm_size_t IOMemoryMap::getSize() const {
    return m_length;
}

IOOptionBits IOMemoryMap::getMapOptions() const {
    return m_options;
}

IOMemoryDescriptor *IOMemoryMap::getMemoryDescriptor() const {
    return m_descriptor;
}

void IOMemoryMap::free() {
    if (m_descriptor != nullptr) {
        m_descriptor->release();
        m_descriptor = nullptr;
    }
    OSObject::free();
}

#pragma once

#include <IOKit/IOReturn.h>
#include <IOKit/IOTypes.h>
#include <libkern/c++/OSObject.h>

class IOMemoryMap;

// Memory of a caller (a client's buffer, a storage request's buffer) that the
// kernel reaches only through this object. readBytes and writeBytes work only
// between prepare() and complete(), so a missing prepare shows as 0 bytes
// moved; map() works at any time.
class IOMemoryDescriptor : public OSObject {
public:
    // A descriptor over [address, address + length); the caller keeps the memory
    // alive for the descriptor's life. Null for a null address.
    static IOMemoryDescriptor *withAddress(void *address, IOByteCount length,
                                           IODirection direction);

    virtual IOByteCount getLength() const;
    virtual IODirection getDirection() const;

    virtual IOReturn prepare(IODirection forDirection = kIODirectionNone);
    virtual IOReturn complete(IODirection forDirection = kIODirectionNone);

    // Copy out of / into the described memory starting at offset; returns the
    // bytes copied (fewer when the range runs past the end, 0 when unprepared).
    virtual IOByteCount readBytes(IOByteCount offset, void *bytes, IOByteCount length);
    virtual IOByteCount writeBytes(IOByteCount offset, const void *bytes, IOByteCount length);

    // Maps the whole memory into the kernel (kIOMapAnywhere, kIOMapReadOnly);
    // the caller releases the map. Null when the descriptor has no memory.
    virtual IOMemoryMap *map(IOOptionBits options = 0);

    // Not of the kernel's interface; for the simulated machine, which moves a
    // client's buffer across a socket: the end of the furthest byte written
    // through writeBytes (the whole length once a writable mapping was made).
    IOByteCount writtenExtent() const;

protected:
    IOMemoryDescriptor() = default;
    ~IOMemoryDescriptor() override = default;

private:
    UInt8 *m_address = nullptr;
    IOByteCount m_length = 0;
    IODirection m_direction = kIODirectionNone;
    volatile SInt32 m_prepared = 0;
    volatile UInt64 m_writtenExtent = 0;

    void noteWritten(UInt64 end);
};

// A mapping of a descriptor's memory; holds a reference to the descriptor.
class IOMemoryMap : public OSObject {
public:
    virtual IOVirtualAddress getVirtualAddress() const;
    virtual mach_vm_address_t getAddress() const;
    virtual IOByteCount getLength() const;
    virtual mach_vm_size_t getSize() const;
    virtual IOOptionBits getMapOptions() const;
    virtual IOMemoryDescriptor *getMemoryDescriptor() const;

protected:
    friend class IOMemoryDescriptor;
    IOMemoryMap() = default;
    void free() override;

private:
    IOMemoryDescriptor *m_descriptor = nullptr;
    IOVirtualAddress m_address = 0;
    IOByteCount m_length = 0;
    IOOptionBits m_options = 0;
};

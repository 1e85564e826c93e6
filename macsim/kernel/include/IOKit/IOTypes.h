#pragma once

#include <libkern/OSTypes.h>

typedef UInt64 IOByteCount;
typedef UInt32 IOOptionBits;
typedef uintptr_t IOVirtualAddress;
typedef UInt64 mach_vm_address_t;
typedef UInt64 mach_vm_size_t;

// Which way data moves relative to memory: In = into memory (a device read),
// Out = out of memory (a device write).
typedef IOOptionBits IODirection;
enum : IOOptionBits {
    kIODirectionNone = 0x0,
    kIODirectionIn = 0x1,
    kIODirectionOut = 0x2,
    kIODirectionOutIn = kIODirectionOut | kIODirectionIn,
    kIODirectionInOut = kIODirectionIn | kIODirectionOut,
};

// Options of IOMemoryDescriptor::map.
enum : IOOptionBits {
    kIOMapAnywhere = 0x00000001,
    kIOMapReadOnly = 0x00001000,
};

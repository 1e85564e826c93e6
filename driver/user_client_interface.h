#pragma once

// What crosses between the daemon and the kernel extension's user client: the
// selectors and the fixed structures (little-endian, packed).

#include <libkern/OSTypes.h>

enum FunctionIndex : UInt32 {
    FunctionIndexOpen = 0,
    FunctionIndexClose = 1,
    FunctionIndexGetCount = 2,
    FunctionIndexGetDeviceInfo = 3,
    FunctionIndexRemove = 4,
    FunctionIndexAdd = 5,
    FunctionIndexTest = 6,
    FunctionIndexGetLog = 7,
    FunctionIndexGetRequestLog = 8,
    FunctionIndexGetVersion = 9,
    FunctionIndexSetBlocking = 10,
    FunctionIndexGetBlocking = 11,
    FunctionIndexPopRequests = 12,
    FunctionIndexSetReadResponse = 13,
    FunctionIndexSetAllZeroSkip = 14,
    FunctionIndexSetDeviceDummy = 15,
    FunctionIndexSetUsedBitmap = 16,
    FunctionIndexSetWriteBlocking = 17,
    FunctionIndexGetWriteBlocking = 18,
    FunctionIndexSetCacheMaxNode = 19,
    FunctionIndexCount = 20,
};

#pragma pack(push, 1)

// Input of FunctionIndexAdd.
struct RegisterStruct_v2 {
    char name[96]; // NUL-terminated within the 96 bytes
    UInt64 size;   // bytes
    UInt8 writeProtect;
    UInt8 padding[7];
};
static_assert(sizeof(RegisterStruct_v2) == 112, "wire size");

// Output of FunctionIndexGetDeviceInfo.
struct DeviceInfoStruct {
    UInt32 id;
    UInt32 padding;
    UInt64 size;
    char name[96];
};
static_assert(sizeof(DeviceInfoStruct) == 112, "wire size");

// Output of FunctionIndexGetVersion.
struct InfoVersionStruct {
    char version[96];
};
static_assert(sizeof(InfoVersionStruct) == 96, "wire size");

// Input of FunctionIndexSetAllZeroSkip; only the first byte of flag counts.
struct SetAllZeroSkip {
    SInt32 deviceId;
    UInt32 flag;
};
static_assert(sizeof(SetAllZeroSkip) == 8, "wire size");

#pragma pack(pop)

// The version FunctionIndexGetVersion answers.
#define HALCYRA_KEXT_INTERFACE_VERSION "1.7"

// Answers of FunctionIndexPopRequests.
constexpr UInt64 kPopNothingQueued = 0;
constexpr UInt64 kPopRecords = 1;
constexpr UInt64 kPopBufferTooSmall = 2;

// A popped record: u32 device id, u32 request id, u32 type, u64 offset, u64
// length, then the data of a write.
constexpr UInt32 kRequestHeaderSize = 28;
constexpr UInt32 kRequestTypeRead = 0;
constexpr UInt32 kRequestTypeWrite = 1;

// A read answer: u32 device id, u64 offset, u64 length, then the data.
constexpr UInt32 kReadAnswerHeaderSize = 20;

// A used-bitmap buffer: 4096 unused bytes, then u32 device id, i32 bytes per
// bit, i32 bitmap length, then the bitmap.
constexpr UInt32 kBitmapHeaderOffset = 4096;
constexpr UInt32 kBitmapDataOffset = 4108;

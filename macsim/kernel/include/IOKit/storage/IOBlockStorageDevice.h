#pragma once

#include <IOKit/IOService.h>

class IOMemoryDescriptor;

// Options of one storage request; nothing in it is used here.
struct IOStorageAttributes {
    IOOptionBits options;
    UInt32 reserved0032;
    UInt64 reserved0064;
};

typedef void (*IOStorageCompletionAction)(void *target, void *parameter, IOReturn status,
                                          UInt64 actualByteCount);

// Whom to tell that a storage request has ended.
struct IOStorageCompletion {
    void *target;
    IOStorageCompletionAction action;
    void *parameter;
};

struct IOBlockStorageDeviceExtent {
    UInt64 blockStart;
    UInt64 blockCount;
};

class IOStorage {
public:
    // Calls the completion's action, if it has one.
    static void complete(IOStorageCompletion *completion, IOReturn status,
                         UInt64 actualByteCount = 0);
};

// A block device below the storage stack. Registering it builds its media: the
// stack names it "diskN" (the "BSD Name" property), calls it "<vendor>
// <product> Media", and sends block I/O into doAsyncReadWrite from its I/O
// threads, each waiting for the completion of its request. A request that
// doAsyncReadWrite refuses (returns an error) ends with that error.
class IOBlockStorageDevice : public IOService {
public:
    virtual IOReturn doEjectMedia() = 0;
    virtual IOReturn doFormatMedia(UInt64 byteCapacity) = 0;
    virtual UInt32 doGetFormatCapacities(UInt64 *capacities, UInt32 capacitiesMaxCount) const = 0;
    virtual IOReturn doLockUnlockMedia(bool doLock) = 0;
    virtual IOReturn doSynchronizeCache() = 0;
    virtual char *getVendorString() = 0;
    virtual char *getProductString() = 0;
    virtual char *getRevisionString() = 0;
    virtual char *getAdditionalDeviceInfoString() = 0;
    virtual IOReturn reportBlockSize(UInt64 *blockSize) = 0;
    virtual IOReturn reportEjectability(bool *isEjectable) = 0;
    virtual IOReturn reportLockability(bool *isLockable) = 0;
    virtual IOReturn reportMaxValidBlock(UInt64 *maxBlock) = 0;
    virtual IOReturn reportMediaState(bool *mediaPresent, bool *changedState) = 0;
    virtual IOReturn reportPollRequirements(bool *pollRequired, bool *pollIsExpensive) = 0;
    virtual IOReturn reportRemovability(bool *isRemovable) = 0;
    virtual IOReturn reportWriteProtection(bool *isWriteProtected) = 0;
    virtual IOReturn getWriteCacheState(bool *enabled) = 0;
    virtual IOReturn setWriteCacheState(bool enabled) = 0;
    virtual IOReturn doAsyncReadWrite(IOMemoryDescriptor *buffer, UInt64 block, UInt64 nblks,
                                      IOStorageAttributes *attributes,
                                      IOStorageCompletion *completion) = 0;
    virtual IOReturn requestIdle();
    virtual IOReturn doDiscard(UInt64 block, UInt64 nblks);
    virtual IOReturn doUnmap(IOBlockStorageDeviceExtent *extents, UInt32 extentsCount,
                             UInt32 options = 0);
};

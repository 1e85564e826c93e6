#pragma once

#include "driver/com_norvane_halcyra_readcache_v2.h"
#include "driver/request.h"

#include <IOKit/storage/IOBlockStorageDevice.h>

class OSString;
class com_norvane_halcyra_main_v2;
struct IOLock;

// One virtual disk. Its content lives in the daemon: every write is copied,
// queued for the daemon and completed once queued; a read of used blocks is
// served from the read cache or queued and completed when the daemon's answer
// has reached the cache; a read of blocks the used-block bitmap marks unused
// is answered with zeroes at once. The queue holds at most 3 requests while
// the disk runs, which paces writers to the daemon.
//
// Lock order: the service's lock before this disk's lock, never the reverse;
// neither is held while sleeping.
class com_norvane_halcyra_blockdevice_v2 : public IOBlockStorageDevice {
public:
    static constexpr UInt64 kBlockSize = 512;
    static constexpr SInt32 kMaxQueued = 3;
    static constexpr UInt64 kAllZeroSkipMinimum = 1048576;
    static constexpr unsigned kBlockedPollMs = 100;
    static constexpr unsigned kWaitPollMs = 2;

    com_norvane_halcyra_blockdevice_v2();

    using IOBlockStorageDevice::init;
    virtual bool init(OSString *name, UInt64 size, OSDictionary *properties);
    bool attach(IOService *provider) override;
    void detach(IOService *provider) override;
    bool start(IOService *provider) override;
    void stop(IOService *provider) override;
    bool terminate(IOOptionBits options) override;

    IOReturn doEjectMedia() override;
    IOReturn doFormatMedia(UInt64 byteCapacity) override;
    UInt32 doGetFormatCapacities(UInt64 *capacities, UInt32 capacitiesMaxCount) const override;
    IOReturn doLockUnlockMedia(bool doLock) override;
    IOReturn doSynchronizeCache() override;
    char *getVendorString() override;
    char *getProductString() override;
    char *getRevisionString() override;
    char *getAdditionalDeviceInfoString() override;
    IOReturn reportBlockSize(UInt64 *blockSize) override;
    IOReturn reportEjectability(bool *isEjectable) override;
    IOReturn reportLockability(bool *isLockable) override;
    IOReturn reportMaxValidBlock(UInt64 *maxBlock) override;
    IOReturn reportMediaState(bool *mediaPresent, bool *changedState) override;
    IOReturn reportPollRequirements(bool *pollRequired, bool *pollIsExpensive) override;
    IOReturn reportRemovability(bool *isRemovable) override;
    IOReturn reportWriteProtection(bool *isWriteProtected) override;
    IOReturn getWriteCacheState(bool *enabled) override;
    IOReturn setWriteCacheState(bool enabled) override;
    IOReturn doAsyncReadWrite(IOMemoryDescriptor *buffer, UInt64 block, UInt64 nblks,
                              IOStorageAttributes *attributes,
                              IOStorageCompletion *completion) override;
    IOReturn requestIdle() override;
    IOReturn doDiscard(UInt64 block, UInt64 nblks) override;
    IOReturn doUnmap(IOBlockStorageDeviceExtent *extents, UInt32 extentsCount,
                     UInt32 options) override;

    virtual OSString *getDeviceName();
    // The "BSD Name" the storage stack gave the disk, or null.
    virtual OSString *getBSDName();

    // For the driver service.
    void setDeviceId(UInt32 id);
    UInt32 getDeviceId() const;
    UInt64 getSize() const;
    void setWriteProtect(bool flag);
    void setAllZeroSkip(bool flag);
    void setDummy();
    void setRunning(bool running);
    void setCacheMaxNode(SInt32 maxNode);
    // Takes `data` (kernel heap, `length` bytes).
    IOReturn updateReadCache(UInt64 offset, UInt64 length, void *data);
    // Takes `bitmap` (kernel heap, `bitmapBytes` bytes) and drops the earlier one.
    void setUsedBitmap(SInt32 bytesPerBit, SInt32 bitmapBytes, UInt8 *bitmap);
    // The queued requests that fit, oldest first, into the descriptor; answer
    // kPopNothingQueued, kPopRecords, or kPopBufferTooSmall with the size the
    // first record needs written at offset 0 (nothing dequeued). *used is how
    // many bytes of the descriptor were written.
    void popRequests(UInt64 *answer, IOMemoryDescriptor *descriptor, UInt64 *used);

protected:
    ~com_norvane_halcyra_blockdevice_v2() override;
    void free() override;

private:
    friend struct BlockDeviceProbe; // tests

    IOReturn read(com_norvane_halcyra_main_v2 *provider, IOMemoryDescriptor *buffer, UInt64 offset,
                  UInt64 length, UInt64 started, IOStorageCompletion *completion);
    IOReturn write(com_norvane_halcyra_main_v2 *provider, IOMemoryDescriptor *buffer, UInt64 offset,
                   UInt64 length, UInt64 started, IOStorageCompletion *completion);
    void finish(com_norvane_halcyra_main_v2 *provider, UInt32 flags, UInt64 offset, UInt64 length,
                UInt64 started, IOStorageCompletion *completion);
    void pushRequest(driver::Request *request);
    bool isIntervalUsed(UInt64 offset, UInt64 length) const;
    void markIntervalUsed(UInt64 offset, UInt64 length);

    UInt32 m_id = 0;
    UInt64 m_size = 0;
    OSString *m_name = nullptr;
    // Read by I/O threads while the service detaches the disk.
    com_norvane_halcyra_main_v2 *volatile m_provider = nullptr;
    IOLock *m_lock = nullptr;
    UInt32 m_nextRequestId = 0;
    driver::Request *m_queueHead = nullptr;
    driver::Request *m_queueTail = nullptr;
    SInt32 m_queueCount = 0;
    com_norvane_halcyra_readcache_v2 m_readCache;
    volatile UInt8 m_running = 0;
    volatile UInt8 m_allZeroSkip = 0;
    volatile UInt8 m_dummy = 0;
    volatile UInt8 m_writeProtect = 0;
    SInt32 m_bytesPerBit = 0;
    SInt32 m_bitmapBytes = 0;
    UInt8 *m_bitmap = nullptr;
};

/*
 * Implements the virtual disk's I/O path as an IOBlockStorageDevice. doAsyncReadWrite checks the
 * request, turns block numbers into a byte range and passes it to read or write. A write copies
 * its bytes into a heap Request, marks the used-block bitmap, appends the Request to a bounded
 * FIFO through pushRequest and shows the bytes to the read cache. popRequests, run for the daemon,
 * packs queued requests into its descriptor and frees them. A read tries the bitmap, then the read
 * cache, and queues a read Request on a miss and waits for the cache to get the answer; the disk
 * lock guards the queue, the bitmap and the id counter, while the flags and provider pointer are
 * read atomically.
 */
#include "driver/com_norvane_halcyra_blockdevice_v2.h"

#include "driver/com_norvane_halcyra_main_v2.h"
#include "driver/kernel_atomic.h"
#include "driver/request_log.h"
#include "driver/user_client_interface.h"

#include <IOKit/IOLib.h>
#include <IOKit/IOMemoryDescriptor.h>
#include <kern/clock.h>
#include <libkern/c++/OSString.h>

#include <libkern/OSAtomic.h>
#include <libkern/libkern.h>

using driver::Request;
using driver::RequestLog;

namespace {

// System uptime in nanoseconds, used only for durations: seconds are scaled by 10^9 and the
// nanosecond part added, so 3 s plus 250 ns gives 3000000250.
UInt64 uptimeNs() {
    clock_sec_t secs = 0;
    clock_nsec_t nanosecs = 0;
    clock_get_system_nanotime(&secs, &nanosecs);
    return UInt64(secs) * 1000000000ull + nanosecs;
}

// Accepts null so error paths can pass a spare that was never made; the data block is freed with
// request->length, the size newRequest allocated it with.
void freeRequest(Request *request) {
    if (request == nullptr) {
        return;
    }
    if (request->data != nullptr) {
        IOFree(request->data, request->length);
    }
    IOFree(request, sizeof(Request));
}

// A new request without an id (it gets one when queued); for a write, `length`
// bytes of room for its data. Null when memory is short.
Request *newRequest(UInt32 deviceId, UInt32 type, UInt64 offset, UInt64 length) {
    auto *request = static_cast<Request *>(IOMalloc(sizeof(Request)));
    if (request == nullptr) {
        return nullptr;
    }
    *request = Request{SInt32(deviceId), 0, SInt32(type), offset, length, nullptr, nullptr};
    // Only writes carry a data copy; a read's data stays null, and popRequests then writes no
    // payload after its header.
    if (type == kRequestTypeWrite) {
        request->data = static_cast<UInt8 *>(IOMalloc(length));
        if (request->data == nullptr) {
            IOFree(request, sizeof(Request));
            return nullptr;
        }
    }
    return request;
}

// Compares in chunks of at most 4096 bytes against a static zero page, so no second buffer of
// `length` bytes is needed; 10000 bytes are checked as 4096, 4096 and 1808. An empty range counts
// as all zero.
bool allZero(const UInt8 *bytes, UInt64 length) {
    static const UInt8 zeroes[4096] = {};
    while (length > 0) {
        const UInt64 chunk = length < sizeof zeroes ? length : sizeof zeroes;
        if (memcmp(bytes, zeroes, chunk) != 0) {
            return false;
        }
        bytes += chunk;
        length -= chunk;
    }
    return true;
}

// Writes zeroes into the caller's descriptor from offset 0 in chunks of at most 4096 bytes; used
// for reads of a dummy disk.
void fillZero(IOMemoryDescriptor *buffer, UInt64 length) {
    static const UInt8 zeroes[4096] = {};
    for (UInt64 done = 0; done < length;) {
        const UInt64 chunk = length - done < sizeof zeroes ? length - done : sizeof zeroes;
        buffer->writeBytes(done, zeroes, chunk);
        done += chunk;
    }
}

} // namespace

com_norvane_halcyra_blockdevice_v2::com_norvane_halcyra_blockdevice_v2() = default;

// Frees any requests still queued, following the next links from the head.
com_norvane_halcyra_blockdevice_v2::~com_norvane_halcyra_blockdevice_v2() {
    while (m_queueHead != nullptr) {
        Request *next = m_queueHead->next;
        freeRequest(m_queueHead);
        m_queueHead = next;
    }
}

// m_provider is cleared before anything can fail, so reportMediaState and doAsyncReadWrite see no
// provider until attach sets one. Fails on a null name, on a failed base init or on a failed lock
// allocation.
bool com_norvane_halcyra_blockdevice_v2::init(OSString *name, UInt64 size,
                                              OSDictionary *properties) {
    driver::atomicStore(&m_provider, nullptr);
    if (name == nullptr || !IOBlockStorageDevice::init(properties)) {
        return false;
    }
    m_lock = IOLockAlloc();
    if (m_lock == nullptr) {
        return false;
    }
    m_size = size;
    // Paired with the release in free.
    name->retain();
    m_name = name;
    m_nextRequestId = 0;
    // The disk starts running; stop and setRunning(false) clear this and nothing sets it again,
    // which ends the waiting loops in pushRequest, read and doAsyncReadWrite.
    driver::atomicStore(&m_running, 1);
    driver::atomicStore(&m_allZeroSkip, 0);
    driver::atomicStore(&m_dummy, 0);
    // With no bitmap every interval counts as used, so reads go to the cache or the daemon until
    // setUsedBitmap supplies one.
    m_bitmap = nullptr;
    return true;
}

// Each release is guarded, so an object whose init failed part way can still be freed; the bitmap
// is freed with the byte count it was installed with.
void com_norvane_halcyra_blockdevice_v2::free() {
    if (m_name != nullptr) {
        m_name->release();
        m_name = nullptr;
    }
    if (m_bitmap != nullptr) {
        IOFree(m_bitmap, size_t(m_bitmapBytes));
        m_bitmap = nullptr;
    }
    if (m_lock != nullptr) {
        IOLockFree(m_lock);
        m_lock = nullptr;
    }
    IOBlockStorageDevice::free();
}

// Only the driver's main service is accepted as provider; the pointer is published after the base
// attach succeeds, and the read cache is tied to the same service.
bool com_norvane_halcyra_blockdevice_v2::attach(IOService *provider) {
    auto *service = OSDynamicCast(com_norvane_halcyra_main_v2, provider);
    if (service == nullptr || !IOBlockStorageDevice::attach(provider)) {
        return false;
    }
    driver::atomicStore(&m_provider, service);
    m_readCache.attach(service);
    return true;
}

// The compare-and-swap clears m_provider only when it still holds this provider, so detaching from
// another provider leaves the current one. Once cleared, new I/O returns kIOReturnNotAttached and
// reportMediaState reports no media.
void com_norvane_halcyra_blockdevice_v2::detach(IOService *provider) {
    com_norvane_halcyra_main_v2 *expected = OSDynamicCast(com_norvane_halcyra_main_v2, provider);
    if (expected != nullptr) {
        OSCompareAndSwapPtr(expected, nullptr, reinterpret_cast<void *volatile *>(&m_provider));
    }
    IOBlockStorageDevice::detach(provider);
}

bool com_norvane_halcyra_blockdevice_v2::start(IOService *provider) {
    return IOBlockStorageDevice::start(provider);
}

void com_norvane_halcyra_blockdevice_v2::stop(IOService *provider) {
    // Cleared before the base stop, so readers, writers and queue waiters leave their loops at
    // their next check.
    driver::atomicStore(&m_running, 0);
    IOBlockStorageDevice::stop(provider);
}

// The caller's options are dropped; the base terminate always gets 0.
bool com_norvane_halcyra_blockdevice_v2::terminate(IOOptionBits) {
    return IOBlockStorageDevice::terminate(0);
}

// Asks the service to remove this disk by id while it is still attached; success is reported
// either way.
IOReturn com_norvane_halcyra_blockdevice_v2::doEjectMedia() {
    if (com_norvane_halcyra_main_v2 *provider = driver::atomicLoad(&m_provider)) {
        provider->removeDevice(int(m_id));
    }
    return kIOReturnSuccess;
}

IOReturn com_norvane_halcyra_blockdevice_v2::doFormatMedia(UInt64) {
    return kIOReturnSuccess;
}

UInt32 com_norvane_halcyra_blockdevice_v2::doGetFormatCapacities(UInt64 *capacities,
                                                                 UInt32 capacitiesMaxCount) const {
    // A null array is a query for the count, answered 1; otherwise the single capacity, the disk
    // size in bytes, is stored when there is room.
    if (capacities == nullptr) {
        return 1;
    }
    if (capacitiesMaxCount == 0) {
        return 0;
    }
    capacities[0] = m_size;
    return 1;
}

IOReturn com_norvane_halcyra_blockdevice_v2::doLockUnlockMedia(bool) {
    return kIOReturnSuccess;
}

IOReturn com_norvane_halcyra_blockdevice_v2::doSynchronizeCache() {
    return kIOReturnSuccess;
}

// The strings handed out are static or owned by m_name, so they stay valid while the disk object
// lives.
char *com_norvane_halcyra_blockdevice_v2::getVendorString() {
    static char vendor[] = "VaneDisk";
    return vendor;
}

char *com_norvane_halcyra_blockdevice_v2::getProductString() {
    // Null when the disk has no name.
    return m_name != nullptr ? const_cast<char *>(m_name->getCStringNoCopy()) : nullptr;
}

char *com_norvane_halcyra_blockdevice_v2::getRevisionString() {
    static char revision[] = "1.0";
    return revision;
}

char *com_norvane_halcyra_blockdevice_v2::getAdditionalDeviceInfoString() {
    static char info[] = "BlockDevice";
    return info;
}

IOReturn com_norvane_halcyra_blockdevice_v2::reportBlockSize(UInt64 *blockSize) {
    *blockSize = kBlockSize;
    return kIOReturnSuccess;
}

IOReturn com_norvane_halcyra_blockdevice_v2::reportEjectability(bool *isEjectable) {
    *isEjectable = false;
    return kIOReturnSuccess;
}

IOReturn com_norvane_halcyra_blockdevice_v2::reportLockability(bool *isLockable) {
    *isLockable = false;
    return kIOReturnSuccess;
}

IOReturn com_norvane_halcyra_blockdevice_v2::reportMaxValidBlock(UInt64 *maxBlock) {
    *maxBlock = (m_size >> 9) - 1;
    return kIOReturnSuccess;
}

IOReturn com_norvane_halcyra_blockdevice_v2::reportMediaState(bool *mediaPresent,
                                                              bool *changedState) {
    *mediaPresent = driver::atomicLoad(&m_provider) != nullptr;
    *changedState = false;
    return kIOReturnSuccess;
}

IOReturn com_norvane_halcyra_blockdevice_v2::reportPollRequirements(bool *pollRequired,
                                                                    bool *pollIsExpensive) {
    *pollRequired = false;
    *pollIsExpensive = false;
    return kIOReturnSuccess;
}

IOReturn com_norvane_halcyra_blockdevice_v2::reportRemovability(bool *isRemovable) {
    *isRemovable = false;
    return kIOReturnSuccess;
}

IOReturn com_norvane_halcyra_blockdevice_v2::reportWriteProtection(bool *isWriteProtected) {
    *isWriteProtected = driver::atomicLoad(&m_writeProtect) != 0;
    return kIOReturnSuccess;
}

IOReturn com_norvane_halcyra_blockdevice_v2::getWriteCacheState(bool *enabled) {
    *enabled = false;
    return kIOReturnSuccess;
}

IOReturn com_norvane_halcyra_blockdevice_v2::setWriteCacheState(bool) {
    return kIOReturnSuccess;
}

IOReturn com_norvane_halcyra_blockdevice_v2::requestIdle() {
    return kIOReturnSuccess;
}

// Discard and unmap are accepted and do nothing; no bitmap bit is ever cleared here, so those
// blocks still count as used.
IOReturn com_norvane_halcyra_blockdevice_v2::doDiscard(UInt64, UInt64) {
    return kIOReturnSuccess;
}

IOReturn com_norvane_halcyra_blockdevice_v2::doUnmap(IOBlockStorageDeviceExtent *, UInt32, UInt32) {
    return kIOReturnSuccess;
}

OSString *com_norvane_halcyra_blockdevice_v2::getDeviceName() {
    return m_name;
}

OSString *com_norvane_halcyra_blockdevice_v2::getBSDName() {
    return OSDynamicCast(OSString, getProperty("BSD Name"));
}

void com_norvane_halcyra_blockdevice_v2::setDeviceId(UInt32 id) {
    m_id = id;
}

UInt32 com_norvane_halcyra_blockdevice_v2::getDeviceId() const {
    return m_id;
}

UInt64 com_norvane_halcyra_blockdevice_v2::getSize() const {
    return m_size;
}

void com_norvane_halcyra_blockdevice_v2::setWriteProtect(bool flag) {
    driver::atomicStore(&m_writeProtect, flag ? 1 : 0);
}

void com_norvane_halcyra_blockdevice_v2::setAllZeroSkip(bool flag) {
    driver::atomicStore(&m_allZeroSkip, flag ? 1 : 0);
}

void com_norvane_halcyra_blockdevice_v2::setDummy() {
    driver::atomicStore(&m_dummy, 1);
}

void com_norvane_halcyra_blockdevice_v2::setRunning(bool running) {
    // Once stopped a disk is never started again.
    if (!running) {
        driver::atomicStore(&m_running, 0);
    }
}

void com_norvane_halcyra_blockdevice_v2::setCacheMaxNode(SInt32 maxNode) {
    m_readCache.setMaxNode(maxNode);
}

// Hands a daemon answer to the read cache and always reports success.
IOReturn com_norvane_halcyra_blockdevice_v2::updateReadCache(UInt64 offset, UInt64 length,
                                                             void *data) {
    m_readCache.update(offset, length, data);
    return kIOReturnSuccess;
}

void com_norvane_halcyra_blockdevice_v2::setUsedBitmap(SInt32 bytesPerBit, SInt32 bitmapBytes,
                                                       UInt8 *bitmap) {
    // Granularity, size and pointer change together under the lock, so isIntervalUsed and
    // markIntervalUsed never pair a new bitmap with old sizes; the old bitmap is freed after
    // unlocking, with the size it was installed with.
    IOLockLock(m_lock);
    UInt8 *old = m_bitmap;
    const SInt32 oldBytes = m_bitmapBytes;
    m_bytesPerBit = bytesPerBit;
    m_bitmapBytes = bitmapBytes;
    m_bitmap = bitmap;
    IOLockUnlock(m_lock);
    if (old != nullptr) {
        IOFree(old, size_t(oldBytes));
    }
}

// Under the disk lock.
bool com_norvane_halcyra_blockdevice_v2::isIntervalUsed(UInt64 offset, UInt64 length) const {
    // Without a bitmap nothing can be ruled unused, so the range counts as used.
    if (m_bitmap == nullptr) {
        return true;
    }
    const UInt64 perBit = UInt64(m_bytesPerBit);
    const UInt64 first = offset / perBit;
    // The bits tested are [first, last), with the end rounded up: at 4096 bytes per bit, offset
    // 8192 and length 512 give first 2 and last (8704 + 4095) / 4096 = 3, so only bit 2 is tested.
    const UInt64 last = (offset + length + perBit - 1) / perBit;
    // Reached for an empty range that starts on a bit boundary; nothing in it can be used.
    if (first >= last) {
        return false;
    }
    // A range that runs past the bitmap is logged and counts as used, so the read goes to the
    // daemon instead of being answered with zeroes.
    if ((last - 1) / 8 >= UInt64(m_bitmapBytes)) {
        IOLog("request block %llu %llu is greater than that in bitmap (length %d)\n",
              static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length),
              m_bitmapBytes);
        return true;
    }
    for (UInt64 bit = first; bit < last; ++bit) {
        // Bits run from least significant within each byte: bit 10 is byte 1, mask 1 << 2.
        if (m_bitmap[bit / 8] & (1u << (bit % 8))) {
            return true;
        }
    }
    return false;
}

// Under the disk lock.
void com_norvane_halcyra_blockdevice_v2::markIntervalUsed(UInt64 offset, UInt64 length) {
    if (m_bitmap == nullptr) {
        return;
    }
    const UInt64 perBit = UInt64(m_bytesPerBit);
    const UInt64 first = offset / perBit;
    // Rounded the same way as isIntervalUsed, but bits past the bitmap are clamped away instead of
    // logged, so a write that reaches beyond it marks only the bits that exist.
    UInt64 last = (offset + length + perBit - 1) / perBit;
    const UInt64 bits = UInt64(m_bitmapBytes) * 8;
    if (last > bits) {
        last = bits;
    }
    for (UInt64 bit = first; bit < last; ++bit) {
        m_bitmap[bit / 8] |= UInt8(1u << (bit % 8));
    }
}

// The request leaves the caller's hands in every case: it is queued, or freed here when the disk
// is dummy. A stopped disk admits it even when full, so the count can then pass kMaxQueued.
void com_norvane_halcyra_blockdevice_v2::pushRequest(Request *request) {
    IOLockLock(m_lock);
    while (m_queueCount >= kMaxQueued && driver::atomicLoad(&m_running) != 0) {
        if (driver::atomicLoad(&m_dummy) != 0) {
            IOLockUnlock(m_lock);
            freeRequest(request);
            return;
        }
        // Woken by the pop that makes room, and re-checked at the poll
        // interval at the latest, so a stopped or dummy disk is noticed.
        AbsoluteTime deadline = 0;
        clock_interval_to_deadline(kWaitPollMs, kMillisecondScale, &deadline);
        // The sleep drops the lock and takes it back before returning, so the loop condition is
        // always read under the lock.
        IOLockSleepDeadline(m_lock, &m_queueCount, deadline, THREAD_UNINT);
    }
    // Ids are taken as requests enter the queue, so the daemon sees them in order.
    request->requestId = SInt32(m_nextRequestId);
    // The counter wraps at kRequestIdCycle, so after kRequestIdCycle - 1 the next id is 0.
    m_nextRequestId = (m_nextRequestId + 1) % driver::kRequestIdCycle;
    request->next = nullptr;
    if (m_queueTail != nullptr) {
        m_queueTail->next = request;
    } else {
        m_queueHead = request;
    }
    m_queueTail = request;
    ++m_queueCount;
    IOLockUnlock(m_lock);
}

// Requests taken from the queue are gathered on a private list and freed only after the lock is
// released, once their bytes are copied out.
void com_norvane_halcyra_blockdevice_v2::popRequests(UInt64 *answer, IOMemoryDescriptor *descriptor,
                                                     UInt64 *usedOut) {
    Request *taken = nullptr;
    Request *takenTail = nullptr;
    *usedOut = 0;
    IOLockLock(m_lock);
    // An empty queue writes nothing and never prepares the descriptor.
    if (m_queueHead == nullptr) {
        IOLockUnlock(m_lock);
        *answer = kPopNothingQueued;
        return;
    }
    const UInt64 capacity = descriptor->getLength();
    // Prepared before the first writeBytes; every exit after this point calls complete.
    descriptor->prepare(kIODirectionIn);
    UInt64 used = 0;
    while (m_queueHead != nullptr) {
        Request *request = m_queueHead;
        const UInt64 size =
            kRequestHeaderSize + (request->type == SInt32(kRequestTypeWrite) ? request->length : 0);
        // used only grows by sizes that fitted, so capacity - used cannot wrap. A record that no
        // longer fits stops the loop and stays queued, head first, for the next call.
        if (size > capacity - used) {
            // Only the very first record can report the buffer as too small; in that case nothing
            // is dequeued.
            if (used == 0) {
                const UInt32 needed = UInt32(size);
                descriptor->writeBytes(0, &needed, sizeof needed);
                descriptor->complete(kIODirectionIn);
                IOLockUnlock(m_lock);
                *usedOut = sizeof needed;
                *answer = kPopBufferTooSmall;
                return;
            }
            break;
        }
        // The tail is cleared together with the head, so the next push starts a fresh list.
        m_queueHead = request->next;
        if (m_queueHead == nullptr) {
            m_queueTail = nullptr;
        }
        --m_queueCount;

        // Fills the first 28 bytes of the header in native byte order: device id, request id and
        // type as 32-bit values, then offset and length as 64-bit values.
        UInt8 header[kRequestHeaderSize];
        const UInt32 deviceId = UInt32(request->deviceId);
        const UInt32 requestId = UInt32(request->requestId);
        const UInt32 type = UInt32(request->type);
        memcpy(header + 0, &deviceId, 4);
        memcpy(header + 4, &requestId, 4);
        memcpy(header + 8, &type, 4);
        memcpy(header + 12, &request->offset, 8);
        memcpy(header + 20, &request->length, 8);
        descriptor->writeBytes(used, header, kRequestHeaderSize);
        // Only writes have data, and the record size above already counts those length bytes.
        if (request->data != nullptr) {
            descriptor->writeBytes(used + kRequestHeaderSize, request->data, request->length);
        }
        used += size;

        request->next = nullptr;
        if (takenTail != nullptr) {
            takenTail->next = request;
        } else {
            taken = request;
        }
        takenTail = request;
    }
    descriptor->complete(kIODirectionIn);
    // Writers waiting for room go on now rather than at their next poll.
    IOLockWakeup(m_lock, &m_queueCount, false);
    IOLockUnlock(m_lock);
    *usedOut = used;
    *answer = kPopRecords;
    // Freed outside the lock, so pushers woken above are not held up by the frees.
    while (taken != nullptr) {
        Request *next = taken->next;
        freeRequest(taken);
        taken = next;
    }
}

IOReturn com_norvane_halcyra_blockdevice_v2::doAsyncReadWrite(IOMemoryDescriptor *buffer,
                                                              UInt64 block, UInt64 nblks,
                                                              IOStorageAttributes *,
                                                              IOStorageCompletion *completion) {
    // Taken first, so the logged duration includes the blocking waits below.
    const UInt64 started = uptimeNs();
    com_norvane_halcyra_main_v2 *provider = driver::atomicLoad(&m_provider);
    if (provider == nullptr) {
        return kIOReturnNotAttached;
    }
    // Rejects byte ranges whose end would pass UINT64_MAX: with block = UINT64_MAX / 512 the first
    // test passes, but any nblks of one or more is greater than the zero left, so it fails.
    if (buffer == nullptr || nblks == 0 || block > (UINT64_MAX / kBlockSize) ||
        nblks > (UINT64_MAX / kBlockSize) - block) {
        return kIOReturnBadArgument;
    }
    const UInt64 offset = block * kBlockSize;
    const UInt64 length = nblks * kBlockSize;

    // Polls every 100 ms while the service reports blocking, and stops early once the disk stops
    // running.
    while (provider->getBlocking() != 0 && driver::atomicLoad(&m_running) != 0) {
        IOSleep(kBlockedPollMs);
    }
    // kIODirectionIn means data flows into the buffer, that is, a read of the disk; every other
    // direction is handled as a write.
    if (buffer->getDirection() == kIODirectionIn) {
        return read(provider, buffer, offset, length, started, completion);
    }
    return write(provider, buffer, offset, length, started, completion);
}

// Loops until the read cache fills the whole buffer. After the first pass each turn either waits
// on a pending range or queues one prepared request on a miss and loops again. A stopped disk
// returns kIOReturnNotAttached without completing.
IOReturn com_norvane_halcyra_blockdevice_v2::read(com_norvane_halcyra_main_v2 *provider,
                                                  IOMemoryDescriptor *buffer, UInt64 offset,
                                                  UInt64 length, UInt64 started,
                                                  IOStorageCompletion *completion) {
    if (driver::atomicLoad(&m_running) == 0) {
        return kIOReturnNotAttached;
    }
    UInt32 flags = 0;
    bool firstPass = true;
    bool waiting = false;
    Request *spare = nullptr;
    for (;;) {
        // Checked on every pass, so a reader still waiting when the disk becomes dummy finishes
        // with zeroes.
        if (driver::atomicLoad(&m_dummy) != 0) {
            freeRequest(spare);
            fillZero(buffer, length);
            IOStorage::complete(completion, kIOReturnSuccess, length);
            return kIOReturnSuccess;
        }
        // The bitmap is consulted only once; after that the read waits on the cache.
        if (firstPass) {
            firstPass = false;
            IOLockLock(m_lock);
            const bool used = isIntervalUsed(offset, length);
            IOLockUnlock(m_lock);
            if (!used) {
                // The zeroed block is copied into the buffer and also handed to the read cache.
                void *zeroes = IOMalloc(length);
                if (zeroes == nullptr) {
                    return kIOReturnNoMemory;
                }
                memset(zeroes, 0, length);
                buffer->writeBytes(0, zeroes, length);
                // Cached before the completion, so a read that follows this one hits.
                m_readCache.append(offset, length, zeroes);
                finish(provider, driver::kRequestLogZeroFill, offset, length, started, completion);
                return kIOReturnSuccess;
            }
        }
        // The request is ready before the cache records the miss: a pending
        // range that no request will answer would hold every later reader.
        if (spare == nullptr) {
            spare = newRequest(m_id, kRequestTypeRead, offset, length);
            if (spare == nullptr) {
                return kIOReturnNoMemory;
            }
        }
        // Noted before looking, so an answer that lands in between ends the wait.
        const UInt32 answers = m_readCache.answerCount();
        const int found = m_readCache.read(offset, length, buffer, waiting);
        if (found == com_norvane_halcyra_readcache_v2::kReadHit) {
            break;
        }
        waiting = true;
        if (found == com_norvane_halcyra_readcache_v2::kReadPending) {
            // Woken by the daemon's next answer, and re-checked at the poll
            // interval at the latest.
            m_readCache.waitForAnswer(answers, kWaitPollMs);
        } else {
            // The queue now owns the request; the next pass that needs one allocates a fresh
            // spare.
            flags |= driver::kRequestLogReadMiss;
            pushRequest(spare);
            spare = nullptr;
        }
        // A stopped disk may never get an answer, so the read gives up here.
        if (driver::atomicLoad(&m_running) == 0) {
            freeRequest(spare);
            return kIOReturnNotAttached;
        }
    }
    // On a hit the unused spare is freed.
    freeRequest(spare);
    finish(provider, flags, offset, length, started, completion);
    return kIOReturnSuccess;
}

// Completes once the bytes are queued and shown to the cache, not when the daemon stores them.
// Polls every 100 ms while the service blocks writes.
IOReturn com_norvane_halcyra_blockdevice_v2::write(com_norvane_halcyra_main_v2 *provider,
                                                   IOMemoryDescriptor *buffer, UInt64 offset,
                                                   UInt64 length, UInt64 started,
                                                   IOStorageCompletion *completion) {
    while (provider->getWriteBlocking() != 0 && driver::atomicLoad(&m_running) != 0) {
        IOSleep(kBlockedPollMs);
    }
    Request *request = newRequest(m_id, kRequestTypeWrite, offset, length);
    if (request == nullptr) {
        return kIOReturnNoMemory;
    }
    // A short copy means the descriptor held fewer than length bytes; the request is dropped with
    // an argument error and no completion.
    if (buffer->readBytes(0, request->data, length) != length) {
        freeRequest(request);
        return kIOReturnBadArgument;
    }
    if (driver::atomicLoad(&m_dummy) != 0) {
        freeRequest(request);
        IOStorage::complete(completion, kIOReturnSuccess, length);
        return kIOReturnSuccess;
    }
    // Only a large write that really holds nothing but zeroes is left out of
    // the queue; the cache still learns of it so it serves no older bytes.
    if (driver::atomicLoad(&m_allZeroSkip) != 0 && length >= kAllZeroSkipMinimum &&
        allZero(request->data, length)) {
        m_readCache.write(offset, length, request->data);
        freeRequest(request);
        IOStorage::complete(completion, kIOReturnSuccess, length);
        return kIOReturnSuccess;
    }
    // Once queued the request (and its copy) may be taken and freed by the
    // daemon at any moment, so the cache is shown the caller's own bytes.
    IOMemoryMap *mapping = buffer->map(kIOMapAnywhere | kIOMapReadOnly);
    if (mapping == nullptr) {
        freeRequest(request);
        return kIOReturnNoMemory;
    }
    IOLockLock(m_lock);
    // Marked before queueing, so a read that starts after this point is not answered with zeroes
    // from the bitmap.
    markIntervalUsed(offset, length);
    IOLockUnlock(m_lock);
    // Queued before the cache sees the bytes: a read that misses in between
    // queues its request behind this write, so the daemon's answer holds it.
    pushRequest(request);
    m_readCache.write(offset, length, reinterpret_cast<const void *>(mapping->getVirtualAddress()));
    // Released only after the cache has taken the bytes from the mapped address.
    mapping->release();
    finish(provider, driver::kRequestLogWrite, offset, length, started, completion);
    return kIOReturnSuccess;
}

// Packs the disk id above kRequestLogDeviceShift together with the flags, stores the length as a
// 32-bit value, and logs the time since started before completing the full length with success.
void com_norvane_halcyra_blockdevice_v2::finish(com_norvane_halcyra_main_v2 *provider, UInt32 flags,
                                                UInt64 offset, UInt64 length, UInt64 started,
                                                IOStorageCompletion *completion) {
    RequestLog record{};
    record.deviceFlags = (m_id << driver::kRequestLogDeviceShift) | flags;
    record.offset = offset;
    record.length = UInt32(length);
    record.duration = uptimeNs() - started;
    provider->insertRequestLog(&record);
    IOStorage::complete(completion, kIOReturnSuccess, length);
}

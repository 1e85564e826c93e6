/*
 * Keeps a locked list of virtual disks, gives each a rising id, and routes each user-client call
 * to the disk with that id while holding the same lock. Calls that carry a buffer (read answers,
 * used bitmaps) are mapped, checked and copied into kernel memory before the lock is taken, and
 * the copy is then handed to the disk. popRequests visits the disks round-robin from a saved
 * position. Two flags are flipped atomically, and the text and request logs are forwarded. stop
 * and terminate stop every disk, and terminate also closes the one user client that open
 * remembered.
 */
#include "driver/com_norvane_halcyra_main_v2.h"

#include "driver/com_norvane_halcyra_blockdevice_v2.h"
#include "driver/com_norvane_halcyra_userclient_v2.h"
#include "driver/kernel_atomic.h"
#include "driver/user_client_interface.h"

#include <IOKit/IOLib.h>
#include <IOKit/IOMemoryDescriptor.h>
#include <libkern/c++/OSArray.h>
#include <libkern/c++/OSString.h>

#include <libkern/OSAtomic.h>
#include <libkern/libkern.h>

OSDefineMetaClassAndStructors(com_norvane_halcyra_main_v2, IOService)

    using Disk = com_norvane_halcyra_blockdevice_v2;

namespace {

// A read-only kernel mapping of a client's input, released on every path.
class InputMapping {
public:
    // A null descriptor gives a null map, which valid() reports as false.
    explicit InputMapping(IOMemoryDescriptor *descriptor)
        : m_map(descriptor != nullptr ? descriptor->map(kIOMapAnywhere | kIOMapReadOnly)
                                      : nullptr) {}
    ~InputMapping() { release(); }
    InputMapping(const InputMapping &) = delete;
    InputMapping &operator=(const InputMapping &) = delete;

    // length() and bytes() dereference the map, so they may be called only after valid() returns
    // true.
    bool valid() const { return m_map != nullptr && m_map->getVirtualAddress() != 0; }
    UInt64 length() const { return m_map->getLength(); }
    const UInt8 *bytes() const {
        return reinterpret_cast<const UInt8 *>(m_map->getVirtualAddress());
    }
    // Lets a caller drop the mapping before taking the service lock; the destructor then finds a
    // null map and does nothing.
    void release() {
        if (m_map != nullptr) {
            m_map->release();
            m_map = nullptr;
        }
    }

private:
    IOMemoryMap *m_map;
};

// memcpy reads fields at any alignment, such as a UInt64 at offset 4. The caller must already have
// checked that offset plus sizeof(T) lies inside the mapping.
template <typename T> T readField(const UInt8 *bytes, UInt64 offset) {
    T value;
    memcpy(&value, bytes + offset, sizeof value);
    return value;
}

// Transfers are 32-bit sized.
constexpr UInt64 kMaxAnswerLength = 0x7FFFFFFF;

} // namespace

com_norvane_halcyra_main_v2::com_norvane_halcyra_main_v2() = default;

// If either allocation fails, init returns false, and free() releases whichever one succeeded. Ids
// start at 1 and are never reused.
bool com_norvane_halcyra_main_v2::init(OSDictionary *properties) {
    if (!IOService::init(properties)) {
        return false;
    }
    m_lock = IOLockAlloc();
    m_devices = OSArray::withCapacity(1);
    if (m_lock == nullptr || m_devices == nullptr) {
        return false;
    }
    m_nextDeviceId = 1;
    driver::atomicStore(&m_blocking, 0);
    driver::atomicStore(&m_writeBlocking, 0);
    m_client = nullptr;
    m_roundRobin = 0;
    return true;
}

// Each member is checked for null because init may have stopped partway.
void com_norvane_halcyra_main_v2::free() {
    if (m_devices != nullptr) {
        m_devices->release();
        m_devices = nullptr;
    }
    if (m_lock != nullptr) {
        IOLockFree(m_lock);
        m_lock = nullptr;
    }
    IOService::free();
}

bool com_norvane_halcyra_main_v2::start(IOService *provider) {
    if (!IOService::start(provider)) {
        return false;
    }
    registerService(0);
    return true;
}

// The lock is dropped before removeDevice because removeDevice takes the lock itself, so the first
// disk is re-read on each round. If removal is refused, the disk is taken out by pointer; a
// negative index means it has already left the list.
void com_norvane_halcyra_main_v2::stop(IOService *provider) {
    for (;;) {
        IOLockLock(m_lock);
        if (m_devices->getCount() == 0) {
            IOLockUnlock(m_lock);
            break;
        }
        auto *disk = static_cast<Disk *>(m_devices->getObject(0));
        const int id = int(disk->getDeviceId());
        IOLockUnlock(m_lock);
        if (!removeDevice(id)) {
            // A disk whose termination is refused would keep the list from
            // emptying: it leaves the list, stopped, all the same.
            IOLockLock(m_lock);
            const int index = m_devices->getIndex(disk);
            if (index >= 0) {
                m_devices->removeObject(unsigned(index));
            }
            IOLockUnlock(m_lock);
        }
    }
    IOService::stop(provider);
}

// Only the first opener of the user-client class is remembered. Later opens succeed but are not
// recorded, and an opener of another class leaves m_client null.
bool com_norvane_halcyra_main_v2::open(IOService *forClient, IOOptionBits options, void *arg) {
    if (!IOService::open(forClient, options, arg)) {
        return false;
    }
    IOLockLock(m_lock);
    if (m_client == nullptr) {
        m_client = OSDynamicCast(com_norvane_halcyra_userclient_v2, forClient);
    }
    IOLockUnlock(m_lock);
    return true;
}

// Clears the record only when the closing client is the remembered one.
void com_norvane_halcyra_main_v2::close(IOService *forClient, IOOptionBits options) {
    IOLockLock(m_lock);
    if (m_client == forClient) {
        m_client = nullptr;
    }
    IOLockUnlock(m_lock);
    IOService::close(forClient, options);
}

// Every disk is stopped under the lock. The client is retained so it stays alive after the unlock,
// because closeCall reaches close(), which takes this non-recursive lock again. The options
// argument is ignored and 0 is passed on.
bool com_norvane_halcyra_main_v2::terminate(IOOptionBits) {
    IOLockLock(m_lock);
    for (unsigned i = 0; i < m_devices->getCount(); ++i) {
        static_cast<Disk *>(m_devices->getObject(i))->setRunning(false);
    }
    com_norvane_halcyra_userclient_v2 *client = m_client;
    if (client != nullptr) {
        client->retain();
    }
    IOLockUnlock(m_lock);
    // Closing takes the service lock again.
    if (client != nullptr) {
        client->closeCall();
        client->release();
    }
    return IOService::terminate(0);
}

// The id is taken under the lock, so concurrent adds get distinct ids (1, 2, 3…). init and attach
// run unlocked. setObject retains the disk, so the final release drops only the allocation's
// reference.
bool com_norvane_halcyra_main_v2::addDevice(OSString *name, UInt64 size, bool writeProtect) {
    Disk *disk = OSTypeAlloc(Disk);
    if (disk == nullptr) {
        return false;
    }
    IOLockLock(m_lock);
    disk->setDeviceId(m_nextDeviceId++);
    disk->setWriteProtect(writeProtect);
    IOLockUnlock(m_lock);
    if (!disk->init(name, size, nullptr) || !disk->attach(this)) {
        disk->release();
        return false;
    }
    disk->registerService(0);
    IOLockLock(m_lock);
    const bool listed = m_devices->setObject(disk);
    IOLockUnlock(m_lock);
    if (!listed) {
        // Published but not listed: nothing could reach it to remove it later.
        disk->setRunning(false);
        disk->terminate(0);
    }
    disk->release();
    return listed;
}

// Returns false for an unknown id or a refused termination; in the second case the disk stays
// listed but stopped. The whole removal runs under the service lock.
bool com_norvane_halcyra_main_v2::removeDevice(int id) {
    IOLockLock(m_lock);
    Disk *disk = findDeviceByDeviceId(id);
    if (disk == nullptr) {
        IOLockUnlock(m_lock);
        return false;
    }
    disk->setRunning(false);
    if (!disk->terminate(0)) {
        IOLockUnlock(m_lock);
        return false;
    }
    const int index = m_devices->getIndex(disk);
    if (index >= 0) {
        m_devices->removeObject(unsigned(index));
    }
    IOLockUnlock(m_lock);
    return true;
}

int com_norvane_halcyra_main_v2::deviceCount() {
    IOLockLock(m_lock);
    const int count = int(m_devices->getCount());
    IOLockUnlock(m_lock);
    return count;
}

// Names longer than the field are cut at its size. A shorter name keeps a zero terminator from the
// memset.
void com_norvane_halcyra_main_v2::getDeviceInfo(int index, DeviceInfoStruct *info) {
    IOLockLock(m_lock);
    if (index >= 0 && unsigned(index) < m_devices->getCount()) {
        auto *disk = static_cast<Disk *>(m_devices->getObject(unsigned(index)));
        memset(info, 0, sizeof *info);
        info->id = disk->getDeviceId();
        info->size = disk->getSize();
        if (OSString *name = disk->getDeviceName()) {
            const char *text = name->getCStringNoCopy();
            memcpy(info->name, text, strnlen(text, sizeof info->name));
        }
    }
    IOLockUnlock(m_lock);
}

// Linear scan. The stored id is compared after conversion to int.
com_norvane_halcyra_blockdevice_v2 *com_norvane_halcyra_main_v2::findDeviceByDeviceId(int id) {
    for (unsigned i = 0; i < m_devices->getCount(); ++i) {
        auto *disk = static_cast<Disk *>(m_devices->getObject(i));
        if (int(disk->getDeviceId()) == id) {
            return disk;
        }
    }
    return nullptr;
}

void com_norvane_halcyra_main_v2::test() {}

// XOR flips bit 0, so a second call clears the flag again.
void com_norvane_halcyra_main_v2::setBlocking() {
    OSBitXorAtomic8(1, &m_blocking);
}

UInt8 com_norvane_halcyra_main_v2::getBlocking() const {
    return driver::atomicLoad(&m_blocking);
}

// Also toggles: two calls restore the previous state.
void com_norvane_halcyra_main_v2::setWriteBlocking() {
    OSBitXorAtomic8(1, &m_writeBlocking);
}

UInt8 com_norvane_halcyra_main_v2::getWriteBlocking() const {
    return driver::atomicLoad(&m_writeBlocking);
}

// The result is reported through *answer; the return value is always success. Taking the modulo
// first keeps the start in range after disks are removed. Example: with 3 disks and a start of 2,
// the visit order is 2, 0, 1. If disk 0 answers kPopRecords, the next pop starts at 1; any other
// answer keeps the start at 0.
IOReturn com_norvane_halcyra_main_v2::popRequests(UInt64 *answer, IOMemoryDescriptor *descriptor,
                                                  UInt64 *used) {
    *answer = kPopNothingQueued;
    *used = 0;
    IOLockLock(m_lock);
    const SInt32 count = SInt32(m_devices->getCount());
    if (count > 0) {
        m_roundRobin %= count;
        for (SInt32 i = m_roundRobin; i < m_roundRobin + count; ++i) {
            auto *disk = static_cast<Disk *>(m_devices->getObject(unsigned(i % count)));
            disk->popRequests(answer, descriptor, used);
            if (*answer != kPopNothingQueued) {
                m_roundRobin = *answer == kPopRecords ? (i % count) + 1 : i % count;
                break;
            }
        }
    }
    IOLockUnlock(m_lock);
    return kIOReturnSuccess;
}

// Input layout: a UInt32 id at 0, a UInt64 offset at 4, a UInt64 length at 12, then the data from
// kReadAnswerHeaderSize. The length must be nonzero, at most kMaxAnswerLength and within the bytes
// after the header, and offset plus length must not overflow. Example: with 0x1000 data bytes, a
// length of 0x1000 passes and 0x1001 is refused.
IOReturn com_norvane_halcyra_main_v2::updateReadCache(IOMemoryDescriptor *descriptor) {
    // Everything is checked and copied before any disk is touched, so a
    // refused answer changes nothing.
    InputMapping input(descriptor);
    if (!input.valid() || input.length() < kReadAnswerHeaderSize) {
        return kIOReturnBadArgument;
    }
    const auto id = readField<UInt32>(input.bytes(), 0);
    const auto offset = readField<UInt64>(input.bytes(), 4);
    const auto length = readField<UInt64>(input.bytes(), 12);
    if (length == 0 || length > kMaxAnswerLength ||
        length > input.length() - kReadAnswerHeaderSize || offset > UINT64_MAX - length) {
        return kIOReturnBadArgument;
    }
    void *data = IOMalloc(length);
    if (data == nullptr) {
        return kIOReturnNoMemory;
    }
    memcpy(data, input.bytes() + kReadAnswerHeaderSize, length);
    // The mapping is dropped before the lock is taken.
    input.release();

    IOLockLock(m_lock);
    Disk *disk = findDeviceByDeviceId(int(id));
    if (disk == nullptr) {
        IOLockUnlock(m_lock);
        IOFree(data, length);
        return kIOReturnBadArgument;
    }
    // The copy now belongs to the disk call and is not freed here, whatever that call returns.
    const IOReturn result = disk->updateReadCache(offset, length, data);
    IOLockUnlock(m_lock);
    return result;
}

// The bitmap must hold exactly ceil(size / (bytesPerBit × 8)) bytes. Example: a 1 MiB disk with
// bytesPerBit 4096 gives 32768 bytes per bitmap byte, so 32 bytes. Both counts must be positive.
IOReturn com_norvane_halcyra_main_v2::setUsedBitmap(IOMemoryDescriptor *descriptor) {
    InputMapping input(descriptor);
    if (!input.valid() || input.length() < kBitmapDataOffset) {
        return kIOReturnBadArgument;
    }
    const auto id = readField<UInt32>(input.bytes(), kBitmapHeaderOffset);
    const auto bytesPerBit = readField<SInt32>(input.bytes(), kBitmapHeaderOffset + 4);
    const auto bitmapBytes = readField<SInt32>(input.bytes(), kBitmapHeaderOffset + 8);
    if (bytesPerBit <= 0 || bitmapBytes <= 0 ||
        UInt64(bitmapBytes) > input.length() - kBitmapDataOffset) {
        return kIOReturnBadArgument;
    }
    auto *bitmap = static_cast<UInt8 *>(IOMalloc(size_t(bitmapBytes)));
    if (bitmap == nullptr) {
        return kIOReturnNoMemory;
    }
    memcpy(bitmap, input.bytes() + kBitmapDataOffset, size_t(bitmapBytes));
    input.release();

    IOLockLock(m_lock);
    Disk *disk = findDeviceByDeviceId(int(id));
    // The disk size is read under the lock so the check and setUsedBitmap see the same disk.
    // bytesPerBit is positive, so the divisor is never zero.
    const UInt64 bytesPerByte = UInt64(bytesPerBit) * 8;
    if (disk == nullptr ||
        (disk->getSize() + bytesPerByte - 1) / bytesPerByte != UInt64(bitmapBytes)) {
        IOLockUnlock(m_lock);
        IOFree(bitmap, size_t(bitmapBytes));
        return kIOReturnBadArgument;
    }
    disk->setUsedBitmap(bytesPerBit, bitmapBytes, bitmap);
    IOLockUnlock(m_lock);
    return kIOReturnSuccess;
}

// An unknown id is ignored without any error; the two setters below behave the same way.
void com_norvane_halcyra_main_v2::setAllZeroSkip(int id, bool flag) {
    IOLockLock(m_lock);
    if (Disk *disk = findDeviceByDeviceId(id)) {
        disk->setAllZeroSkip(flag);
    }
    IOLockUnlock(m_lock);
}

void com_norvane_halcyra_main_v2::setDeviceDummy(int id) {
    IOLockLock(m_lock);
    if (Disk *disk = findDeviceByDeviceId(id)) {
        disk->setDummy();
    }
    IOLockUnlock(m_lock);
}

void com_norvane_halcyra_main_v2::setCacheMaxNode(int id, int maxNode) {
    IOLockLock(m_lock);
    if (Disk *disk = findDeviceByDeviceId(id)) {
        disk->setCacheMaxNode(maxNode);
    }
    IOLockUnlock(m_lock);
}

// The service lock is not taken; the logger is called directly.
void com_norvane_halcyra_main_v2::insertLog(const char *text) {
    m_log.insertLog(text);
}

// prepare wires the buffer for the log copy, and complete is its matching call. A prepare error is
// returned unchanged.
IOReturn com_norvane_halcyra_main_v2::getLog(IOMemoryDescriptor *descriptor) {
    const IOReturn prepared = descriptor->prepare(kIODirectionIn);
    if (prepared != kIOReturnSuccess) {
        return prepared;
    }
    m_log.getLog(descriptor);
    descriptor->complete(kIODirectionIn);
    return kIOReturnSuccess;
}

void com_norvane_halcyra_main_v2::insertRequestLog(const driver::RequestLog *record) {
    m_requestLog.insertLog(record);
}

// Same pattern as getLog, applied to the request log.
IOReturn com_norvane_halcyra_main_v2::getRequestLog(IOMemoryDescriptor *descriptor) {
    const IOReturn prepared = descriptor->prepare(kIODirectionIn);
    if (prepared != kIOReturnSuccess) {
        return prepared;
    }
    m_requestLog.getLog(descriptor);
    descriptor->complete(kIODirectionIn);
    return kIOReturnSuccess;
}

/*
 * Talks to the kernel driver's user client over one IOKit connection. open() picks the service
 * class for a known bundle id, opens the first matching service and then sends the driver's open
 * selector; close() reverses that. Every operation goes through call(), which passes scalars and
 * structures to one selector and turns a failure into a logged -1. popRequests() moves queued
 * request records out of the driver through a reused 4 MiB buffer kept zero past its records, so a
 * zeroed header's device id of 0 marks where records end. m_connection is 0 whenever no connection
 * is open, which the destructor and isOpen() rely on.
 */
#include "kext/io_connect.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/lib/log/logger.h"
#include "kext/kext_device.h"

namespace {

const char *const kComponent = "running_task_backup";
// The registration the older driver takes ends before the write-protect byte.
const size_t kRegisterSizeV1 = 104;

// The service class of a supported driver, or null.
const char *serviceClassOf(const std::string &bundleId) {
    if (bundleId == IOConnect::kBundleV2) {
        return IOConnect::kServiceClassV2;
    }
    if (bundleId == IOConnect::kBundleV1) {
        return IOConnect::kServiceClassV1;
    }
    return nullptr;
}

} // namespace

// A connection that open() could not finish, or that close() already ended, is 0, so no close
// selector is sent for it.
IOConnect::~IOConnect() {
    if (m_connection != 0) {
        close();
    }
}

kern_return_t IOConnect::call(uint32_t selector, const std::vector<uint64_t> &in,
                              const void *structIn, size_t inSize, uint64_t *out, uint32_t outCount,
                              void *structOut, size_t outSize, size_t *outWritten) {
    // IOConnectCallMethod reads these as the room offered and overwrites them with what the driver
    // returned, so copies are passed and the callers' sizes stay untouched.
    uint32_t scalars = outCount;
    size_t bytes = outSize;
    // Empty inputs and absent outputs go as null with a zero count, not as pointers to empty
    // storage.
    const kern_return_t result = IOConnectCallMethod(
        m_connection, selector, in.empty() ? nullptr : in.data(), static_cast<uint32_t>(in.size()),
        structIn, inSize, outCount > 0 ? out : nullptr, outCount > 0 ? &scalars : nullptr,
        structOut, structOut != nullptr ? &bytes : nullptr);
    // The reported size is capped at outSize: with outSize 4096 and a driver claiming 8192, the
    // caller sees 4096. With no output structure, bytes is never written and the caller gets
    // outSize back.
    if (outWritten != nullptr) {
        *outWritten = std::min(bytes, outSize);
    }
    return result;
}

int IOConnect::open(const std::string &bundleId) {
    const char *serviceClass = serviceClassOf(bundleId);
    if (serviceClass == nullptr) {
        VANE_LOG(ERROR, kComponent, "WTF kext '%s'", bundleId.c_str());
        return -1;
    }
    io_iterator_t iterator = 0;
    if (IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceMatching(serviceClass),
                                     &iterator) != KERN_SUCCESS) {
        VANE_LOG(ERROR, kComponent, "IOServiceGetMatchingServices failed");
        return -1;
    }
    // Only the first matching service is used; the iterator and the service are released on every
    // path once the open has been tried.
    const io_service_t service = IOIteratorNext(iterator);
    if (service == 0) {
        VANE_LOG(ERROR, kComponent, "no driver service found");
        IOObjectRelease(iterator);
        return -1;
    }
    io_connect_t connection = 0;
    const kern_return_t opened = IOServiceOpen(service, mach_task_self(), 0, &connection);
    IOObjectRelease(iterator);
    IOObjectRelease(service);
    if (opened != KERN_SUCCESS) {
        VANE_LOG(ERROR, kComponent, "IOServiceOpen failed %d", opened);
        return -1;
    }
    // The connection is stored before the open selector because call() sends on m_connection. If
    // the driver refuses, the IOKit connection is closed and m_connection reset to 0, so the
    // object reads as not open.
    m_connection = connection;
    const kern_return_t result = call(FunctionIndexOpen, {}, nullptr, 0, nullptr, 0, nullptr, 0);
    if (result == KERN_SUCCESS) {
        return 0;
    }
    IOServiceClose(m_connection);
    m_connection = 0;
    // Exclusive access means another client holds the driver; it is returned apart as kExclusive
    // so the caller can retry.
    if (result == kIOReturnExclusiveAccess) {
        VANE_LOG(ERROR, kComponent, "FunctionIndexOpen FAILED kIOReturnExclusiveAccess");
        return kExclusive;
    }
    VANE_LOG(ERROR, kComponent, "FunctionIndexOpen failed %d", result);
    return -1;
}

int IOConnect::close() {
    // If the driver refuses to close, the connection is kept and m_connection stays set, so the
    // destructor tries once more.
    if (call(FunctionIndexClose, {}, nullptr, 0, nullptr, 0, nullptr, 0) != KERN_SUCCESS) {
        VANE_LOG(ERROR, kComponent, "FunctionIndexClose failed");
        return -1;
    }
    IOServiceClose(m_connection);
    m_connection = 0;
    return 0;
}

int IOConnect::listDevices(std::vector<DeviceInfoStruct> &devices) {
    uint64_t count = 0;
    if (call(FunctionIndexGetCount, {}, nullptr, 0, &count, 1, nullptr, 0) != KERN_SUCCESS) {
        VANE_LOG(ERROR, kComponent, "FunctionIndexGetCount failed");
        return -1;
    }
    // Fetches each record by index 0 to count - 1 and appends it without clearing devices. A
    // failure part way leaves the records already appended.
    for (uint64_t index = 0; index < count; ++index) {
        DeviceInfoStruct info{};
        if (call(FunctionIndexGetDeviceInfo, {index}, nullptr, 0, nullptr, 0, &info, sizeof info) !=
            KERN_SUCCESS) {
            VANE_LOG(ERROR, kComponent, "FunctionIndexGetDeviceInfo failed");
            return -1;
        }
        devices.push_back(info);
    }
    return 0;
}

int IOConnect::addDevice(KextDevice *device, const std::string &bundleId, bool writeProtect) {
    RegisterStruct_v2 reg{};
    const std::string name = device->getMediaName();
    // Copies at most sizeof reg.name - 1 bytes into the zeroed structure, so a long media name is
    // cut and the field always ends in a zero byte.
    std::strncpy(reg.name, name.c_str(), sizeof reg.name - 1);
    reg.size = device->getSize();
    size_t size = 0;
    if (bundleId == kBundleV2) {
        reg.writeProtect = writeProtect ? 1 : 0;
        size = sizeof reg;
    } else if (bundleId == kBundleV1) {
        // The older driver is sent only the first kRegisterSizeV1 bytes, so the write-protect byte
        // past them never reaches it.
        size = kRegisterSizeV1;
    } else {
        VANE_LOG(ERROR, kComponent, "WTF kext '%s'", bundleId.c_str());
        return -1;
    }
    uint64_t count = 0;
    // The driver answers with its device count after the add. The new device is taken to be the
    // last, at index count - 1, and its id is written back into the KextDevice. A count of 0
    // leaves nothing to read and fails.
    if (call(FunctionIndexAdd, {}, &reg, size, &count, 1, nullptr, 0) != KERN_SUCCESS) {
        VANE_LOG(ERROR, kComponent, "FunctionIndexAdd failed");
        return -1;
    }
    DeviceInfoStruct info{};
    if (count == 0 || call(FunctionIndexGetDeviceInfo, {count - 1}, nullptr, 0, nullptr, 0, &info,
                           sizeof info) != KERN_SUCCESS) {
        VANE_LOG(ERROR, kComponent, "FunctionIndexGetName failed");
        return -1;
    }
    device->setDeviceId(static_cast<int>(info.id));
    return 0;
}

int IOConnect::removeDevice(int id) {
    // The id goes through uint32_t into a 64-bit scalar, so a negative id such as -1 is sent as
    // 4294967295.
    if (call(FunctionIndexRemove, {static_cast<uint32_t>(id)}, nullptr, 0, nullptr, 0, nullptr,
             0) != KERN_SUCCESS) {
        VANE_LOG(ERROR, kComponent, "FunctionIndexRemove failed");
        return -1;
    }
    VANE_LOG(INFO, kComponent, "FunctionIndexRemove %d success", id);
    return 0;
}

int IOConnect::test() {
    if (call(FunctionIndexTest, {}, nullptr, 0, nullptr, 0, nullptr, 0) != KERN_SUCCESS) {
        VANE_LOG(ERROR, kComponent, "FunctionIndexTest failed");
        return -1;
    }
    return 0;
}

int IOConnect::getVersion(std::string &version) {
    InfoVersionStruct info{};
    if (call(FunctionIndexGetVersion, {}, nullptr, 0, nullptr, 0, &info, sizeof info) !=
        KERN_SUCCESS) {
        VANE_LOG(ERROR, kComponent, "FunctionIndexGetVersion failed");
        return -1;
    }
    // strnlen bounds the copy by the field, so a version that fills it with no terminating zero
    // still gives a correctly sized string.
    version.assign(info.version, strnlen(info.version, sizeof info.version));
    return 0;
}

int IOConnect::getBlocking(bool &blocking) {
    uint64_t flag = 0;
    if (call(FunctionIndexGetBlocking, {}, nullptr, 0, &flag, 1, nullptr, 0) != KERN_SUCCESS) {
        VANE_LOG(ERROR, kComponent, "FunctionIndexGetBlocking failed");
        return -1;
    }
    // Only the value 1 counts as set; any other value reads as false.
    blocking = flag == 1;
    return 0;
}

int IOConnect::setBlocking() {
    if (call(FunctionIndexSetBlocking, {}, nullptr, 0, nullptr, 0, nullptr, 0) != KERN_SUCCESS) {
        VANE_LOG(ERROR, kComponent, "FunctionIndexSetBlocking failed");
        return -1;
    }
    return 0;
}

int IOConnect::getWriteBlocking(bool &blocking) {
    uint64_t flag = 0;
    if (call(FunctionIndexGetWriteBlocking, {}, nullptr, 0, &flag, 1, nullptr, 0) != KERN_SUCCESS) {
        VANE_LOG(ERROR, kComponent, "FunctionIndexGetWriteBlocking failed");
        return -1;
    }
    blocking = flag == 1;
    return 0;
}

int IOConnect::setWriteBlocking() {
    if (call(FunctionIndexSetWriteBlocking, {}, nullptr, 0, nullptr, 0, nullptr, 0) !=
        KERN_SUCCESS) {
        VANE_LOG(ERROR, kComponent, "FunctionIndexSetWriteBlocking failed");
        return -1;
    }
    return 0;
}

int IOConnect::getLog(char *buffer) {
    const kern_return_t result =
        call(FunctionIndexGetLog, {}, nullptr, 0, nullptr, 0, buffer, kLogBufferSize);
    if (result != KERN_SUCCESS) {
        VANE_LOG(ERROR, kComponent, "FunctionIndexGetLog failed %d", result);
        return -1;
    }
    return 0;
}

int IOConnect::getRequestLog(char *buffer) {
    const kern_return_t result =
        call(FunctionIndexGetRequestLog, {}, nullptr, 0, nullptr, 0, buffer, kRequestLogBufferSize);
    if (result != KERN_SUCCESS) {
        VANE_LOG(ERROR, kComponent, "FunctionIndexGetRequestLog failed %d", result);
        return -1;
    }
    return 0;
}

namespace {

// The end of the records at the start of `buffer` (`room` bytes, zero past
// its records): the first header whose device id is 0, or the end of the room.
size_t recordsEnd(const char *buffer, size_t room) {
    // Each header carries the device id in its first 4 bytes, the request type at byte 8 and a
    // 64-bit byte count at byte 20. Only a write header is followed by its data, so a write of
    // 4096 bytes advances the walk by kRequestHeaderSize + 4096 and any other type by
    // kRequestHeaderSize alone.
    size_t at = 0;
    // The walk stops once less than a header remains; at never passes room, so the subtraction
    // cannot wrap.
    while (room - at >= kRequestHeaderSize) {
        uint32_t id = 0;
        uint32_t type = 0;
        uint64_t bytes = 0;
        std::memcpy(&id, buffer + at, sizeof id);
        if (id == 0) {
            return at;
        }
        std::memcpy(&type, buffer + at + 8, sizeof type);
        std::memcpy(&bytes, buffer + at + 20, sizeof bytes);
        const uint64_t data = type == kRequestTypeWrite ? bytes : 0;
        // A data length that would run past the room is taken to mean the records fill it all,
        // rather than being trusted.
        if (data > room - at - kRequestHeaderSize) {
            return room;
        }
        at += kRequestHeaderSize + data;
    }
    return room;
}

} // namespace

int IOConnect::popRequests(char **batch, uint64_t *length) {
    *batch = nullptr;
    // The buffer is allocated on the first pop and again after each pop that hands it over as the
    // batch.
    if (!m_popBuffer) {
        // Zero as the system maps it: only what a pop fills is ever touched.
        m_popBuffer.reset(static_cast<char *>(std::calloc(1, kPopBufferSize)));
        if (!m_popBuffer) {
            VANE_LOG(ERROR, kComponent, "FunctionIndexPopRequests failed");
            return -1;
        }
    }
    char *const buffer = m_popBuffer.get();
    uint64_t answer = 0;
    size_t reported = 0;
    // The scalar answer says whether nothing is queued, records came, or the buffer was too small;
    // reported receives how many bytes the driver says it wrote.
    if (call(FunctionIndexPopRequests, {}, nullptr, 0, &answer, 1, buffer, kPopBufferSize,
             &reported) != KERN_SUCCESS) {
        VANE_LOG(ERROR, kComponent, "FunctionIndexPopRequests failed");
        // What the failed call may have written is not known.
        std::memset(buffer, 0, kPopBufferSize);
        return -1;
    }
    // Nothing queued leaves *batch null and the buffer untouched.
    if (answer == kPopNothingQueued) {
        return 0;
    }
    if (answer == kPopRecords) {
        // A driver that reports no size leaves the whole room (and one that
        // reports less than a record says nothing sensible): the records then
        // end where the cleared part of the buffer starts.
        const size_t used = reported >= kRequestHeaderSize && reported < kPopBufferSize
                                ? reported
                                : recordsEnd(buffer, kPopBufferSize);
        // Records using 1000 bytes leave room for the zero header, so the buffer itself is handed
        // over. When the walk reached the end, used equals kPopBufferSize and the copying path
        // below is taken instead.
        if (used + kRequestHeaderSize <= kPopBufferSize) {
            // The filled buffer becomes the batch and the next pop takes a
            // fresh one: copying the records out would cost what the pop
            // carries once more.
            char *filled = m_popBuffer.release();
            std::memset(filled + used, 0, kRequestHeaderSize);
            *batch = filled;
            if (length != nullptr) {
                *length = used;
            }
            return 1;
        }
        *batch = static_cast<char *>(std::malloc(used + kRequestHeaderSize));
        if (*batch == nullptr) {
            // Clearing the used part keeps the buffer zero past any later records, even though
            // this batch is lost.
            std::memset(buffer, 0, used);
            VANE_LOG(ERROR, kComponent, "FunctionIndexPopRequests failed");
            return -1;
        }
        std::memcpy(*batch, buffer, used);
        std::memset(*batch + used, 0, kRequestHeaderSize);
        // The kept buffer's used part is cleared so the next pop's walk again meets zeros after
        // its records.
        std::memset(buffer, 0, used);
        if (length != nullptr) {
            *length = used;
        }
        return 1;
    }
    uint32_t needed = 0;
    // When the buffer was too small, its first 4 bytes carry the size the next record needs.
    std::memcpy(&needed, buffer, sizeof needed);
    // Clears what the driver wrote, and at least those 4 bytes, so the buffer is again zero past
    // its records for the next pop.
    std::memset(buffer, 0, std::max(sizeof needed, std::min(reported, kPopBufferSize)));
    // Any answer other than the three known ones is a failure.
    if (answer != kPopBufferTooSmall) {
        return -1;
    }
    // Exactly the one record that did not fit: the driver fills it whole.
    *batch = static_cast<char *>(std::malloc(needed));
    if (*batch == nullptr) {
        VANE_LOG(ERROR, kComponent, "FunctionIndexPopRequests failed");
        return -1;
    }
    // answer is reset so a call that fails before writing its scalar cannot be read as records.
    answer = 0;
    const kern_return_t again =
        call(FunctionIndexPopRequests, {}, nullptr, 0, &answer, 1, *batch, needed);
    if (again == KERN_SUCCESS && answer == kPopRecords) {
        if (length != nullptr) {
            *length = needed;
        }
        return 1;
    }
    if (again != KERN_SUCCESS) {
        VANE_LOG(ERROR, kComponent, "FunctionIndexPopRequests failed");
    } else if (answer == kPopBufferTooSmall) {
        VANE_LOG(ERROR, kComponent, "why size still not enough?");
    } else if (answer == kPopNothingQueued) {
        VANE_LOG(ERROR, kComponent, "why get again failed?");
    }
    // On any failed retry the allocation is released and *batch reset, so the caller is never left
    // with something to free.
    std::free(*batch);
    *batch = nullptr;
    return -1;
}

int IOConnect::setReadResponse(char *buffer, uint64_t length) {
    if (call(FunctionIndexSetReadResponse, {}, buffer, length, nullptr, 0, nullptr, 0) !=
        KERN_SUCCESS) {
        VANE_LOG(ERROR, kComponent, "FunctionIndexSetReadResponse failed");
        return -1;
    }
    return 0;
}

int IOConnect::setAllZeroSkip(int id, bool flag) {
    // The flag travels as 1 or 0 beside the device id.
    SetAllZeroSkip request{id, flag ? 1u : 0u};
    if (call(FunctionIndexSetAllZeroSkip, {}, &request, sizeof request, nullptr, 0, nullptr, 0) !=
        KERN_SUCCESS) {
        VANE_LOG(ERROR, kComponent, "FunctionIndexSetAllZeroSkip failed");
        return -1;
    }
    return 0;
}

int IOConnect::setDeviceDummy(int id) {
    if (call(FunctionIndexSetDeviceDummy, {static_cast<uint32_t>(id)}, nullptr, 0, nullptr, 0,
             nullptr, 0) != KERN_SUCCESS) {
        VANE_LOG(ERROR, kComponent, "FunctionIndexSetDeviceDummy failed");
        return -1;
    }
    return 0;
}

int IOConnect::setMaxNode(int id, int max) {
    // The id and the limit are each cast to 32 bits and then widened into the two input scalars.
    if (call(FunctionIndexSetCacheMaxNode, {static_cast<uint32_t>(id), static_cast<uint32_t>(max)},
             nullptr, 0, nullptr, 0, nullptr, 0) != KERN_SUCCESS) {
        VANE_LOG(ERROR, kComponent, "FunctionIndexSetCacheMaxNode failed");
        return -1;
    }
    return 0;
}

int IOConnect::setUsedBitmap(int id, uint64_t value, BitmapInfo &info) {
    VANE_LOG(INFO, kComponent, "setUsedBitmap %d %llu %d %llu", id,
             static_cast<unsigned long long>(value), static_cast<int>(info.bytesPerBit),
             static_cast<unsigned long long>(info.total - kBitmapDataOffset));
    // A null buffer, or a total below kBitmapDataOffset, which would make the bitmap length wrap,
    // is refused before anything is written.
    if (info.buffer == nullptr || info.total < kBitmapDataOffset) {
        VANE_LOG(ERROR, kComponent, "FunctionIndexSetUsedBitmap failed, %d", kIOReturnBadArgument);
        return -1;
    }
    // The header is written into the caller's own buffer at kBitmapHeaderOffset as three 32-bit
    // values. The whole block, including its unused first bytes and the header, then goes to the
    // driver as one input structure.
    const uint32_t header[3] = {static_cast<uint32_t>(id), static_cast<uint32_t>(info.bytesPerBit),
                                static_cast<uint32_t>(info.total - kBitmapDataOffset)};
    std::memcpy(info.buffer + kBitmapHeaderOffset, header, sizeof header);
    VANE_LOG(INFO, kComponent, "buf length is %d", static_cast<int>(info.total));
    const kern_return_t result =
        call(FunctionIndexSetUsedBitmap, {}, info.buffer, info.total, nullptr, 0, nullptr, 0);
    if (result != KERN_SUCCESS) {
        VANE_LOG(ERROR, kComponent, "FunctionIndexSetUsedBitmap failed, %d", result);
        return -1;
    }
    return 0;
}

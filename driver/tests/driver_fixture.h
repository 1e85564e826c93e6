/*
 * Test scaffolding for the driver. BlockDeviceProbe reads and sets a disk's internals, taking the
 * disk's lock where it uses it. Client plays the daemon on one user-client connection: it packs
 * the struct inputs the selectors take, and it unpacks the pop and request-log buffers the driver
 * fills. DriverTest loads the driver, connects a Client as a task with the current uid and opens
 * the service. In TearDown it drops the client before unloading the driver.
 */
#pragma once

#include "driver/com_norvane_halcyra_blockdevice_v2.h"
#include "driver/com_norvane_halcyra_main_v2.h"
#include "driver/request_log.h"
#include "driver/user_client_interface.h"
#include "macsim/kernel/storage_stack.h"
#include "macsim/kernel/user_client_connection.h"

#include <IOKit/IOLib.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// What tests may see of a disk beyond its interfaces.
struct BlockDeviceProbe {
    // Takes the disk's own lock, so the change is ordered with the disk's request numbering.
    static void setNextRequestId(com_norvane_halcyra_blockdevice_v2 *disk, UInt32 id) {
        IOLockLock(disk->m_lock);
        disk->m_nextRequestId = id;
        IOLockUnlock(disk->m_lock);
    }
    static SInt32 cachedRanges(com_norvane_halcyra_blockdevice_v2 *disk) {
        return disk->m_readCache.getCount();
    }
    static SInt32 queued(com_norvane_halcyra_blockdevice_v2 *disk) {
        IOLockLock(disk->m_lock);
        const SInt32 count = disk->m_queueCount;
        IOLockUnlock(disk->m_lock);
        return count;
    }
};

namespace drivertest {

constexpr UInt64 KiB = 1024;
constexpr UInt64 MiB = 1024 * KiB;

// One popped record.
struct Record {
    // Filled from one header in the pop buffer; type decides whether payload bytes follow.
    UInt32 deviceId;
    UInt32 requestId;
    UInt32 type;
    UInt64 offset;
    UInt64 length;
    std::vector<UInt8> data; // a write's bytes, unless the pop was told not to copy them
    const UInt8 *bytes;      // a write's bytes in the pop buffer, until the next pop
};

// answer is the first output scalar; only kPopRecords leads to parsing records, and only
// kPopBufferTooSmall fills needed.
struct Pop {
    IOReturn result = kIOReturnSuccess;
    UInt64 answer = 0;
    std::vector<Record> records;
    UInt32 needed = 0;   // answer 2: the size written at offset 0
    size_t reported = 0; // the output size the call reported
};

// The daemon's side of one connection, speaking the selectors as the daemon does.
class Client {
public:
    // The result is kept in open rather than checked, so a fixture can assert on it.
    Client(IOService *service, macsim::kernel::Task &task) {
        open = macsim::kernel::Connection::open(service, task, 0, &connection);
    }

    // Accepts at most 4 output scalars; out's size on entry is the count requested, and on return
    // it is resized to the count the driver reports.
    IOReturn call(UInt32 selector, const std::vector<UInt64> &in = {},
                  const void *structIn = nullptr, size_t inSize = 0,
                  std::vector<UInt64> *out = nullptr, void *structOut = nullptr, size_t outSize = 0,
                  size_t *reported = nullptr) {
        UInt64 scalars[4] = {};
        // A request for zero scalars passes a null scalar array.
        UInt32 count = out != nullptr ? UInt32(out->size()) : 0;
        size_t size = outSize;
        const IOReturn result =
            connection->call(selector, in, structIn, inSize, count > 0 ? scalars : nullptr, &count,
                             structOut, structOut != nullptr ? &size : nullptr);
        if (out != nullptr) {
            out->assign(scalars, scalars + count);
        }
        // Without a struct output, size is never handed to the driver, so reported gets outSize
        // back unchanged.
        if (reported != nullptr) {
            *reported = size;
        }
        return result;
    }

    IOReturn openService() { return call(FunctionIndexOpen); }
    IOReturn closeService() { return call(FunctionIndexClose); }

    // Adds a disk; the count after the call.
    IOReturn add(const std::string &name, UInt64 size, bool writeProtect = false,
                 UInt64 *count = nullptr) {
        // reg is zeroed and at most sizeof reg.name - 1 bytes are copied, so a long name is cut
        // short and still NUL-terminated.
        RegisterStruct_v2 reg{};
        std::strncpy(reg.name, name.c_str(), sizeof reg.name - 1);
        reg.size = size;
        reg.writeProtect = writeProtect ? 1 : 0;
        std::vector<UInt64> out(1);
        const IOReturn result = call(FunctionIndexAdd, {}, &reg, sizeof reg, &out);
        if (count != nullptr) {
            *count = out.empty() ? 0 : out[0];
        }
        return result;
    }

    UInt64 count() {
        std::vector<UInt64> out(1);
        // EXPECT rather than ASSERT, so a failed call is recorded and 0 is still returned.
        EXPECT_EQ(call(FunctionIndexGetCount, {}, nullptr, 0, &out), kIOReturnSuccess);
        return out.empty() ? 0 : out[0];
    }

    IOReturn info(UInt64 index, DeviceInfoStruct *info) {
        return call(FunctionIndexGetDeviceInfo, {index}, nullptr, 0, nullptr, info, sizeof *info);
    }

    // The id of the disk at `index`.
    UInt32 idAt(UInt64 index) {
        DeviceInfoStruct out{};
        EXPECT_EQ(info(index, &out), kIOReturnSuccess);
        return out.id;
    }

    // The buffer is reused and cleared as far as the last batch reached, as
    // the daemon does.
    Pop pop(size_t capacity = 4 * MiB, bool copyData = true) {
        // The buffer is reallocated only when the capacity changes; a fresh buffer is already all
        // zero.
        if (m_popBuffer.size() != capacity) {
            m_popBuffer.assign(capacity, 0);
            m_popUsed = 0;
        }
        std::vector<UInt8> &buffer = m_popBuffer;
        // Clears only what the last parse walked through, plus one header, so the slot after the
        // last record reads device id 0 and stops the parse below; for example, a previous parse
        // that ended at 1000 clears 1000 + kRequestHeaderSize bytes, limited to the buffer's size.
        std::memset(buffer.data(), 0, std::min(buffer.size(), m_popUsed + kRequestHeaderSize));
        m_popUsed = 0;
        Pop pop;
        std::vector<UInt64> out(1);
        pop.result = call(FunctionIndexPopRequests, {}, nullptr, 0, &out, buffer.data(),
                          buffer.size(), &pop.reported);
        pop.answer = out.empty() ? 0 : out[0];
        // In this case the driver puts the required size in the first 4 bytes instead of records.
        if (pop.answer == kPopBufferTooSmall) {
            std::memcpy(&pop.needed, buffer.data(), 4);
        }
        if (pop.answer != kPopRecords) {
            return pop;
        }
        size_t at = 0;
        // Parsing continues while a whole header fits, and a zero device id marks the end.
        while (at + kRequestHeaderSize <= buffer.size()) {
            Record record{};
            std::memcpy(&record.deviceId, &buffer[at], 4);
            if (record.deviceId == 0) {
                break;
            }
            // Header layout: request id at 4, type at 8, 8-byte offset at 12, 8-byte length at 20.
            std::memcpy(&record.requestId, &buffer[at + 4], 4);
            std::memcpy(&record.type, &buffer[at + 8], 4);
            std::memcpy(&record.offset, &buffer[at + 12], 8);
            std::memcpy(&record.length, &buffer[at + 20], 8);
            at += kRequestHeaderSize;
            // Only writes carry payload, length bytes directly after the header; reads advance by
            // the header alone.
            if (record.type == kRequestTypeWrite) {
                record.bytes = &buffer[at];
                if (copyData) {
                    record.data.assign(buffer.begin() + at, buffer.begin() + at + record.length);
                }
                at += record.length;
            }
            pop.records.push_back(std::move(record));
        }
        // Remembered so the next pop clears exactly this far.
        m_popUsed = at;
        return pop;
    }

    // A read answer as the daemon builds it; the buffer is at least 8192 bytes.
    IOReturn answer(UInt32 id, UInt64 offset, const std::vector<UInt8> &data) {
        // For example, 100 data bytes still give an 8192-byte buffer; the id goes at 0, the offset
        // at 4, the 8-byte length at 12 and the data at kReadAnswerHeaderSize.
        std::vector<UInt8> buffer(std::max<size_t>(8192, kReadAnswerHeaderSize + data.size()), 0);
        const UInt64 length = data.size();
        std::memcpy(&buffer[0], &id, 4);
        std::memcpy(&buffer[4], &offset, 8);
        std::memcpy(&buffer[12], &length, 8);
        std::memcpy(&buffer[kReadAnswerHeaderSize], data.data(), data.size());
        return call(FunctionIndexSetReadResponse, {}, buffer.data(), buffer.size());
    }

    // A used-bitmap buffer as the daemon builds it.
    IOReturn bitmap(UInt32 id, SInt32 bytesPerBit, const std::vector<UInt8> &bits) {
        // Header of id, bytes per bit and bit-byte count, each 4 bytes, at kBitmapHeaderOffset;
        // the bits at kBitmapDataOffset.
        std::vector<UInt8> buffer(kBitmapDataOffset + bits.size(), 0);
        const SInt32 length = SInt32(bits.size());
        std::memcpy(&buffer[kBitmapHeaderOffset], &id, 4);
        std::memcpy(&buffer[kBitmapHeaderOffset + 4], &bytesPerBit, 4);
        std::memcpy(&buffer[kBitmapHeaderOffset + 8], &length, 4);
        std::memcpy(&buffer[kBitmapDataOffset], bits.data(), bits.size());
        return call(FunctionIndexSetUsedBitmap, {}, buffer.data(), buffer.size());
    }

    IOReturn allZeroSkip(UInt32 id, bool on) {
        SetAllZeroSkip request{SInt32(id), on ? 1u : 0u};
        return call(FunctionIndexSetAllZeroSkip, {}, &request, sizeof request);
    }

    // The request log's records (device id and flags word, offset, length).
    std::vector<driver::RequestLog> requestLog() {
        // 16000 bytes hold exactly 500 slots of 32, so a full batch leaves no room for the end
        // marker, and the loop then stops at the buffer's end. The duration at 20 is not decoded.
        std::vector<UInt8> buffer(16000, 0);
        EXPECT_EQ(
            call(FunctionIndexGetRequestLog, {}, nullptr, 0, nullptr, buffer.data(), buffer.size()),
            kIOReturnSuccess);
        std::vector<driver::RequestLog> records;
        for (size_t at = 0; at + 32 <= buffer.size(); at += 32) {
            UInt32 word = 0;
            std::memcpy(&word, &buffer[at], 4);
            if (word == 0xFFFFFFFF) {
                break;
            }
            driver::RequestLog record{};
            record.deviceFlags = word;
            std::memcpy(&record.offset, &buffer[at + 4], 8);
            std::memcpy(&record.length, &buffer[at + 12], 4);
            records.push_back(record);
        }
        return records;
    }

    // Stays kIOReturnError unless the constructor's open succeeds.
    IOReturn open = kIOReturnError;
    std::unique_ptr<macsim::kernel::Connection> connection;

private:
    // Reused across pops; m_popUsed is how far the last parse reached.
    std::vector<UInt8> m_popBuffer;
    size_t m_popUsed = 0;
};

// The driver loaded, one privileged task connected and holding it open.
class DriverTest : public ::testing::Test {
protected:
    // Each ASSERT stops SetUp, and so the test, when loading, the cast, connecting or opening
    // fails.
    void SetUp() override {
        service = macsim::kernel::loadDriver("com_norvane_halcyra_main_v2",
                                             "com_norvane_halcyra_userclient_v2");
        ASSERT_NE(service, nullptr);
        main = OSDynamicCast(com_norvane_halcyra_main_v2, service);
        ASSERT_NE(main, nullptr);
        daemon = std::make_unique<Client>(service, task);
        ASSERT_EQ(daemon->open, kIOReturnSuccess);
        ASSERT_EQ(daemon->openService(), kIOReturnSuccess);
    }

    // The client's connection goes before the driver is unloaded.
    void TearDown() override {
        daemon.reset();
        if (service != nullptr) {
            macsim::kernel::unloadDriver(service);
        }
    }

    // Adds a disk named `name` and returns its id.
    UInt32 addDisk(const std::string &name, UInt64 size) {
        // The new disk is looked up at index count - 1, the last one after the add.
        UInt64 count = 0;
        EXPECT_EQ(daemon->add(name, size, false, &count), kIOReturnSuccess);
        return daemon->idAt(count - 1);
    }

    // The storage stack's name for the disk named `name`.
    static std::string bsdName(const std::string &name) {
        // Matches the media name the storage stack built from the disk's name; an empty string
        // means none matched.
        for (const auto &media : macsim::kernel::StorageStack::instance().media()) {
            if (media.mediaName == "VaneDisk " + name + " Media") {
                return media.bsdName;
            }
        }
        return "";
    }

    com_norvane_halcyra_blockdevice_v2 *disk(UInt32 id) {
        return main->findDeviceByDeviceId(int(id));
    }

    static IOReturn writeDisk(const std::string &bsd, UInt64 offset,
                              const std::vector<UInt8> &data) {
        return macsim::kernel::StorageStack::instance().write(bsd, offset, data.data(),
                                                              data.size());
    }
    static IOReturn readDisk(const std::string &bsd, UInt64 offset, std::vector<UInt8> &data) {
        return macsim::kernel::StorageStack::instance().read(bsd, offset, data.data(), data.size());
    }

    macsim::kernel::Task task{UInt32(::getuid())};
    IOService *service = nullptr;
    com_norvane_halcyra_main_v2 *main = nullptr;
    std::unique_ptr<Client> daemon;
};

} // namespace drivertest

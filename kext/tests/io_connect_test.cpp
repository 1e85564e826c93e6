/*
 * Tests IOConnect, the user-side connection to the simulated driver, against the KextTest
 * fixture's kernel and its journal of driver calls: opening and exclusive access, adding, listing
 * and removing devices, the small control calls, popping request batches, sending the used-block
 * bitmap, and the failures of a connection never opened. Each test uses its own IOConnect and
 * removes any device it added, so the fixture's counts of open connections and handles can return
 * to zero.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kext/io_connect.h"
#include "kext/kext_device.h"
#include "kext/tests/kext_fixture.h"
#include "macsim/iokit/transport.h"
#include "testing/support/log_capture.h"

namespace {

using namespace kexttest;
using vanetest::LogCapture;

const char *const kConnectLevels = "running_task_backup=6\ndefault_component=6\n";

class IOConnectTest : public KextTest {};

TEST_F(IOConnectTest, OpenRefusesUnknownDriversAndHeldOnes) {
    LogCapture log(kConnectLevels);
    {
        IOConnect connection;
        // An unknown bundle id is refused before any driver call, so the journal stays empty.
        EXPECT_EQ(-1, connection.open("com.example.other"));
        EXPECT_FALSE(connection.isOpen());
        EXPECT_TRUE(journal->calls().empty());
        EXPECT_EQ(0u, kernel->openConnections());
        EXPECT_EQ(0u, macsim::iokit::openHandles());
    }
    EXPECT_NE(log.text().find("WTF kext 'com.example.other'"), std::string::npos);

    // The v1 driver is not loaded here: no service of its class.
    IOConnect v1;
    EXPECT_EQ(-1, v1.open(IOConnect::kBundleV1));

    OtherProcess other(service);
    // Another process holding the driver open makes open return kExclusive and leave neither a
    // connection nor a handle behind.
    ASSERT_EQ(other.call(FunctionIndexOpen), kIOReturnSuccess);
    IOConnect connection;
    EXPECT_EQ(IOConnect::kExclusive, connection.open(IOConnect::kBundleV2));
    EXPECT_FALSE(connection.isOpen());
    EXPECT_EQ(0u, kernel->openConnections());
    EXPECT_EQ(0u, macsim::iokit::openHandles());
    EXPECT_NE(log.text().find("FunctionIndexOpen FAILED kIOReturnExclusiveAccess"),
              std::string::npos);

    // Once the other process lets go, the open goes through; close releases it.
    ASSERT_EQ(other.call(FunctionIndexClose), kIOReturnSuccess);
    ASSERT_EQ(0, connection.open(IOConnect::kBundleV2));
    EXPECT_EQ(1u, kernel->openConnections());
    EXPECT_EQ(0, connection.close());
    EXPECT_EQ(0u, kernel->openConnections());
    EXPECT_EQ(0u, macsim::iokit::openHandles());
    EXPECT_EQ(-1, connection.close()) << "nothing left to close";
}

TEST_F(IOConnectTest, DevicesAreAddedListedAndRemoved) {
    LogCapture log(kConnectLevels);
    IOConnect connection;
    ASSERT_EQ(0, connection.open(IOConnect::kBundleV2));
    // Calls made by open are cleared so the journal checks below see only the device calls.
    journal->clear();

    std::vector<DeviceInfoStruct> devices;
    EXPECT_EQ(0, connection.listDevices(devices));
    // With no devices listDevices issues no GetDeviceInfo call.
    EXPECT_TRUE(devices.empty());
    EXPECT_TRUE(journal->calls({FunctionIndexGetDeviceInfo}).empty());

    KextDevice first, second;
    // initialize(size) gives a disk without a cache folder, enough for the driver calls here.
    ASSERT_EQ(0, first.initialize(64 * MiB));
    ASSERT_EQ(0, second.initialize(128 * MiB));
    ASSERT_EQ(0, connection.addDevice(&first, IOConnect::kBundleV2, false));
    // The third argument is the write-protect flag, set only for the second disk.
    ASSERT_EQ(0, connection.addDevice(&second, IOConnect::kBundleV2, true));
    EXPECT_GT(first.getDeviceId(), 0);
    EXPECT_NE(first.getDeviceId(), second.getDeviceId());
    const auto adds = journal->calls({FunctionIndexAdd});
    ASSERT_EQ(2u, adds.size());
    // The add structure is 112 bytes and starts with the NUL-terminated media name; byte 104 is
    // the write-protect flag.
    EXPECT_EQ(112u, adds[0].structIn);
    EXPECT_EQ(0, std::memcmp(adds[0].in.data(), first.getMediaName().c_str(),
                             first.getMediaName().size() + 1));
    EXPECT_EQ(1, adds[1].in[104]) << "the write-protect byte";

    ASSERT_EQ(0, connection.listDevices(devices));
    ASSERT_EQ(2u, devices.size());
    // The second listed entry is the second disk, with the size and name it was added with.
    EXPECT_EQ(second.getDeviceId(), int(devices[1].id));
    EXPECT_EQ(128 * MiB, devices[1].size);
    EXPECT_EQ(second.getMediaName(), std::string(devices[1].name));
    EXPECT_FALSE(bsdName(first.getMediaName()).empty());

    // Adding under an unknown bundle fails, and removing an id a second time fails and is logged.
    EXPECT_EQ(-1, connection.addDevice(&first, "com.example.other", false));
    EXPECT_EQ(0, connection.removeDevice(first.getDeviceId()));
    EXPECT_EQ(-1, connection.removeDevice(first.getDeviceId()));
    EXPECT_NE(
        log.text().find("FunctionIndexRemove " + std::to_string(first.getDeviceId()) + " success"),
        std::string::npos);
    EXPECT_NE(log.text().find("FunctionIndexRemove failed"), std::string::npos);

    // Small calls: version, flags, zero skip (8 bytes even for the older
    // driver's form), dummy, read-cache limit.
    std::string version;
    EXPECT_EQ(0, connection.getVersion(version));
    EXPECT_EQ("1.7", version);
    EXPECT_EQ(0, connection.test());
    bool blocked = true;
    EXPECT_EQ(0, connection.getWriteBlocking(blocked));
    EXPECT_FALSE(blocked);
    EXPECT_EQ(0, connection.setWriteBlocking());
    EXPECT_EQ(0, connection.getWriteBlocking(blocked));
    // One setWriteBlocking turns the write-blocking flag on; getBlocking reads a separate flag
    // that stays false.
    EXPECT_TRUE(blocked);
    EXPECT_EQ(0, connection.setWriteBlocking());
    EXPECT_EQ(0, connection.getBlocking(blocked));
    EXPECT_FALSE(blocked);
    EXPECT_EQ(0, connection.setAllZeroSkip(second.getDeviceId(), true));
    const auto skips = journal->calls({FunctionIndexSetAllZeroSkip});
    ASSERT_EQ(1u, skips.size());
    EXPECT_EQ(8u, skips[0].structIn);
    EXPECT_EQ(0, connection.setDeviceDummy(second.getDeviceId()));
    EXPECT_EQ(0, connection.setMaxNode(second.getDeviceId(), 100));
    EXPECT_EQ(0, connection.removeDevice(second.getDeviceId()));
    EXPECT_EQ(0, connection.close());
}

TEST_F(IOConnectTest, BigWriteIsPoppedWithABufferOfExactlyItsSize) {
    IOConnect connection;
    ASSERT_EQ(0, connection.open(IOConnect::kBundleV2));
    KextDevice disk;
    ASSERT_EQ(0, disk.initialize(64 * MiB));
    ASSERT_EQ(0, connection.addDevice(&disk, IOConnect::kBundleV2, false));
    const std::string bsd = bsdName(disk.getMediaName());
    ASSERT_FALSE(bsd.empty());

    char *batch = nullptr;
    uint64_t length = 0;
    // An empty queue returns 0 and leaves batch null.
    EXPECT_EQ(0, connection.popRequests(&batch, &length));
    EXPECT_EQ(nullptr, batch);

    std::vector<uint8_t> data(5 * MiB);
    for (size_t i = 0; i < data.size(); ++i) {
        // The value depends on both the byte position and its 4096-byte block, so the payload
        // comparison catches misplaced blocks.
        data[i] = uint8_t(i * 7 + i / 4096);
    }
    ASSERT_EQ(kIOReturnSuccess,
              macsim::kernel::StorageStack::instance().write(bsd, MiB, data.data(), data.size()));
    journal->clear();
    ASSERT_EQ(1, connection.popRequests(&batch, &length));
    const auto pops = journal->calls({FunctionIndexPopRequests});
    // The record is 5 MiB plus a 28-byte header, more than the 4 MiB first try, so popRequests
    // calls again with a buffer of exactly 5 MiB + 28 bytes.
    ASSERT_EQ(2u, pops.size());
    EXPECT_EQ(4 * MiB, pops[0].structOut);
    EXPECT_EQ(5 * MiB + 28, pops[1].structOut);
    EXPECT_EQ(5 * MiB + 28, length);
    uint32_t id = 0, type = 0;
    uint64_t offset = 0, bytes = 0;
    // Header fields are read at the offsets the daemon uses: id at 0, type at 8, offset at 12,
    // length at 20.
    std::memcpy(&id, batch, 4);
    std::memcpy(&type, batch + 8, 4);
    std::memcpy(&offset, batch + 12, 8);
    std::memcpy(&bytes, batch + 20, 8);
    EXPECT_EQ(uint32_t(disk.getDeviceId()), id);
    EXPECT_EQ(kRequestTypeWrite, type);
    EXPECT_EQ(MiB, offset);
    EXPECT_EQ(5 * MiB, bytes);
    EXPECT_EQ(0, std::memcmp(batch + 28, data.data(), data.size()));
    std::free(batch);

    // The batch held the only request, so the queue is empty again.
    EXPECT_EQ(0, connection.popRequests(&batch, &length));
    EXPECT_EQ(0, connection.removeDevice(disk.getDeviceId()));
}

// Pops share one buffer: a small batch after a large one carries nothing of
// the large one, whether the driver reports where a batch ends or leaves the
// pop to find it.
TEST_F(IOConnectTest, ABatchAfterALargerOneCarriesOnlyItsOwnRecords) {
    IOConnect connection;
    ASSERT_EQ(0, connection.open(IOConnect::kBundleV2));
    KextDevice disk;
    ASSERT_EQ(0, disk.initialize(64 * MiB));
    ASSERT_EQ(0, connection.addDevice(&disk, IOConnect::kBundleV2, false));
    const std::string bsd = bsdName(disk.getMediaName());
    ASSERT_FALSE(bsd.empty());
    auto &stack = macsim::kernel::StorageStack::instance();
    const uint32_t id = uint32_t(disk.getDeviceId());

    // The records of a batch, read as a reader that stops at device id 0 does.
    auto records = [](const char *batch, uint64_t limit) {
        std::vector<std::pair<uint64_t, uint64_t>> found; // offset, length
        uint64_t at = 0;
        while (at + 28 <= limit) {
            uint32_t device = 0;
            uint64_t offset = 0, bytes = 0;
            std::memcpy(&device, batch + at, 4);
            if (device == 0) {
                break;
            }
            std::memcpy(&offset, batch + at + 12, 8);
            std::memcpy(&bytes, batch + at + 20, 8);
            found.emplace_back(offset, bytes);
            at += 28 + bytes;
        }
        return found;
    };

    for (const bool reportRoom : {false, true}) {
        SCOPED_TRACE(reportRoom ? "whole room reported" : "used length reported");
        // reportRoom makes the simulated driver report its whole buffer instead of the bytes it
        // used, so popRequests must find the end itself.
        journal->reportRoom = reportRoom;
        for (uint64_t i = 0; i < 3; ++i) {
            ASSERT_EQ(kIOReturnSuccess,
                      stack.write(bsd, i * MiB, std::vector<uint8_t>(MiB, uint8_t(0x41 + i)).data(),
                                  MiB));
        }
        char *batch = nullptr;
        uint64_t length = 0;
        ASSERT_EQ(1, connection.popRequests(&batch, &length));
        // Three 1 MiB writes make one batch of 3 × (1048576 + 28) = 3145812 bytes.
        EXPECT_EQ(3 * (MiB + 28), length);
        // Passing length + 28 lets the reader reach the zeroed header after the last record, which
        // must stop it.
        EXPECT_EQ(records(batch, length + 28), (std::vector<std::pair<uint64_t, uint64_t>>{
                                                   {0, MiB}, {MiB, MiB}, {2 * MiB, MiB}}));
        std::free(batch);

        ASSERT_EQ(kIOReturnSuccess,
                  stack.write(bsd, 8 * MiB, std::vector<uint8_t>(4096, 0x5A).data(), 4096));
        ASSERT_EQ(1, connection.popRequests(&batch, &length));
        // The 4096-byte write pops as one 4124-byte batch even though the shared buffer held the
        // large batch's bytes beyond that point.
        EXPECT_EQ(4096u + 28, length);
        uint32_t device = 0;
        std::memcpy(&device, batch, 4);
        EXPECT_EQ(id, device);
        EXPECT_EQ(std::vector<char>(4096, 0x5A), std::vector<char>(batch + 28, batch + 28 + 4096));
        // A zeroed header follows the records.
        EXPECT_EQ(std::vector<char>(28, 0), std::vector<char>(batch + length, batch + length + 28));
        EXPECT_EQ(records(batch, length + 28),
                  (std::vector<std::pair<uint64_t, uint64_t>>{{8 * MiB, 4096}}));
        std::free(batch);
        // Both batches are drained, so the next pop finds nothing.
        EXPECT_EQ(0, connection.popRequests(&batch, &length));
    }
    EXPECT_EQ(0, connection.removeDevice(disk.getDeviceId()));
}

// A batch owns its bytes: the pops after it, of any size, leave it as it was.
TEST_F(IOConnectTest, ABatchKeptAcrossLaterPopsStaysIntact) {
    IOConnect connection;
    ASSERT_EQ(0, connection.open(IOConnect::kBundleV2));
    KextDevice disk;
    ASSERT_EQ(0, disk.initialize(64 * MiB));
    ASSERT_EQ(0, connection.addDevice(&disk, IOConnect::kBundleV2, false));
    const std::string bsd = bsdName(disk.getMediaName());
    ASSERT_FALSE(bsd.empty());
    auto &stack = macsim::kernel::StorageStack::instance();

    // Large and small pops alternate, each write at its own 4 MiB step, so a later pop that
    // overwrote an earlier batch would show in the checks below.
    const std::vector<uint64_t> sizes = {MiB, 4096, 3 * MiB, 8192};
    std::vector<char *> batches;
    std::vector<uint64_t> lengths;
    for (size_t i = 0; i < sizes.size(); ++i) {
        ASSERT_EQ(kIOReturnSuccess,
                  stack.write(bsd, i * 4 * MiB,
                              std::vector<uint8_t>(sizes[i], uint8_t(0x30 + i)).data(), sizes[i]));
        char *batch = nullptr;
        uint64_t length = 0;
        // Each batch is kept unfreed until all four pops are done.
        ASSERT_EQ(1, connection.popRequests(&batch, &length));
        batches.push_back(batch);
        lengths.push_back(length);
    }
    for (size_t i = 0; i < sizes.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(sizes[i] + 28, lengths[i]);
        uint64_t offset = 0;
        std::memcpy(&offset, batches[i] + 12, 8);
        EXPECT_EQ(i * 4 * MiB, offset);
        EXPECT_EQ(std::vector<char>(sizes[i], char(0x30 + i)),
                  std::vector<char>(batches[i] + 28, batches[i] + lengths[i]));
        // The 28 zero bytes past each batch show its allocation covers a trailing header beyond
        // length.
        EXPECT_EQ(std::vector<char>(28, 0),
                  std::vector<char>(batches[i] + lengths[i], batches[i] + lengths[i] + 28));
        std::free(batches[i]);
    }
    EXPECT_EQ(0, connection.removeDevice(disk.getDeviceId()));
}

TEST_F(IOConnectTest, BitmapHeaderGoesAt4096) {
    LogCapture log(kConnectLevels);
    IOConnect connection;
    ASSERT_EQ(0, connection.open(IOConnect::kBundleV2));
    KextDevice disk;
    ASSERT_EQ(0, disk.initialize(1024 * MiB));
    ASSERT_EQ(0, connection.addDevice(&disk, IOConnect::kBundleV2, false));

    // 1 GiB at 4096 bytes a bit: 32768 bytes of bitmap.
    std::vector<char> buffer(4108 + 32768, 0);
    // Marks the first 4096-byte block as used; the bitmap itself starts at 4108, that is 4096 plus
    // the 12-byte header.
    buffer[4108] = 1;
    BitmapInfo info;
    info.total = buffer.size();
    info.bytesPerBit = 4096;
    info.buffer = buffer.data();
    ASSERT_EQ(0, connection.setUsedBitmap(disk.getDeviceId(), 42, info));
    // setUsedBitmap writes three 32-bit values at offset 4096: device id, bytes per bit and bitmap
    // bytes, 1 GiB / 4096 / 8 = 32768.
    uint32_t header[3] = {};
    std::memcpy(header, buffer.data() + 4096, sizeof header);
    EXPECT_EQ(uint32_t(disk.getDeviceId()), header[0]);
    EXPECT_EQ(4096u, header[1]);
    EXPECT_EQ(32768u, header[2]);
    const auto sent = journal->calls({FunctionIndexSetUsedBitmap});
    ASSERT_EQ(1u, sent.size());
    // The whole buffer, 4108 + 32768 = 36876 bytes, goes to the driver as its struct input.
    EXPECT_EQ(buffer.size(), sent[0].structIn);
    EXPECT_NE(
        log.text().find("setUsedBitmap " + std::to_string(disk.getDeviceId()) + " 42 4096 32768"),
        std::string::npos);
    EXPECT_NE(log.text().find("buf length is 36876"), std::string::npos);

    // One byte short of the disk's bitmap: the driver refuses it.
    info.total = buffer.size() - 1;
    // The refusal is logged with the driver's return code.
    EXPECT_EQ(-1, connection.setUsedBitmap(disk.getDeviceId(), 42, info));
    EXPECT_NE(log.text().find("FunctionIndexSetUsedBitmap failed, -536870206"), std::string::npos);
    // A buffer too short to hold the header is never written to.
    std::vector<char> small(100, 0);
    info.total = small.size();
    info.buffer = small.data();
    EXPECT_EQ(-1, connection.setUsedBitmap(disk.getDeviceId(), 42, info));
    // Only the first two calls reached the driver: the 100-byte buffer was rejected before
    // anything was sent.
    EXPECT_EQ(2u, journal->calls({FunctionIndexSetUsedBitmap}).size());
    EXPECT_EQ(0, connection.removeDevice(disk.getDeviceId()));
}

TEST_F(IOConnectTest, ClosedConnectionFailsEveryCall) {
    LogCapture log(kConnectLevels);
    IOConnect connection;
    std::vector<DeviceInfoStruct> devices;
    EXPECT_EQ(-1, connection.listDevices(devices));
    std::vector<char> buffer(IOConnect::kLogBufferSize);
    EXPECT_EQ(-1, connection.getLog(buffer.data()));
    // A non-null start value shows that a failed pop resets batch to nullptr.
    char *batch = reinterpret_cast<char *>(1);
    EXPECT_EQ(-1, connection.popRequests(&batch));
    EXPECT_EQ(nullptr, batch);
    // listDevices fails at its first driver call, the count query, which is logged.
    EXPECT_NE(log.text().find("FunctionIndexGetCount failed"), std::string::npos);
    EXPECT_NE(log.text().find("FunctionIndexGetLog failed"), std::string::npos);
    EXPECT_NE(log.text().find("FunctionIndexPopRequests failed"), std::string::npos);
}

} // namespace

/*
 * Tests the drain paths of RequestLogger and Logger through KernelBuffer, whose bytes are
 * prefilled (often with 0xCC) so that any byte the driver never touched stays visible. The request
 * tests check the 32-byte stride, the batch cap of 500, when the end marker is written, eviction
 * of the oldest records, and the exact wire bytes. The text tests check 256-byte entries: an
 * uptime prefix, truncation, zero padding, a 500-per-call cap, and that the heap blocks in use go
 * back to the starting count.
 */
#include "driver/logger.h"
#include "driver/request_logger.h"
#include "driver/tests/kernel_buffer.h"
#include "macsim/clock.h"
#include "macsim/kernel/kernel_hooks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

namespace {

using driver::Logger;
using driver::RequestLog;
using driver::RequestLogger;
using drivertest::KernelBuffer;
using namespace std::chrono_literals;

// 16000 = 500 × 32, so a full batch fills it exactly.
constexpr size_t kRequestBuffer = 16000; // what the daemon's poller passes
// 128000 = 500 entries of 256 bytes.
constexpr size_t kTextBuffer = 128000;

// Every field comes from n so a misplaced record shows: n = 3 gives offset 1536, length 3,
// duration 1003.
RequestLog record(UInt32 n) {
    RequestLog r{};
    r.deviceFlags = (1u << driver::kRequestLogDeviceShift) | driver::kRequestLogWrite;
    r.offset = UInt64(n) * 512;
    r.length = n;
    r.duration = 1000 + n;
    return r;
}

UInt32 u32At(const std::vector<UInt8> &bytes, size_t at) {
    UInt32 value;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

UInt64 u64At(const std::vector<UInt8> &bytes, size_t at) {
    UInt64 value;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

// Record n of a batch, checked by the field a wrong stride would mix up.
void expectRecord(const std::vector<UInt8> &bytes, size_t index, UInt32 n) {
    const size_t at = index * RequestLogger::kWireSize;
    // The same word record() sets for every n; the offset, length and duration checks identify
    // which record sits in the slot.
    EXPECT_EQ(u32At(bytes, at), 0x10100u) << "record " << index;
    EXPECT_EQ(u64At(bytes, at + 4), UInt64(n) * 512) << "record " << index;
    EXPECT_EQ(u32At(bytes, at + 12), n) << "record " << index;
    EXPECT_EQ(u64At(bytes, at + 20), 1000u + n) << "record " << index;
}

TEST(RequestLogger, DrainsInBatchesOf500WithAnEndMarker) {
    struct Case {
        const char *name;
        UInt32 queued;
        std::vector<UInt32> batchSizes; // records per call; < 500 means a marker follows
    };
    // 600 queued: the first call fills all 500 slots, the second gets 100 and a marker at 3200,
    // the third only a marker at 0.
    const Case cases[] = {
        {"three records, then only the marker", 3, {3, 0}},
        {"600 records: 500 without a marker, then 100 with it", 600, {500, 100, 0}},
        {"exactly 500: no marker, then only the marker", 500, {500, 0}},
        {"nothing queued: the marker at 0", 0, {0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RequestLogger log;
        for (UInt32 n = 1; n <= c.queued; ++n) {
            const RequestLog r = record(n);
            log.insertLog(&r);
        }
        // Carried across calls, so the records must come out oldest first with none repeated.
        UInt32 next = 1;
        for (UInt32 size : c.batchSizes) {
            KernelBuffer buffer(kRequestBuffer, 0xCC);
            ASSERT_EQ(log.getLog(buffer.descriptor()), kIOReturnSuccess);
            for (UInt32 i = 0; i < size; ++i) {
                expectRecord(buffer.bytes(), i, next++);
            }
            if (size < RequestLogger::kBatchRecords) {
                EXPECT_EQ(u32At(buffer.bytes(), size * 32), 0xFFFFFFFFu);
                // 0xCC right after the marker shows that only its 4 bytes were written.
                EXPECT_EQ(buffer.bytes()[size * 32 + 4], 0xCC) << "nothing after the marker";
            } else {
                // 15996 is bytes 28 to 31 of slot 499, which encoding never writes; a marker would
                // have needed offset 16000, past the buffer.
                EXPECT_EQ(u32At(buffer.bytes(), 15996), 0xCCCCCCCCu) << "no marker after 500";
            }
        }
        EXPECT_EQ(log.getCount(), 0u);
    }
}

TEST(RequestLogger, KeepsTheRecordAndWritesItsWireFormByteExact) {
    RequestLog r{};
    r.deviceFlags = (3u << 16) | 0x101;
    r.offset = 0x0102030405060708ull;
    r.length = 0x11223344;
    r.duration = 0x8877665544332211ull;

    // The in-memory record, zero-initialised, padding included; the wire form below packs the same
    // fields into different offsets.
    const UInt8 inKernel[32] = {
        0x01, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, // id 3 << 16 | flags, zero
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, // offset
        0x44, 0x33, 0x22, 0x11, 0x00, 0x00, 0x00, 0x00, // length, zero
        0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, // duration
    };
    EXPECT_EQ(std::memcmp(&r, inKernel, sizeof inKernel), 0);

    RequestLogger log;
    log.insertLog(&r);
    KernelBuffer buffer(kRequestBuffer, 0xCC);
    ASSERT_EQ(log.getLog(buffer.descriptor()), kIOReturnSuccess);
    const std::vector<UInt8> wire = {
        0x01, 0x01, 0x03, 0x00,                         // id 3 << 16 | flags
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, // offset at 4
        0x44, 0x33, 0x22, 0x11,                         // length at 12
        0x00, 0x00, 0x00, 0x00,                         // reserved at 16
        0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, // duration at 20
        0xCC, 0xCC, 0xCC, 0xCC,                         // 28 to 31 not written
        0xFF, 0xFF, 0xFF, 0xFF,                         // end marker
        0xCC,
    };
    // 37 bytes: 28 encoded, 4 untouched, the marker at 32, and one byte showing nothing follows
    // the marker.
    EXPECT_EQ(std::vector<UInt8>(buffer.bytes().begin(), buffer.bytes().begin() + wire.size()),
              wire);
}

TEST(RequestLogger, DropsTheOldestBeyondItsCapAndCountsThem) {
    // Cap 3 with 5 inserts: records 1 and 2 are dropped, and 3 to 5 drain, followed by a marker at
    // 3 × 32 = 96.
    RequestLogger log(3);
    for (UInt32 n = 1; n <= 5; ++n) {
        const RequestLog r = record(n);
        log.insertLog(&r);
    }
    EXPECT_EQ(log.getCount(), 3u);
    EXPECT_EQ(log.getDropped(), 2u);
    KernelBuffer buffer(kRequestBuffer, 0xCC);
    log.getLog(buffer.descriptor());
    for (UInt32 i = 0; i < 3; ++i) {
        expectRecord(buffer.bytes(), i, 3 + i);
    }
    EXPECT_EQ(u32At(buffer.bytes(), 96), 0xFFFFFFFFu);
}

TEST(RequestLogger, TakesOnlyWhatFitsASmallerBuffer) {
    RequestLogger log;
    for (UInt32 n = 1; n <= 5; ++n) {
        const RequestLog r = record(n);
        log.insertLog(&r);
    }
    // 96 bytes take 3 records, and the marker would need 100 bytes, so none is written; the next
    // call gets 4 and 5, with the marker at 64.
    KernelBuffer small(3 * 32, 0xCC);
    log.getLog(small.descriptor());
    for (UInt32 i = 0; i < 3; ++i) {
        expectRecord(small.bytes(), i, 1 + i);
    }
    KernelBuffer rest(kRequestBuffer, 0xCC);
    log.getLog(rest.descriptor());
    expectRecord(rest.bytes(), 0, 4);
    expectRecord(rest.bytes(), 1, 5);
    EXPECT_EQ(u32At(rest.bytes(), 64), 0xFFFFFFFFu);
}

// The entry's text up to its NUL, and where the message starts in it.
struct Entry {
    std::string text;
    size_t messageAt;
};

// Entries sit at a 256-byte stride; the message starts after the first space, and with no space
// npos + 1 wraps to 0.
Entry entryAt(const std::vector<UInt8> &bytes, size_t index) {
    const char *start = reinterpret_cast<const char *>(bytes.data() + index * 256);
    Entry e{std::string(start, strnlen(start, 256)), 0};
    e.messageAt = e.text.find(' ') + 1;
    return e;
}

TEST(Logger, EntriesCarryTheUptimeAndEndWithANul) {
    macsim::ScopedFakeClock fake;
    const std::string longMessage(300, 'x');
    struct Case {
        const char *name;
        std::chrono::seconds uptimeAdded;
        std::string message;
        const char *prefix;
        size_t kept;
    };
    // A 17-character prefix (6 + 1 + 9 digits and a space) leaves 238 characters plus the NUL in
    // 256; one more uptime digit leaves 237. The fake clock is shared, so the advance carries over
    // to later cases.
    const Case cases[] = {
        {"short message", 0s, "disk added", "^[0-9]{6}:[0-9]{9} $", 10},
        {"300 characters are cut to 238", 0s, longMessage, "^[0-9]{6}:[0-9]{9} $", 238},
        {"past 1,000,000 s the message follows the longer prefix", 1000000s, longMessage,
         "^[0-9]{7}:[0-9]{9} $", 237},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake->advance(c.uptimeAdded);
        Logger log;
        log.insertLog(c.message.c_str());
        KernelBuffer buffer(kTextBuffer, 0xCC);
        ASSERT_EQ(log.getLog(buffer.descriptor()), kIOReturnSuccess);
        const Entry e = entryAt(buffer.bytes(), 0);
        EXPECT_TRUE(std::regex_match(e.text.substr(0, e.messageAt), std::regex(c.prefix)))
            << e.text;
        EXPECT_EQ(e.text.substr(e.messageAt), c.message.substr(0, c.kept));
        // The rest of the entry is zeroes, never earlier heap content.
        EXPECT_EQ(std::vector<UInt8>(buffer.bytes().begin() + e.text.size(),
                                     buffer.bytes().begin() + 256),
                  std::vector<UInt8>(256 - e.text.size(), 0));
        // Only one entry is written; the next 256-byte slot still holds the fill.
        EXPECT_EQ(buffer.bytes()[256], 0xCC) << "the buffer past the last entry is left alone";
    }
}

TEST(Logger, DrainsAtMost500PerCallOldestFirst) {
    Logger log;
    for (int i = 0; i < 501; ++i) {
        log.insertLog(("line " + std::to_string(i)).c_str());
    }
    KernelBuffer first(kTextBuffer, 0);
    log.getLog(first.descriptor());
    const Entry e0 = entryAt(first.bytes(), 0);
    const Entry e499 = entryAt(first.bytes(), 499);
    EXPECT_EQ(e0.text.substr(e0.messageAt), "line 0");
    EXPECT_EQ(e499.text.substr(e499.messageAt), "line 499");
    KernelBuffer second(kTextBuffer, 0);
    log.getLog(second.descriptor());
    const Entry e500 = entryAt(second.bytes(), 0);
    EXPECT_EQ(e500.text.substr(e500.messageAt), "line 500");
    // The buffer was zero-filled, so this checks that the second entry slot is left empty.
    EXPECT_EQ(second.bytes()[256], 0) << "the caller finds the end at the first empty entry";
    EXPECT_EQ(log.getCount(), 0u);
}

TEST(Logger, DropsTheOldestBeyondItsCapAndCountsThem) {
    // Heap blocks are counted against this baseline, taken before the logger exists.
    const size_t baseBlocks = macsim::kernel::heapBlocksInUse();
    {
        Logger log(2);
        log.insertLog("one");
        log.insertLog("two");
        log.insertLog("three");
        EXPECT_EQ(log.getCount(), 2u);
        EXPECT_EQ(log.getDropped(), 1u);
        // With two entries kept and one dropped, exactly two blocks above the baseline are still
        // in use.
        EXPECT_EQ(macsim::kernel::heapBlocksInUse() - baseBlocks, 2u);
        KernelBuffer buffer(kTextBuffer, 0);
        log.getLog(buffer.descriptor());
        const Entry e0 = entryAt(buffer.bytes(), 0);
        const Entry e1 = entryAt(buffer.bytes(), 1);
        EXPECT_EQ(e0.text.substr(e0.messageAt), "two");
        EXPECT_EQ(e1.text.substr(e1.messageAt), "three");
        log.insertLog("left for the destructor");
    }
    // Back at the baseline once the logger is gone, including the entry that was left undrained.
    EXPECT_EQ(macsim::kernel::heapBlocksInUse(), baseBlocks);
}

} // namespace

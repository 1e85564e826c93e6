#include "driver/tests/driver_fixture.h"
#include "macsim/clock.h"
#include "testing/support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <thread>

namespace {

using namespace drivertest;

constexpr UInt64 kBlock = 4096;
constexpr UInt64 kBlocks = 64;
constexpr int kWriters = 4;
constexpr int kReaders = 4;
constexpr int kRounds = 30; // a block's byte only grows
constexpr int kReadsPerReader = 150;

// Writers, readers and a daemon that answers each read from what it has taken
// so far, in queue order: no reader ever sees a block go back to an older
// value, and in the end every block reads as last written.
TEST_F(DriverTest, ReadsNeverSeeOlderBytesThanWritesBeforeThem) {
    const UInt32 id = addDisk("Race", kBlock * kBlocks);
    const std::string bsd = bsdName("Race");
    ASSERT_EQ(daemon->call(FunctionIndexSetCacheMaxNode, {id, 8}), kIOReturnSuccess);

    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::thread answerer([&] {
        std::vector<UInt8> store(kBlock * kBlocks, 0);
        while (!stop.load()) {
            Pop pop = daemon->pop();
            if (pop.answer != kPopRecords) {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
                continue;
            }
            for (const Record &record : pop.records) {
                if (record.type == kRequestTypeWrite) {
                    std::copy(record.data.begin(), record.data.end(),
                              store.begin() + record.offset);
                } else {
                    const std::vector<UInt8> answer(store.begin() + record.offset,
                                                    store.begin() + record.offset + record.length);
                    if (daemon->answer(id, record.offset, answer) != kIOReturnSuccess) {
                        ++failures;
                    }
                }
            }
        }
    });

    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            for (int round = 1; round <= kRounds; ++round) {
                for (UInt64 b = w; b < kBlocks; b += kWriters) {
                    if (writeDisk(bsd, b * kBlock, std::vector<UInt8>(kBlock, UInt8(round))) !=
                        kIOReturnSuccess) {
                        ++failures;
                    }
                }
            }
        });
    }
    for (int r = 0; r < kReaders; ++r) {
        threads.emplace_back([&, r] {
            std::mt19937 random(r + 1);
            std::vector<UInt8> seen(kBlocks, 0);
            for (int i = 0; i < kReadsPerReader; ++i) {
                const UInt64 blocks = 1 + random() % 3;
                const UInt64 first = random() % (kBlocks - blocks + 1);
                std::vector<UInt8> data(blocks * kBlock, 0xEE);
                if (readDisk(bsd, first * kBlock, data) != kIOReturnSuccess) {
                    ++failures;
                    return;
                }
                for (UInt64 b = 0; b < blocks; ++b) {
                    const UInt8 value = data[b * kBlock];
                    if (std::count(data.begin() + b * kBlock, data.begin() + (b + 1) * kBlock,
                                   value) != long(kBlock) ||
                        value < seen[first + b]) {
                        ++failures;
                    }
                    seen[first + b] = value;
                }
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    for (UInt64 b = 0; b < kBlocks; ++b) {
        std::vector<UInt8> data(kBlock, 0xEE);
        ASSERT_EQ(readDisk(bsd, b * kBlock, data), kIOReturnSuccess);
        EXPECT_EQ(data, std::vector<UInt8>(kBlock, UInt8(kRounds))) << "block " << b;
    }
    stop.store(true);
    answerer.join();
    EXPECT_EQ(failures.load(), 0);
}

// A write and a read of one block both wait for room in a full queue; the read
// may get in first and be answered without the write. The write is queued
// before the cache sees it, so the read's pending range takes the write's bytes
// and the cache never keeps the older ones. Each round has an even chance of
// that order.
TEST_F(DriverTest, AReadQueuedAheadOfAWriteStillCachesTheWrittenBytes) {
    constexpr int kTries = 12;
    const UInt32 id = addDisk("Order", kBlock * 64);
    const std::string bsd = bsdName("Order");
    com_norvane_halcyra_blockdevice_v2 *order = disk(id);
    std::vector<UInt8> store(kBlock * 64, 0);
    auto popInto = [&] {
        Pop pop = daemon->pop();
        for (const Record &record : pop.records) {
            if (record.type == kRequestTypeWrite) {
                std::copy(record.data.begin(), record.data.end(), store.begin() + record.offset);
            } else {
                daemon->answer(id, record.offset,
                               std::vector<UInt8>(store.begin() + record.offset,
                                                  store.begin() + record.offset + record.length));
            }
        }
        return pop.records.size();
    };

    for (int i = 0; i < kTries; ++i) {
        SCOPED_TRACE("try " + std::to_string(i));
        const UInt64 block = UInt64(i) * 4 * kBlock;
        macsim::ScopedFakeClock fake;
        for (int filler = 1; filler <= 3; ++filler) {
            ASSERT_EQ(writeDisk(bsd, block + filler * kBlock, std::vector<UInt8>(kBlock, 1)),
                      kIOReturnSuccess);
        }
        const int sleepsBefore = fake->sleepCount();
        auto write = std::async(std::launch::async, [&] {
            return writeDisk(bsd, block, std::vector<UInt8>(kBlock, 2));
        });
        ASSERT_TRUE(vanetest::waitUntil([&] { return fake->sleepCount() > sleepsBefore; }));
        const SInt32 rangesBefore = BlockDeviceProbe::cachedRanges(order);
        auto read = std::async(std::launch::async, [&] {
            std::vector<UInt8> data(kBlock);
            return readDisk(bsd, block, data);
        });
        ASSERT_TRUE(vanetest::waitUntil(
            [&] { return BlockDeviceProbe::cachedRanges(order) > rangesBefore; }));
        // Room for both; they race for it.
        size_t popped = 0;
        ASSERT_TRUE(vanetest::waitUntil([&] {
            popped += popInto();
            return popped == 5;
        }));
        ASSERT_EQ(write.get(), kIOReturnSuccess);
        ASSERT_EQ(read.get(), kIOReturnSuccess);

        std::vector<UInt8> after(kBlock, 0xEE);
        ASSERT_EQ(readDisk(bsd, block, after), kIOReturnSuccess);
        EXPECT_EQ(after, std::vector<UInt8>(kBlock, 2));
    }
}

} // namespace

/*
 * Two concurrency tests of the virtual disk's read cache in which the test acts as the daemon:
 * daemon->pop takes queued records, writes are copied into a local byte image, and reads are
 * answered from that image with daemon->answer. The first runs writer and reader threads against
 * an answering thread; the second makes one block's write and read contend for a full queue under
 * a fake clock and checks what the cache keeps.
 */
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

constexpr UInt64 kDiskBlock = 4096;
constexpr UInt64 kDiskBlocks = 64;
// Writer w owns the blocks with b % 4 == w, so no two writers touch one block and each block is
// written with rounds 1 to 30 strictly in order.
constexpr int kDiskWriters = 4;
constexpr int kDiskReaders = 4;
constexpr int kDiskRounds = 30; // a block's byte only grows
constexpr int kDiskReadsPerReader = 150;

// Writers, readers and a daemon that answers each read from what it has taken
// so far, in queue order: no reader ever sees a block go back to an older
// value, and in the end every block reads as last written.
TEST_F(DriverTest, ReadsNeverSeeOlderBytesThanWritesBeforeThem) {
    const UInt32 id = addDisk("Race", kDiskBlock * kDiskBlocks);
    const std::string bsd = bsdName("Race");
    ASSERT_EQ(daemon->call(FunctionIndexSetCacheMaxNode, {id, 8}), kIOReturnSuccess);

    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::thread answerer([&] {
        std::vector<UInt8> store(kDiskBlock * kDiskBlocks, 0);
        while (!stop.load()) {
            Pop pop = daemon->pop();
            // Any other answer, nothing queued or a buffer too small, is retried after 50 µs until
            // stop is set.
            if (pop.answer != kPopRecords) {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
                continue;
            }
            // Records are applied in pop order, so a read is answered with every write popped
            // before it and none popped after.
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
    for (int w = 0; w < kDiskWriters; ++w) {
        threads.emplace_back([&, w] {
            for (int round = 1; round <= kDiskRounds; ++round) {
                // For example writer 1 writes blocks 1, 5, 9 up to 61: 16 whole-block writes a
                // round.
                for (UInt64 b = w; b < kDiskBlocks; b += kDiskWriters) {
                    if (writeDisk(bsd, b * kDiskBlock,
                                  std::vector<UInt8>(kDiskBlock, UInt8(round))) !=
                        kIOReturnSuccess) {
                        ++failures;
                    }
                }
            }
        });
    }
    for (int r = 0; r < kDiskReaders; ++r) {
        threads.emplace_back([&, r] {
            std::mt19937 random(r + 1);
            std::vector<UInt8> seen(kDiskBlocks, 0);
            for (int i = 0; i < kDiskReadsPerReader; ++i) {
                const UInt64 blocks = 1 + random() % 3;
                // At most 64 - blocks, so the read ends inside the disk: with 3 blocks, first is 0
                // to 61.
                const UInt64 first = random() % (kDiskBlocks - blocks + 1);
                std::vector<UInt8> data(blocks * kDiskBlock, 0xEE);
                if (readDisk(bsd, first * kDiskBlock, data) != kIOReturnSuccess) {
                    ++failures;
                    return;
                }
                for (UInt64 b = 0; b < blocks; ++b) {
                    const UInt8 value = data[b * kDiskBlock];
                    // A block must hold one byte throughout, so a read mixing two writes fails,
                    // and it must not be below what this reader last saw of it.
                    if (std::count(data.begin() + b * kDiskBlock,
                                   data.begin() + (b + 1) * kDiskBlock,
                                   value) != long(kDiskBlock) ||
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
    // The answerer still runs here because these reads may miss the cache and need an answer.
    for (UInt64 b = 0; b < kDiskBlocks; ++b) {
        std::vector<UInt8> data(kDiskBlock, 0xEE);
        ASSERT_EQ(readDisk(bsd, b * kDiskBlock, data), kIOReturnSuccess);
        EXPECT_EQ(data, std::vector<UInt8>(kDiskBlock, UInt8(kDiskRounds))) << "block " << b;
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
    // Each try uses its own group of 4 blocks, block i*4 to i*4+3, so try 11 ends at block 47 of
    // 64.
    constexpr int kTries = 12;
    const UInt32 id = addDisk("Order", kDiskBlock * 64);
    const std::string bsd = bsdName("Order");
    com_norvane_halcyra_blockdevice_v2 *order = disk(id);
    std::vector<UInt8> store(kDiskBlock * 64, 0);
    // Applies one pop the way the answerer above does and returns how many records it took, which
    // the loop below adds up.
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
        const UInt64 block = UInt64(i) * 4 * kDiskBlock;
        // A fresh fake clock each try, whose sleep count shows when a thread is waiting for queue
        // room.
        macsim::ScopedFakeClock fake;
        // Blocks 1 to 3 of the group; nothing pops them, so the queue stays full.
        for (int filler = 1; filler <= 3; ++filler) {
            ASSERT_EQ(
                writeDisk(bsd, block + filler * kDiskBlock, std::vector<UInt8>(kDiskBlock, 1)),
                kIOReturnSuccess);
        }
        const int sleepsBefore = fake->sleepCount();
        auto write = std::async(std::launch::async, [&] {
            return writeDisk(bsd, block, std::vector<UInt8>(kDiskBlock, 2));
        });
        // The write is waiting for room once it has slept on the fake clock.
        ASSERT_TRUE(vanetest::waitUntil([&] { return fake->sleepCount() > sleepsBefore; }));
        // The read records its pending range before it too waits, which the next wait detects.
        const SInt32 rangesBefore = BlockDeviceProbe::cachedRanges(order);
        auto read = std::async(std::launch::async, [&] {
            std::vector<UInt8> data(kDiskBlock);
            return readDisk(bsd, block, data);
        });
        ASSERT_TRUE(vanetest::waitUntil(
            [&] { return BlockDeviceProbe::cachedRanges(order) > rangesBefore; }));
        // Room for both; they race for it.
        size_t popped = 0;
        // Three fillers, the write and the read make 5; the read's answer comes from store, which
        // holds 2s only if the write was popped first.
        ASSERT_TRUE(vanetest::waitUntil([&] {
            popped += popInto();
            return popped == 5;
        }));
        ASSERT_EQ(write.get(), kIOReturnSuccess);
        ASSERT_EQ(read.get(), kIOReturnSuccess);

        std::vector<UInt8> after(kDiskBlock, 0xEE);
        // Whichever order the pops took, the cached range must now hold the written 2s.
        ASSERT_EQ(readDisk(bsd, block, after), kIOReturnSuccess);
        EXPECT_EQ(after, std::vector<UInt8>(kDiskBlock, 2));
    }
}

} // namespace

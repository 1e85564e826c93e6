/*
 * Functional tests of the virtual disk driver from both ends: I/O enters through the storage stack
 * by BSD name (writeDisk, readDisk, StorageStack::write), and the test acts as the daemon, popping
 * request records, answering reads and reading the request log. ReadTest gives a 1 MiB disk whose
 * bitmap marks one block used, so a read of that block goes to the daemon while reads of the
 * others are zero-filled. The tests cover request order and id wrap, the read cache and its
 * pending ranges, disk removal, allocation failure, all-zero skip, dummy mode, the blocking flags
 * and media registration.
 */
#include "driver/tests/driver_fixture.h"
#include "macsim/clock.h"
#include "macsim/kernel/kernel_hooks.h"
#include "testing/support/byte_pattern.h"
#include "testing/support/wait.h"

#include <libkern/c++/OSString.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace drivertest;
using namespace std::chrono_literals;

std::vector<UInt8> bytesOf(const std::string &text) {
    return std::vector<UInt8>(text.begin(), text.end());
}

// The first record of the next pop that has one.
bool popOne(Client &client, Record *out) {
    // Polls until a pop returns records; any records after the first are dropped, and false means
    // waitUntil gave up.
    return vanetest::waitUntil([&] {
        Pop pop = client.pop();
        if (pop.records.empty()) {
            return false;
        }
        *out = pop.records.front();
        return true;
    });
}

UInt32 flagsOf(const driver::RequestLog &record) {
    // The low 16 bits are the log flags; the disk id sits above them, as log[0] of the zero-fill
    // test shows.
    return record.deviceFlags & 0xFFFF;
}

TEST_F(DriverTest, FourWritersPushSixtyFourMiBThroughOneDiskByteExact) {
    // 64 chunks of 1 MiB, 16 per writer.
    constexpr UInt64 kSize = 64 * MiB;
    constexpr UInt64 kChunk = 1 * MiB;
    constexpr int kWriters = 4;
    const UInt32 id = addDisk("Writers", kSize);
    const std::string bsd = bsdName("Writers");
    ASSERT_FALSE(bsd.empty());
    // Ids are per disk and wrap after 999999.
    BlockDeviceProbe::setNextRequestId(disk(id), 999998);
    // Every 8 bytes differ from every other 8, so a shifted, dropped or doubled
    // piece shows.
    std::vector<UInt8> content(kSize);
    // Each word is (word + 1) times an odd constant, mod 2^64; multiplying by an odd number maps
    // distinct words to distinct values, so no two words match.
    for (UInt64 word = 0; word < kSize / 8; ++word) {
        const UInt64 value = (word + 1) * 0x9E3779B97F4A7C15ull;
        std::memcpy(&content[word * 8], &value, 8);
    }

    std::atomic<int> writersLeft{kWriters};
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            // Writer w writes chunks w, w + 4, w + 8 and so on: writer 2 writes at 2, 6, 10 MiB up
            // to 62 MiB.
            for (UInt64 offset = w * kChunk; offset < kSize; offset += kWriters * kChunk) {
                if (macsim::kernel::StorageStack::instance().write(bsd, offset, &content[offset],
                                                                   kChunk) != kIOReturnSuccess) {
                    ++failures;
                }
            }
            --writersLeft;
        });
    }

    std::vector<UInt8> image(kSize, 0);
    std::vector<UInt32> ids;
    size_t mostPerPop = 0;
    SInt32 mostQueued = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        mostQueued = std::max(mostQueued, BlockDeviceProbe::queued(disk(id)));
        // Read before the pop: the loop ends only on an empty pop that began after every writer
        // was done, so no record is left behind.
        const bool finished = writersLeft.load() == 0;
        // A 4 MiB buffer holds three 1 MiB writes with their 28-byte headers.
        Pop pop = daemon->pop(4 * MiB, false);
        ASSERT_EQ(pop.result, kIOReturnSuccess);
        if (pop.answer == kPopNothingQueued) {
            if (finished) {
                break;
            }
            // A stalled writer fails the test after 60 s instead of spinning.
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(100us);
            continue;
        }
        ASSERT_EQ(pop.answer, kPopRecords);
        mostPerPop = std::max(mostPerPop, pop.records.size());
        for (const Record &record : pop.records) {
            ASSERT_EQ(record.deviceId, id);
            ASSERT_EQ(record.type, kRequestTypeWrite);
            ASSERT_LE(record.offset + record.length, kSize);
            std::memcpy(&image[record.offset], record.bytes, record.length);
            // Ids are kept in pop order for the checks below.
            ids.push_back(record.requestId);
        }
    }
    for (auto &writer : writers) {
        writer.join();
    }

    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(image == content) << "the popped writes do not rebuild the written bytes";
    // A pop takes everything queued, so no pop finds more than the queue held.
    EXPECT_LE(mostPerPop, 3u);
    EXPECT_LE(mostQueued, 3);
    ASSERT_EQ(ids.size(), kSize / kChunk);
    for (size_t i = 0; i < ids.size(); ++i) {
        // Ids run from 999998 in pop order and wrap: record 2 gets 0, record 63 gets 61.
        ASSERT_EQ(ids[i], (999998 + i) % 1000000) << "record " << i;
    }
    EXPECT_EQ(std::vector<UInt32>(ids.begin(), ids.begin() + 4),
              (std::vector<UInt32>{999998, 999999, 0, 1}));
}

// A 1 MiB disk whose bitmap (4 KiB a bit) marks only block 10 used.
class ReadTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        id = addDisk("Reads", MiB);
        bsd = bsdName("Reads");
        // 1 MiB at 4 KiB a bit is 256 bits, 32 bytes; 0x04 in byte 1 is bit 8 + 2 = 10, which
        // covers [40 KiB, 44 KiB).
        std::vector<UInt8> bits(MiB / (4 * KiB) / 8, 0);
        bits[1] = 0x04; // bit 10
        ASSERT_EQ(daemon->bitmap(id, 4096, bits), kIOReturnSuccess);
        // The log is read and dropped here; the tests' size checks count only the I/O they start
        // themselves.
        daemon->requestLog();
    }

    // Starts a read of [offset, offset + length) on an I/O thread.
    std::future<std::pair<IOReturn, std::vector<UInt8>>> startRead(UInt64 offset, UInt64 length) {
        // The 0xCC fill shows any byte the read did not set; the thread lets the test act as
        // daemon while the read waits.
        return std::async(std::launch::async, [this, offset, length] {
            std::vector<UInt8> data(length, 0xCC);
            const IOReturn result = readDisk(bsd, offset, data);
            return std::make_pair(result, data);
        });
    }

    // Reassigned by the tests that add a disk again.
    UInt32 id = 0;
    std::string bsd;
};

TEST_F(ReadTest, UnusedBlocksGiveZeroesAtOnceThenHit) {
    // Blocks 0 and 1, both unused, are filled with zeroes without a request to the daemon.
    std::vector<UInt8> data(8 * KiB, 0xCC);
    ASSERT_EQ(readDisk(bsd, 0, data), kIOReturnSuccess);
    EXPECT_EQ(data, std::vector<UInt8>(8 * KiB, 0));
    EXPECT_EQ(daemon->pop().answer, kPopNothingQueued);

    // A write makes part of the range used; the zeroes stayed cached and took
    // the written bytes, so the read no longer reaches the daemon.
    const std::vector<UInt8> written(512, 0x5A);
    // 512 bytes at 4 KiB, inside block 1 of the cached range.
    ASSERT_EQ(writeDisk(bsd, 4 * KiB, written), kIOReturnSuccess);
    Pop pop = daemon->pop();
    ASSERT_EQ(pop.records.size(), 1u);
    EXPECT_EQ(pop.records[0].type, kRequestTypeWrite);
    data.assign(8 * KiB, 0xCC);
    ASSERT_EQ(readDisk(bsd, 0, data), kIOReturnSuccess);
    std::vector<UInt8> expected(8 * KiB, 0);
    std::copy(written.begin(), written.end(), expected.begin() + 4 * KiB);
    EXPECT_EQ(data, expected);
    EXPECT_EQ(daemon->pop().answer, kPopNothingQueued);

    const auto log = daemon->requestLog();
    ASSERT_EQ(log.size(), 3u);
    // The zero-filled read's log entry carries the disk id above the flag.
    EXPECT_EQ(log[0].deviceFlags, id << 16 | driver::kRequestLogZeroFill);
    EXPECT_EQ(log[0].offset, 0u);
    EXPECT_EQ(log[0].length, 8 * KiB);
    EXPECT_EQ(flagsOf(log[1]), driver::kRequestLogWrite);
    EXPECT_EQ(flagsOf(log[2]), 0u) << "the last read is a cache hit";
}

TEST_F(ReadTest, UsedBlocksWaitForTheAnswerThenHit) {
    auto read = startRead(40 * KiB, 4 * KiB);
    Record record{};
    ASSERT_TRUE(popOne(*daemon, &record));
    EXPECT_EQ(record.deviceId, id);
    EXPECT_EQ(record.type, kRequestTypeRead);
    EXPECT_EQ(record.offset, 40 * KiB);
    EXPECT_EQ(record.length, 4 * KiB);
    // The read is still blocked 20 ms after its record was popped.
    EXPECT_EQ(read.wait_for(20ms), std::future_status::timeout) << "the read waits for its answer";

    const std::vector<UInt8> answer = bytesOf(vanetest::pattern(4 * KiB, 5));
    ASSERT_EQ(daemon->answer(id, 40 * KiB, answer), kIOReturnSuccess);
    auto [result, data] = read.get();
    EXPECT_EQ(result, kIOReturnSuccess);
    EXPECT_EQ(data, answer);

    std::vector<UInt8> again(4 * KiB, 0);
    // Same range again: served from the cache, so nothing is queued and the log marks no miss.
    ASSERT_EQ(readDisk(bsd, 40 * KiB, again), kIOReturnSuccess);
    EXPECT_EQ(again, answer);
    EXPECT_EQ(daemon->pop().answer, kPopNothingQueued);
    const auto log = daemon->requestLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(flagsOf(log[0]), driver::kRequestLogReadMiss);
    EXPECT_EQ(flagsOf(log[1]), 0u);
}

TEST_F(ReadTest, TwoReadsOfOneRangeQueueOneRequest) {
    auto first = startRead(40 * KiB, 4 * KiB);
    auto second = startRead(40 * KiB, 4 * KiB);
    Record record{};
    ASSERT_TRUE(popOne(*daemon, &record));
    // Both readers are inside the disk by now; give the later one time to find
    // the range pending (it only makes the check meaningful, not pass).
    std::this_thread::sleep_for(30ms);
    // Only one record was queued for both reads; the second waits on the first's pending range and
    // gets the same answer.
    EXPECT_EQ(daemon->pop().answer, kPopNothingQueued);

    const std::vector<UInt8> answer = bytesOf(vanetest::pattern(4 * KiB, 6));
    ASSERT_EQ(daemon->answer(id, 40 * KiB, answer), kIOReturnSuccess);
    EXPECT_EQ(first.get(), std::make_pair(kIOReturnSuccess, answer));
    EXPECT_EQ(second.get(), std::make_pair(kIOReturnSuccess, answer));
    EXPECT_EQ(daemon->pop().answer, kPopNothingQueued);
}

TEST_F(ReadTest, AReadPartlyInsideACachedRangeAsksForExactlyItsOwnRange) {
    auto read = startRead(40 * KiB, 4 * KiB);
    Record record{};
    ASSERT_TRUE(popOne(*daemon, &record));
    // Caches [40 KiB, 44 KiB) with 1s.
    ASSERT_EQ(daemon->answer(id, 40 * KiB, std::vector<UInt8>(4 * KiB, 1)), kIOReturnSuccess);
    ASSERT_EQ(read.get().first, kIOReturnSuccess);

    auto straddling = startRead(42 * KiB, 4 * KiB);
    ASSERT_TRUE(popOne(*daemon, &record));
    // The read covers 42 to 46 KiB, half of it cached; it asks for all 4 KiB rather than only the
    // 44 to 46 KiB it lacks.
    EXPECT_EQ(record.offset, 42 * KiB);
    EXPECT_EQ(record.length, 4 * KiB);
    ASSERT_EQ(daemon->answer(id, 42 * KiB, std::vector<UInt8>(4 * KiB, 2)), kIOReturnSuccess);
    // All of it holds the answer's 2s, the cached half included.
    EXPECT_EQ(straddling.get().second, std::vector<UInt8>(4 * KiB, 2));
}

TEST_F(ReadTest, AWriteMarksItsBlocksUsed) {
    // Block 0 was unused; the write queues one record, popped here.
    ASSERT_EQ(writeDisk(bsd, 0, std::vector<UInt8>(4 * KiB, 9)), kIOReturnSuccess);
    Record record{};
    ASSERT_TRUE(popOne(*daemon, &record));
    EXPECT_EQ(record.type, kRequestTypeWrite);

    // Block 0 is used now: a read of it is the daemon's to answer, not zeroes.
    auto read = startRead(0, 8 * KiB);
    // Because block 0 is now used, the whole 8 KiB over blocks 0 and 1 is answered by the daemon
    // as one range.
    ASSERT_TRUE(popOne(*daemon, &record));
    EXPECT_EQ(record.type, kRequestTypeRead);
    ASSERT_EQ(daemon->answer(id, 0, std::vector<UInt8>(8 * KiB, 9)), kIOReturnSuccess);
    EXPECT_EQ(read.get().second, std::vector<UInt8>(8 * KiB, 9));
}

TEST_F(ReadTest, EndingTheDiskEndsAWaitingRead) {
    struct Case {
        const char *name;
        bool unload; // the whole service goes, not only the disk
    };
    // Remove comes first, and after it the disk is added again for the next case; unload, which
    // ends the service, is last.
    for (const Case &c : {Case{"remove", false}, Case{"unload", true}}) {
        SCOPED_TRACE(c.name);
        auto read = startRead(40 * KiB, 4 * KiB);
        Record record{};
        ASSERT_TRUE(popOne(*daemon, &record));
        if (c.unload) {
            macsim::kernel::unloadDriver(service);
            service = nullptr;
        } else {
            ASSERT_EQ(daemon->call(FunctionIndexRemove, {id}), kIOReturnSuccess);
        }
        // A read waiting for its answer ends with kIOReturnNotAttached either way, and the disk's
        // media is gone from the stack.
        EXPECT_EQ(read.get().first, kIOReturnNotAttached);
        EXPECT_FALSE(macsim::kernel::StorageStack::instance().findMedia(bsd, nullptr));
        if (!c.unload) {
            id = addDisk("Reads", MiB);
            bsd = bsdName("Reads");
        }
    }
}

TEST_F(ReadTest, AFailedAllocationFailsTheRequestAndLeavesNothingBehind) {
    struct Case {
        const char *name;
        bool write;
        UInt64 offset;
    };
    for (const Case &c : {Case{"write", true, 0}, Case{"read of used blocks", false, 40 * KiB},
                          Case{"read of unused blocks", false, 0}}) {
        SCOPED_TRACE(c.name);
        std::vector<UInt8> data(4 * KiB, 7);
        // One allocation fails; the limit goes back to 0 right after, so later cases and the final
        // read allocate normally.
        macsim::kernel::failNextAllocations(1);
        const IOReturn result =
            c.write ? writeDisk(bsd, c.offset, data) : readDisk(bsd, c.offset, data);
        macsim::kernel::failNextAllocations(0);
        EXPECT_EQ(result, kIOReturnNoMemory);
        EXPECT_EQ(daemon->pop().answer, kPopNothingQueued);
    }
    // The failed read left no pending range: the next one asks the daemon.
    auto read = startRead(40 * KiB, 4 * KiB);
    Record record{};
    ASSERT_TRUE(popOne(*daemon, &record));
    ASSERT_EQ(daemon->answer(id, 40 * KiB, std::vector<UInt8>(4 * KiB, 3)), kIOReturnSuccess);
    EXPECT_EQ(read.get().first, kIOReturnSuccess);
}

TEST_F(ReadTest, AllZeroSkipLeavesOutOnlyLargeWritesOfZeroes) {
    constexpr UInt64 kLarge = 1048576;
    struct Case {
        const char *name;
        bool skip;
        UInt64 length;
        bool oneByteSet;
        bool queued;
    };
    // Only the first case goes unqueued: all zeroes, skip on and 1 MiB long; one set byte, 512
    // bytes less, or skip off each queue the write.
    for (const Case &c : {Case{"zeroes, 1 MiB", true, kLarge, false, false},
                          Case{"one byte set, 1 MiB", true, kLarge, true, true},
                          Case{"zeroes, 1 MiB less 512", true, kLarge - 512, false, true},
                          Case{"skip off", false, kLarge, false, true}}) {
        SCOPED_TRACE(c.name);
        // A fresh disk per case, so that nothing is cached yet.
        const std::string name = std::string("Skip ") + c.name;
        id = addDisk(name, 2 * MiB);
        bsd = bsdName(name);
        ASSERT_EQ(daemon->allZeroSkip(id, c.skip), kIOReturnSuccess);
        // A range the cache holds (old bytes 0xAB) inside the write.
        auto read = startRead(40 * KiB, 4 * KiB);
        Record record{};
        ASSERT_TRUE(popOne(*daemon, &record));
        ASSERT_EQ(daemon->answer(id, 40 * KiB, std::vector<UInt8>(4 * KiB, 0xAB)),
                  kIOReturnSuccess);
        ASSERT_EQ(read.get().first, kIOReturnSuccess);

        std::vector<UInt8> data(c.length, 0);
        if (c.oneByteSet) {
            // The set byte is the last one, far from the cached range, so that range is all zeroes
            // in every case.
            data[c.length - 1] = 1;
        }
        ASSERT_EQ(writeDisk(bsd, 0, data), kIOReturnSuccess);
        // A 2 MiB buffer fits a 1 MiB record and its header.
        Pop pop = daemon->pop(2 * MiB);
        if (c.queued) {
            ASSERT_EQ(pop.records.size(), 1u);
            EXPECT_EQ(pop.records[0].length, c.length);
            EXPECT_EQ(pop.records[0].data, data);
        } else {
            EXPECT_EQ(pop.answer, kPopNothingQueued);
        }
        // Either way the cache serves the new bytes, not the old ones.
        std::vector<UInt8> back(4 * KiB, 0xCC);
        ASSERT_EQ(readDisk(bsd, 40 * KiB, back), kIOReturnSuccess);
        EXPECT_EQ(back, std::vector<UInt8>(4 * KiB, 0));
        EXPECT_EQ(daemon->pop().answer, kPopNothingQueued);
    }
}

TEST_F(ReadTest, ADummyDiskReadsZeroesAndDropsWrites) {
    auto read = startRead(40 * KiB, 4 * KiB);
    Record record{};
    ASSERT_TRUE(popOne(*daemon, &record));
    // Caches block 10 with 5s before the disk is made dummy.
    ASSERT_EQ(daemon->answer(id, 40 * KiB, std::vector<UInt8>(4 * KiB, 5)), kIOReturnSuccess);
    ASSERT_EQ(read.get().first, kIOReturnSuccess);

    ASSERT_EQ(daemon->call(FunctionIndexSetDeviceDummy, {id}), kIOReturnSuccess);
    std::vector<UInt8> data(4 * KiB, 0xCC);
    // Block 10 is used and cached, yet the dummy disk gives zeroes without queuing anything.
    ASSERT_EQ(readDisk(bsd, 40 * KiB, data), kIOReturnSuccess);
    EXPECT_EQ(data, std::vector<UInt8>(4 * KiB, 0)) << "cached bytes are not served any more";
    ASSERT_EQ(writeDisk(bsd, 0, std::vector<UInt8>(4 * KiB, 1)), kIOReturnSuccess);
    // The write succeeds but queues nothing.
    EXPECT_EQ(daemon->pop().answer, kPopNothingQueued);
}

TEST_F(ReadTest, TheBlockingFlagsHoldIoBackUntilToggledAgain) {
    struct Case {
        const char *name;
        UInt32 toggle;
        UInt32 query;
        bool write;
        bool held;
    };
    // Each case turns its flag on, checks it reads 1, runs one I/O at offset 0 and turns the flag
    // off again; only a read under write blocking goes through at once.
    for (const Case &c :
         {Case{"all, read", FunctionIndexSetBlocking, FunctionIndexGetBlocking, false, true},
          Case{"all, write", FunctionIndexSetBlocking, FunctionIndexGetBlocking, true, true},
          Case{"writes, write", FunctionIndexSetWriteBlocking, FunctionIndexGetWriteBlocking, true,
               true},
          Case{"writes, read", FunctionIndexSetWriteBlocking, FunctionIndexGetWriteBlocking, false,
               false}}) {
        SCOPED_TRACE(c.name);
        macsim::ScopedFakeClock fake;
        std::vector<UInt64> flag(1);
        // Each call toggles the flag, so the same call at the end of the case turns it back off.
        ASSERT_EQ(daemon->call(c.toggle), kIOReturnSuccess);
        ASSERT_EQ(daemon->call(c.query, {}, nullptr, 0, &flag), kIOReturnSuccess);
        EXPECT_EQ(flag, std::vector<UInt64>{1});

        auto io = std::async(std::launch::async, [&] {
            std::vector<UInt8> data(4 * KiB, 0);
            return c.write ? writeDisk(bsd, 0, data) : readDisk(bsd, 0, data);
        });
        if (c.held) {
            // Polling the flag in 100 ms steps of the clock, and no further.
            ASSERT_TRUE(vanetest::waitUntil([&] { return fake->sleepCount() >= 3; }));
            EXPECT_EQ(io.wait_for(0s), std::future_status::timeout);
            EXPECT_EQ(fake->slept() % 100ms, 0ms);
            EXPECT_EQ(daemon->pop().answer, kPopNothingQueued);
        } else {
            EXPECT_EQ(io.wait_for(20s), std::future_status::ready);
        }
        ASSERT_EQ(daemon->call(c.toggle), kIOReturnSuccess);
        ASSERT_EQ(daemon->call(c.query, {}, nullptr, 0, &flag), kIOReturnSuccess);
        EXPECT_EQ(flag, std::vector<UInt64>{0});
        EXPECT_EQ(io.get(), kIOReturnSuccess);
        // Clears what the released I/O queued, if anything, so the next case starts empty.
        daemon->pop();
    }
}

TEST_F(DriverTest, RegisteredDisksGetTheirMediaFromTheStorageStack) {
    UInt64 count = 0;
    // Alpha is 8 MiB and writable; Beta is 2 MiB with the write-protect argument true.
    ASSERT_EQ(daemon->add("Alpha", 8 * MiB, false, &count), kIOReturnSuccess);
    ASSERT_EQ(daemon->add("Beta", 2 * MiB, true, &count), kIOReturnSuccess);
    const std::string alpha = bsdName("Alpha");
    const std::string beta = bsdName("Beta");
    ASSERT_FALSE(alpha.empty());
    ASSERT_FALSE(beta.empty());
    EXPECT_NE(alpha, beta);
    // rfind at 0 checks that the name starts with "disk".
    EXPECT_EQ(alpha.rfind("disk", 0), 0u);

    macsim::kernel::StorageStack::Media media;
    ASSERT_TRUE(macsim::kernel::StorageStack::instance().findMedia(beta, &media));
    EXPECT_EQ(media.mediaName, "VaneDisk Beta Media");
    EXPECT_EQ(media.size, 2 * MiB);
    EXPECT_EQ(media.blockSize, 512u);
    EXPECT_FALSE(media.writable);
    EXPECT_EQ(writeDisk(beta, 0, std::vector<UInt8>(512, 1)), kIOReturnNotWritable);
    // Offset 100 is not a multiple of the 512-byte block, so the write is refused as a bad
    // argument.
    EXPECT_EQ(writeDisk(alpha, 100, std::vector<UInt8>(512, 1)), kIOReturnBadArgument);

    // idAt(1) is the second registered disk, Beta.
    const UInt32 betaId = daemon->idAt(1);
    OSString *name = disk(betaId)->getBSDName();
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->getCStringNoCopy(), beta);
    bool isProtected = false;
    disk(betaId)->reportWriteProtection(&isProtected);
    EXPECT_TRUE(isProtected);

    // A removed disk's name is free for the next one.
    ASSERT_EQ(daemon->call(FunctionIndexRemove, {betaId}), kIOReturnSuccess);
    EXPECT_FALSE(macsim::kernel::StorageStack::instance().findMedia(beta, nullptr));
    ASSERT_EQ(daemon->add("Gamma", MiB, false, &count), kIOReturnSuccess);
    EXPECT_EQ(bsdName("Gamma"), beta);
}

} // namespace

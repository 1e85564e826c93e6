#include "driver/com_norvane_halcyra_readcache_v2.h"
#include "driver/tests/kernel_buffer.h"
#include "macsim/kernel/kernel_hooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

using Cache = com_norvane_halcyra_readcache_v2;
using drivertest::kernelBlock;
using drivertest::KernelBuffer;

constexpr UInt64 kBlock = 4096;
constexpr UInt64 kBlocks = 64;
constexpr UInt64 kDiskSize = kBlock * kBlocks;
constexpr int kWriters = 6;
constexpr int kReaders = 8;
constexpr int kAnswerers = 2;
constexpr int kRounds = 40; // writes per block stay below 255, so a block's byte only grows
constexpr int kReadsPerReader = 300;

// The daemon's side: the disk content it answers from, and the read requests
// it has been sent.
struct Daemon {
    std::mutex storeMutex;
    std::vector<UInt8> store = std::vector<UInt8>(kDiskSize, 0);
    std::mutex queueMutex;
    std::deque<std::pair<UInt64, UInt64>> queue;

    void push(UInt64 offset, UInt64 length) {
        std::lock_guard<std::mutex> lock(queueMutex);
        queue.emplace_back(offset, length);
    }

    bool pop(std::pair<UInt64, UInt64> &request) {
        std::lock_guard<std::mutex> lock(queueMutex);
        if (queue.empty()) {
            return false;
        }
        request = queue.front();
        queue.pop_front();
        return true;
    }

    // Answers one request from the content as it is now; sometimes with more
    // than was asked, as the daemon's read-ahead does.
    bool answerOne(Cache &cache, bool longer) {
        std::pair<UInt64, UInt64> request;
        if (!pop(request)) {
            return false;
        }
        UInt64 length = request.second;
        if (longer) {
            length = std::min(length * 2, kDiskSize - request.first);
        }
        void *data = IOMalloc(length);
        {
            std::lock_guard<std::mutex> lock(storeMutex);
            std::memcpy(data, store.data() + request.first, length);
        }
        std::this_thread::yield(); // let writes slip in between the snapshot and the answer
        cache.update(request.first, length, data);
        return true;
    }
};

// Reads as the virtual disk does: miss -> ask the daemon, pending -> wait, hit -> done.
bool readThrough(Cache &cache, Daemon &daemon, UInt64 offset, UInt64 length,
                 std::vector<UInt8> &out, bool answerHere) {
    KernelBuffer buffer(length, 0xCC);
    bool waiting = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        const int result = cache.read(offset, length, buffer.descriptor(), waiting);
        if (result == Cache::kReadHit) {
            out = buffer.bytes();
            return true;
        }
        if (result == Cache::kReadMiss) {
            daemon.push(offset, length);
        }
        waiting = true;
        if (answerHere) {
            daemon.answerOne(cache, false);
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
    }
}

TEST(ReadCacheRace, SixteenThreadsReadWriteAndAnswerWithoutLosingAWrite) {
    const size_t baseBlocks = macsim::kernel::heapBlocksInUse();
    Daemon daemon;
    std::vector<UInt8> lastWritten(kBlocks, 0);
    std::atomic<int> failures{0};
    {
        Cache cache;
        cache.setMaxNode(16);
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;

        for (int w = 0; w < kWriters; ++w) {
            threads.emplace_back([&, w] {
                std::vector<UInt8> data(kBlock);
                for (int round = 1; round <= kRounds; ++round) {
                    for (UInt64 b = w; b < kBlocks; b += kWriters) {
                        std::memset(data.data(), round, kBlock);
                        // The disk lets the cache see a write before the daemon
                        // takes it; both happen before any later answer is made.
                        std::lock_guard<std::mutex> lock(daemon.storeMutex);
                        cache.write(b * kBlock, kBlock, data.data());
                        std::memcpy(daemon.store.data() + b * kBlock, data.data(), kBlock);
                        lastWritten[b] = UInt8(round);
                    }
                    std::this_thread::yield();
                }
            });
        }
        for (int r = 0; r < kReaders; ++r) {
            threads.emplace_back([&, r] {
                std::mt19937 random(r + 1);
                std::vector<UInt8> seen(kBlocks, 0);
                std::vector<UInt8> out;
                for (int i = 0; i < kReadsPerReader; ++i) {
                    const UInt64 blocks = 1 + random() % 4;
                    const UInt64 first = random() % (kBlocks - blocks + 1);
                    if (!readThrough(cache, daemon, first * kBlock, blocks * kBlock, out, false)) {
                        ++failures;
                        return;
                    }
                    for (UInt64 b = 0; b < blocks; ++b) {
                        const UInt8 value = out[b * kBlock];
                        // Whole-block writes: a block is never seen half old, half new,
                        // and never older than this reader saw it before.
                        if (std::memcmp(out.data() + b * kBlock,
                                        std::vector<UInt8>(kBlock, value).data(), kBlock) != 0 ||
                            value < seen[first + b]) {
                            ++failures;
                        }
                        seen[first + b] = value;
                    }
                }
            });
        }
        for (int a = 0; a < kAnswerers; ++a) {
            threads.emplace_back([&, a] {
                std::mt19937 random(100 + a);
                while (!stop.load()) {
                    if (!daemon.answerOne(cache, random() % 3 == 0)) {
                        std::this_thread::sleep_for(std::chrono::microseconds(20));
                    }
                }
            });
        }
        ASSERT_EQ(threads.size(), 16u);
        for (int i = 0; i < kWriters + kReaders; ++i) {
            threads[i].join();
        }
        stop.store(true);
        for (int i = kWriters + kReaders; i < int(threads.size()); ++i) {
            threads[i].join();
        }
        EXPECT_EQ(failures.load(), 0);

        // Every block, through the cache, holds the last value written to it.
        for (UInt64 b = 0; b < kBlocks; ++b) {
            std::vector<UInt8> out;
            ASSERT_TRUE(readThrough(cache, daemon, b * kBlock, kBlock, out, true));
            EXPECT_EQ(out, std::vector<UInt8>(kBlock, lastWritten[b])) << "block " << b;
        }
        EXPECT_EQ(lastWritten, std::vector<UInt8>(kBlocks, kRounds));
        // Answers for requests still queued are taken or freed.
        while (daemon.answerOne(cache, false)) {
        }
        // Every request was answered once, so none is still remembered as outstanding.
        EXPECT_EQ(cache.getRetiredCount(), 0);
    }
    EXPECT_EQ(macsim::kernel::heapBlocksInUse(), baseBlocks);
}

} // namespace

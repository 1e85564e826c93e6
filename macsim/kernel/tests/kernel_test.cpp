/*
 * Tests the simulated kernel's object lifetimes, heap accounting, locks and lock sleeps, log sink,
 * uptime and memory descriptors. Where a ScopedFakeClock is installed, sleeps and uptime follow it
 * instead of real time. The real-time lock test instead puts a second thread to sleep with a long
 * deadline and wakes it. Heap tests compare against counts taken at their start, since blocks may
 * already be in use.
 */
#include "macsim/clock.h"
#include "macsim/kernel/kernel_hooks.h"

#include <IOKit/IOLib.h>
#include <IOKit/IOMemoryDescriptor.h>
#include <kern/clock.h>
#include <libkern/c++/OSObject.h>

#include "testing/support/wait.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Counts, through the pointer it is given, how often the object is freed, then frees it as
// OSObject does.
class Counted : public OSObject {
public:
    explicit Counted(int *frees) : m_frees(frees) {}

protected:
    void free() override {
        ++*m_frees;
        OSObject::free();
    }

private:
    int *m_frees;
};

TEST(KernelObject, LastReleaseFreesTheObject) {
    int frees = 0;
    auto *object = new Counted(&frees);
    EXPECT_EQ(object->getRetainCount(), 1);
    // A retain and one release leave one reference, so the object is freed only by the second
    // release.
    object->retain();
    object->release();
    EXPECT_EQ(frees, 0);
    object->release();
    EXPECT_EQ(frees, 1);
}

TEST(KernelHeap, CountsBlocksUntilFreed) {
    // Counts are checked as deltas from these, so blocks of 100 and 28 bytes add two blocks and
    // 128 bytes.
    const size_t blocks = macsim::kernel::heapBlocksInUse();
    const size_t bytes = macsim::kernel::heapBytesInUse();
    void *a = IOMalloc(100);
    void *b = IOMalloc(28);
    EXPECT_EQ(macsim::kernel::heapBlocksInUse(), blocks + 2);
    EXPECT_EQ(macsim::kernel::heapBytesInUse(), bytes + 128);
    IOFree(a, 100);
    IOFree(b, 28);
    // Freeing null changes neither count.
    IOFree(nullptr, 5);
    EXPECT_EQ(macsim::kernel::heapBlocksInUse(), blocks);
    EXPECT_EQ(macsim::kernel::heapBytesInUse(), bytes);
}

TEST(KernelHeapDeathTest, FreeWithTheWrongSizeStops) {
    void *block = IOMalloc(64);
    // The expected death runs in a child process, so here the block is still allocated and is then
    // freed with its right size.
    EXPECT_DEATH(IOFree(block, 32), "not allocated with that size");
    IOFree(block, 64);
}

TEST(KernelLock, IsExclusive) {
    IOLock *lock = IOLockAlloc();
    IOLockLock(lock);
    // A try-lock fails while the lock is held, even on the thread that holds it.
    EXPECT_FALSE(IOLockTryLock(lock));
    IOLockUnlock(lock);
    EXPECT_TRUE(IOLockTryLock(lock));
    IOLockUnlock(lock);
    IOLockFree(lock);
}

// A sleeper ends at a wakeup long before its deadline, with the lock held
// again; a deadline already past ends the sleep at once.
TEST(KernelLock, ASleepEndsAtAWakeupOrItsDeadline) {
    IOLock *lock = IOLockAlloc();
    int event = 0;
    bool asleep = false;
    // The deadline is 600 seconds away, so within the 60-second wait below only the wakeup can end
    // the sleep.
    auto sleeper = std::async(std::launch::async, [&] {
        IOLockLock(lock);
        asleep = true;
        AbsoluteTime deadline = 0;
        clock_interval_to_deadline(600, kSecondScale, &deadline);
        const int result = IOLockSleepDeadline(lock, &event, deadline, THREAD_UNINT);
        // A failed try-lock shows the sleep returned with the lock held again.
        const bool held = !IOLockTryLock(lock);
        IOLockUnlock(lock);
        return std::make_pair(result, held);
    });
    // Once the lock is free again with the flag set, the sleeper is asleep.
    ASSERT_TRUE(vanetest::waitUntil([&] {
        IOLockLock(lock);
        const bool ready = asleep;
        if (ready) {
            // The flag is read under the lock, which the sleeper gives up only by going to sleep,
            // so this wakeup cannot come before the sleep and be lost.
            IOLockWakeup(lock, &event, false);
        }
        IOLockUnlock(lock);
        return ready;
    }));
    ASSERT_EQ(sleeper.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(sleeper.get(), std::make_pair(THREAD_AWAKENED, true));

    IOLockLock(lock);
    AbsoluteTime now = 0;
    clock_get_uptime(&now);
    // A deadline of now is already past, so the sleep times out at once and still returns with the
    // lock held.
    EXPECT_EQ(IOLockSleepDeadline(lock, &event, now, THREAD_UNINT), THREAD_TIMED_OUT);
    EXPECT_FALSE(IOLockTryLock(lock));
    IOLockUnlock(lock);
    IOLockFree(lock);
}

// Under a test's fake clock a sleep is the clock's, as IOSleep is.
TEST(KernelLock, ASleepGoesThroughTheClockSeam) {
    macsim::ScopedFakeClock fake;
    IOLock *lock = IOLockAlloc();
    int event = 0;
    IOLockLock(lock);
    AbsoluteTime deadline = 0;
    clock_interval_to_deadline(2, kMillisecondScale, &deadline);
    // The 2 ms sleep is recorded by the fake clock as one sleep of 2 ms rather than waited out.
    EXPECT_EQ(IOLockSleepDeadline(lock, &event, deadline, THREAD_UNINT), THREAD_TIMED_OUT);
    IOLockUnlock(lock);
    EXPECT_EQ(fake->slept(), 2ms);
    EXPECT_EQ(fake->sleepCount(), 1);
    IOLockFree(lock);
}

TEST(KernelLog, GoesToTheInstalledSink) {
    std::vector<std::string> lines;
    // The sink receives each formatted line with its newline; it is unset before the check so no
    // later log reaches the local vector it captures.
    macsim::kernel::setLogSink([&](const std::string &line) { lines.push_back(line); });
    IOLog("request block %llu %llu is greater than that in bitmap (length %d)\n", 1ull, 2ull, 3);
    macsim::kernel::setLogSink(nullptr);
    EXPECT_EQ(lines, std::vector<std::string>{
                         "request block 1 2 is greater than that in bitmap (length 3)\n"});
}

TEST(KernelClock, UptimeFollowsTheClockSeam) {
    macsim::ScopedFakeClock fake;
    clock_sec_t before = 0;
    clock_nsec_t beforeNs = 0;
    clock_get_system_nanotime(&before, &beforeNs);
    // Advancing 1,000,000 s plus 250 ms must show as exactly 1,000,000,250,000,000 ns between the
    // readings, each nanosecond part staying under one second.
    fake->advance(1000000s + 250ms);
    clock_sec_t after = 0;
    clock_nsec_t afterNs = 0;
    clock_get_system_nanotime(&after, &afterNs);
    EXPECT_LT(beforeNs, 1000000000u);
    EXPECT_LT(afterNs, 1000000000u);
    // Seconds and nanosecond parts are subtracted separately in signed arithmetic, so a smaller
    // afterNs borrows correctly from the seconds.
    const long long delta =
        (static_cast<long long>(after) - static_cast<long long>(before)) * 1000000000LL +
        (static_cast<long long>(afterNs) - static_cast<long long>(beforeNs));
    EXPECT_EQ(delta, 1000000250000000LL);
}

TEST(MemoryDescriptor, MovesBytesOnlyWhilePreparedAndWithinItsMemory) {
    std::vector<UInt8> memory(16, 0);
    IOMemoryDescriptor *md = IOMemoryDescriptor::withAddress(memory.data(), 16, kIODirectionIn);
    ASSERT_NE(md, nullptr);
    EXPECT_EQ(md->getLength(), 16u);
    EXPECT_EQ(md->getDirection(), kIODirectionIn);
    const UInt8 bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Before prepare the descriptor moves no bytes.
    EXPECT_EQ(md->writeBytes(0, bytes, 8), 0u) << "not prepared";

    ASSERT_EQ(md->prepare(kIODirectionIn), kIOReturnSuccess);
    struct Case {
        IOByteCount offset;
        IOByteCount length;
        IOByteCount moved;
    };
    // From offset 12 only 4 of the 8 bytes fit in the 16; at or past the end nothing moves, and
    // reads clip the same way.
    for (const Case &c : {Case{0, 8, 8}, Case{12, 8, 4}, Case{16, 1, 0}, Case{100, 1, 0}}) {
        EXPECT_EQ(md->writeBytes(c.offset, bytes, c.length), c.moved) << c.offset;
        UInt8 back[8] = {};
        EXPECT_EQ(md->readBytes(c.offset, back, c.length), c.moved) << c.offset;
        EXPECT_EQ(std::vector<UInt8>(back, back + c.moved),
                  std::vector<UInt8>(bytes, bytes + c.moved));
    }
    // The write at offset 12 landed in the caller's vector, so the descriptor works on that memory
    // directly.
    EXPECT_EQ(memory[12], 1);
    md->complete(kIODirectionIn);
    // After complete it moves nothing again.
    EXPECT_EQ(md->readBytes(0, memory.data(), 1), 0u) << "completed";
    md->release();
    // A null address gives no descriptor.
    EXPECT_EQ(IOMemoryDescriptor::withAddress(nullptr, 4, kIODirectionOut), nullptr);
}

TEST(MemoryDescriptor, MapShowsTheCallersMemoryAndKeepsTheDescriptor) {
    std::vector<UInt8> memory(8192, 7);
    IOMemoryDescriptor *md =
        IOMemoryDescriptor::withAddress(memory.data(), memory.size(), kIODirectionOut);
    // The map addresses the caller's memory itself and holds its own reference on the descriptor,
    // raising the count to 2.
    IOMemoryMap *map = md->map(kIOMapAnywhere | kIOMapReadOnly);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(md->getRetainCount(), 2);
    EXPECT_EQ(map->getLength(), 8192u);
    EXPECT_EQ(map->getMapOptions(), 0x1001u);
    EXPECT_EQ(reinterpret_cast<const UInt8 *>(map->getVirtualAddress()), memory.data());
    EXPECT_EQ(map->getMemoryDescriptor(), md);
    md->release();
    // After the test's release the map's reference keeps the descriptor alive until the map itself
    // is released.
    EXPECT_EQ(map->getMemoryDescriptor()->getLength(), 8192u) << "the map holds the descriptor";
    map->release();
}

} // namespace

/*
 * Implements the kernel's heap, log and lock calls on top of the host C++ library. IOMalloc puts a
 * header holding the size in front of each block; IOFree checks that header and aborts on a
 * mismatch. Counters of live blocks and bytes let tests look for leaks, and failNextAllocations
 * makes a chosen number of later allocations return null. IOLog formats into a fixed line and
 * passes it to a test's sink or to stderr. IOLockSleepDeadline must be called with the lock held
 * and returns with it held again.
 */
#include "macsim/clock.h"
#include "macsim/kernel/kernel_hooks.h"

#include <IOKit/IOLib.h>
#include <kern/clock.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

struct IOLock {
    std::mutex mutex;
    // Sleepers of every event of the lock wait here; `wakeups` counts the
    // wakeups, so a sleeper tells one from a spurious return.
    std::condition_variable sleepers;
    std::atomic<UInt64> wakeups{0};
};

namespace {

// Each block carries its size in front of it so IOFree can check the caller's.
struct alignas(std::max_align_t) BlockHeader {
    // Aligning the header to max_align_t makes its size a multiple of that alignment, so the
    // memory just past it (header + 1) is as aligned as malloc's own result.
    std::size_t size;
    std::size_t magic;
};
// Marks a header written by IOMalloc; IOFree clears it before the block goes back to malloc.
constexpr std::size_t kBlockMagic = 0x10ba110c5eedULL;

std::atomic<std::size_t> g_blocksInUse{0};
std::atomic<std::size_t> g_bytesInUse{0};
// How many allocations to refuse once g_allocationsBeforeFailing has run down to zero.
std::atomic<int> g_failingAllocations{0};
std::atomic<int> g_allocationsBeforeFailing{0};

std::mutex g_sinkMutex;
std::function<void(const std::string &)> g_sink;

} // namespace

void *IOMalloc(size_t size) {
    // Refuses sizes where adding the header would wrap size_t.
    if (size > SIZE_MAX - sizeof(BlockHeader)) {
        return nullptr;
    }
    int failing = 0;
    // Each counter is lowered only while positive, and the compare-exchange gives each concurrent
    // caller its own unit. After failNextAllocations(2, 1), the first call takes `before` from 1
    // to 0 and succeeds; the next two see 0 there, take `failing` from 2 to 1 and from 1 to 0, and
    // return null; later calls succeed.
    int before = g_allocationsBeforeFailing.load();
    while (before > 0 && !g_allocationsBeforeFailing.compare_exchange_weak(before, before - 1)) {
    }
    if (before == 0) {
        failing = g_failingAllocations.load();
        while (failing > 0 && !g_failingAllocations.compare_exchange_weak(failing, failing - 1)) {
        }
    }
    if (failing > 0) {
        return nullptr;
    }
    auto *header = static_cast<BlockHeader *>(std::malloc(sizeof(BlockHeader) + size));
    if (header == nullptr) {
        return nullptr;
    }
    header->size = size;
    header->magic = kBlockMagic;
    g_blocksInUse.fetch_add(1, std::memory_order_relaxed);
    g_bytesInUse.fetch_add(size, std::memory_order_relaxed);
    return header + 1;
}

void IOFree(void *address, size_t size) {
    if (address == nullptr) {
        return;
    }
    // Recovers the header from the caller's pointer; a size other than the one given to IOMalloc
    // ends the process.
    BlockHeader *header = static_cast<BlockHeader *>(address) - 1;
    if (header->magic != kBlockMagic || header->size != size) {
        std::fprintf(stderr, "IOFree(%p, %zu): block was not allocated with that size\n", address,
                     size);
        std::abort();
    }
    header->magic = 0;
    g_blocksInUse.fetch_sub(1, std::memory_order_relaxed);
    g_bytesInUse.fetch_sub(size, std::memory_order_relaxed);
    std::free(header);
}

void IOLog(const char *format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    // A message longer than 1023 characters is cut short.
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // The mutex is held through the sink call, so lines do not interleave and setLogSink waits for
    // any call in progress.
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    if (g_sink) {
        g_sink(line);
    } else {
        std::fputs(line, stderr);
    }
}

IOLock *IOLockAlloc() {
    return new (std::nothrow) IOLock;
}

void IOLockFree(IOLock *lock) {
    delete lock;
}

void IOLockLock(IOLock *lock) {
    lock->mutex.lock();
}

bool IOLockTryLock(IOLock *lock) {
    return lock->mutex.try_lock();
}

void IOLockUnlock(IOLock *lock) {
    lock->mutex.unlock();
}

int IOLockSleepDeadline(IOLock *lock, void *, AbsoluteTime deadline, UInt32) {
    UInt64 now = 0;
    clock_get_uptime(&now);
    // A deadline already reached returns at once, without releasing the lock.
    if (deadline <= now) {
        return THREAD_TIMED_OUT;
    }
    const std::chrono::nanoseconds remaining(deadline - now);
    // A test's fake clock decides how long a wait lasts and counts it, as it
    // does for IOSleep: there the sleep is the clock's and no wakeup ends it early.
    if (dynamic_cast<macsim::FakeClock *>(&macsim::clock()) != nullptr) {
        lock->mutex.unlock();
        macsim::sleepFor(remaining);
        lock->mutex.lock();
        return THREAD_TIMED_OUT;
    }
    // adopt_lock takes over the mutex the caller already holds; release() below hands it back
    // without unlocking it.
    std::unique_lock<std::mutex> held(lock->mutex, std::adopt_lock);
    const UInt64 seen = lock->wakeups.load();
    const bool woken = lock->sleepers.wait_for(held, macsim::scaled(remaining),
                                               [&] { return lock->wakeups.load() != seen; });
    held.release();
    return woken ? THREAD_AWAKENED : THREAD_TIMED_OUT;
}

void IOLockWakeup(IOLock *lock, void *, bool) {
    // The event and the one-thread flag are ignored: bumping the counter and notifying all ends
    // the wait of every sleeper of this lock.
    lock->wakeups.fetch_add(1);
    lock->sleepers.notify_all();
}

namespace macsim::kernel {

std::size_t heapBlocksInUse() {
    return g_blocksInUse.load(std::memory_order_relaxed);
}

std::size_t heapBytesInUse() {
    return g_bytesInUse.load(std::memory_order_relaxed);
}

void failNextAllocations(int count, int after) {
    // `after` counts only when some allocations are to fail; failNextAllocations(3, 0) fails the
    // next three.
    g_allocationsBeforeFailing.store(count > 0 && after > 0 ? after : 0);
    g_failingAllocations.store(count > 0 ? count : 0);
}

void setLogSink(std::function<void(const std::string &)> sink) {
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    g_sink = std::move(sink);
}

} // namespace macsim::kernel

void IOSleep(unsigned milliseconds) {
    macsim::sleepFor(std::chrono::milliseconds(milliseconds));
}

#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

// One limit on the bytes that the holders of a pipeline (objects in flight,
// write buffers, copies kept for a resend) keep in memory at a time. Holders
// that can wait take their bytes with waitTake; a holder that would stall the
// stages giving room back if it waited takes them with take and is counted
// all the same, so that everyone else waits longer; a holder that can do
// without (a buffer that may send out instead of growing) asks tryTake.
class ByteBudget {
public:
    explicit ByteBudget(uint64_t limit);
    ByteBudget(const ByteBudget &) = delete;
    ByteBudget &operator=(const ByteBudget &) = delete;

    uint64_t limit() const { return m_limit; }
    uint64_t used() const;
    // The most ever held at once.
    uint64_t peak() const;

    // Takes the bytes when they fit with keepFree bytes of the limit still
    // left over; otherwise takes nothing and returns false. Never waits.
    bool tryTake(uint64_t bytes, uint64_t keepFree = 0);
    // Takes the bytes even past the limit.
    void take(uint64_t bytes);
    // Waits until the bytes fit under the limit, or until mayOverrun() is
    // true (nothing else would ever give room back, so the caller goes past
    // the limit), or until stopped() is true. True once taken; false when
    // stopped, with nothing taken. Both functions run under the budget's
    // lock: they may take other locks but must not call the budget.
    bool waitTake(uint64_t bytes, const std::function<bool()> &mayOverrun,
                  const std::function<bool()> &stopped);
    // Gives bytes back and wakes the waiters (also for 0 bytes: a waiter's
    // own conditions may have changed with the call).
    void give(uint64_t bytes);
    // Wakes the waiters so that they test their conditions again.
    void wakeAll();

private:
    const uint64_t m_limit;
    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
    uint64_t m_used = 0;
    uint64_t m_peak = 0;
};

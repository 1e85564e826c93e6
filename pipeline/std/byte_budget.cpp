/*
 * Counts bytes held against a fixed limit under one mutex. Each take raises m_used and m_peak,
 * give lowers m_used, and both give and wakeAll wake the waitTake sleepers.
 */
#include "pipeline/std/byte_budget.h"

#include <algorithm>

ByteBudget::ByteBudget(uint64_t limit) : m_limit(limit) {}

uint64_t ByteBudget::used() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_used;
}

uint64_t ByteBudget::peak() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_peak;
}

bool ByteBudget::tryTake(uint64_t bytes, uint64_t keepFree) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The tests use subtraction so nothing overflows, and m_used may already be past the limit
    // after take. Example: limit 100, used 60, bytes 30 and keepFree 20 leave 10, which is less
    // than 20, so the call returns false.
    if (m_used > m_limit || bytes > m_limit - m_used || keepFree > m_limit - m_used - bytes) {
        return false;
    }
    m_used += bytes;
    m_peak = std::max(m_peak, m_used);
    return true;
}

void ByteBudget::take(uint64_t bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_used += bytes;
    m_peak = std::max(m_peak, m_used);
}

bool ByteBudget::waitTake(uint64_t bytes, const std::function<bool()> &mayOverrun,
                          const std::function<bool()> &stopped) {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        const bool fits = m_used <= m_limit && bytes <= m_limit - m_used;
        if (fits || (mayOverrun && mayOverrun())) {
            break;
        }
        if (stopped && stopped()) {
            return false;
        }
        m_cond.wait(lock);
    }
    m_used += bytes;
    m_peak = std::max(m_peak, m_used);
    return true;
}

void ByteBudget::give(uint64_t bytes) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Clamped, so giving back more than is held leaves 0 instead of wrapping.
        m_used -= std::min(bytes, m_used);
    }
    m_cond.notify_all();
}

void ByteBudget::wakeAll() {
    { std::lock_guard<std::mutex> lock(m_mutex); }
    m_cond.notify_all();
}

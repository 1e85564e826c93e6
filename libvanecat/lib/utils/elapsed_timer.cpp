/*
 * Reads macsim's wall clock as microseconds since the epoch, and derives both whole seconds and a
 * stopwatch from that one value.
 */
#include "libvanecat/lib/utils/elapsed_timer.h"

#include "macsim/clock.h"

#include <chrono>
#include <limits>

namespace cat {

int64_t nowMicroseconds() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               macsim::clock().wallNow().time_since_epoch())
        .count();
}

long nowSeconds() {
    return static_cast<long>(nowMicroseconds() / 1000000);
}

void ElapsedTimer::start() {
    m_start = nowMicroseconds();
}

unsigned long ElapsedTimer::usElapsed() const {
    if (m_start < 0) {
        return std::numeric_limits<unsigned long>::max();
    }
    int64_t now = nowMicroseconds();
    // If the clock has stepped back before the start time, the elapsed time reads as 0 rather than
    // as a huge unsigned value.
    return now > m_start ? static_cast<unsigned long>(now - m_start) : 0;
}

} // namespace cat

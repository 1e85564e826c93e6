#include "macsim/clock.h"

#include <kern/clock.h>

#include <chrono>

namespace {

// The simulated machine starts with the process that hosts it. Uptime follows
// the clock seam, so a test's fake clock moves it.
const std::chrono::steady_clock::time_point g_bootTime = std::chrono::steady_clock::now();

UInt64 uptimeNs() {
    auto uptime = macsim::steadyNow() - g_bootTime;
    if (uptime.count() < 0) {
        uptime = std::chrono::steady_clock::duration::zero();
    }
    return static_cast<UInt64>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(uptime).count());
}

} // namespace

void clock_get_system_nanotime(clock_sec_t *secs, clock_nsec_t *nanosecs) {
    const UInt64 total = uptimeNs();
    *secs = static_cast<clock_sec_t>(total / 1000000000);
    *nanosecs = static_cast<clock_nsec_t>(total % 1000000000);
}

void clock_get_uptime(UInt64 *result) {
    *result = uptimeNs();
}

void clock_interval_to_deadline(UInt32 interval, UInt32 scale_factor, UInt64 *result) {
    *result = uptimeNs() + UInt64(interval) * scale_factor;
}

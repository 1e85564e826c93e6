/*
 * Implements the period gate: a true check() moves the window start to now rounded down to a
 * multiple of the period, e.g. period 60 at now 125 gives the window [120, 180).
 */
#include "threads/timeout_checker.h"

#include "macsim/clock.h"

#include <chrono>

TimeoutChecker::TimeoutChecker(int period) : m_period(period) {}

bool TimeoutChecker::check() {
    if (m_period == 0) {
        return true;
    }
    const time_t now = std::chrono::system_clock::to_time_t(macsim::clock().wallNow());
    if (now == static_cast<time_t>(-1)) {
        return true;
    }
    if (now >= m_windowStart && now < m_windowStart + m_period) {
        return false;
    }
    m_windowStart = now - (now % m_period);
    return true;
}

void TimeoutChecker::setAsTimeout() {
    m_windowStart = 0;
}

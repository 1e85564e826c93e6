#pragma once

#include <cstdint>

namespace cat {

// Microsecond stopwatch on the wall clock (the process clock seam, so tests can
// move time without waiting).
class ElapsedTimer {
public:
    void start();
    // Microseconds since start(); the largest value when never started, so that
    // a pacing step computes no sleep.
    unsigned long usElapsed() const;

private:
    int64_t m_start = -1;
};

// Microseconds since the epoch on the same clock.
int64_t nowMicroseconds();
// Seconds since the epoch on the same clock; what the streams use to measure
// inactivity.
long nowSeconds();

} // namespace cat

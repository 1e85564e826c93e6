#pragma once

#include <ctime>

// A period gate for a periodic loop: check() is true at most once per
// period-aligned window of wall-clock time. Owned by one loop; no lock.
class TimeoutChecker {
public:
    explicit TimeoutChecker(int period);

    // True when the period is 0, the clock cannot be read, or now lies past
    // the current window (which then moves to the window holding now).
    bool check();
    // The next check() is true.
    void setAsTimeout();

private:
    int m_period;
    time_t m_windowStart = 0;
};

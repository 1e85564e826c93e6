#pragma once

#include <chrono>

namespace macsim {

// The one seam through which the product's fixed waits and polls pass (tool
// retries, back-offs, poll intervals). Production uses the real clock; unit
// tests install a FakeClock; black-box runs may shorten every wait with
// HALCYRA_TIME_SCALE (a divisor, default 1).
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::steady_clock::time_point now() const = 0;
    virtual std::chrono::system_clock::time_point wallNow() const = 0;
    virtual void sleepFor(std::chrono::nanoseconds duration) = 0;
};

// The clock in use. Never null.
Clock &clock();

// Installs a clock for the whole process (tests); nullptr restores the real one.
// The caller keeps ownership and must restore before destroying it.
void setClock(Clock *clock);

// Shorthands for clock().sleepFor / clock().now.
void sleepFor(std::chrono::nanoseconds duration);
std::chrono::steady_clock::time_point steadyNow();

// The divisor of HALCYRA_TIME_SCALE (>= 1), read once.
double timeScale();

// A wait of the real clock after HALCYRA_TIME_SCALE: for waits that cannot go
// through sleepFor (condition variables, poll time-outs).
std::chrono::nanoseconds scaled(std::chrono::nanoseconds duration);

// A clock for tests: time moves only when someone sleeps or advance() is called.
class FakeClock : public Clock {
public:
    std::chrono::steady_clock::time_point now() const override;
    std::chrono::system_clock::time_point wallNow() const override;
    void sleepFor(std::chrono::nanoseconds duration) override;
    void advance(std::chrono::nanoseconds duration);
    // Sum of all sleeps requested so far.
    std::chrono::nanoseconds slept() const;
    int sleepCount() const;

private:
    std::chrono::nanoseconds m_offset{0};
    std::chrono::nanoseconds m_slept{0};
    int m_sleeps = 0;
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    std::chrono::system_clock::time_point m_wallStart = std::chrono::system_clock::now();
};

// Installs a FakeClock for the lifetime of the guard.
class ScopedFakeClock {
public:
    ScopedFakeClock() { setClock(&m_clock); }
    ~ScopedFakeClock() { setClock(nullptr); }
    ScopedFakeClock(const ScopedFakeClock &) = delete;
    ScopedFakeClock &operator=(const ScopedFakeClock &) = delete;
    FakeClock &operator*() { return m_clock; }
    FakeClock *operator->() { return &m_clock; }

private:
    FakeClock m_clock;
};

} // namespace macsim

#pragma once

#include "macsim/clock.h"

#include <chrono>
#include <thread>

namespace vanetest {

// The real clock, with every fixed wait of the code under test cut by
// `divisor`: tests of long retry and poll loops run them for real, quickly.
// Install it with macsim::setClock (or use ScopedQuickClock).
class QuickClock : public macsim::Clock {
public:
    explicit QuickClock(int divisor) : m_divisor(divisor) {}

    std::chrono::steady_clock::time_point now() const override {
        return std::chrono::steady_clock::now();
    }
    std::chrono::system_clock::time_point wallNow() const override {
        return std::chrono::system_clock::now();
    }
    void sleepFor(std::chrono::nanoseconds duration) override {
        std::this_thread::sleep_for(duration / m_divisor);
    }

private:
    int m_divisor;
};

// A QuickClock installed for its lifetime.
class ScopedQuickClock : public QuickClock {
public:
    explicit ScopedQuickClock(int divisor) : QuickClock(divisor) { macsim::setClock(this); }
    ~ScopedQuickClock() override { macsim::setClock(nullptr); }
    ScopedQuickClock(const ScopedQuickClock &) = delete;
    ScopedQuickClock &operator=(const ScopedQuickClock &) = delete;
};

} // namespace vanetest

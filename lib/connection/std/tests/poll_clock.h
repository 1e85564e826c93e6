#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "macsim/clock.h"

namespace vanetest {

// Real time, but every requested sleep lasts one millisecond, so the
// once-a-second polls of a search turn quickly. Counts the sleeps, so that a
// test can wait until the search has looked again.
class PollClock : public macsim::Clock {
public:
    PollClock() { macsim::setClock(this); }
    ~PollClock() override { macsim::setClock(nullptr); }
    PollClock(const PollClock &) = delete;
    PollClock &operator=(const PollClock &) = delete;

    std::chrono::steady_clock::time_point now() const override {
        return std::chrono::steady_clock::now();
    }
    std::chrono::system_clock::time_point wallNow() const override {
        return std::chrono::system_clock::now();
    }
    void sleepFor(std::chrono::nanoseconds) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++m_sleeps;
    }

    int sleeps() const { return m_sleeps.load(); }
    // Returns once `count` more sleeps have passed (false after five seconds).
    bool waitForSleeps(int count) const {
        const int target = m_sleeps.load() + count;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (m_sleeps.load() < target) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

private:
    std::atomic<int> m_sleeps{0};
};

} // namespace vanetest

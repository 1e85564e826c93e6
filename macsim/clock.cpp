/*
 * Picks the clock the process uses: a pointer installed through setClock wins, otherwise a
 * RealClock that reads the steady and system clocks and sleeps for the scaled duration.
 * HALCYRA_TIME_SCALE is parsed once into a divisor that scaled() applies to real waits. FakeClock
 * keeps an offset from the moment it was built; sleeping and advance() both add to that offset,
 * and sleeping also counts toward slept() and sleepCount(). One file-wide mutex guards the fields
 * of every FakeClock.
 */
#include "macsim/clock.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace macsim {
namespace {

class RealClock : public Clock {
public:
    std::chrono::steady_clock::time_point now() const override {
        return std::chrono::steady_clock::now();
    }
    std::chrono::system_clock::time_point wallNow() const override {
        return std::chrono::system_clock::now();
    }
    // Only the real clock divides sleeps by the time scale; a FakeClock records the full requested
    // duration.
    void sleepFor(std::chrono::nanoseconds duration) override {
        std::this_thread::sleep_for(scaled(duration));
    }
};

RealClock g_realClock;
std::atomic<Clock *> g_clock{nullptr};
std::mutex g_fakeMutex;

} // namespace

Clock &clock() {
    // The atomic load lets a clock installed from a test thread be seen by other threads; the
    // installed clock must outlive every caller still holding the returned reference.
    Clock *installed = g_clock.load();
    return installed != nullptr ? *installed : g_realClock;
}

void setClock(Clock *clock) {
    g_clock.store(clock);
}

void sleepFor(std::chrono::nanoseconds duration) {
    clock().sleepFor(duration);
}

std::chrono::steady_clock::time_point steadyNow() {
    return clock().now();
}

double timeScale() {
    // A static local is initialised once and thread-safely, so later changes to the variable are
    // ignored.
    static const double scale = [] {
        const char *text = std::getenv("HALCYRA_TIME_SCALE");
        if (text == nullptr) {
            return 1.0;
        }
        char *end = nullptr;
        double value = std::strtod(text, &end);
        // Unparsable text, or a value below 1 that would lengthen waits, falls back to 1: "4"
        // gives 4, while "0.5" and "abc" both give 1.
        return (end != text && value >= 1.0) ? value : 1.0;
    }();
    return scale;
}

std::chrono::nanoseconds scaled(std::chrono::nanoseconds duration) {
    const double scale = timeScale();
    if (scale == 1.0) {
        return duration;
    }
    // Truncates toward zero: 1 s at scale 3 becomes 333333333 ns.
    return std::chrono::nanoseconds(static_cast<long long>(duration.count() / scale));
}

std::chrono::steady_clock::time_point FakeClock::now() const {
    std::lock_guard<std::mutex> lock(g_fakeMutex);
    return m_start + m_offset;
}

std::chrono::system_clock::time_point FakeClock::wallNow() const {
    std::lock_guard<std::mutex> lock(g_fakeMutex);
    // The steady offset is cast to the system clock's resolution, so wall time moves in step with
    // now().
    return m_wallStart + std::chrono::duration_cast<std::chrono::system_clock::duration>(m_offset);
}

void FakeClock::sleepFor(std::chrono::nanoseconds duration) {
    std::lock_guard<std::mutex> lock(g_fakeMutex);
    m_offset += duration;
    m_slept += duration;
    ++m_sleeps;
}

void FakeClock::advance(std::chrono::nanoseconds duration) {
    std::lock_guard<std::mutex> lock(g_fakeMutex);
    m_offset += duration;
}

std::chrono::nanoseconds FakeClock::slept() const {
    std::lock_guard<std::mutex> lock(g_fakeMutex);
    return m_slept;
}

int FakeClock::sleepCount() const {
    std::lock_guard<std::mutex> lock(g_fakeMutex);
    return m_sleeps;
}

} // namespace macsim

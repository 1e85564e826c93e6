/*
 * Checks the pacing arithmetic of sleepTimeEstimate, what a never-started ElapsedTimer reports,
 * and how BandwidthController caps sizes and sleeps. A fake clock replaces real time; its slept()
 * total grows only when the controller sleeps, so each expectation is a running sum. Limits serves
 * as the config and counts how often each direction reports a paced transfer.
 */
#include "libvanecat/lib/bio/controller/bandwidth_controller.h"
#include "libvanecat/lib/utils/elapsed_timer.h"

#include "macsim/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// Fixed rates per direction, where 0 means no limit in that direction, plus counters of the calls
// to returnReadSpeed and returnWriteSpeed.
class Limits : public cat::BandwidthConfig {
public:
    Limits(unsigned long read, unsigned long write) : m_read(read), m_write(write) {}
    unsigned long getReadBytesPerSecond() override { return m_read; }
    unsigned long getWriteBytesPerSecond() override { return m_write; }
    // Each paced transfer in the read direction adds one here, and likewise for writes below.
    void returnReadSpeed() override { ++readReturns; }
    void returnWriteSpeed() override { ++writeReturns; }
    int readReturns = 0;
    int writeReturns = 0;

private:
    unsigned long m_read;
    unsigned long m_write;
};

// Expected sleeps are bytes times a million over the rate, minus the elapsed microseconds, floored
// at 0 and capped at 1,000,000. For example, 100000 bytes at 100000/s are due in 1,000,000 us;
// 200,000 have passed, so 800,000 remain.
TEST(SleepTimeEstimateTest, Examples) {
    struct Case {
        unsigned long bytes;
        unsigned long long rate;
        unsigned long long elapsed;
        unsigned long long sleep;
    } cases[] = {
        {100000, 100000, 200000, 800000}, // 1 s worth took 0.2 s
        {100000, 100000, 1500000, 0},     // slower than the limit
        {10000000, 1000, 0, 1000000},     // never more than a second
        {8192, 0, 0, 0},                  // no rate
        {3, 2, 0, 1000000},               // truncating division, capped
        {1, 3, 0, 333333},                // truncating division
        {8192, 100000, std::numeric_limits<unsigned long>::max(), 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(cat::sleepTimeEstimate(c.bytes, c.rate, c.elapsed), c.sleep)
            << c.bytes << " bytes at " << c.rate << " after " << c.elapsed;
    }
}

TEST(ElapsedTimerTest, NeverStartedIsLargestAndStartedCountsFakeTime) {
    macsim::ScopedFakeClock clock;
    cat::ElapsedTimer timer;
    // A timer that was never started reports the largest unsigned long. The last sleepTimeEstimate
    // case shows that such an elapsed value gives no sleep.
    EXPECT_EQ(timer.usElapsed(), std::numeric_limits<unsigned long>::max());
    timer.start();
    clock->advance(milliseconds(250));
    EXPECT_EQ(timer.usElapsed(), 250000UL);
}

TEST(BandwidthControllerTest, SizesAreCappedToOneSecondOfTheLimit) {
    cat::BandwidthController controller;
    EXPECT_EQ(controller.controlWriteSize(1000000), 1000000UL); // no config
    Limits limits(0, 100000);
    controller.setBandwidthConfig(&limits);
    EXPECT_EQ(controller.controlWriteSize(8192), 8192UL);
    // 1000000 is cut to 100000, one second's worth at 100000 bytes per second; 8192 is below that,
    // so it passed unchanged.
    EXPECT_EQ(controller.controlWriteSize(1000000), 100000UL);
    EXPECT_EQ(controller.controlReadSize(1000000), 1000000UL); // read unlimited
    EXPECT_FALSE(controller.abort());
}

TEST(BandwidthControllerTest, PacesWritesAndLeavesUnlimitedReadsAlone) {
    macsim::ScopedFakeClock clock;
    cat::BandwidthController controller;
    Limits limits(0, 100000);
    controller.setBandwidthConfig(&limits);

    // Setting the config restarted the timer, so 200 ms have passed when the write ends. The
    // 100000 bytes are due in 1 s, which leaves 800 ms to sleep.
    clock->advance(milliseconds(200));
    controller.handleAfterWrite(100000);
    EXPECT_EQ(clock->slept(), milliseconds(800));
    EXPECT_EQ(limits.writeReturns, 1);

    // A transfer slower than the limit: no sleep, but still accounted.
    clock->advance(milliseconds(1500));
    // 1.5 s have passed since the previous paced write ended, more than the 1 s it is due, so
    // slept() stays at 800 ms while writeReturns still rises.
    controller.handleAfterWrite(100000);
    EXPECT_EQ(clock->slept(), milliseconds(800));
    EXPECT_EQ(limits.writeReturns, 2);

    // The read direction has no limit: nothing happens.
    controller.handleAfterRead(10000000);
    EXPECT_EQ(clock->slept(), milliseconds(800));
    EXPECT_EQ(limits.readReturns, 0);
}

TEST(BandwidthControllerTest, ReadAndWriteShareOneTimer) {
    macsim::ScopedFakeClock clock;
    cat::BandwidthController controller;
    Limits limits(10000, 10000);
    controller.setBandwidthConfig(&limits);
    // 5000 bytes at 10000/s are due in 500 ms and no time has passed, so the controller sleeps 500
    // ms.
    controller.handleAfterRead(5000); // due 0.5 s, none elapsed
    EXPECT_EQ(clock->slept(), milliseconds(500));
    clock->advance(milliseconds(100));
    // The remaining 100 ms raise slept() to 600 ms, which shows the write was measured from the
    // end of the read's pacing.
    controller.handleAfterWrite(2000); // due 0.2 s, 0.1 s since the read ended
    EXPECT_EQ(clock->slept(), milliseconds(600));
    EXPECT_EQ(limits.readReturns, 1);
    EXPECT_EQ(limits.writeReturns, 1);

    // Removing the config stops all pacing.
    controller.setBandwidthConfig(nullptr);
    // Without a config, a write of any size passes with no sleep.
    controller.handleAfterWrite(1000000);
    EXPECT_EQ(clock->slept(), milliseconds(600));
    EXPECT_EQ(controller.controlReadSize(1000000), 1000000UL);
}

} // namespace

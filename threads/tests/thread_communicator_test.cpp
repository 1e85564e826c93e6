/*
 * Tests TimeoutChecker and ThreadCommunicator against a fake clock and real short waits. The
 * checker opens on its first call, then once per whole wall-clock window, and again right after
 * setAsTimeout. The communicator test shows three things: a single notification sent while nobody
 * waits is lost, a wake-all sent before a wait still ends it when the count was read first, and a
 * wake-all wakes a waiter on another thread.
 */
#include "threads/thread_communicator.h"
#include "threads/timeout_checker.h"

#include "macsim/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(TimeoutCheckerTest, OpensOncePerWindowOfWallClockTime) {
    macsim::ScopedFakeClock clock;
    const auto now = std::chrono::system_clock::to_time_t(clock->wallNow());
    // Seconds left to the next whole minute: with now % 60 == 45 this is 15 s, so advancing 14 s
    // stays inside the minute and one more second crosses it.
    const auto leftInMinute = std::chrono::seconds(60 - now % 60);

    TimeoutChecker minute(60);
    EXPECT_TRUE(minute.check()) << "the first call";
    EXPECT_FALSE(minute.check());
    clock->advance(leftInMinute - 1s);
    EXPECT_FALSE(minute.check()) << "still the same minute";
    clock->advance(1s);
    EXPECT_TRUE(minute.check()) << "the next whole minute";
    EXPECT_FALSE(minute.check());
    minute.setAsTimeout();
    EXPECT_TRUE(minute.check());

    TimeoutChecker always(0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(always.check());
    }
}

TEST(ThreadCommunicatorTest, AStopWakesAWaitingWorkerButALostNotificationWaitsItsSecond) {
    ThreadCommunicator *communicator = ThreadCommunicator::getInstance();

    auto timed = [](const std::function<void()> &wait) {
        const auto start = std::chrono::steady_clock::now();
        wait();
        return std::chrono::steady_clock::now() - start;
    };
    communicator->notifyNewEvent();
    // The notification came before anyone waited, so this wait runs to its time-out.
    EXPECT_GE(timed([&] { communicator->waitForEvent(); }), 900ms) << "nobody waited: lost";

    const uint64_t seen = communicator->wakeAllCount();
    communicator->notifyAllThreads();
    // The count was read before notifyAllThreads, so waitOnce sees it changed and returns without
    // waiting.
    EXPECT_LT(timed([&] { communicator->waitForEvent(seen); }), 500ms)
        << "a stop that came before the wait still ends it";

    auto sleeper = std::async(std::launch::async,
                              [&] { return timed([&] { communicator->waitForDoneEvent(); }); });
    // Gives the async thread time to enter its wait, because a wake-all sent before that wait
    // would be missed.
    std::this_thread::sleep_for(100ms);
    communicator->notifyAllThreads();
    EXPECT_LT(sleeper.get(), 900ms);
}

} // namespace

/*
 * Checks how AutoConnectManager chooses among concurrent tests by priority, using ScriptedWorker
 * tests whose outcome the test thread sets through a shared Script. Each Search runs
 * TestConnection on its own thread, because it blocks until it decides, while the main thread
 * scripts outcomes and waits on each Script's condition variable. PollClock counts the manager's
 * poll sleeps, so waitForSleeps(n) lets several polls pass before a test asserts that no decision
 * was made.
 */
#include "lib/connection/std/auto_connect_manager.h"
#include "lib/connection/std/tests/poll_clock.h"
#include "lib/utils/flag_aborter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>

namespace {

using namespace std::chrono_literals;

// What the test thread tells a scripted test to do, and what it saw.
struct Script {
    std::mutex mutex;
    std::condition_variable changed;
    int outcome = 0; // 0 keep running, 1 succeed, -1 fail
    bool started = false;
    // Set when the task ended with outcome still 0, that is, because a stop was requested.
    bool stoppedByFlag = false;
    bool ended = false;

    void finish(int value) {
        std::lock_guard<std::mutex> lock(mutex);
        outcome = value;
        changed.notify_all();
    }
    bool waitStarted() {
        std::unique_lock<std::mutex> lock(mutex);
        // Waits are bounded, so a test the manager never starts fails the assertion instead of
        // hanging.
        return changed.wait_for(lock, 5s, [this] { return started; });
    }
    bool waitEnded() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 5s, [this] { return ended; });
    }
};

// A connection test that runs until the script says how it ends or until it
// is stopped.
class ScriptedWorker : public AutoConnectWorker {
public:
    ScriptedWorker(std::shared_ptr<Script> script, const std::string &ip, int priority)
        : m_script(std::move(script)), m_ip(ip) {
        SetPriority(priority);
    }
    // Waits for DoTask so the worker is not destroyed while its task still touches m_script.
    ~ScriptedWorker() override { WaitForTask(); }

    void DoTask() override {
        std::unique_lock<std::mutex> lock(m_script->mutex);
        m_script->started = true;
        m_script->changed.notify_all();
        // A stop request does not notify the condition variable, so the loop wakes every
        // millisecond to check IsStopRequested.
        while (m_script->outcome == 0 && !IsStopRequested()) {
            m_script->changed.wait_for(lock, 1ms);
        }
        if (m_script->outcome == 1) {
            AutoConnectResult result;
            result.ip = m_ip;
            result.port = 5510;
            result.method = CONNECT_METHOD_LAN;
            SetSuccess(result);
        }
        m_script->stoppedByFlag = m_script->outcome == 0;
        m_script->ended = true;
        m_script->changed.notify_all();
    }

private:
    std::shared_ptr<Script> m_script;
    std::string m_ip;
};

struct Search {
    AutoConnectManager manager;
    AutoConnectResult result;
    std::future<int> done;

    std::shared_ptr<Script> add(const std::string &ip, int priority) {
        auto script = std::make_shared<Script>();
        manager.AddTest(new ScriptedWorker(script, ip, priority));
        return script;
    }
    void start() {
        done = std::async(std::launch::async, [this] { return manager.TestConnection(result); });
    }
    // A zero timeout makes this a non-blocking check of whether TestConnection has returned.
    bool finished() { return done.wait_for(0s) == std::future_status::ready; }
};

TEST(AutoConnectManager, LowerRankSuccessWaitsForHigherRankAndWinsWhenItFails) {
    vanetest::PollClock clock;
    Search search;
    // Added worst first: the manager orders them itself.
    auto wan = search.add("wan", 0x400);
    auto lan = search.add("lan", 0x200);
    // Priority 0 is the best rank, the one the finder gives to the last known IP.
    auto last = search.add("last", 0);
    search.start();
    ASSERT_TRUE(wan->waitStarted() && lan->waitStarted() && last->waitStarted());

    // The best test fails and the WAN one succeeds, but LAN at 0x200 outranks WAN and is still
    // running.
    last->finish(-1);
    wan->finish(1);
    ASSERT_TRUE(wan->waitEnded());
    ASSERT_TRUE(clock.waitForSleeps(3));
    EXPECT_FALSE(search.finished()) << "a better-ranked test still runs";
    {
        std::lock_guard<std::mutex> lock(lan->mutex);
        EXPECT_FALSE(lan->ended);
    }

    // Once LAN fails, WAN is the best success left and wins.
    lan->finish(-1);
    ASSERT_EQ(std::future_status::ready, search.done.wait_for(5s));
    EXPECT_EQ(0, search.done.get());
    EXPECT_EQ("wan", search.result.ip);
    EXPECT_EQ(5510, search.result.port);
    // ScriptedWorker always reports LAN as its method, whatever its priority.
    EXPECT_EQ(static_cast<ConnectMethod>(CONNECT_METHOD_LAN), search.result.method);
}

TEST(AutoConnectManager, BestRankSuccessEndsSearchAndStopsTheOthers) {
    vanetest::PollClock clock;
    Search search;
    auto lanA = search.add("lan-a", 0x200);
    auto lanB = search.add("lan-b", 0x200);
    auto wan = search.add("wan", 0x400);
    search.start();
    ASSERT_TRUE(lanA->waitStarted() && lanB->waitStarted() && wan->waitStarted());

    // The second of the group answers first; the first is still running.
    lanB->finish(1);
    // Two tests share the best running rank; a success ends the search without waiting for its
    // peer.
    ASSERT_EQ(std::future_status::ready, search.done.wait_for(5s));
    EXPECT_EQ(0, search.done.get());
    EXPECT_EQ("lan-b", search.result.ip);
    // Every other test was stopped and had ended before the search returned.
    for (auto *script : {lanA.get(), wan.get()}) {
        std::lock_guard<std::mutex> lock(script->mutex);
        EXPECT_TRUE(script->ended);
        EXPECT_TRUE(script->stoppedByFlag);
    }
}

TEST(AutoConnectManager, NoSuccessGivesMinusOneAndEmptyResult) {
    vanetest::PollClock clock;
    {
        AutoConnectManager empty;
        AutoConnectResult result;
        // With no tests at all the result is -1 at once, and the result stays empty.
        EXPECT_EQ(-1, empty.TestConnection(result));
        EXPECT_TRUE(result.IsEmpty());
    }
    Search search;
    auto a = search.add("a", 0);
    auto b = search.add("b", 0x200);
    auto c = search.add("c", 0x400);
    search.start();
    ASSERT_TRUE(a->waitStarted() && b->waitStarted() && c->waitStarted());
    // The best (a) and the worst (c) fail, and b at 0x200 keeps the search open.
    c->finish(-1);
    a->finish(-1);
    ASSERT_TRUE(clock.waitForSleeps(2));
    EXPECT_FALSE(search.finished());
    b->finish(-1);
    ASSERT_EQ(std::future_status::ready, search.done.wait_for(5s));
    EXPECT_EQ(-1, search.done.get());
    EXPECT_TRUE(search.result.IsEmpty());
}

TEST(AutoConnectManager, AborterEndsTheWaitAtTheNextPollAndStopsTheTests) {
    vanetest::PollClock clock;
    int abortFlag = 0;
    FlagAborter aborter(&abortFlag);
    Search search;
    search.manager.SetAborter(&aborter);
    auto a = search.add("a", 0);
    auto b = search.add("b", 0x400);
    search.start();
    ASSERT_TRUE(a->waitStarted() && b->waitStarted());
    ASSERT_TRUE(clock.waitForSleeps(2));
    EXPECT_FALSE(search.finished());

    const int sleepsBefore = clock.sleeps();
    // Stored atomically because the manager's thread reads the flag concurrently.
    __atomic_store_n(&abortFlag, 1, __ATOMIC_RELAXED);
    ASSERT_EQ(std::future_status::ready, search.done.wait_for(5s));
    EXPECT_LE(clock.sleeps() - sleepsBefore, 1) << "one poll interval at most";
    EXPECT_EQ(-1, search.done.get());
    EXPECT_TRUE(search.result.IsEmpty());
    for (auto *script : {a.get(), b.get()}) {
        std::lock_guard<std::mutex> lock(script->mutex);
        EXPECT_TRUE(script->stoppedByFlag);
    }
}

TEST(AutoConnectManager, AbortKeepsASuccessAlreadyMade) {
    vanetest::PollClock clock;
    int abortFlag = 0;
    FlagAborter aborter(&abortFlag);
    Search search;
    search.manager.SetAborter(&aborter);
    auto best = search.add("best", 0);
    auto worse = search.add("worse", 0x400);
    search.start();
    ASSERT_TRUE(best->waitStarted() && worse->waitStarted());
    // The worse test succeeds while the best still runs, so the manager is still waiting when the
    // abort arrives.
    worse->finish(1);
    ASSERT_TRUE(worse->waitEnded());
    __atomic_store_n(&abortFlag, 1, __ATOMIC_RELAXED);
    ASSERT_EQ(std::future_status::ready, search.done.wait_for(5s));
    // The success made before the abort is returned instead of -1.
    EXPECT_EQ(0, search.done.get());
    EXPECT_EQ("worse", search.result.ip);
}

} // namespace

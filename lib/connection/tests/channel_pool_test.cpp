/*
 * Unit tests for ChannelPool that never connect: every channel stays closed. Slots are lent with
 * pop and returned with push along with an alive deadline. The pool uses those deadlines to order
 * what it lends next, to decide isConnected, and to tell whether a returned slot has expired. A
 * fake clock makes the deadlines move on demand, and worker threads show that a borrower beyond
 * capacity, and the destructor, both block until a slot comes back. Each test returns every lent
 * slot before the pool is destroyed.
 */
#include "lib/channel/channel.h"
#include "lib/channel/proxy_channel.h"
#include "lib/connection/bad_channel.h"
#include "lib/connection/channel_pool.h"
#include "lib/connection/connection_manager.h"

#include "macsim/clock.h"
#include "testing/support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <thread>
#include <vector>

namespace {

using Stat = Connection::ChannelStat;
using Pool = Connection::ChannelPool;

int32_t now() {
    // Whole seconds of the macsim wall clock, so deadlines follow a ScopedFakeClock when one is
    // installed.
    return static_cast<int32_t>(std::chrono::system_clock::to_time_t(macsim::clock().wallNow()));
}

ConnectionInfo server(const std::string &ip, int port = 5510) {
    ConnectionInfo info;
    info.server_ip = ip;
    info.server_port = port;
    return info;
}

TEST(ChannelPoolTest, NewSlotsGetAFreshUnconnectedChannelForTheGivenAddress) {
    Pool pool(5);
    ProxyInfo direct;
    ProxyInfo proxied;
    proxied.use_proxy = true;
    proxied.proxy_ip = "127.0.0.1";
    proxied.proxy_port = 3128;

    std::vector<Stat> stats;
    for (int i = 0; i < 5; ++i) {
        stats.push_back(
            pool.pop(server("10.0.0." + std::to_string(i)), i < 4 ? direct : proxied, 0));
    }
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const Stat &stat = stats[i];
        ASSERT_TRUE(stat.hasChannel());
        EXPECT_TRUE(stat.getChannel()->IsClosed());
        EXPECT_EQ(stat.getAliveDeadline(), -1);
        EXPECT_TRUE(stat.isExpired());
        EXPECT_EQ(stat.getConnectionInfo().server_ip, "10.0.0." + std::to_string(i));
        // Only the slot popped with use_proxy set gets a ProxyChannel.
        EXPECT_EQ(dynamic_cast<ProxyChannel *>(stat.getChannel()) != nullptr, i == 4);
        for (int j = 0; j < i; ++j) {
            EXPECT_NE(stat.getChannel(), stats[j].getChannel());
        }
    }
    for (const Stat &stat : stats) {
        pool.push(stat.getChannel(), -1);
    }
}

TEST(ChannelPoolTest, HandsOutTheSlotClosestToExpiryFirstAndUnusedSlotsLast) {
    macsim::ScopedFakeClock clock;
    Pool pool(4);
    std::vector<Channel *> channels;
    for (int i = 0; i < 4; ++i) {
        channels.push_back(pool.pop(server("10.0.0.1"), ProxyInfo(), 0).getChannel());
    }
    const int32_t t = now();
    const struct {
        int32_t deadline;
        bool expired;
    } returned[] = {{t + 90, false}, {-1, true}, {t + 30, false}, {t - 5, true}};
    for (int i = 0; i < 4; ++i) {
        pool.push(channels[i], returned[i].deadline);
    }

    // A passed deadline first, then by deadline, and -1 (largest unsigned) last.
    for (int expected : {3, 2, 0, 1}) {
        SCOPED_TRACE(expected);
        const Stat stat = pool.pop(server("10.0.0.2"), ProxyInfo(), 0);
        EXPECT_EQ(stat.getChannel(), channels[expected]);
        EXPECT_EQ(stat.getAliveDeadline(), returned[expected].deadline);
        EXPECT_EQ(stat.isExpired(), returned[expected].expired);
        // Same change id: the slot keeps the address its channel was built for.
        EXPECT_EQ(stat.getConnectionInfo().server_ip, "10.0.0.1");
    }
    for (Channel *channel : channels) {
        pool.push(channel, -1);
    }
}

TEST(ChannelPoolTest, DeadlinesExpireWithTheClock) {
    macsim::ScopedFakeClock clock;
    Pool pool(1);
    Stat stat = pool.pop(server("10.0.0.1"), ProxyInfo(), 0);
    stat.setAliveInterval(120);
    EXPECT_EQ(stat.getAliveDeadline(), now() + 120);
    pool.push(stat.getChannel(), stat.getAliveDeadline());
    EXPECT_TRUE(pool.isConnected());

    // After exactly 120 s, now equals the deadline and the slot is not yet expired. One more
    // second expires it.
    clock->advance(std::chrono::seconds(120));
    EXPECT_FALSE(pool.pop(server("10.0.0.1"), ProxyInfo(), 0).isExpired());
    pool.push(stat.getChannel(), stat.getAliveDeadline());
    clock->advance(std::chrono::seconds(1));
    EXPECT_FALSE(pool.isConnected());
    stat = pool.pop(server("10.0.0.1"), ProxyInfo(), 0);
    EXPECT_TRUE(stat.isExpired());

    stat.setConnected();
    // setConnected sets a deadline one year ahead.
    EXPECT_EQ(stat.getAliveDeadline(), now() + 365 * 24 * 3600);
    pool.update(stat.getChannel(), stat.getAliveDeadline());
    EXPECT_TRUE(pool.isConnected()) << "a lent slot with a live deadline counts";
    pool.push(stat.getChannel(), -1);
}

TEST(ChannelPoolTest, OnlyTheLentChannelIsTakenBackAndOnlyOnce) {
    macsim::ScopedFakeClock clock;
    Pool pool(1);
    Channel foreign;
    const Stat stat = pool.pop(server("10.0.0.1"), ProxyInfo(), 0);

    // A channel the pool never lent, and nullptr, are both ignored, so nothing counts as
    // connected.
    pool.push(&foreign, now() + 60);
    pool.push(nullptr, now() + 60);
    EXPECT_FALSE(pool.isConnected());

    pool.push(stat.getChannel(), now() + 60);
    EXPECT_TRUE(pool.isConnected());
    pool.push(stat.getChannel(), -1); // already back: ignored
    EXPECT_TRUE(pool.isConnected());
    // The ignored second push left the deadline at now + 60.
    EXPECT_EQ(pool.pop(server("10.0.0.1"), ProxyInfo(), 0).getAliveDeadline(), now() + 60);
    pool.push(stat.getChannel(), -1);
}

TEST(ChannelPoolTest, AnotherChangeIdGetsANewChannelForItsOwnAddress) {
    Pool pool(1);
    Stat first = pool.pop(server("10.0.0.1"), ProxyInfo(), 0);
    pool.push(first.getChannel(), -1);

    // A new change id replaces the slot's channel with an unconnected one for the new address and
    // port, and resets the deadline to -1.
    const Stat second = pool.pop(server("10.0.0.2", 6000), ProxyInfo(), 1);
    EXPECT_EQ(second.getChangeId(), 1u);
    EXPECT_EQ(second.getConnectionInfo().server_ip, "10.0.0.2");
    EXPECT_EQ(second.getConnectionInfo().server_port, 6000);
    EXPECT_EQ(second.getAliveDeadline(), -1);
    EXPECT_TRUE(second.hasChannel());
    // The old channel is gone: pushing it back must not give the slot back.
    pool.push(first.getChannel() == second.getChannel() ? nullptr : first.getChannel(), 5);
    pool.push(second.getChannel(), -1);
    // With the change id still 1, the returned channel is handed out again even though the address
    // differs.
    EXPECT_EQ(pool.pop(server("10.0.0.3"), ProxyInfo(), 1).getChannel(), second.getChannel());
    pool.push(second.getChannel(), -1);
}

// Pops from `take` until `capacity` slots are lent, then shows that one more
// borrower waits until a slot comes back and then gets exactly that slot.
void expectCapacity(unsigned capacity, const std::function<Stat()> &take,
                    const std::function<void(const Stat &)> &give) {
    std::vector<Stat> lent;
    for (unsigned i = 0; i < capacity; ++i) {
        lent.push_back(take());
    }
    std::atomic<bool> done{false};
    std::atomic<pid_t> tid{0};
    Stat late;
    std::thread borrower([&] {
        tid = vanetest::currentThreadId();
        late = take();
        done = true;
    });
    ASSERT_TRUE(vanetest::waitUntil([&] { return tid != 0; }));
    // Either the borrower is seen blocked, or it already finished and the next check reports it.
    EXPECT_TRUE(vanetest::waitUntilBlocked(tid) || done);
    EXPECT_FALSE(done) << "borrower " << capacity + 1 << " did not wait";

    // The middle slot comes back with a fresh deadline, so the waiting borrower must get exactly
    // that channel and deadline.
    Stat back = lent[capacity / 2];
    back.setAliveInterval(60);
    give(back);
    borrower.join();
    EXPECT_EQ(late.getChannel(), back.getChannel());
    EXPECT_EQ(late.getAliveDeadline(), back.getAliveDeadline());

    // Every slot is given back so the pool can be destroyed without blocking.
    give(late);
    for (unsigned i = 0; i < capacity; ++i) {
        if (i != capacity / 2) {
            give(lent[i]);
        }
    }
}

TEST(ChannelPoolTest, BorrowerBeyondCapacityWaitsForAReturnedSlot) {
    Pool pool(5);
    expectCapacity(
        5, [&] { return pool.pop(server("10.0.0.1"), ProxyInfo(), 0); },
        [&](const Stat &stat) { pool.push(stat.getChannel(), stat.getAliveDeadline()); });
}

TEST(ChannelPoolTest, DestructorWaitsForTheLentSlot) {
    auto pool = std::make_unique<Pool>(2);
    // The raw pointer stays usable while another thread resets the unique_ptr, and the destructor
    // blocks until the push below returns the lent slot.
    Pool *raw = pool.get();
    const Stat stat = raw->pop(server("10.0.0.1"), ProxyInfo(), 0);
    std::atomic<bool> destroyed{false};
    std::atomic<pid_t> tid{0};
    std::thread owner([&] {
        tid = vanetest::currentThreadId();
        pool.reset();
        destroyed = true;
    });
    ASSERT_TRUE(vanetest::waitUntil([&] { return tid != 0; }));
    EXPECT_TRUE(vanetest::waitUntilBlocked(tid) || destroyed);
    EXPECT_FALSE(destroyed);
    raw->push(stat.getChannel(), -1);
    owner.join();
    EXPECT_TRUE(destroyed);
}

} // namespace

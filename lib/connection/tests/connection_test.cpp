/*
 * Unit tests for ConnectionManager, the Connection pools it hands out, the ScopedStat guard and
 * BadChannel. The manager is a process-wide singleton, so the fixture clears its settings before
 * and after each test. A Connection is a handle to a pool of ChannelStat slots: pop borrows a
 * slot, push returns it, and pop waits while every slot is lent out. The tests measure capacity by
 * lending all slots and watching one more borrower thread block. They also check that a handle
 * copied before setConnectionInfo keeps its old pool, and that each BadChannel call fails with a
 * single critical log line.
 */
#include "lib/channel/channel.h"
#include "lib/channel/channel_status.h"
#include "lib/connection/bad_channel.h"
#include "lib/connection/connection_manager.h"
#include "testing/support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using Stat = Connection::ChannelStat;

// Uses the same string as name and IP, so a slot's server_ip shows which settings its pool was
// built from.
ConnectionInfo fakeServer(const std::string &ip) {
    ConnectionInfo info;
    info.server_name = ip;
    info.server_ip = ip;
    info.server_port = 5510;
    info.token = "session-token";
    return info;
}

// The singleton keeps its settings across tests, so a link set in one test would otherwise leak
// into the next.
class ConnectionManagerTest : public ::testing::Test {
protected:
    void SetUp() override { ConnectionManager::getInstance().clearConnectionInfo(); }
    void TearDown() override { ConnectionManager::getInstance().clearConnectionInfo(); }
};

TEST_F(ConnectionManagerTest, StartsEmptyWithDefaultRecords) {
    ConnectionInfo info = fakeServer("10.0.0.9");
    ProxyInfo proxy;
    proxy.use_proxy = true;
    // With nothing set, getConnectionInfo still returns 0 and overwrites both out-records with
    // defaults, wiping the prefilled address, token and proxy flag.
    EXPECT_EQ(ConnectionManager::getInstance().getConnectionInfo(info, proxy), 0);
    EXPECT_EQ(info.server_ip, "");
    EXPECT_EQ(info.server_port, 0);
    EXPECT_EQ(info.token, "");
    EXPECT_FALSE(proxy.use_proxy);

    Connection encrypted = ConnectionManager::getInstance().getEncryptedConnection();
    EXPECT_FALSE(encrypted.isConnected());
    // The empty pool lends a slot without a real channel: its channel is the shared BadChannel
    // instance, and reopening it on a non-const copy fails with SYSTEM_ERROR.
    const Stat stat = encrypted.pop();
    EXPECT_FALSE(stat.hasChannel());
    EXPECT_EQ(stat.getChannel(), BadChannel::instance());
    EXPECT_EQ(Stat(stat).reopenChannel(), ChannelStatus::SYSTEM_ERROR);
}

TEST_F(ConnectionManagerTest, BuildsAPlainAndAnEncryptedLinkFromTheSettings) {
    ProxyInfo proxy;
    proxy.proxy_ip = "127.0.0.1";
    ConnectionManager::getInstance().setConnectionInfo(fakeServer("10.0.0.1"), proxy);

    ConnectionInfo info;
    ProxyInfo gotProxy;
    EXPECT_EQ(ConnectionManager::getInstance().getConnectionInfo(info, gotProxy), 0);
    EXPECT_EQ(info.server_ip, "10.0.0.1");
    EXPECT_EQ(info.token, "session-token");
    EXPECT_EQ(gotProxy.proxy_ip, "127.0.0.1");

    const Connection plaintext = ConnectionManager::getInstance().getPlaintextConnection();
    const Connection encrypted = ConnectionManager::getInstance().getEncryptedConnection();
    EXPECT_FALSE(plaintext.isEncrypted());
    EXPECT_TRUE(encrypted.isEncrypted());
    EXPECT_EQ(encrypted.getCurrentConnectionInfo().server_ip, "10.0.0.1");
    // A link made after one setConnectionInfo reports change id 0.
    EXPECT_EQ(encrypted.getChangeId(), 0u);

    // After clearing, a freshly taken encrypted handle lends only channel-less slots.
    ConnectionManager::getInstance().clearConnectionInfo();
    EXPECT_FALSE(ConnectionManager::getInstance().getEncryptedConnection().pop().hasChannel());
}

// Capacity `capacity` borrowers run; one more waits until a slot comes back.
void expectConnectionCapacity(Connection connection, unsigned capacity) {
    // Lending every slot first means the borrower thread's pop can only return once a slot comes
    // back.
    std::vector<Stat> lent;
    for (unsigned i = 0; i < capacity; ++i) {
        lent.push_back(connection.pop());
    }
    std::atomic<bool> done{false};
    std::atomic<pid_t> tid{0};
    Stat late;
    // The borrower pops on its own copy of the handle; it can only wait for slots lent from
    // `connection` because copies share one pool.
    std::thread borrower([&] {
        tid = vanetest::currentThreadId();
        Connection copy = connection;
        late = copy.pop();
        done = true;
    });
    // First wait until the thread has published its id, then until it shows as blocked; `|| done`
    // lets this pass if pop already returned, which the next check then reports.
    ASSERT_TRUE(vanetest::waitUntil([&] { return tid != 0; }));
    EXPECT_TRUE(vanetest::waitUntilBlocked(tid) || done);
    EXPECT_FALSE(done) << "borrower " << capacity + 1 << " did not wait";
    // Returning one slot must wake the borrower with that very channel.
    connection.push(lent.back());
    borrower.join();
    EXPECT_EQ(late.getChannel(), lent.back().getChannel());
    // The late stat stands in for the one it took over, so each slot is pushed back exactly once
    // and the pool ends full.
    lent.back() = late;
    for (const Stat &stat : lent) {
        connection.push(stat);
    }
}

// Plaintext handles hold 5 slots and encrypted ones 10; the scoped traces show which capacity
// failed.
TEST_F(ConnectionManagerTest, PlainLinkCarriesFiveRequestsAndEncryptedTen) {
    ConnectionManager::getInstance().setConnectionInfo(fakeServer("10.0.0.1"), ProxyInfo());
    {
        SCOPED_TRACE("plaintext");
        expectConnectionCapacity(ConnectionManager::getInstance().getPlaintextConnection(), 5);
    }
    {
        SCOPED_TRACE("encrypted");
        expectConnectionCapacity(ConnectionManager::getInstance().getEncryptedConnection(), 10);
    }
}

TEST_F(ConnectionManagerTest, ACopyTakenBeforeAChangeKeepsTheOldLink) {
    ConnectionManager &manager = ConnectionManager::getInstance();
    manager.setConnectionInfo(fakeServer("10.0.0.1"), ProxyInfo());
    Connection old = manager.getEncryptedConnection();
    Stat borrowed = old.pop();

    manager.setConnectionInfo(fakeServer("10.0.0.2"), ProxyInfo());
    Connection current = manager.getEncryptedConnection();
    const Stat fresh = current.pop();
    EXPECT_EQ(borrowed.getConnectionInfo().server_ip, "10.0.0.1");
    EXPECT_EQ(fresh.getConnectionInfo().server_ip, "10.0.0.2");
    const Stat again = old.pop();
    EXPECT_EQ(again.getConnectionInfo().server_ip, "10.0.0.1");

    // A copy of the old link takes the slot back into the old pool.
    Connection(old).push(borrowed);
    old.push(again);
    current.push(fresh);
    // Once the old handle is cleared, it lends only a slot without a channel.
    old.clear();
    EXPECT_FALSE(old.pop().hasChannel());
}

// The Connection is built directly with settings, proxy, encrypted flag false and one slot. When
// the borrower throws, the ScopedStat guard pushes the slot back during unwinding and marks it
// expired, even though setConnected was called.
TEST(ScopedStatTest, ASlotLeftBehindGoesBackToThePoolExpired) {
    Connection connection(fakeServer("10.0.0.1"), ProxyInfo(), false, 1);
    Channel *channel = nullptr;
    try {
        Stat stat = connection.pop();
        Connection::ScopedStat guard(connection, stat);
        channel = stat.getChannel();
        stat.setConnected();
        throw std::runtime_error("borrower failed");
    } catch (const std::runtime_error &) {
    }
    // With capacity 1 this pop would wait for ever had the slot been lost.
    Stat again = connection.pop();
    EXPECT_EQ(again.getChannel(), channel);
    EXPECT_TRUE(again.isExpired());
    {
        // After a manual push, release stops the guard from pushing a second time or expiring the
        // slot, so the slot given alive interval 30 comes back not expired.
        Connection::ScopedStat guard(connection, again);
        again.setAliveInterval(30);
        connection.push(again);
        guard.release();
    }
    const Stat last = connection.pop();
    EXPECT_FALSE(last.isExpired()) << "a released guard must not touch the slot";
    connection.push(last);
}

TEST(BadChannelTest, EveryUseLogsOneCriticalLineAndFails) {
    // A default ChannelStat holds the bad channel, so no socket or pool is needed to reach it.
    Channel *bad = Stat().getChannel();
    // These locals only give each call valid arguments; the bad channel is expected to fail before
    // using them.
    char byte = 0;
    unsigned long count = 0;
    unsigned int value = 0;
    std::string address;
    int port = 0;
    const struct {
        const char *name;
        std::function<int()> call;
        int result;
    } cases[] = {
        {"Open(host, port)", [&] { return bad->Open("127.0.0.1", 5510); }, ChannelStatus::IO_ERROR},
        {"Open(fd)", [&] { return bad->Open(3, true); }, ChannelStatus::IO_ERROR},
        {"Open(path)", [&] { return bad->Open("/tmp/x.sock"); }, ChannelStatus::IO_ERROR},
        {"ConvertToSSLChannel", [&] { return bad->ConvertToSSLChannel(false); },
         ChannelStatus::SYSTEM_ERROR},
        {"Read", [&] { return bad->Read(&byte, 1); }, ChannelStatus::IO_ERROR},
        {"Read(count)", [&] { return bad->Read(&byte, 1, count); }, ChannelStatus::IO_ERROR},
        {"ReadInt32", [&] { return bad->ReadInt32(&value); }, ChannelStatus::IO_ERROR},
        {"Write", [&] { return bad->Write(&byte, 1); }, ChannelStatus::IO_ERROR},
        {"WriteInt64", [&] { return bad->WriteInt64(1); }, ChannelStatus::IO_ERROR},
        {"FlushWrite", [&] { return bad->FlushWrite(0); }, ChannelStatus::IO_ERROR},
        {"GetPeerInfo", [&] { return bad->GetPeerInfo(address, port); },
         ChannelStatus::SYSTEM_ERROR},
        {"IsClosed", [&] { return bad->IsClosed() ? 1 : 0; }, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.call(), c.result);
        const std::string log = testing::internal::GetCapturedStderr();
        // find equal to rfind means the marker occurs at most once; the next check makes sure the
        // message is there at all.
        EXPECT_EQ(log.find("[CRIT] "), log.rfind("[CRIT] ")) << log;
        EXPECT_NE(log.find("bad function in use\n"), std::string::npos) << log;
    }

    testing::internal::CaptureStderr();
    // SetTimeout and SetFlag are the exceptions: they return 0 and write nothing.
    EXPECT_EQ(bad->SetTimeout(10), 0);
    EXPECT_EQ(bad->SetFlag(nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

} // namespace

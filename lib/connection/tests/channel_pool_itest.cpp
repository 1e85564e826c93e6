/*
 * Checks ChannelStat and ChannelPool against real loopback sockets. A Peer listens on a
 * kernel-chosen port and accepts the connections that a lent channel makes to it. Reading the
 * accepted socket then shows whether the channel closed the connection. The tests cover closing on
 * a zero alive interval or setExpired, reopening in place, a refused reopen, and disconnectAll
 * closing only idle channels while destroying the pool closes the rest.
 */
#include "lib/channel/channel.h"
#include "lib/connection/channel_pool.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

namespace {

using Stat = Connection::ChannelStat;
using Pool = Connection::ChannelPool;

// A loopback listener whose accepted sockets tell whether the agent closed.
class Peer {
public:
    Peer() {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The zeroed sin_port asks the kernel for a free port, which getsockname reads back below.
        socklen_t len = sizeof addr;
        EXPECT_EQ(::bind(m_listen, reinterpret_cast<sockaddr *>(&addr), len), 0);
        EXPECT_EQ(::listen(m_listen, 8), 0);
        ::getsockname(m_listen, reinterpret_cast<sockaddr *>(&addr), &len);
        m_info.server_ip = "127.0.0.1";
        m_info.server_port = ntohs(addr.sin_port);
    }
    ~Peer() {
        for (int sock : m_accepted) {
            ::close(sock);
        }
        ::close(m_listen);
    }

    const ConnectionInfo &info() const { return m_info; }

    // Blocks until a channel connects, so it is called only after reopenChannel has succeeded.
    // Accepted sockets are kept so the destructor can close them.
    int accept() {
        const int sock = ::accept(m_listen, nullptr, nullptr);
        m_accepted.push_back(sock);
        return sock;
    }

    // True when the other end has closed (end of stream within 10 s).
    static bool closedByAgent(int sock) {
        pollfd pfd{sock, POLLIN, 0};
        char byte;
        // Readable, and recv returning 0, means an orderly close. Data, an error or the 10 s
        // timeout all count as not closed.
        return ::poll(&pfd, 1, 10000) == 1 && ::recv(sock, &byte, 1, 0) == 0;
    }

    static bool stillOpen(int sock) {
        pollfd pfd{sock, POLLIN, 0};
        // A zero timeout: 0 means nothing to read and no close seen yet.
        return ::poll(&pfd, 1, 0) == 0;
    }

private:
    int m_listen = -1;
    ConnectionInfo m_info;
    std::vector<int> m_accepted;
};

TEST(ChannelStatTest, ReopensToItsAddressAndClosesWhenMarkedExpired) {
    Peer peer;
    Pool pool(1);
    Stat stat = pool.pop(peer.info(), ProxyInfo(), 0);

    ASSERT_EQ(stat.reopenChannel(), 0);
    EXPECT_FALSE(stat.getChannel()->IsClosed());
    int sock = peer.accept();
    stat.setAliveInterval(120);
    EXPECT_FALSE(stat.getChannel()->IsClosed());
    EXPECT_TRUE(Peer::stillOpen(sock));
    // An interval of 0 closes the channel at once and clears the deadline to -1.
    stat.setAliveInterval(0);
    EXPECT_TRUE(stat.getChannel()->IsClosed());
    EXPECT_EQ(stat.getAliveDeadline(), -1);
    EXPECT_TRUE(Peer::closedByAgent(sock));

    // Reopened in place: same channel object, new socket.
    Channel *channel = stat.getChannel();
    ASSERT_EQ(stat.reopenChannel(), 0);
    EXPECT_EQ(stat.getChannel(), channel);
    sock = peer.accept();
    stat.setExpired();
    EXPECT_TRUE(stat.getChannel()->IsClosed());
    EXPECT_TRUE(Peer::closedByAgent(sock));
    // Every lent slot is returned before the pool goes out of scope.
    pool.push(stat.getChannel(), -1);
}

TEST(ChannelStatTest, ReopenToAClosedPortFails) {
    ConnectionInfo nowhere;
    {
        // The Peer is destroyed here, so nothing listens on its port any more and the reopen is
        // refused.
        Peer gone;
        nowhere = gone.info();
    }
    Pool pool(1);
    Stat stat = pool.pop(nowhere, ProxyInfo(), 0);
    EXPECT_LT(stat.reopenChannel(), 0);
    pool.push(stat.getChannel(), -1);
}

TEST(ChannelPoolTest, DisconnectAllClosesIdleChannelsAndDestructionClosesTheRest) {
    Peer peer;
    auto pool = std::make_unique<Pool>(2);
    Stat idle = pool->pop(peer.info(), ProxyInfo(), 0);
    Stat lent = pool->pop(peer.info(), ProxyInfo(), 0);
    ASSERT_EQ(idle.reopenChannel(), 0);
    const int idleSock = peer.accept();
    ASSERT_EQ(lent.reopenChannel(), 0);
    const int lentSock = peer.accept();
    idle.setAliveInterval(60);
    pool->push(idle.getChannel(), idle.getAliveDeadline());

    // Only the idle slot pushed back above is closed. The still-lent channel keeps its connection.
    EXPECT_EQ(pool->disconnectAll(), 0);
    EXPECT_TRUE(Peer::closedByAgent(idleSock));
    EXPECT_TRUE(Peer::stillOpen(lentSock));
    EXPECT_FALSE(lent.getChannel()->IsClosed());

    pool->push(lent.getChannel(), lent.getAliveDeadline());
    // Destroying the pool closes the channel that was pushed back after disconnectAll.
    pool.reset();
    EXPECT_TRUE(Peer::closedByAgent(lentSock));
}

} // namespace

/*
 * Integration tests for cat::Socket and sys_sendfile over loopback TCP, Unix domain sockets and
 * temporary files. They pin down the connect helpers: the time-out chooses blocking mode, failures
 * return -1, an abort flag or the time-out ends a pending connect, and an over-long domain path is
 * refused with ENAMETOOLONG. Other tests check that clones share one descriptor that only close()
 * ends, the three outcomes of select, the options CreateSocket sets, and the counts sys_sendfile
 * gives at the end of a file, past it, and on a full socket.
 */
#include "libvanecat/lib/io/socket.h"
#include "testing/support/loopback.h"

#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <memory>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using vanetest::Listener;
using vanetest::SaturatedListener;
using vanetest::TcpPair;

// Reads the file status flags and tests O_NONBLOCK.
bool isNonBlocking(int fd) {
    return (fcntl(fd, F_GETFL, 0) & O_NONBLOCK) != 0;
}

// The listener is destroyed on return, so the returned port is one the kernel just handed out and
// that has no listener behind it afterwards.
int freePort() {
    Listener listener;
    return listener.port(); // closed again: nobody listens there
}

TEST(SocketTest, ConnectIPv4ChoosesBlockingModeFromTimeout) {
    Listener listener;
    // A time-out of 5 must leave the descriptor non-blocking and 0 must leave it blocking. Each
    // round also sends data across and closes both ends.
    for (int timeout : {5, 0}) {
        int fd = cat::Socket::connectIPv4("127.0.0.1", listener.port(), timeout, nullptr);
        ASSERT_GE(fd, 0) << "time-out " << timeout;
        EXPECT_EQ(isNonBlocking(fd), timeout != 0);
        int accepted = listener.accept();
        ASSERT_GE(accepted, 0);
        ASSERT_TRUE(vanetest::sendAll(fd, "ping", 4));
        EXPECT_EQ(vanetest::recvAll(accepted, 4), "ping");
        ::close(accepted);
        ::close(fd);
    }
}

TEST(SocketTest, ConnectFailuresReturnMinusOne) {
    // A refused connect yields -1 in both address families.
    EXPECT_EQ(cat::Socket::connectIPv4("127.0.0.1", freePort(), 2, nullptr), -1);
    EXPECT_EQ(cat::Socket::connectIPv6("::1", freePort(), 2, nullptr), -1);
    EXPECT_EQ(cat::Socket::waitConnect(0, 0, nullptr), -1); // time-out 0 fails at once
}

TEST(SocketTest, AbortBeforeFirstAddressMakesNoConnectAttempt) {
    Listener listener;
    // The flag is already set, so connectIPv4 has to give up before calling connect. The listener,
    // switched to non-blocking, then has no queued connection to accept.
    int abort = 1;
    EXPECT_EQ(cat::Socket::connectIPv4("127.0.0.1", listener.port(), 5, &abort), -1);
    cat::Socket::_setBlocking(listener.fd(), false);
    EXPECT_LT(listener.accept(), 0); // nobody knocked
}

TEST(SocketTest, PendingConnectEndsOnTimeout) {
    // The saturated listener keeps the connect pending, so only the 1-second time-out can end it,
    // which leaves -1 with errno ETIMEDOUT.
    SaturatedListener saturated;
    int fd = cat::Socket::connectIPv4("127.0.0.1", saturated.listener.port(), 1, nullptr);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, ETIMEDOUT);
}

TEST(SocketTest, PendingConnectEndsOnAbort) {
    SaturatedListener saturated;
    std::atomic<int> abortFlag{0};
    auto start = std::chrono::steady_clock::now();
    // The flag is raised 200 ms in, while connectIPv4 is already waiting on the pending connect.
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        abortFlag = 1;
    });
    // With an hour-long time-out, only the abort can end the call within the bound checked below.
    int fd = cat::Socket::connectIPv4("127.0.0.1", saturated.listener.port(), 3600,
                                      reinterpret_cast<int *>(&abortFlag));
    setter.join();
    EXPECT_EQ(fd, -1);
    // Far below the hour of the time-out and the kernel's own SYN give-up.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(SocketTest, ConnectDomainSocket) {
    vanetest::TempDir dir;
    std::string path = dir.file("s.sock");
    int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // snprintf always terminates the string and never writes past sun_path.
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(server, 4), 0);

    int fd = cat::Socket::connectDomainSocket(path, 2, nullptr);
    ASSERT_GE(fd, 0);
    // A non-zero time-out leaves a domain socket non-blocking, just as it does for IPv4.
    EXPECT_TRUE(isNonBlocking(fd));
    ::close(fd);
    EXPECT_EQ(cat::Socket::connectDomainSocket(dir.file("missing.sock"), 2, nullptr), -1);
    ::close(server);

    // A path longer than the address holds is refused, not cut to the name
    // of a socket that happens to listen there.
    std::string cut = dir.path() + "/";
    // Pads the path to exactly 103 bytes, the longest that fits, so the bind below gets the full
    // name.
    cut += std::string(103 - cut.size(), 'c');
    int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", cut.c_str());
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listening, 4), 0);
    errno = 0;
    // If the longer path were cut to 103 bytes it would reach the socket listening above. Getting
    // -1 with ENAMETOOLONG shows that it is refused instead.
    EXPECT_EQ(cat::Socket::connectDomainSocket(cut + "-and-more", 2, nullptr), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    // A path of exactly 103 bytes still connects.
    fd = cat::Socket::connectDomainSocket(cut, 2, nullptr);
    EXPECT_GE(fd, 0);
    ::close(fd);
    ::close(listening);
}

TEST(SocketTest, ClonesShareTheDescriptorAndOnlyCloseEndsIt) {
    TcpPair pair;
    cat::Socket socket(pair.client);
    // The clone carries the same descriptor number, and destroying it must leave that descriptor
    // open.
    std::unique_ptr<cat::IOBase> clone(socket.clone());
    EXPECT_EQ(dynamic_cast<cat::Socket *>(clone.get())->fd(), pair.client);
    clone.reset();
    EXPECT_EQ(socket.write("x", 1), 1); // still open after the clone went
    EXPECT_EQ(vanetest::recvAll(pair.server, 1), "x");

    EXPECT_EQ(socket.close(), 0);
    EXPECT_FALSE(socket.isValid());
    // The socket has already closed this descriptor, so the pair's client field is marked as
    // closed.
    pair.client = -1;
    char c;
    EXPECT_EQ(::recv(pair.server, &c, 1, 0), 0); // the peer sees the end
}

TEST(SocketTest, SelectReportsReadinessTimeoutAndPeerClose) {
    TcpPair pair;
    cat::Socket socket(pair.client);
    // Before anything is sent, the socket is not readable (0) but a fresh connection is writable
    // (1). MODE_BOTH reports ready as soon as either side is.
    EXPECT_EQ(socket.select(cat::IOBase::MODE_READ, 0), 0);
    EXPECT_EQ(socket.select(cat::IOBase::MODE_WRITE, 0), 1);
    EXPECT_EQ(socket.select(cat::IOBase::MODE_BOTH, 0), 1);
    pair.closeServer();
    // When the peer closes, the socket becomes readable and read returns 0 for end of stream.
    EXPECT_EQ(socket.select(cat::IOBase::MODE_READ, 1), 1);
    char c;
    EXPECT_EQ(socket.read(&c, 1), 0);

    // A descriptor number far above any open one makes select fail with a negative result instead
    // of reporting a time-out.
    cat::Socket invalid(1000000);
    EXPECT_LT(invalid.select(cat::IOBase::MODE_READ, 0), 0);
}

TEST(SocketTest, CreateSocketConfiguresTheDescriptor) {
    // Asks for non-blocking mode and a 1-second linger, and getsockopt below reads both back.
    std::unique_ptr<cat::Socket> socket(cat::CreateSocket(false, 1));
    ASSERT_NE(socket, nullptr);
    EXPECT_TRUE(isNonBlocking(socket->fd()));
    linger value{};
    socklen_t length = sizeof(value);
    ASSERT_EQ(getsockopt(socket->fd(), SOL_SOCKET, SO_LINGER, &value, &length), 0);
    EXPECT_EQ(value.l_onoff, 1);
    EXPECT_EQ(value.l_linger, 1);
    socket->close();
}

TEST(SysSendfileTest, SendsFileBytesAndReportsTheEnd) {
    vanetest::TempDir dir;
    std::string content;
    for (int i = 0; i < 5000; ++i) {
        // Byte i is i*7 cut to a char, so any shift in the offset shows up as a content mismatch.
        content.push_back(static_cast<char>(i * 7));
    }
    ASSERT_TRUE(vanetest::writeFile(dir.file("f"), content));
    int fd = ::open(dir.file("f").c_str(), O_RDONLY);
    TcpPair pair;

    // A zero length sends nothing and returns 0.
    EXPECT_EQ(cat::sys_sendfile(pair.client, fd, 100, 0), 0);
    // One call may send less than it was asked for, so only the bytes it reports are compared.
    long sent = cat::sys_sendfile(pair.client, fd, 1000, 3000);
    ASSERT_GT(sent, 0);
    EXPECT_LE(sent, 3000);
    EXPECT_EQ(vanetest::recvAll(pair.server, static_cast<size_t>(sent)),
              content.substr(1000, static_cast<size_t>(sent)));
    // Past the end only as much as the file holds is reported.
    EXPECT_EQ(cat::sys_sendfile(pair.client, fd, 4990, 100), 10);
    EXPECT_EQ(vanetest::recvAll(pair.server, 10), content.substr(4990));
    // At the end of the file (5000) and past it (9000) the result is 0, not -1.
    EXPECT_EQ(cat::sys_sendfile(pair.client, fd, 5000, 100), 0);
    EXPECT_EQ(cat::sys_sendfile(pair.client, fd, 9000, 100), 0);
    ::close(fd);
}

TEST(SysSendfileTest, FullSocketGivesRetryNotAFakeCount) {
    vanetest::TempDir dir;
    // 4 MiB is meant to be more than the socket buffers hold, and the ASSERT below confirms the
    // sender stalled before reaching the end.
    std::string content(4 << 20, 'z');
    ASSERT_TRUE(vanetest::writeFile(dir.file("f"), content));
    int fd = ::open(dir.file("f").c_str(), O_RDONLY);
    TcpPair pair;
    // Non-blocking mode makes a full socket return at once instead of waiting for a reader.
    cat::Socket::_setBlocking(pair.client, false);
    // Nobody reads: fill the socket until it takes nothing more.
    unsigned long long offset = 0;
    long n = 0;
    while ((n = cat::sys_sendfile(pair.client, fd, offset, 1 << 20)) > 0) {
        offset += static_cast<unsigned long long>(n);
    }
    ASSERT_LT(offset, content.size());
    // A full socket must give -1 with EAGAIN, not 0, which a caller would read as the end of the
    // file.
    EXPECT_EQ(n, -1);
    EXPECT_EQ(errno, EAGAIN);
    ::close(fd);
}

} // namespace

/*
 * End-to-end tests of IPCListener and IPCSender on a sandbox root: the fixture points HALCYRA_ROOT
 * at a temporary folder holding its own tmp, so kIPCSocketPath lands at m_socketFile inside it.
 * The tests cover a request and response sent through PStream on both ends with the peer's
 * credentials checked, a send that wants no reply, replacing a stale file or link at the path, an
 * unprepared listener and a short wait, and refusing a path too long to bind whole.
 */
#include "lib/channel/channel.h"
#include "lib/ipc/ipc_listener.h"
#include "lib/ipc/ipc_sender.h"
#include "lib/protocol/pstream.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

// A sandbox root with its own /tmp, so the daemon's fixed socket path is ours.
class IPCTest : public ::testing::Test {
protected:
    // m_dir is declared before m_root, so the folder exists before the variable names it;
    // m_socketFile is built by hand to check where the fixed path resolves.
    IPCTest() : m_root("HALCYRA_ROOT", m_dir.path()) {
        std::filesystem::create_directory(m_dir.file("tmp"));
        m_socketFile = m_dir.file("tmp/norvane-nvq-backupd.sock");
    }

    // lstat rather than stat, so a link at the path that points to a socket does not count as a
    // socket.
    static bool isSocket(const std::string &path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    }

    vanetest::TempDir m_dir;
    vanetest::ScopedEnv m_root;
    std::string m_socketFile;
};

// Connects a raw client to the path as given, not under the host root, and returns the descriptor
// or -1. At most sizeof(sun_path) - 1 bytes are copied, so the zeroed last byte stays the
// terminator.
int connectTo(const std::string &path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

TEST_F(IPCTest, OneRequestAndOneResponseEndToEnd) {
    IPCListener listener;
    ASSERT_EQ(listener.prepare(kIPCSocketPath), 0);
    ASSERT_TRUE(isSocket(m_socketFile)) << "the fixed path resolves under the host root";

    PObject reply;
    int sent = -99;
    // The client runs on its own thread because this thread must accept and answer; sent stays -99
    // when the connect fails.
    std::thread client([&] {
        IPCSender sender;
        PObject request;
        request["action"] = "get_status";
        request["count"] = 3;
        if (sender.connect(kIPCSocketPath) == 0)
            sent = sender.send(request, true, reply);
    });

    ASSERT_TRUE(listener.isReady());
    int fd = listener.accept();
    ASSERT_GE(fd, 0);
    uid_t uid = 0;
    pid_t pid = 0;
    // The client thread is in this process, so the kernel reports this process's uid and pid.
    ASSERT_EQ(IPCListener::GetPeerCredentials(fd, uid, pid), 0);
    EXPECT_EQ(uid, ::getuid());
    EXPECT_EQ(pid, ::getpid());

    Channel channel(81920);
    ASSERT_EQ(channel.Open(fd, true), 0);
    PStream stream;
    PObject request;
    ASSERT_EQ(stream.Recv(channel, request), 0);
    EXPECT_EQ(request["action"].asString(), "get_status");
    EXPECT_EQ(request["count"].asInteger(), 3u);
    PObject response;
    response["success"] = true;
    response["data"]["status"] = "idle";
    ASSERT_EQ(stream.Send(channel, response), 0);
    client.join();
    channel.Close(true);

    EXPECT_EQ(sent, 0);
    EXPECT_EQ(reply["success"].asInteger(), 1u);
    EXPECT_EQ(reply["data"]["status"].asString(), "idle");
}

TEST_F(IPCTest, SendWithoutReplyLeavesTheReplyAlone) {
    IPCListener listener;
    ASSERT_EQ(listener.prepare(kIPCSocketPath), 0);
    IPCSender sender;
    ASSERT_EQ(sender.connect(kIPCSocketPath), 0);
    PObject request;
    request["action"] = "shutdown";
    PObject reply("untouched");
    EXPECT_EQ(sender.send(request, false, reply), 0);
    EXPECT_EQ(reply.asString(), "untouched");

    // The connection and its request wait in the listening queue and the socket buffer until they
    // are accepted here, which lets the send above finish first.
    int fd = listener.accept();
    ASSERT_GE(fd, 0);
    Channel channel(81920);
    ASSERT_EQ(channel.Open(fd, true), 0);
    PStream stream;
    PObject received;
    ASSERT_EQ(stream.Recv(channel, received), 0);
    EXPECT_EQ(received["action"].asString(), "shutdown");

    // Nothing answers: the sender's receive fails instead of hanging.
    channel.Close(true);
    PObject nothing;
    EXPECT_EQ(sender.recv(nothing), -1);
}

TEST_F(IPCTest, SocketIsCreatedFreshAndRemovedOnClose) {
    // A stale regular file and a link left at the path: both replaced, the
    // link's target untouched.
    for (const std::string kind : {"file", "link"}) {
        // The target is rewritten each round, so the link case also checks that it still reads
        // "keep".
        const std::string target = m_dir.file("target");
        ASSERT_TRUE(vanetest::writeFile(target, "keep"));
        if (kind == "file")
            ASSERT_TRUE(vanetest::writeFile(m_socketFile, "stale"));
        else
            ASSERT_EQ(::symlink(target.c_str(), m_socketFile.c_str()), 0);

        IPCListener listener;
        ASSERT_EQ(listener.prepare(kIPCSocketPath), 0) << kind;
        EXPECT_TRUE(isSocket(m_socketFile)) << kind;
        EXPECT_EQ(vanetest::readFile(target), "keep") << kind;

        // A second prepare fails and keeps the first socket working.
        EXPECT_EQ(listener.prepare(kIPCSocketPath), -1);
        int fd = connectTo(m_socketFile);
        EXPECT_GE(fd, 0);
        EXPECT_TRUE(listener.isReady());
        int accepted = listener.accept();
        EXPECT_GE(accepted, 0);
        ::close(accepted);
        ::close(fd);

        listener.close();
        EXPECT_FALSE(std::filesystem::exists(m_socketFile)) << kind;
        // A second close on a closed listener does nothing.
        listener.close();
    }
    {
        IPCListener listener;
        ASSERT_EQ(listener.prepare(kIPCSocketPath), 0);
    }
    EXPECT_FALSE(std::filesystem::exists(m_socketFile)) << "destruction removes the file";
}

TEST_F(IPCTest, UnpreparedListenerAndEmptyQueue) {
    IPCListener idle;
    EXPECT_FALSE(idle.isReady());
    EXPECT_EQ(idle.accept(), -1);
    EXPECT_EQ(idle.prepare(""), -1);

    IPCListener listener;
    ASSERT_EQ(listener.prepare(kIPCSocketPath), 0);
    // A 1 ms time-out (0 seconds, 1000 microseconds) lets isReady return false quickly when no
    // client is waiting.
    listener.setTimeout(timeval{0, 1000});
    EXPECT_FALSE(listener.isReady());

    IPCSender sender;
    EXPECT_EQ(sender.connect("/tmp/no-such.sock"), -1);
}

TEST_F(IPCTest, OverlongPathIsRefusedNotCut) {
    vanetest::ScopedEnv noRoot("HALCYRA_ROOT", "");
    std::string path = m_dir.path() + "/";
    path += std::string(120 - path.size(), 's');
    // At 120 bytes the path is longer than the 103-byte prefix bound below, and prepare must
    // refuse it rather than bind a shortened name.
    ASSERT_EQ(path.size(), 120u);
    IPCListener listener;
    EXPECT_EQ(listener.prepare(path), -1);
    EXPECT_FALSE(std::filesystem::exists(path.substr(0, 103)));

    // The client side refuses it too rather than reaching a shorter name.
    IPCListener shorter;
    ASSERT_EQ(shorter.prepare(path.substr(0, 103)), 0);
    Channel channel;
    // OpenDomain fails with -4 for the full path even though a socket exists at its 103-byte
    // prefix, so it never reaches the truncated name.
    EXPECT_EQ(channel.OpenDomain(path.c_str(), false), -4);
    EXPECT_EQ(channel.OpenDomain(path.substr(0, 103).c_str(), false), 0);
}

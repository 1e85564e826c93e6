// Several threads sending on one borrowed slot, as a backup's job, its
// keep-alives and its pipeline stages do on the upload link: every message
// must reach the server whole.

#include "core/lib/abort/abort_flag.h"
#include "lib/channel/channel.h"
#include "lib/channel/channel_status.h"
#include "lib/connection/connection.h"
#include "lib/connection/connection_manager.h"
#include "lib/connection/protocol_client.h"
#include "lib/protocol/pstream.h"
#include "testing/server/image_store.h"
#include "testing/server/server_double.h"
#include "testing/support/loopback.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_certificates.h"
#include "testing/support/wait.h"

#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

PObject progressMessage(int sender, int index, size_t size) {
    PObject message;
    message["progress"]["sender"] = sender;
    message["progress"]["index"] = index;
    const std::string body(size, static_cast<char>('a' + sender));
    message["progress"]["buffer"] = PObject::buffer_type();
    message["progress"]["buffer"].asBuffer().assign(body.data(),
                                                    static_cast<unsigned>(body.size()));
    return message;
}

// A client's connection to `port` with one slot borrowed from it.
struct BorrowedSlot {
    explicit BorrowedSlot(uint16_t port, bool tls)
        : connection(info(port), ProxyInfo(), tls, 1), client(stream, connection) {}

    static ConnectionInfo info(uint16_t port) {
        ConnectionInfo info;
        info.server_name = "backup.test";
        info.server_ip = "127.0.0.1";
        info.server_port = port;
        return info;
    }

    void borrow() {
        slot = connection.pop();
        ASSERT_EQ(0, client.PrepareChannelStat(slot));
    }

    // Borrows the slot and opens the server's upload link on it, as a
    // backup's stream does before its stages send.
    void openUploadLink() {
        borrow();
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        PObject start;
        start["action"] = "backup";
        start["subaction"] = "upload_block";
        PObject reply;
        ASSERT_EQ(0, client.SendRequest(slot, start, 10, 0));
        ASSERT_EQ(0, client.RecvResponse(slot, reply, 10));
    }

    void giveBack() {
        slot.setExpired();
        connection.push(slot);
    }

    Connection connection;
    PStream stream;
    ProtocolClient client;
    Connection::ChannelStat slot;
};

// Every sender's progress messages reached the upload link of `server`
// whole and in the order each sent them: `messages` of each of `senders`,
// message i of 20000 + 97 * i bytes of the sender's letter.
void expectProgressArrivedWhole(const vanetest::ServerDouble &server, int senders, int messages,
                                bool tls) {
    ASSERT_TRUE(server.waitUntil([&] {
        return server.uploadLinkJournal().size() >= static_cast<size_t>(1 + senders * messages);
    })) << "arrived: "
        << server.uploadLinkJournal().size();
    std::map<int, int> next;
    for (const auto &received : server.uploadLinkJournal()) {
        if (!received.request.hasMember("progress")) {
            continue;
        }
        EXPECT_EQ(tls, received.tls);
        const PObject &progress = received.request["progress"];
        const int sender = progress["sender"].asInt32();
        const int index = progress["index"].asInt32();
        EXPECT_EQ(next[sender]++, index) << "sender " << sender << " out of order";
        const PObject::buffer_type &buffer = progress["buffer"].asBuffer();
        ASSERT_EQ(20000u + 97 * index, buffer.size);
        EXPECT_EQ(std::string(buffer.size, static_cast<char>('a' + sender)),
                  std::string(buffer.data, buffer.size));
    }
    for (int sender = 0; sender < senders; ++sender) {
        EXPECT_EQ(messages, next[sender]);
    }
}

TEST(SharedSlotSenders, ConcurrentSendersEachGetEveryMessageThroughIntact) {
    vanetest::ServerDouble server;
    BorrowedSlot link(server.port(), false);
    link.openUploadLink();
    ASSERT_FALSE(HasFatalFailure());
    ProtocolClient &client = link.client;
    Connection::ChannelStat &slot = link.slot;

    constexpr int kSenders = 4;
    constexpr int kMessages = 150;
    std::vector<std::thread> senders;
    std::vector<int> failures(kSenders, 0);
    for (int sender = 0; sender < kSenders; ++sender) {
        senders.emplace_back([&, sender] {
            // Each thread sends on its own copy of the slot, as the stages do.
            Connection::ChannelStat copy = slot;
            for (int i = 0; i < kMessages; ++i) {
                // Large enough to take several socket writes.
                const PObject message = progressMessage(sender, i, 20000 + 97 * i);
                if (client.SendRequest(copy, message, 30, 0) != 0) {
                    ++failures[sender];
                }
            }
        });
    }
    for (std::thread &thread : senders) {
        thread.join();
    }
    EXPECT_EQ(std::vector<int>(kSenders, 0), failures);

    expectProgressArrivedWhole(server, kSenders, kMessages, false);
    link.giveBack();
}

// A receive on the slot ends (here by its own short time-out) while a send is
// blocked on a peer that does not read: the send keeps its own time-out and
// abort flag, so it neither fails with the receiver's time-out nor misses its
// own abort once the receiver has cleared the receiving side's.
TEST(SharedSlotSenders, AReceiveEndingMidSendLeavesTheSendersTimeOutAndAbortFlag) {
    vanetest::Listener listener;
    BorrowedSlot link(listener.port(), false);
    ProtocolClient &client = link.client;
    Connection::ChannelStat &slot = link.slot;
    int sendAbort = 0;
    int recvAbort = 0;
    client.SetSendAbortFlag(&sendAbort);
    client.SetRecvAbortFlag(&recvAbort);
    link.borrow();
    ASSERT_FALSE(HasFatalFailure());
    const int peer = listener.accept();
    ASSERT_GE(peer, 0);

    // Far more than the socket buffers hold: the send waits for the peer.
    const PObject big = progressMessage(0, 0, 64u << 20);
    std::atomic<int> sent{1};
    std::atomic<bool> done{false};
    std::thread sender([&] {
        Connection::ChannelStat copy = slot;
        sent = client.SendRequest(copy, big, 60, 0);
        done = true;
    });
    ASSERT_TRUE(vanetest::waitUntil([&] {
        int queued = 0;
        return ::ioctl(peer, FIONREAD, &queued) == 0 && queued >= 64 * 1024;
    }));
    PObject reply;
    EXPECT_LT(client.RecvResponse(slot, reply, 1), 0); // nothing comes: its own time-out
    EXPECT_FALSE(done) << "the send ended with the receive, result " << sent;
    vanenvk::SetAbortFlag(&sendAbort, 1);
    EXPECT_TRUE(vanetest::waitUntil([&] { return done.load(); }, std::chrono::seconds(20)));
    vanenvk::SetAbortFlag(&sendAbort, 1);
    ::shutdown(peer, SHUT_RDWR); // ends the send in any case
    sender.join();
    EXPECT_EQ(ChannelStatus::INTERRUPTED, sent.load());
    ::close(peer);
    link.giveBack();
}

// Over TLS one thread pulls the stream's replies while others send on the same
// connection: OpenSSL is never entered from both at once, and every message
// and every reply arrives whole.
TEST(SharedSlotSenders, ReceivingWhileOthersSendOverTlsKeepsBothWhole) {
    vanetest::TempDir dir;
    const vanetest::TestCertificates certs =
        vanetest::TestCertificates::make(dir.path(), "backup.test", {"backup.test"});
    Channel::SetVerifyCAPath(certs.caFile);
    vanetest::ServerDouble server(certs.certFile, certs.keyFile);
    BorrowedSlot link(server.port(), true);
    link.openUploadLink();
    ASSERT_FALSE(HasFatalFailure());
    ProtocolClient &client = link.client;
    Connection::ChannelStat &slot = link.slot;

    constexpr int kSenders = 2;
    constexpr int kMessages = 150;
    constexpr int kPulls = 300;
    std::vector<int> failures(kSenders + 1, 0);
    int acknowledged = 0;
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        Connection::ChannelStat copy = slot;
        PObject pull;
        pull["type"] = "recv";
        for (int i = 0; i < kPulls; ++i) {
            if (client.SendRequest(copy, pull, 30, 0) != 0) {
                ++failures[kSenders];
                return;
            }
            for (;;) {
                PObject answer;
                if (client.RecvResponse(copy, answer, 30) != 0) {
                    ++failures[kSenders];
                    return;
                }
                const PObject &got = answer;
                acknowledged += got.hasMember("ack_finish");
                if (got.hasMember("done")) {
                    break;
                }
            }
        }
    });
    for (int sender = 0; sender < kSenders; ++sender) {
        threads.emplace_back([&, sender] {
            Connection::ChannelStat copy = slot;
            for (int i = 0; i < kMessages; ++i) {
                if (client.SendRequest(copy, progressMessage(sender, i, 20000 + 97 * i), 30, 0) !=
                    0) {
                    ++failures[sender];
                }
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(std::vector<int>(kSenders + 1, 0), failures);
    EXPECT_EQ(kPulls, acknowledged);
    expectProgressArrivedWhole(server, kSenders, kMessages, true);
    EXPECT_EQ(static_cast<size_t>(kPulls), server.imageStore().pulls());
    link.giveBack();
    ConnectionManager::getInstance().clearConnectionInfo();
}

} // namespace

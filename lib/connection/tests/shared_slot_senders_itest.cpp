// Several threads sending on one borrowed slot, as a backup's job, its
// keep-alives and its pipeline stages do on the upload link: every message
// must reach the server whole.

#include "lib/connection/connection.h"
#include "lib/connection/protocol_client.h"
#include "lib/protocol/pstream.h"
#include "testing/server/server_double.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(SharedSlotSenders, ConcurrentSendersEachGetEveryMessageThroughIntact) {
    vanetest::ServerDouble server;
    ConnectionInfo info;
    info.server_name = "backup.test";
    info.server_ip = "127.0.0.1";
    info.server_port = server.port();
    Connection connection(info, ProxyInfo(), false, 1);
    PStream stream;
    ProtocolClient client(stream, connection);
    Connection::ChannelStat slot = connection.pop();
    ASSERT_EQ(0, client.PrepareChannelStat(slot));
    PObject start;
    start["action"] = "backup";
    start["subaction"] = "upload_block";
    PObject reply;
    ASSERT_EQ(0, client.SendRequest(slot, start, 10, 0));
    ASSERT_EQ(0, client.RecvResponse(slot, reply, 10));

    constexpr int kSenders = 4;
    constexpr int kMessages = 150;
    std::vector<std::thread> senders;
    std::vector<int> failures(kSenders, 0);
    for (int sender = 0; sender < kSenders; ++sender) {
        senders.emplace_back([&, sender] {
            // Each thread sends on its own copy of the slot, as the stages do.
            Connection::ChannelStat copy = slot;
            for (int i = 0; i < kMessages; ++i) {
                PObject message;
                message["progress"]["sender"] = sender;
                message["progress"]["index"] = i;
                // Large enough to take several socket writes.
                const std::string body(20000 + 97 * i, static_cast<char>('a' + sender));
                message["progress"]["buffer"] = PObject::buffer_type();
                message["progress"]["buffer"].asBuffer().assign(body.data(),
                                                                static_cast<unsigned>(body.size()));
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

    ASSERT_TRUE(server.waitUntil([&] {
        return server.uploadLinkJournal().size() >= 1 + kSenders * kMessages;
    })) << "arrived: "
        << server.uploadLinkJournal().size();
    std::map<int, int> next;
    for (const auto &received : server.uploadLinkJournal()) {
        if (!received.request.hasMember("progress")) {
            continue;
        }
        const PObject &progress = received.request["progress"];
        const int sender = progress["sender"].asInt32();
        const int index = progress["index"].asInt32();
        EXPECT_EQ(next[sender]++, index) << "sender " << sender << " out of order";
        const PObject::buffer_type &buffer = progress["buffer"].asBuffer();
        ASSERT_EQ(20000u + 97 * index, buffer.size);
        EXPECT_EQ(std::string(buffer.size, static_cast<char>('a' + sender)),
                  std::string(buffer.data, buffer.size));
    }
    for (int sender = 0; sender < kSenders; ++sender) {
        EXPECT_EQ(kMessages, next[sender]);
    }
    slot.setExpired();
    connection.push(slot);
}

} // namespace

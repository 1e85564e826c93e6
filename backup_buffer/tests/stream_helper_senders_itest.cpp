// The image stream's sender and receiver beside the other senders of its
// link, as in a backup: the stream's writes go out and their confirmations
// are pulled back while the pipeline's stages send their one-way messages
// through the stream and its keep-alive runner sends too. The image commits
// byte for byte and every message reaches the server whole and in order.

#include "backup_buffer/stream_helper.h"
#include "backup_buffer/tests/stream_rig.h"
#include "lib/connection/connection.h"
#include "lib/connection/protocol_client.h"
#include "lib/protocol/pobject.h"
#include "testing/server/server_double.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t kSendersMiB = 1024 * 1024;
constexpr uint64_t kSendersImageSize = 8 * kSendersMiB;
constexpr int kSendersStages = 2;

// A stage's one-way message: its number, its index and a body of the
// stage's letter, of a size that changes from one message to the next.
PObject sendersProgress(int stage, int index) {
    PObject message;
    message["progress"]["stage"] = stage;
    message["progress"]["index"] = index;
    const std::string body(3000 + 61 * (index % 50), static_cast<char>('p' + stage));
    message["progress"]["buffer"] = PObject::buffer_type();
    message["progress"]["buffer"].asBuffer().assign(body.data(),
                                                    static_cast<unsigned>(body.size()));
    return message;
}

TEST(StreamHelperSenders, StagesAndKeepAlivesBesideTheWritesLeaveImageAndMessagesWhole) {
    vanetest::StreamRig rig;
    // The link is the task's upload link, where the stages' messages go.
    {
        Connection::ChannelStat slot = rig.context.getChannelStat();
        PObject start;
        start["action"] = "backup";
        start["subaction"] = "upload_block";
        PObject reply;
        ASSERT_EQ(0, rig.context.getProtocolClient()->SendRequest(slot, start, 10, 0));
        ASSERT_EQ(0, rig.context.getProtocolClient()->RecvResponse(slot, reply, 10));
    }
    rig.open("senders.img", kSendersImageSize, false);

    DedupEngine::API::AliveRunner alive;
    alive.init();
    alive.setStreamHelper(rig.stream.get());
    std::thread aliveTask([&alive] { alive.run(); });

    std::atomic<bool> writing{true};
    std::vector<int> sent(kSendersStages, 0);
    std::vector<int> failed(kSendersStages, 0);
    std::vector<std::thread> stages;
    for (int stage = 0; stage < kSendersStages; ++stage) {
        stages.emplace_back([&, stage] {
            while (writing) {
                if (rig.stream->sendWithConnection(sendersProgress(stage, sent[stage]), 30) < 0) {
                    ++failed[stage];
                    return;
                }
                ++sent[stage];
            }
        });
    }

    std::string chunk(2 * kSendersMiB, '\0');
    for (uint64_t at = 0; at < kSendersImageSize; at += chunk.size()) {
        vanetest::fillSource(at, &chunk[0], chunk.size());
        rig.stream->write(at, chunk.size(), chunk.data());
    }
    writing = false;
    for (std::thread &stage : stages) {
        stage.join();
    }
    alive.setAbort(true);
    aliveTask.join();
    rig.stream->checkpoint(kSendersImageSize, {}, false);

    EXPECT_EQ(rig.disconnects(), 0);
    ASSERT_TRUE(rig.store().committed("senders.img"));
    for (uint64_t at = 0; at < kSendersImageSize; at += chunk.size()) {
        ASSERT_TRUE(rig.store().read("senders.img", at, chunk.size()) ==
                    vanetest::sourceBytes(at, chunk.size()))
            << "committed image differs at " << at;
    }
    EXPECT_EQ(std::vector<int>(kSendersStages, 0), failed);
    std::map<int, int> next;
    for (const auto &received : rig.server.uploadLinkJournal()) {
        if (!received.request.hasMember("progress")) {
            continue;
        }
        const PObject &progress = received.request["progress"];
        const int stage = progress["stage"].asInt32();
        const int index = progress["index"].asInt32();
        EXPECT_EQ(next[stage]++, index) << "stage " << stage << " out of order";
        const PObject expected = sendersProgress(stage, index);
        const PObject::buffer_type &body = progress["buffer"].asBuffer();
        const PObject::buffer_type &want = expected["progress"]["buffer"].asBuffer();
        ASSERT_EQ(want.size, body.size);
        EXPECT_EQ(std::string(want.data, want.size), std::string(body.data, body.size));
    }
    for (int stage = 0; stage < kSendersStages; ++stage) {
        EXPECT_GT(sent[stage], 0) << "stage " << stage << " sent nothing beside the writes";
        EXPECT_EQ(next[stage], sent[stage]) << "stage " << stage;
    }
}

} // namespace

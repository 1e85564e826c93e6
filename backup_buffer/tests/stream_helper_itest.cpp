#include "backup_buffer/ra_dedup_file.h"
#include "backup_buffer/stream_helper.h"
#include "backup_buffer/tests/stream_rig.h"
#include "core/lib/exception/exception.h"
#include "macsim/clock.h"
#include "pipeline/std/byte_budget.h"
#include "testing/support/log_capture.h"
#include "testing/support/loopback.h"
#include "testing/support/wait.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

using DedupEngine::API::StreamHelper;
using ByteBudget = ::ByteBudget;
using testing::HasSubstr;
using vanetest::sourceBytes;
using vanetest::StreamRig;
namespace ex = vanenvk::exception;

namespace {

const uint64_t KiB = 1024;
const uint64_t MiB = 1024 * KiB;

// Writes of the stream (action 1) in arrival order.
std::vector<PObject> writesOf(vanetest::ImageStore &store) {
    std::vector<PObject> writes;
    for (const PObject &message : store.messages()) {
        if (message["type"].asString() == "send" && message["action"].asUInt64() == 1) {
            writes.push_back(message);
        }
    }
    return writes;
}

// One buffer for all chunks: fresh large blocks cost a page fault per page.
void writeSource(StreamHelper &stream, uint64_t from, uint64_t to, uint64_t chunk = MiB) {
    std::string bytes(chunk, '\0');
    for (uint64_t at = from; at < to; at += chunk) {
        const uint64_t length = std::min(chunk, to - at);
        vanetest::fillSource(at, &bytes[0], length);
        stream.write(at, length, bytes.data());
    }
}

void expectCommittedEqualsSource(vanetest::ImageStore &store, const std::string &name,
                                 uint64_t size) {
    ASSERT_TRUE(store.committed(name));
    std::string expected(8 * MiB, '\0');
    for (uint64_t at = 0; at < size; at += 8 * MiB) {
        const uint64_t length = std::min(8 * MiB, size - at);
        expected.resize(length);
        vanetest::fillSource(at, &expected[0], length);
        // Compared as a whole, printed only as a verdict: megabytes of bytes
        // in a failure message help nobody.
        ASSERT_TRUE(store.read(name, at, length) == expected)
            << "committed image differs in [" << at << ", " << at + length << ")";
    }
}

TEST(StreamHelperRoundTrip, QuarterGiBCommittedAndReadBackByteExact) {
    for (bool compress : {false, true}) {
        SCOPED_TRACE(compress ? "compressed" : "uncompressed");
        StreamRig rig;
        const uint64_t size = 256 * MiB;
        uint64_t reported = 0;
        rig.open("vol.img", size, compress, 1, 0,
                 [&reported](unsigned long long bytes) { reported += bytes; });
        writeSource(*rig.stream, 0, size, 4 * MiB);
        rig.stream->checkpoint(size, {{"disk2s1", 1}}, false);
        EXPECT_FALSE(rig.stream->isOpen());
        expectCommittedEqualsSource(rig.store(), "vol.img", size);
        EXPECT_EQ(rig.store().partitionMap("vol.img"),
                  (std::map<std::string, int>{{"disk2s1", 1}}));
        EXPECT_EQ(reported, size);
        EXPECT_EQ(rig.context.getCurrentBytes(), size);
        EXPECT_EQ(rig.disconnects(), 0);
        size_t compressed = 0;
        for (const PObject &write : writesOf(rig.store())) {
            EXPECT_EQ(write["image_name"].asString(), "vol_1.img");
            EXPECT_FALSE(write.hasMember("base_image_name"));
            EXPECT_EQ(write["compressed"].asUInt64(), compress ? 1u : 0u);
            compressed += write["buffer"].asUInt64() < write["length"].asUInt64();
        }
        // Half the source is text: compression must have shrunk those runs.
        EXPECT_EQ(compressed > 0, compress);
        const auto extents = rig.store().extents("vol.img");
        ASSERT_EQ(extents.size(), 1u);
        EXPECT_EQ(extents[0], std::make_pair(uint64_t(0), size));
    }
}

// With a budget far below the image, the write buffers send out as they go
// and spill what falls below the sequential offset; the committed image is
// the source all the same, the budget held the buffers and the copies kept
// for a resend, and every byte went back to it with the stream.
TEST(StreamHelperRoundTrip, ASmallBudgetStillCommitsTheImageByteExact) {
    for (bool compress : {false, true}) {
        SCOPED_TRACE(compress ? "compressed" : "uncompressed");
        StreamRig rig;
        const auto budget = std::make_shared<ByteBudget>(8 * MiB);
        rig.stream->setByteBudget(budget);
        const uint64_t size = 64 * MiB;
        const uint64_t start = 16 * MiB;
        rig.open("vol.img", size, compress);
        writeSource(*rig.stream, start, size);
        EXPECT_FALSE(rig.stream->isRollbackable()) << "the buffer filled at the budget";
        // Below the sequential offset: into the random-write buffer, more of
        // it than the budget lets it hold.
        writeSource(*rig.stream, 0, start);
        EXPECT_GT(budget->used(), 0u);
        rig.stream->checkpoint(size, {}, false);
        expectCommittedEqualsSource(rig.store(), "vol.img", size);
        EXPECT_GT(budget->peak(), 4 * MiB);
        rig.stream.reset();
        EXPECT_EQ(budget->used(), 0u);
    }
}

// The knobs of the store, one case each: what the stream makes of them.
TEST(StreamHelperFaults, KnobTable) {
    struct Case {
        const char *name;
        std::function<void(vanetest::ImageStore &)> knob;
        const char *failure; // empty: the image must be committed intact
        int disconnects;
    };
    const Case cases[] = {
        {"drop after 10 messages", [](vanetest::ImageStore &s) { s.dropAfterMessages(10); }, "", 1},
        {"drop after 60 messages", [](vanetest::ImageStore &s) { s.dropAfterMessages(60); }, "", 1},
        {"drop mid-pull", [](vanetest::ImageStore &s) { s.dropMidPull(); }, "", 1},
        {"drop mid-command", [](vanetest::ImageStore &s) { s.dropMidCommand(); }, "", 1},
        {"three empty dones", [](vanetest::ImageStore &s) { s.emptyDones(3); }, "", 0},
        {"no ack_finish", [](vanetest::ImageStore &s) { s.omitAckFinish(1); }, "", 0},
        {"stray keep_alives", [](vanetest::ImageStore &s) { s.strayKeepAlive(5); }, "", 0},
        {"checkpoint_finish false", [](vanetest::ImageStore &s) { s.failNext("checkpoint"); },
         "command checkpoint failed", 0},
        {"ack_finish false", [](vanetest::ImageStore &s) { s.failNext("ack"); },
         "command ack failed", 0},
        {"read reply without buffer", [](vanetest::ImageStore &s) { s.omitBuffer(); },
         "read action response should have buffer!", 0},
    };
    const uint64_t size = 64 * MiB;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StreamRig rig;
        c.knob(rig.store());
        rig.open("vol.img", size, true);
        std::string expected(10 * MiB, '\0');
        try {
            // A read the server answers, contiguous runs and 60 lone segments:
            // more than 50 requests, so an acknowledgement is pulled.
            std::string read(4 * KiB, 'x');
            rig.stream->read(32 * MiB, read.size(), &read[0]);
            EXPECT_EQ(read, std::string(4 * KiB, '\0'));
            writeSource(*rig.stream, 0, 6 * MiB);
            expected.replace(0, 6 * MiB, sourceBytes(0, 6 * MiB));
            for (uint64_t i = 0; i < 60; ++i) {
                const uint64_t at = 8 * MiB + i * 8 * KiB;
                const std::string bytes = sourceBytes(at, 4 * KiB);
                rig.stream->write(at, bytes.size(), bytes.data());
                expected.replace(at, bytes.size(), bytes);
            }
            rig.stream->checkpoint(size, {}, false);
        } catch (const ex::Exception &error) {
            EXPECT_NE(std::string(c.failure), "") << error.what();
            EXPECT_THAT(error.what(), HasSubstr(c.failure));
            EXPECT_EQ(typeid(error), typeid(ex::Exception));
            EXPECT_EQ(rig.disconnects(), c.disconnects);
            continue;
        }
        EXPECT_EQ(std::string(c.failure), "") << "no failure";
        ASSERT_TRUE(rig.store().committed("vol.img"));
        EXPECT_TRUE(rig.store().read("vol.img", 0, expected.size()) == expected);
        EXPECT_EQ(rig.disconnects(), c.disconnects);
    }
}

// The exact bytes of two write requests on the wire, worked out by hand from
// the wire format: members in key order, integers in their shortest width.
TEST(StreamHelperWire, WriteRequestGoldenBytes) {
    vanetest::TempDir dir;
    vanetest::ScopedEnv root("HALCYRA_ROOT", dir.path());
    std::filesystem::create_directories(dir.file("Library/Norvane/Halcyra/Halcyra_Reserved"));
    std::filesystem::create_directories(dir.file("tmp"));
    vanetest::Listener listener;
    ConnectionInfo info;
    info.server_ip = "127.0.0.1";
    info.server_port = listener.port();
    Connection connection(info, ProxyInfo(), false, 1);
    PStream pstream;
    ProtocolClient client(pstream, connection);
    Connection::ChannelStat stat = connection.pop();
    ASSERT_EQ(client.PrepareChannelStat(stat), 0);
    const int peer = listener.accept();
    ASSERT_GE(peer, 0);
    BackupContext context;
    context.setProtocolClient(&client);
    context.setChannelStat(stat);
    {
        StreamHelper stream;
        stream.open(
            &context, [] {}, false, "vol.img", 64 * KiB, 2, 0, 3);
        auto s = [](const std::string &text) {
            return std::string("\x10\x00", 2) + char(text.size()) + text;
        };
        const std::string common = s("action") + std::string("\x01\x01\x01", 3);
        const std::string tail = s("compressed") + std::string("\x01\x01\x00", 3) + s("image_name");
        const std::string rest = s("length") + std::string("\x01\x01\x05", 3) + s("offset") +
                                 std::string("\x01\x02\x10\x00", 4) + s("seq_id");
        const std::string buffer = s("buffer") + std::string("\x20\x00\x00\x00\x05", 5) + "abcde";
        const struct {
            const char *image;
            const char *base;
            unsigned long long seq;
            std::string bytes;
        } cases[] = {
            {"vol_3.img", "", 300,
             "\x42" + common + buffer + tail + s("vol_3.img") + rest +
                 std::string("\x01\x02\x01\x2c", 4) + s("type") + s("send") + "\x40"},
            {"vol.img", "vol_3.img", 70000,
             "\x42" + common + s("base_image_name") + s("vol_3.img") + buffer + tail +
                 s("vol.img") + rest + std::string("\x01\x04\x00\x01\x11\x70", 6) + s("type") +
                 s("send") + "\x40"},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.image);
            DedupEngine::req_idx = c.seq;
            char data[] = "abcde";
            stream.sendWriteRequest(c.image, 4096, data, 5, false, c.base);
            EXPECT_EQ(vanetest::recvAll(peer, c.bytes.size()), c.bytes);
            EXPECT_EQ(DedupEngine::req_idx.load(), c.seq + 1);
        }
    }
    ::close(peer);
    stat.setExpired();
    connection.push(stat);
}

TEST(StreamHelperWrites, FiftyFirstWritePullsTheAcknowledgementWhichEmptiesTheQueue) {
    StreamRig rig;
    rig.open("vol.img", 64 * MiB, false);
    std::string bytes = sourceBytes(0, 4 * KiB);
    auto send = [&](uint64_t index) {
        rig.stream->sendWriteRequest("vol_1.img", index * 4 * KiB, &bytes[0], bytes.size(), false,
                                     "");
    };
    for (uint64_t i = 0; i < 50; ++i) {
        send(i);
    }
    EXPECT_EQ(rig.stream->unacknowledgedCount(), 50u);
    send(50);
    EXPECT_EQ(rig.store().pulls(), 1u);
    EXPECT_EQ(rig.stream->unacknowledgedCount(), 0u);

    // A pull that ends with a bare "done" is an answer too: the queue goes
    // all the same, and the sender asks no second time.
    rig.store().omitAckFinish(1);
    for (uint64_t i = 0; i < 51; ++i) {
        send(i);
    }
    EXPECT_EQ(rig.store().pulls(), 2u);
    EXPECT_EQ(rig.stream->unacknowledgedCount(), 0u);
    EXPECT_EQ(rig.disconnects(), 0);
}

// No more than the window of 51 is ever held for a resend, one pull serves
// each window, and a server that ends its acknowledgement pulls with a bare
// "done" costs the sender no time and no lost link.
TEST(StreamHelperWrites, EachWindowOfUnconfirmedWritesCostsOnePull) {
    const struct {
        const char *name;
        std::function<void(vanetest::ImageStore &)> knob;
    } cases[] = {
        {"confirms each window", [](vanetest::ImageStore &) {}},
        {"answers with a bare done", [](vanetest::ImageStore &s) { s.neverAcknowledge(true); }},
    };
    const uint64_t writes = 300;
    const uint64_t size = writes * 4 * KiB;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        macsim::ScopedFakeClock clock;
        StreamRig rig;
        c.knob(rig.store());
        size_t maxHeld = 0;
        // Called by the sender once it has dealt with the window.
        rig.open("vol.img", 64 * MiB, false, 1, 0, [&](unsigned long long) {
            maxHeld = std::max(maxHeld, rig.stream->unacknowledgedCount());
        });
        std::string bytes(4 * KiB, '\0');
        for (uint64_t i = 0; i < writes; ++i) {
            vanetest::fillSource(i * bytes.size(), &bytes[0], bytes.size());
            rig.stream->sendWriteRequest("vol_1.img", i * bytes.size(), &bytes[0], bytes.size(),
                                         false, "");
        }
        EXPECT_LE(maxHeld, 50u);
        EXPECT_EQ(rig.store().pulls(), writes / 51);
        EXPECT_EQ(rig.disconnects(), 0);
        EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(clock->slept()).count(), 1);
        rig.stream->checkpoint(64 * MiB, {}, false);
        ASSERT_TRUE(rig.store().committed("vol.img"));
        EXPECT_TRUE(rig.store().read("vol.img", 0, size) == sourceBytes(0, size));
    }
}

// A commit may take the server long. Every pull it answers, with keep-alives
// or with a bare "done", shows that it is there: the stream pulls on, sends
// each checkpoint once and never takes the wait for a lost link.
TEST(StreamHelperCommands, SlowCheckpointIsAwaitedWhileTheServerAnswersThePulls) {
    using std::chrono::seconds;
    const struct {
        const char *name;
        seconds confirmedAfter;
        seconds keepAliveEvery;
    } cases[] = {
        {"keep-alives every 5 s, confirmed after 150 s", seconds(150), seconds(5)},
        {"bare dones, confirmed after 95 s", seconds(95), seconds(0)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        macsim::ScopedFakeClock clock;
        StreamRig rig;
        rig.store().confirmCheckpointsLate(c.confirmedAfter, c.keepAliveEvery);
        rig.open("vol.img", 8 * MiB, true);
        writeSource(*rig.stream, 0, 4 * MiB);
        rig.stream->checkpoint(8 * MiB, {{"disk2s1", 1}}, false);
        size_t checkpoints = 0;
        for (const PObject &message : rig.store().messages()) {
            checkpoints += message.hasMember("checkpoint");
        }
        EXPECT_EQ(checkpoints, 2u); // the working image's and the final one
        EXPECT_EQ(rig.disconnects(), 0);
        EXPECT_EQ(rig.store().keepAlivesSent() > 0, c.keepAliveEvery.count() > 0);
        // Both commits waited their time on the clock seam, not on the wall.
        EXPECT_GE(std::chrono::duration_cast<seconds>(clock->slept()).count(),
                  2 * c.confirmedAfter.count());
        ASSERT_TRUE(rig.store().committed("vol.img"));
        EXPECT_TRUE(rig.store().read("vol.img", 0, 4 * MiB) == sourceBytes(0, 4 * MiB));
    }
}

// After a lost link the unconfirmed writes go again, from the first one the
// server does not hold whole.
TEST(StreamHelperResume, ReplaysFromTheServersOffsets) {
    const struct {
        const char *resumeInfo;
        std::vector<uint64_t> resent; // offsets, in order
    } cases[] = {
        {"", {0, 8192, 16384}},
        {"not json", {0, 8192, 16384}},
        {R"({"vol_1.img": {"current": "8192"}})", {8192, 16384}},
        {R"({"vol_1.img": {"current": 8192}})", {8192, 16384}},
        // Half of the second write is on the server: all of it goes again.
        {R"({"vol_1.img": {"current": "12288"}})", {8192, 16384}},
        {R"({"vol_1.img": {"current": "24576"}})", {}},
        {R"({"other.img": {"current": "24576"}})", {0, 8192, 16384}},
    };
    StreamRig rig;
    rig.open("vol.img", 64 * MiB, false);
    // The test plays the pipeline itself here: the link stays up.
    int lost = 0;
    auto onDisconnect = [&lost] { ++lost; };
    rig.stream->updateConnection(&rig.context, onDisconnect);
    std::string bytes = sourceBytes(0, 8 * KiB);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.resumeInfo);
        std::vector<uint64_t> seqs;
        // The last case ended with a pull: the store has seen all before it.
        size_t before = rig.store().messages().size();
        for (uint64_t offset : {0, 8192, 16384}) {
            seqs.push_back(DedupEngine::req_idx.load());
            rig.stream->sendWriteRequest("vol_1.img", offset, &bytes[0], bytes.size(), false, "");
        }
        before += 3;
        ASSERT_TRUE(vanetest::waitUntil([&] { return rig.store().messages().size() >= before; }));
        // What the stream does once the pipeline hands it the link again.
        rig.setResumeInfo(c.resumeInfo);
        rig.stream->updateConnection(&rig.context, onDisconnect);
        ASSERT_EQ(rig.stream->resumeFromCurrentOffset(), 0);
        const std::vector<PObject> all = rig.store().messages();
        std::vector<uint64_t> resent;
        for (size_t i = before; i < all.size(); ++i) {
            if (all[i]["type"].asString() == "send") {
                resent.push_back(all[i]["offset"].asUInt64());
                // Unchanged, with its old number.
                EXPECT_EQ(all[i]["seq_id"].asUInt64(), seqs[all[i]["offset"].asUInt64() / 8192]);
            }
        }
        EXPECT_EQ(resent, c.resent);
        EXPECT_EQ(rig.stream->unacknowledgedCount(), 0u);
    }
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(rig.disconnects(), 0);
}

TEST(StreamHelperWrites, StraddlingWriteIsSplitAtTheSequentialOffset) {
    StreamRig rig;
    const uint64_t size = 256 * MiB;
    rig.open("vol.img", size, false);
    // Filling the sequential buffer from 1 MiB fixes its offset there.
    const uint64_t start = MiB;
    writeSource(*rig.stream, start, start + 129 * MiB, 4 * MiB);
    ASSERT_FALSE(rig.stream->isRollbackable());
    const std::string fresh = sourceBytes(start - 8 * KiB, 16 * KiB, 7);
    rig.stream->write(start - 8 * KiB, fresh.size(), fresh.data());

    std::string back(16 * KiB, '\0');
    rig.stream->read(start - 8 * KiB, back.size(), &back[0]);
    EXPECT_TRUE(back == fresh);

    rig.stream->checkpoint(size, {}, false);
    std::string expected = std::string(start, '\0') + sourceBytes(start, 129 * MiB);
    expected.replace(start - 8 * KiB, fresh.size(), fresh);
    EXPECT_TRUE(rig.store().read("vol.img", 0, expected.size()) == expected);

    // The part below went to the final image over the working one, the part
    // above with the sequential stream.
    std::vector<PObject> finals;
    for (const PObject &write : writesOf(rig.store())) {
        if (write["image_name"].asString() == "vol.img") {
            finals.push_back(write);
        }
    }
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0]["base_image_name"].asString(), "vol_1.img");
    EXPECT_EQ(finals[0]["offset"].asUInt64(), start - 8 * KiB);
    EXPECT_EQ(finals[0]["length"].asUInt64(), 8 * KiB);
}

TEST(StreamHelperWrites, ContiguousSegmentsLeaveInRunsOfTwoMiB) {
    StreamRig rig;
    rig.open("vol.img", 64 * MiB, true);
    writeSource(*rig.stream, 0, 5 * MiB);
    writeSource(*rig.stream, 6 * MiB, 6 * MiB + 8 * KiB);
    rig.stream->checkpoint(64 * MiB, {}, false);
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    for (const PObject &write : writesOf(rig.store())) {
        runs.emplace_back(write["offset"].asUInt64(), write["length"].asUInt64());
    }
    const std::vector<std::pair<uint64_t, uint64_t>> expected = {
        {0, 2 * MiB}, {2 * MiB, 2 * MiB}, {4 * MiB, MiB}, {6 * MiB, 8 * KiB}};
    EXPECT_EQ(runs, expected);
}

// An image whose size is not a multiple of 4 KiB: the last segment goes out
// clipped, and a read past the end asks the server only for what exists.
TEST(StreamHelperReads, TheImageEndClipsWritesAndZeroFillsReads) {
    StreamRig rig;
    const uint64_t size = 10000;
    rig.open("vol.img", size, false);
    const std::string bytes = sourceBytes(0, size);
    rig.stream->write(0, 4096, bytes.data());
    rig.stream->write(8192, size - 8192, bytes.data() + 8192);
    std::string tail(4096, 'x');
    rig.stream->read(8192, tail.size(), &tail[0]);
    EXPECT_TRUE(tail == bytes.substr(8192) + std::string(12288 - size, '\0'));
    size_t reads = 0;
    for (const PObject &message : rig.store().messages()) {
        if (message["type"].asString() == "send" && message["action"].asUInt64() == 0) {
            ++reads;
            EXPECT_EQ(message["offset"].asUInt64(), 0u);
            EXPECT_EQ(message["length"].asUInt64(), size);
        }
    }
    EXPECT_EQ(reads, 1u);
    rig.stream->checkpoint(size, {}, false);
    const std::vector<PObject> writes = writesOf(rig.store());
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[1]["offset"].asUInt64(), 8192u);
    EXPECT_EQ(writes[1]["length"].asUInt64(), size - 8192);
    std::string expected = bytes;
    expected.replace(4096, 4096, std::string(4096, '\0'));
    EXPECT_TRUE(rig.store().read("vol.img", 0, size) == expected);
}

// A server that answers pulls with nothing: the read backs off, and after
// the deadline the stream pauses as for a lost link.
TEST(StreamHelperReads, SilentServerBacksOffThenPauses) {
    StreamRig rig;
    rig.open("vol.img", 64 * MiB, false);
    rig.store().emptyDones(950);
    macsim::ScopedFakeClock clock;
    std::string read(4096, 'x');
    rig.stream->read(0, read.size(), &read[0]);
    EXPECT_EQ(read, std::string(4096, '\0'));
    EXPECT_EQ(rig.disconnects(), 1);
    EXPECT_GE(clock->slept(), std::chrono::seconds(90));
    // 0.1 ms doubling to 100 ms: about ten pulls a second, not ten thousand.
    EXPECT_LT(rig.store().pulls(), 1100u);
}

TEST(StreamHelperOperations, CancelWaitsForTheOutstandingTask) {
    StreamRig rig;
    rig.open("vol.img", 64 * MiB, false);
    StreamHelper &stream = *rig.stream;
    DedupEngine::API::DedupFile::BeginParams params;
    params.imageName = "other.img";
    params.sequenceNumber = 4;
    params.currentVersion = 2;
    DedupEngine::API::RADedupFile file(&stream, "other.img", 64 * MiB, params);
    const std::string bytes = sourceBytes(0, MiB);
    file.write(0, bytes.data(), bytes.size(), DedupEngine::DATA_TYPE_IMAGE);
    file.cancel();
    EXPECT_FALSE(file.waitWrite(0)); // collected by the cancel
    const std::vector<PObject> messages = rig.store().messages();
    ASSERT_FALSE(messages.empty());
    bool cancelled = false;
    for (const PObject &message : messages) {
        if (message.hasMember("cancel")) {
            cancelled = true;
            EXPECT_EQ(message["image_name"].asString(), "other_4.img");
            EXPECT_EQ(message["base_image_name"].asString(), "");
            EXPECT_FALSE(message.hasMember("target_partition_map"));
        }
    }
    EXPECT_TRUE(cancelled);
}

TEST(StreamHelperLog, NeverCarriesImageBytes) {
    vanetest::LogCapture log("ra_dedup_file=7\nproto_client_debug=7\nstream=7\nchannel_debug=7\n");
    StreamRig rig;
    rig.open("vol.img", 64 * MiB, false);
    std::string marker;
    while (marker.size() < 8 * KiB) {
        marker += "PAYLOAD-MARKER-";
    }
    marker.resize(8 * KiB);
    std::string back(4 * KiB, 'x');
    rig.stream->read(MiB, back.size(), &back[0]);
    rig.stream->write(0, marker.size(), marker.data());
    rig.stream->checkpoint(64 * MiB, {}, false);
    const std::string text = log.text();
    EXPECT_THAT(text, HasSubstr("SEND write request (off: 0, len: 8192)"));
    EXPECT_THAT(text, HasSubstr("SEND read request (off: 1048576, len: 524288)"));
    EXPECT_EQ(text.find("PAYLOAD-MARKER"), std::string::npos);
}

} // namespace

namespace {

TEST(StreamHelperAlive, RunnerSendsKeepAlivesUntilStopped) {
    StreamRig rig;
    rig.open("vol.img", 64 * MiB, false);
    DedupEngine::API::AliveRunner runner;
    runner.init();
    runner.setStreamHelper(rig.stream.get());
    std::thread task([&runner] { runner.run(); });
    const auto alive = [&rig] {
        size_t count = 0;
        for (const PObject &message : rig.store().messages()) {
            count += message.hasMember("alive") && !message.hasMember("type");
        }
        return count;
    };
    EXPECT_TRUE(vanetest::waitUntil([&] { return alive() >= 1; }));
    runner.setAbort(true);
    task.join();
    EXPECT_TRUE(runner.isAbort());
    EXPECT_EQ(rig.store().pulls(), 0u); // nothing is pulled for a keep-alive
}

// The store's own checks: each breach of the stream's rules is recorded.
TEST(ImageStoreChecks, BreachesOfTheStreamRulesAreRecorded) {
    vanetest::ImageStore store;
    std::vector<PObject> replies;
    const auto send = [&replies](const PObject &reply) {
        replies.push_back(reply);
        return true;
    };
    const auto write = [](uint64_t seq, const std::string &name, uint64_t offset, uint64_t length,
                          const std::string &bytes, bool compressed) {
        PObject message;
        message["type"] = "send";
        message["action"] = static_cast<unsigned long long>(1);
        message["seq_id"] = static_cast<unsigned long long>(seq);
        message["offset"] = static_cast<unsigned long long>(offset);
        message["length"] = static_cast<unsigned long long>(length);
        message["compressed"] = static_cast<unsigned long long>(compressed ? 1 : 0);
        message["image_name"] = name;
        PObject::buffer_type buffer;
        buffer.assign(bytes.data(), static_cast<unsigned>(bytes.size()));
        message["buffer"] = buffer;
        return message;
    };
    PObject commit;
    commit["checkpoint"] = static_cast<unsigned long long>(1);
    commit["image_name"] = "vol_1.img";
    commit["base_image_name"] = "";
    PObject pull;
    pull["type"] = "recv";

    const std::string four(4096, 'a');
    ASSERT_TRUE(store.handle(0, write(5, "vol_1.img", 0, 4096, four, false), send));
    ASSERT_TRUE(store.handle(0, write(5, "vol_1.img", 0, 4096, four, false), send)); // resend
    EXPECT_TRUE(store.violations().empty());
    ASSERT_TRUE(store.handle(0, write(4, "vol_1.img", 4096, 4096, four, false), send));
    ASSERT_TRUE(store.handle(0, write(6, "vol_1.img", 8192, 4096, "abc", false), send));
    ASSERT_TRUE(store.handle(0, write(7, "vol_1.img", 8192, 4096, "not lz4", true), send));
    ASSERT_TRUE(
        store.handle(0, write(8, "vol_1.img", 164282499072ULL - 10, 4096, four, false), send));
    ASSERT_TRUE(store.handle(0, commit, send));
    ASSERT_TRUE(store.handle(0, pull, send));
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_TRUE(replies[0]["checkpoint_finish"].asBool());
    EXPECT_TRUE(replies[1]["done"].asBool());
    ASSERT_TRUE(store.handle(0, write(9, "vol_1.img", 0, 4096, four, false), send));
    const std::vector<std::string> breaches = store.violations();
    ASSERT_EQ(breaches.size(), 5u);
    EXPECT_THAT(breaches[0], HasSubstr("seq_id 4"));
    EXPECT_THAT(breaches[1], HasSubstr("not \"length\""));
    EXPECT_THAT(breaches[2], HasSubstr("LZ4"));
    EXPECT_THAT(breaches[3], HasSubstr("size class"));
    EXPECT_THAT(breaches[4], HasSubstr("after its commit"));
    // The out-of-order write was kept all the same: [0, 8 KiB) is filled.
    EXPECT_EQ(store.resumeInfo(), R"({"vol_1.img":{"current":"8192","transfer_current":"8192"}})");
}

} // namespace

namespace {

// Two writes of 8 KiB sent and not yet confirmed when the link is lost: the
// stream owes their replay once it has a link again. `lost` counts the
// losses the stream reports.
void pauseWithTwoWritesUnconfirmed(StreamRig &rig, int &lost) {
    rig.open("vol.img", 64 * MiB, false);
    rig.stream->updateConnection(&rig.context, [&lost] { ++lost; });
    std::string bytes = sourceBytes(0, 8 * KiB);
    for (uint64_t offset : {0, 8192}) {
        rig.stream->sendWriteRequest("vol_1.img", offset, &bytes[0], bytes.size(), false, "");
    }
    ASSERT_TRUE(vanetest::waitUntil([&] { return rig.store().messages().size() == 2; }));
    rig.stream->setPause();
}

// The owner may hand over the new link before the exchange that failed
// reaches its wait: the resume is owed all the same.
TEST(StreamHelperResume, LinkHandedBackEarlyStillReplaysTheQueue) {
    StreamRig rig;
    int lost = 0;
    ASSERT_NO_FATAL_FAILURE(pauseWithTwoWritesUnconfirmed(rig, lost));
    EXPECT_EQ(lost, 1);
    rig.setResumeInfo("");
    rig.stream->updateConnection(&rig.context, [&lost] { ++lost; });
    rig.stream->waitConnection();
    const std::vector<PObject> writes = writesOf(rig.store());
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(writes[2]["seq_id"].asUInt64(), writes[0]["seq_id"].asUInt64());
    EXPECT_EQ(writes[3]["seq_id"].asUInt64(), writes[1]["seq_id"].asUInt64());
    EXPECT_EQ(rig.stream->unacknowledgedCount(), 0u);
    // Resumed once: a second wait has nothing to do.
    rig.stream->waitConnection();
    EXPECT_EQ(writesOf(rig.store()).size(), 4u);
    EXPECT_EQ(lost, 1);
}

// The resume's acknowledgement pull ends with a bare "done": the replayed
// writes are let go all the same and never sent a third time.
TEST(StreamHelperResume, ABareDoneAfterTheReplayEmptiesTheQueue) {
    StreamRig rig;
    int lost = 0;
    ASSERT_NO_FATAL_FAILURE(pauseWithTwoWritesUnconfirmed(rig, lost));
    rig.store().omitAckFinish(1);
    rig.setResumeInfo("");
    rig.stream->updateConnection(&rig.context, [&lost] { ++lost; });
    rig.stream->waitConnection();
    EXPECT_EQ(rig.stream->unacknowledgedCount(), 0u);
    EXPECT_EQ(writesOf(rig.store()).size(), 4u);
    EXPECT_EQ(lost, 1);
}

} // namespace

namespace {

// Opened before the backup has its link: the first exchange waits for it.
TEST(StreamHelperOperations, StreamOpenedWithoutALinkWaitsForOne) {
    StreamRig rig;
    rig.stream->open(
        nullptr, [] {}, true, "vol.img", 64 * MiB, 2, 0, 1);
    std::thread work([&rig] {
        writeSource(*rig.stream, 0, 3 * MiB);
        rig.stream->checkpoint(64 * MiB, {}, false);
    });
    rig.stream->updateConnection(&rig.context, rig.onDisconnect());
    work.join();
    expectCommittedEqualsSource(rig.store(), "vol.img", 3 * MiB);
    EXPECT_EQ(rig.disconnects(), 0);
}

} // namespace

namespace {

// The next backup of the image starts from the committed one: only what
// changed travels, and the new final image is the old one with the changes.
TEST(StreamHelperVersions, IncrementalImageLiesOverTheLastCommittedOne) {
    StreamRig rig;
    const uint64_t size = 8 * MiB;
    rig.open("vol.img", size, true, 1, 0);
    writeSource(*rig.stream, 0, 4 * MiB);
    rig.stream->checkpoint(size, {}, false);

    rig.store().setReference("vol.img", 2);
    rig.open("vol.img", size, true, 2, 2);
    const std::string changed = sourceBytes(MiB, 64 * KiB, 5);
    rig.stream->write(MiB, changed.size(), changed.data());
    // Unchanged data reads back through the new version.
    std::string back(4 * KiB, '\0');
    rig.stream->read(2 * MiB, back.size(), &back[0]);
    EXPECT_TRUE(back == sourceBytes(2 * MiB, 4 * KiB));
    rig.stream->checkpoint(size, {}, false);

    std::string expected = sourceBytes(0, 4 * MiB) + std::string(4 * MiB, '\0');
    expected.replace(MiB, changed.size(), changed);
    EXPECT_TRUE(rig.store().read("vol.img", 0, size) == expected);
    const auto extents = rig.store().extents("vol.img");
    ASSERT_EQ(extents.size(), 1u);
    EXPECT_EQ(extents[0], std::make_pair(uint64_t(0), 4 * MiB));
    const PObject list = rig.store().usedBitmapIntervalList("vol.img");
    ASSERT_EQ(list.asArray().size(), 1u);
    EXPECT_EQ(list.asArray()[0]["length"].asUInt64(), 4 * MiB);
    size_t secondImageWrites = 0;
    for (const PObject &write : writesOf(rig.store())) {
        secondImageWrites += write["image_name"].asString() == "vol_2.img";
    }
    EXPECT_EQ(secondImageWrites, 1u); // the one 64 KiB run
}

} // namespace

#include "backup_buffer/ra_dedup_file.h"
#include "backup_buffer/stream_helper.h"
#include "backup_buffer/stream_protocol.h"
#include "backup_buffer/tests/stream_rig.h"
#include "core/lib/exception/exception.h"
#include "testing/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <type_traits>

using namespace DedupEngine;
using DedupEngine::API::RADedupFile;
using DedupEngine::API::StreamHelper;
using testing::HasSubstr;
namespace ex = vanenvk::exception;

namespace {

// A stream opened without a link: nothing reaches a server, so whatever
// needs one waits in the paused stream.
class UnlinkedStreamTest : public ::testing::Test {
protected:
    UnlinkedStreamTest() : m_root("HALCYRA_ROOT", m_dir.path()) {
        std::filesystem::create_directories(m_dir.file("tmp"));
        std::filesystem::create_directories(m_dir.file("Library/Norvane/Halcyra/Halcyra_Reserved"));
    }

    vanetest::TempDir m_dir;
    vanetest::ScopedEnv m_root;
    StreamHelper m_stream;
};

TEST_F(UnlinkedStreamTest, OverlappingOperationsThrowUntilTheFirstIsCollected) {
    API::DedupFile::BeginParams params;
    params.imageName = "vol.img";
    params.sequenceNumber = 3;
    RADedupFile file(&m_stream, "vol.img", 1 << 20, params);
    EXPECT_EQ(file.workingImageName(), "vol_3.img");
    const std::string bytes(8192, 'a');
    std::string buffer(4096, '\0');
    file.write(0, bytes.data(), bytes.size(), DATA_TYPE_IMAGE);
    const std::function<void()> others[] = {
        [&] { file.write(8192, bytes.data(), bytes.size(), DATA_TYPE_IMAGE); },
        [&] { file.read(0, &buffer[0], buffer.size()); },
        [&] { file.checkpoint(API::DedupFile::EndParams()); },
    };
    for (const auto &other : others) {
        try {
            other();
            ADD_FAILURE() << "a second operation started";
        } catch (const ex::Exception &error) {
            EXPECT_THAT(error.what(), HasSubstr("can not write data during other action"));
        }
    }
    EXPECT_FALSE(file.waitRead(0));
    EXPECT_TRUE(file.waitWrite(-1));
    EXPECT_FALSE(file.waitWrite(0));
    // Collected: the next one may start. Its data came from the buffer.
    file.read(4096, &buffer[0], buffer.size());
    EXPECT_TRUE(file.waitRead(-1));
    EXPECT_EQ(buffer, std::string(4096, 'a'));
    const API::ReadRange last = file.getLastReadRanges();
    EXPECT_EQ(last.offset, 4096u);
    EXPECT_EQ(last.length, 4096u);
    ASSERT_EQ(last.ranges.size(), 1u);
    EXPECT_EQ(last.ranges.front().type, DATA_SRC_SEQ_WRITE_BUFFER);

    for (int type : {1, 2, 7}) {
        EXPECT_THROW(file.write(0, bytes.data(), 1, static_cast<DataType>(type)),
                     ex::InvalidArgument);
    }
}

TEST_F(UnlinkedStreamTest, ShortNamesServeAsTheirOwnWorkingName) {
    API::DedupFile::BeginParams params;
    params.imageName = "a.i";
    RADedupFile file(&m_stream, "a.i", 1 << 20, params);
    EXPECT_EQ(file.workingImageName(), "a.i");
}

TEST_F(UnlinkedStreamTest, ClosedStreamRefusesWork) {
    char data[16] = {};
    const std::function<void()> calls[] = {
        [&] { m_stream.write(0, sizeof data, data); },
        [&] { m_stream.read(0, sizeof data, data); },
        [&] { m_stream.checkpoint(0, {}, false); },
    };
    for (const auto &call : calls) {
        try {
            call();
            ADD_FAILURE() << "a closed stream took work";
        } catch (const ex::Exception &error) {
            EXPECT_THAT(error.what(), HasSubstr("file [] is not opened"));
        }
    }
    EXPECT_FALSE(m_stream.isRollbackable());
    m_stream.open(
        nullptr, [] {}, false, "vol.img", 1 << 20, 2, 0, 1);
    EXPECT_TRUE(m_stream.isOpen());
    EXPECT_TRUE(m_stream.isRollbackable());
    EXPECT_THAT([&] { m_stream.write(0, 4, nullptr); },
                testing::ThrowsMessage<ex::Exception>(HasSubstr("data is nullptr")));
    EXPECT_THAT([&] { m_stream.read(0, 4, nullptr); },
                testing::ThrowsMessage<ex::Exception>(HasSubstr("data is nullpt")));
    m_stream.close();
    EXPECT_FALSE(m_stream.isOpen());
}

// A stream without a link pauses at its first request; a stop ends the
// waiting task and collects it before the caller hears of the stop.
TEST_F(UnlinkedStreamTest, StopEndsAndCollectsTheTaskBeforeThrowing) {
    int disconnects = 0;
    m_stream.open(
        nullptr, [&disconnects] { ++disconnects; }, false, "vol.img", 1 << 20, 2, 0, 1);
    EXPECT_EQ(disconnects, 0); // opened paused: there was no link to lose
    const std::string bytes(8192, 'b');
    m_stream.write(0, bytes.size(), bytes.data()); // stays in the buffer
    std::atomic<bool> stop{true};
    m_stream.setInterruptCondition([&stop] { return stop.load(); });
    EXPECT_THAT(
        [&] { m_stream.checkpoint(1 << 20, {}, false); },
        testing::ThrowsMessage<ex::StopConditionMet>(HasSubstr("stop condition meet while write")));
    EXPECT_TRUE(m_stream.isOpen());
    // Nothing was left outstanding: the next operation starts (and is
    // stopped in turn) instead of meeting the old one.
    EXPECT_THAT(
        [&] { m_stream.checkpoint(1 << 20, {}, false); },
        testing::ThrowsMessage<ex::StopConditionMet>(HasSubstr("stop condition meet while write")));
    EXPECT_EQ(disconnects, 0);
}

// The next version of an image reads what the last one wrote through the
// read cache it saved. A segment written only in part is filled up from the
// server when it leaves the sequential buffer, and that fetch caches the
// whole block around it: the segments before it in the block must be on the
// server by then, or the cache keeps the block as it was before them.
TEST(RADedupFileReadCache, NextVersionReadsWhatThisOneWrote) {
    const struct {
        const char *name;
        uint64_t written; // bytes from offset 0
        uint32_t source;  // where the next version's read is answered from
    } cases[] = {
        {"last segment written in part", 17408, DATA_SRC_READ_CACHE},
        {"whole segments only", 16384, DATA_SRC_SERVER},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        vanetest::StreamRig rig;
        rig.stream->updateConnection(&rig.context, rig.onDisconnect());
        const uint64_t size = 8 << 20;
        const std::string table = vanetest::sourceBytes(0, c.written, 3);
        API::DedupFile::BeginParams params;
        params.imageName = "vol.img";
        params.currentVersion = 2;
        params.sequenceNumber = 1;
        {
            RADedupFile full(rig.stream.get(), "vol.img", size, params);
            full.write(0, table.data(), table.size(), DATA_TYPE_IMAGE);
            ASSERT_TRUE(full.waitWrite(-1));
            full.checkpoint(API::DedupFile::EndParams());
            ASSERT_TRUE(full.waitCheckpoint(-1));
        }
        ASSERT_TRUE(rig.store().read("vol.img", 0, table.size()) == table);

        rig.store().setReference("vol.img", 2);
        params.currentVersion = 3;
        params.referenceVersion = 2;
        params.sequenceNumber = 2;
        RADedupFile next(rig.stream.get(), "vol.img", size, params);
        std::string back(20480, 'x');
        next.read(0, &back[0], back.size());
        ASSERT_TRUE(next.waitRead(-1));
        const std::string expected = table + std::string(back.size() - table.size(), '\0');
        EXPECT_TRUE(back.substr(0, 4096) == expected.substr(0, 4096)) << "first segment differs";
        EXPECT_TRUE(back == expected) << "the written bytes do not read back";
        const API::ReadRange last = next.getLastReadRanges();
        ASSERT_FALSE(last.ranges.empty());
        EXPECT_EQ(last.ranges.front().type, c.source);
    }
}

TEST(StreamProtocol, MessagesCarryTheirKeys) {
    const PObject read = dataRequest(false, 9, "vol_1.img", 4096, 512, true, "");
    EXPECT_EQ(read["type"].asString(), "send");
    EXPECT_EQ(read["action"].asUInt64(), 0u);
    EXPECT_EQ(read["compressed"].asUInt64(), 0u);
    EXPECT_FALSE(read.hasMember("buffer"));
    EXPECT_FALSE(read.hasMember("base_image_name"));

    const PObject plain = commandRequest("cancel", "vol_1.img", "", {});
    EXPECT_EQ(plain["cancel"].asUInt64(), 1u);
    EXPECT_TRUE(plain.hasMember("base_image_name"));
    EXPECT_EQ(plain["base_image_name"].asString(), "");
    EXPECT_FALSE(plain.hasMember("target_partition_map"));
    EXPECT_FALSE(plain.hasMember("type"));

    const PObject final = commandRequest("checkpoint", "vol.img", "vol_1.img", {{"disk3s1", 2}});
    EXPECT_EQ(final["target_partition_map"]["disk3s1"].asInt64(), 2);
    EXPECT_EQ(keepAliveRequest()["alive"].asUInt64(), 1u);
    EXPECT_FALSE(keepAliveRequest().hasMember("type"));
    EXPECT_EQ(pullRequest()["type"].asString(), "recv");
    static_assert(std::is_same<decltype(req_idx), std::atomic<unsigned long long>>::value,
                  "request numbers are shared by the tasks");
}

} // namespace

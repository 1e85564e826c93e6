/*
 * Tests the write buffer that holds fixed-size segments of a stream. Writes land in segments. The
 * lowest segment, or the least recently used one, goes to a pop handler when the buffer is full or
 * dumped. Gaps in a released or read segment are filled through the fetch function. The fixture
 * records every popped segment and counts fetches from an image computed from its offset, so
 * expected bytes can be built with imageBytes. Further tests cover the two ordering models on
 * their own and the place holder that answers reads inside one segment through a ReadBuffer.
 */
#include "backup_buffer/range_buffer.h"
#include "backup_buffer/read_buffer.h"
#include "backup_buffer/read_buffer_place_holder.h"
#include "backup_buffer/tests/data_range_print.h"
#include "core/lib/exception/exception.h"
#include "core/lib/path/path.h"
#include "pipeline/std/byte_budget.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace DedupEngine;
namespace ex = vanenvk::exception;

namespace {

const size_t RANGE_SEGMENTS = RANGE_BUFFER_SEGMENTS;

// The image's earlier content, computed, so that large offsets cost no memory.
char imageByte(uint64_t offset) {
    // Derives a byte from the offset alone by multiplying and shifting, so neighbouring offsets
    // differ and any offset yields its byte without storage.
    return static_cast<char>((offset * 2654435761u) >> 11);
}

std::string imageBytes(uint64_t offset, size_t length) {
    std::string out(length, '\0');
    for (size_t i = 0; i < length; ++i) {
        out[i] = imageByte(offset + i);
    }
    return out;
}

// Reads the computed image, reporting it as fetched from the server.
struct Image {
    size_t calls = 0;
    // Each call counts one fetch and reports the whole requested length as coming from the server,
    // so a range tagged DATA_SRC_SERVER in a result marks where the buffer went to the image.
    FetchFunction fetch() {
        return [this](uint64_t offset, char *buffer, size_t length) {
            ++calls;
            const std::string bytes = imageBytes(offset, length);
            std::memcpy(buffer, bytes.data(), length);
            return ReadResult{length, DataRanges{{offset, length, DATA_SRC_SERVER}}};
        };
    }
};

struct Popped {
    uint64_t offset;
    std::string bytes;
};

// Runs the action and returns the message of the first std::exception it throws, or a fixed marker
// when it returns normally, so tests can search the text.
template <typename Action> std::string rangeThrownText(Action action) {
    try {
        action();
    } catch (const std::exception &error) {
        return error.what();
    }
    return "(nothing thrown)";
}

class SequentialBufferTest : public ::testing::Test {
protected:
    // The pop handler records each released segment's offset and bytes, and the fixture's image
    // serves as the fetch function; the first and third constructor arguments are null.
    std::unique_ptr<RangeBuffer> make(RangeBuffer::Pop policy = RangeBuffer::POP_BEGIN) {
        // The handler copies: the segment is reused once it returns.
        return std::make_unique<RangeBuffer>(
            nullptr,
            [this](SegmentData &segment) {
                popped.push_back({segment.offset(), std::string(segment.data(), segment.size())});
            },
            nullptr, image.fetch(), policy);
    }
    // Reads through the buffer, expects the full length back and optionally hands out the reported
    // source ranges.
    std::string readBack(RangeBuffer &buffer, uint64_t offset, size_t length,
                         DataRanges *ranges = nullptr) {
        std::string out(length, '\0');
        ReadResult got = buffer.read(offset, &out[0], length);
        EXPECT_EQ(got.first, length);
        if (ranges != nullptr) {
            *ranges = got.second;
        }
        return out;
    }

    Image image;
    std::vector<Popped> popped;
};

} // namespace

TEST_F(SequentialBufferTest, FullBufferReleasesLowestSegmentFilledWithEarlierContent) {
    auto buffer = make();
    const uint64_t base = 1024 * 1024;
    const std::string mark(100, 'w');
    // Each write starts 100 bytes into a new segment and is 100 bytes long; until the last segment
    // arrives the current offset stays 0.
    for (size_t i = 0; i < RANGE_SEGMENTS; ++i) {
        buffer->write(base + i * SEGDATA_SIZE + 100, mark.data(), mark.size());
        if (i + 1 < RANGE_SEGMENTS) {
            ASSERT_EQ(buffer->getCurrentOff(), 0u) << i;
        }
    }
    // Full: the current offset is the lowest held segment; nothing has left yet.
    EXPECT_EQ(buffer->getCurrentOff(), base);
    EXPECT_TRUE(popped.empty());
    // No fetch so far: partly written segments are not completed until they leave.
    EXPECT_EQ(image.calls, 0u);

    const uint64_t next = base + RANGE_SEGMENTS * SEGDATA_SIZE;
    // A write past the last held segment needs a new one, so the lowest one, at base, leaves
    // first.
    buffer->write(next, mark.data(), 10);
    ASSERT_EQ(popped.size(), 1u);
    EXPECT_EQ(popped[0].offset, base);
    // The released segment is completed from the image around the written bytes: 100 image bytes,
    // the marks at 100..199, then 4096 - 200 = 3896 image bytes from base + 200.
    EXPECT_EQ(popped[0].bytes, imageBytes(base, 100) + mark + imageBytes(base + 200, 3896));
    EXPECT_EQ(buffer->segmentCount(), RANGE_SEGMENTS);
    // Released segments do not move it; it rose once, when the buffer filled.
    EXPECT_EQ(buffer->getCurrentOff(), base);

    const std::string before =
        rangeThrownText([&] { buffer->write(base - SEGDATA_SIZE, mark.data(), 1); });
    // The write starts one segment below: currentOff 1048576 is base and off 1044480 is base -
    // 4096.
    EXPECT_NE(before.find("[bug] write before currentOff[1048576] off[1044480]"), std::string::npos)
        << before;
    // A write that starts below and reaches above is refused as a whole.
    EXPECT_THROW(buffer->write(base - 1, mark.data(), 2), ex::InvalidArgument);
    std::string out(8, '\0');
    EXPECT_THROW(buffer->read(base - 8, &out[0], 8), ex::InvalidArgument);
    // The refused calls released nothing.
    EXPECT_EQ(popped.size(), 1u);
}

// With a byte budget the buffer is full once the budget has no room for
// another segment: it then releases its lowest segment as at the cap, its
// current offset rises to the lowest held one, nothing written is lost, and
// every byte goes back to the budget. A budget others have taken entirely
// still leaves the buffer its floor of segments.
TEST_F(SequentialBufferTest, ABudgetFillsTheBufferBeforeItsCap) {
    // heldOutside is taken from the budget before the buffer starts; held is how many segments the
    // buffer should keep.
    struct Case {
        const char *name;
        uint64_t heldOutside;
        size_t held;
    };
    const uint64_t limit = 1000 * SEGDATA_FOOTPRINT;
    // With nothing taken, the budget fits exactly 1000 segment footprints; with all of it taken
    // elsewhere, the buffer still keeps RANGE_BUFFER_MIN_SEGMENTS.
    const std::vector<Case> cases = {
        {"room for 1000 segments", 0, 1000},
        {"budget taken elsewhere", limit, RANGE_BUFFER_MIN_SEGMENTS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        popped.clear();
        const auto budget = std::make_shared<ByteBudget>(limit);
        budget->take(c.heldOutside);
        {
            auto buffer = make();
            buffer->setByteBudget(budget, 0);
            const uint64_t base = 64 * 1024;
            const size_t count = 1500;
            auto segmentBytes = [](size_t i) {
                return std::string(SEGDATA_SIZE, char('a' + i % 26));
            };
            for (size_t i = 0; i < count; ++i) {
                const std::string bytes = segmentBytes(i);
                // Every write covers one whole segment filled with a single letter cycling through
                // the alphabet, 1500 segments in all.
                buffer->write(base + i * SEGDATA_SIZE, bytes.data(), bytes.size());
            }
            EXPECT_EQ(buffer->segmentCount(), c.held);
            EXPECT_EQ(budget->used(), c.heldOutside + c.held * SEGDATA_FOOTPRINT);
            // Usage passes the limit only by the floor of segments held when the budget was
            // already spent.
            EXPECT_LE(budget->used(), std::max(limit, c.heldOutside + c.held * SEGDATA_FOOTPRINT));
            EXPECT_EQ(buffer->getCurrentOff(), base);
            EXPECT_THROW(buffer->write(base - 1, "x", 1), ex::InvalidArgument);
            // All but the held segments left during the writes, e.g. 1500 - 1000 = 500 when 1000
            // fit.
            ASSERT_EQ(popped.size(), count - c.held);
            // Dump releases the rest and returns their footprints to the budget.
            buffer->dump();
            EXPECT_EQ(budget->used(), c.heldOutside);
            ASSERT_EQ(popped.size(), count);
            for (size_t i = 0; i < count; ++i) {
                EXPECT_EQ(popped[i].offset, base + i * SEGDATA_SIZE);
                EXPECT_TRUE(popped[i].bytes == segmentBytes(i)) << i;
            }
            EXPECT_EQ(image.calls, 0u) << "whole segments need nothing from the image";
            // What a buffer holds when it goes is given back with it.
            buffer->write(buffer->getCurrentOff(), "y", 1);
            EXPECT_EQ(budget->used(), c.heldOutside + SEGDATA_FOOTPRINT);
        }
        EXPECT_EQ(budget->used(), c.heldOutside);
    }
}

TEST_F(SequentialBufferTest, DumpReleasesInOffsetOrderAndEndsAfterHighest) {
    auto buffer = make();
    const std::string a(4096, 'a');
    const std::string b(50, 'b');
    // The 4096 bytes at 14336 put a[0..2048) at 2048 in segment 12288 and a[2048..4096) at 0 in
    // segment 16384.
    buffer->write(14336, a.data(), a.size()); // spans 12288 and 16384
    buffer->write(100, b.data(), b.size());
    // 12262 is 4070 bytes into segment 8192, so the first 26 bytes end that segment and the other
    // 24 open segment 12288.
    buffer->write(12262, b.data(), b.size()); // spans 8192 and 12288
    // Dump releases segments in offset order whatever the write order, filling their gaps from the
    // image.
    buffer->dump();
    ASSERT_EQ(popped.size(), 4u);
    EXPECT_EQ(popped[0].offset, 0u);
    EXPECT_EQ(popped[0].bytes, imageBytes(0, 100) + b + imageBytes(150, 3946));
    EXPECT_EQ(popped[1].offset, 8192u);
    EXPECT_EQ(popped[1].bytes, imageBytes(8192, 4070) + b.substr(0, 26));
    EXPECT_EQ(popped[2].offset, 12288u);
    // Segment 12288 holds 24 bytes of b, then the image from 12312 for 2048 - 24 = 2024 bytes,
    // then the first half of a.
    EXPECT_EQ(popped[2].bytes, b.substr(26) + imageBytes(12312, 2024) + a.substr(0, 2048));
    EXPECT_EQ(popped[3].offset, 16384u);
    EXPECT_EQ(popped[3].bytes, a.substr(2048) + imageBytes(18432, 2048));
    // After the dump the current offset is the end of the highest released segment, 16384 + 4096,
    // so writes below it are refused.
    EXPECT_EQ(buffer->getCurrentOff(), 20480u);
    EXPECT_EQ(buffer->segmentCount(), 0u);
    EXPECT_THROW(buffer->write(16384, a.data(), 1), ex::InvalidArgument);
    EXPECT_NO_THROW(buffer->write(20480, a.data(), 1));
}

TEST_F(SequentialBufferTest, ReadJoinsHeldSegmentsWithImageAndClipsRanges) {
    for (RangeBuffer::Pop policy : {RangeBuffer::POP_BEGIN, RangeBuffer::POP_LRU}) {
        SCOPED_TRACE(policy);
        auto buffer = make(policy);
        // Bytes held by the buffer are tagged with a source that depends on the pop policy.
        const uint32_t own = policy == RangeBuffer::POP_BEGIN ? DATA_SRC_SEQ_WRITE_BUFFER
                                                              : DATA_SRC_RANDOM_WRITE_BUFFER;
        const std::string w(100, 'w');
        buffer->write(4196, w.data(), w.size());
        DataRanges ranges;
        // The read spans three segments and only 4096..8191 is held; it is filled from the image
        // around the write, so its fetched parts still report as server data while its 100 written
        // bytes report as the buffer's own.
        std::string got = readBack(*buffer, 0, 12288, &ranges);
        EXPECT_EQ(got, imageBytes(0, 4196) + w + imageBytes(4296, 7992));
        EXPECT_EQ(ranges, (DataRanges{{0, 4096, DATA_SRC_SERVER},
                                      {4096, 100, DATA_SRC_SERVER},
                                      {4196, 100, own},
                                      {4296, 3896, DATA_SRC_SERVER},
                                      {8192, 4096, DATA_SRC_SERVER}}));
        // Inside a filled segment only the part asked for is reported.
        got = readBack(*buffer, 4200, 10, &ranges);
        EXPECT_EQ(got, w.substr(0, 10));
        EXPECT_EQ(ranges, (DataRanges{{4200, 10, own}}));
        // 4090..4105 crosses from segment 0, which is not held and comes from the image, into the
        // held segment at 4096.
        got = readBack(*buffer, 4090, 16, &ranges);
        EXPECT_EQ(got, imageBytes(4090, 16));
        // The segment counts as filled since the first read.
        EXPECT_EQ(ranges, (DataRanges{{4090, 6, DATA_SRC_SERVER}, {4096, 10, own}}));
    }
}

TEST(RangeBuffer, InvalidPolicyIsRefused) {
    // Pop value 2 is neither of the two policies, and the constructor refuses it with
    // InvalidArgument.
    const std::string text = rangeThrownText(
        [] { RangeBuffer(nullptr, nullptr, nullptr, nullptr, static_cast<RangeBuffer::Pop>(2)); });
    EXPECT_NE(text.find("[bug] invalid pop policy[2]"), std::string::npos) << text;
    EXPECT_THROW(RangeBuffer(nullptr, nullptr, nullptr, nullptr, static_cast<RangeBuffer::Pop>(2)),
                 ex::InvalidArgument);
}

namespace {

struct ModelCase {
    const char *name;
    std::function<std::unique_ptr<RangeBuffer::Model>()> make;
    // Offsets in the order pop hands them out after set(0), set(1), set(2), get(0).
    std::vector<unsigned long long> popOrder;
};

// Tiny segments: the models count segments, not bytes.
std::unique_ptr<SegmentData> tiny(unsigned long long offset) {
    // A one-byte segment at the given offset with no source.
    return SegmentDataFactory::createWriteSegmentData(offset, 1, DATA_SRC_NONE);
}

} // namespace

TEST(RangeBufferModel, OrderLimitsAndMisuse) {
    const std::vector<ModelCase> cases = {
        {"begin", [] { return std::make_unique<BeginModel>(); }, {0, 1, 2}},
        {"lru", [] { return std::make_unique<LRUModel>(); }, {1, 2, 0}},
    };
    for (const ModelCase &c : cases) {
        SCOPED_TRACE(c.name);
        auto model = c.make();
        // Popping an empty model throws, with usage 0 in the message.
        const std::string empty = rangeThrownText([&] { model->pop(); });
        EXPECT_NE(empty.find("[bug] pop from empty range buffer, usage[0] "
                             "RANGE_BUFFER_SIZE[134217728]"),
                  std::string::npos)
            << empty;
        EXPECT_THROW(model->pop(), ex::InvalidArgument);
        std::unique_ptr<SegmentData> none;
        // A null segment is refused.
        EXPECT_THROW(model->set(7, std::move(none)), ex::InvalidArgument);

        for (unsigned long long offset : {0ull, 1ull, 2ull}) {
            model->set(offset, tiny(offset));
        }
        // get on an absent offset returns null rather than throwing.
        EXPECT_EQ(model->get(5), nullptr);
        ASSERT_NE(model->get(0), nullptr);
        EXPECT_EQ(model->get(0)->offset(), 0u);
        // Setting an offset that is already held throws.
        EXPECT_THROW(model->set(1, tiny(1)), std::exception);
        std::vector<unsigned long long> order;
        // Pop removes each segment and hands it over, so the loop drains the model.
        while (model->size() != 0) {
            order.push_back(model->pop()->offset());
        }
        EXPECT_EQ(order, c.popOrder);

        for (size_t i = 0; i < RANGE_SEGMENTS; ++i) {
            model->set(i, tiny(i));
        }
        const std::string full =
            rangeThrownText([&] { model->set(RANGE_SEGMENTS, tiny(RANGE_SEGMENTS)); });
        EXPECT_NE(full.find("[bug] write buffer full"), std::string::npos) << full;
        EXPECT_EQ(model->size(), RANGE_SEGMENTS);
        EXPECT_EQ(model->get(RANGE_SEGMENTS), nullptr);
    }
}

namespace {

class PlaceHolderTest : public ::testing::Test {
protected:
    std::shared_ptr<ReadBuffer> readBuffer(FetchFunction fetch) {
        // The read buffer sits over the temp dir for image disk.img, with version 2 and reference
        // 0, and fetches through the given function.
        return std::make_shared<ReadBuffer>(vanenvk::Path::createPath(m_dir.path()), "disk.img", 2,
                                            0, std::move(fetch));
    }
    vanetest::TempDir m_dir;
    Image image;
};

} // namespace

TEST_F(PlaceHolderTest, ReadsPartOfOneSegmentThroughReadBuffer) {
    ReadBufferPlaceHolder holder(readBuffer(image.fetch()));
    std::string out(100, '\0');
    // 8492 is 300 bytes into segment 8192; the server range covers only the part asked for.
    ReadResult got = holder.read(8192 + 300, &out[0], out.size());
    EXPECT_EQ(got.first, 100u);
    EXPECT_EQ(out, imageBytes(8492, 100));
    EXPECT_EQ(got.second, (DataRanges{{8492, 100, DATA_SRC_SERVER}}));
    // The segment's last byte still lies inside it.
    got = holder.read(8192 + 4095, &out[0], 1);
    EXPECT_EQ(out[0], imageByte(12287));
    // The second read is answered from what the first fetch left in the read cache.
    EXPECT_EQ(got.second, (DataRanges{{12287, 1, DATA_SRC_READ_CACHE}}));
}

TEST_F(PlaceHolderTest, ReadAcrossSegmentBoundaryIsRefused) {
    ReadBufferPlaceHolder holder(readBuffer(image.fetch()));
    std::string out(200, '\0');
    // 4000 + 200 passes 0 + 4096, the end of the segment that holds 4000.
    const std::string text = rangeThrownText([&] { holder.read(4000, &out[0], 200); });
    EXPECT_NE(text.find("off [4000] len[200] > leftAlignedOff[0] + SEGDATA_SIZE[4096]"),
              std::string::npos)
        << text;
    EXPECT_THROW(holder.read(4000, &out[0], 200), ex::InvalidArgument);
    // Refused before any fetch.
    EXPECT_EQ(image.calls, 0u);
}

TEST_F(PlaceHolderTest, ShortReadBufferAnswerIsCorrupt) {
    // Without a server to fetch from, the read buffer delivers nothing.
    ReadBufferPlaceHolder holder(readBuffer(FetchFunction()));
    std::string out(10, '\0');
    // An empty fetch function makes the read buffer return 0 bytes, which the place holder treats
    // as corrupt data.
    EXPECT_THROW(holder.read(4096, &out[0], out.size()), ex::DataCorrupt);
}

/*
 * Tests a segment buffer that covers one SEGDATA_SIZE window of an image from a base offset. It
 * records written spans in filled() as a start-to-end map, fills gaps through a caller-supplied
 * fetch function, and spills its bytes to a file and reads them back. The Source fixture serves
 * each fetch from a patterned image and logs every requested span, so tests can check which gaps
 * were asked for and in what order. Error paths are checked by the text of the thrown exception,
 * captured through expectText.
 */
#include "backup_buffer/segment_data.h"
#include "backup_buffer/tests/data_range_print.h"
#include "core/lib/exception/exception.h"
#include "testing/support/byte_pattern.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

using namespace DedupEngine;
namespace ex = vanenvk::exception;

namespace {

// Segments sit at a non-zero offset so that image and buffer positions differ.
const uint64_t S = 8192;

using Span = std::pair<uint64_t, uint64_t>; // [first, second)

// Returns the message of any std::exception the action throws. The sentinel never contains the
// searched text, so a call that does not throw fails the EXPECT_NE checks; exceptions not derived
// from std::exception escape.
std::string expectText(const std::function<void()> &action) {
    try {
        action();
    } catch (const std::exception &error) {
        return error.what();
    }
    return "(nothing thrown)";
}

// The image behind the segments; every fetch is recorded and reported as type 4.
struct Source {
    // Four segments' worth of pattern, so a segment at S, 2S or 3S can be served from it.
    std::string image = vanetest::pattern(4 * S, 11);
    std::vector<Span> calls;
    // Bytes withheld from the end of each fetch; 1 makes a 4096-byte fetch copy 4095 and trips the
    // segment's short-read check.
    size_t shortBy = 0;

    FetchFunction fetch() {
        return [this](uint64_t offset, char *buffer, size_t length) {
            calls.emplace_back(offset, offset + length);
            // std::min keeps n at zero instead of wrapping when shortBy exceeds the length.
            const size_t n = length - std::min(length, shortBy);
            std::memcpy(buffer, image.data() + offset, n);
            // The reported range covers only the n bytes actually copied.
            return ReadResult{n, DataRanges{{offset, n, DATA_SRC_SERVER}}};
        };
    }
};

} // namespace

TEST(SegmentData, WritesMergeOnlyOverlappingRanges) {
    auto segment =
        SegmentDataFactory::createWriteSegmentData(S, SEGDATA_SIZE, DATA_SRC_SEQ_WRITE_BUFFER);
    const std::string bytes(300, 'w');
    segment->write(S + 100, bytes.data(), 100);
    segment->write(S + 200, bytes.data(), 100);
    // Adjacent ranges are not merged: [S+100, S+200) ends where [S+200, S+300) starts, and both
    // stay.
    EXPECT_EQ(segment->filled(),
              (std::map<uint64_t, uint64_t>{{S + 100, S + 200}, {S + 200, S + 300}}));
    // [S+150, S+250) overlaps both ranges, so all three merge into [S+100, S+300).
    segment->write(S + 150, bytes.data(), 100);
    EXPECT_EQ(segment->filled(), (std::map<uint64_t, uint64_t>{{S + 100, S + 300}}));
    // A zero-length write adds no range.
    segment->write(S + 4000, bytes.data(), 0);
    EXPECT_EQ(segment->filled().size(), 1u);
    EXPECT_THROW(segment->write(S - 1, bytes.data(), 10), ex::InvalidArgument);
    // S+4087 plus 10 ends at S+4097, one byte past the window.
    EXPECT_THROW(segment->write(S + 4096 - 9, bytes.data(), 10), ex::InvalidArgument);
    EXPECT_NE(expectText([&] {
                  // 12282 is S+4090, and with 7 bytes the write ends past S+4096.
                  segment->write(S + 4090, bytes.data(), 7);
              }).find("[bug] over size start[12282] expectStart[8192] size[7] expectSize[4096]"),
              std::string::npos);
    EXPECT_NE(expectText([&] {
                  segment->write(S - 1, bytes.data(), 7);
              }).find("[bug] start[8191] should > expectStart[8192] size[7] expectSize[4096]"),
              std::string::npos);
}

TEST(SegmentData, FillUpFetchesTheGapsAndReportsWhereBytesCameFrom) {
    const uint32_t own = DATA_SRC_RANDOM_WRITE_BUFFER;
    struct Case {
        const char *name;
        std::vector<Span> written;
        Span fill;
        std::vector<Span> fetched;
        DataRanges result;
        std::map<uint64_t, uint64_t> filled;
    };
    // Spans are relative to S, and results are {start, length, source} with 4 for fetched bytes. A
    // written range is reported whole even past the request, as with [50, 400) for a request of
    // [0, 100). The requested span is added to filled() and merges only with ranges it overlaps,
    // so a merely touching range stays separate.
    const Case cases[] = {
        {"gaps on both sides",
         {{100, 300}},
         {0, 4096},
         {{0, 100}, {300, 4096}},
         {{S + 0, 100, 4}, {S + 100, 200, own}, {S + 300, 3796, 4}},
         {{S + 0, S + 4096}}},
        {"range reaching beyond the request",
         {{50, 400}},
         {0, 100},
         {{0, 50}},
         {{S + 0, 50, 4}, {S + 50, 350, own}},
         {{S + 0, S + 400}}},
        {"touching range is no overlap",
         {{0, 100}},
         {100, 200},
         {{100, 200}},
         {{S + 100, 100, 4}},
         {{S + 0, S + 100}, {S + 100, S + 200}}},
        {"two ranges and the space between",
         {{10, 20}, {30, 40}},
         {15, 35},
         {{20, 30}},
         {{S + 10, 10, own}, {S + 20, 10, 4}, {S + 30, 10, own}},
         {{S + 10, S + 40}}},
        {"inside a written range",
         {{0, 4096}},
         {1000, 2000},
         {},
         {{S + 0, 4096, own}},
         {{S + 0, S + 4096}}},
        {"empty request", {{5, 6}}, {70, 70}, {}, {}, {{S + 5, S + 6}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh Source and segment for each case, so call logs and ranges do not carry over.
        Source source;
        auto segment = SegmentDataFactory::createWriteSegmentData(S, SEGDATA_SIZE,
                                                                  static_cast<DataSrcType>(own));
        // Models the segment contents: zeros, then 'w' over written spans, then image bytes over
        // fetched gaps.
        std::string expected(SEGDATA_SIZE, '\0');
        const std::string written(SEGDATA_SIZE, 'w');
        for (const Span &span : c.written) {
            segment->write(S + span.first, written.data(), span.second - span.first);
            expected.replace(span.first, span.second - span.first, span.second - span.first, 'w');
        }
        std::vector<Span> expectedCalls;
        for (const Span &span : c.fetched) {
            expectedCalls.emplace_back(S + span.first, S + span.second);
            expected.replace(span.first, span.second - span.first,
                             source.image.substr(S + span.first, span.second - span.first));
        }
        const uint64_t length = c.fill.second - c.fill.first;
        std::string out(length, '\0');
        // Only the gaps inside the request may be fetched, in ascending order, and the output must
        // match the model slice.
        const ReadResult result = segment->read(S + c.fill.first, &out[0], length, source.fetch());
        EXPECT_EQ(source.calls, expectedCalls);
        EXPECT_EQ(result.first, length);
        EXPECT_EQ(result.second, c.result);
        EXPECT_EQ(segment->filled(), c.filled);
        EXPECT_EQ(out, expected.substr(c.fill.first, length));
    }
}

TEST(SegmentData, FailedFillUpLeavesTheRangesAsTheyWere) {
    Source source;
    source.shortBy = 1;
    auto segment =
        SegmentDataFactory::createWriteSegmentData(S, SEGDATA_SIZE, DATA_SRC_SEQ_WRITE_BUFFER);
    // The whole-segment fetch returns one byte short, so the fill throws and records no range.
    EXPECT_NE(expectText([&] {
                  segment->fillup(source.fetch());
              }).find("unexpected read ret[4095] len[4096]"),
              std::string::npos);
    EXPECT_TRUE(segment->filled().empty());
    segment->write(S + 10, "ab", 2);
    EXPECT_NE(expectText([&] {
                  // The first gap [S, S+10) returns 9 bytes, which aborts the fill and leaves only
                  // the written range.
                  segment->fillup(source.fetch());
              }).find("unexpected read size[9] expect[10]"),
              std::string::npos);
    EXPECT_EQ(segment->filled(), (std::map<uint64_t, uint64_t>{{S + 10, S + 12}}));
    // An empty FetchFunction is invoked rather than rejected, so std::function throws
    // bad_function_call.
    EXPECT_THROW(segment->fillup(FetchFunction()), std::bad_function_call);
}

TEST(SegmentData, ResetKeepsTheBytesButForgetsTheRanges) {
    Source source;
    auto segment =
        SegmentDataFactory::createWriteSegmentData(S, SEGDATA_SIZE, DATA_SRC_SEQ_WRITE_BUFFER);
    segment->write(S, "xyz", 3);
    // Reset moves the window to 2S and drops the ranges, but the buffer still holds the bytes
    // written before.
    segment->reset(2 * S, SEGDATA_SIZE);
    EXPECT_EQ(std::string(segment->data(), 3), "xyz");
    EXPECT_TRUE(segment->filled().empty());
    // With no ranges left, fillup fetches the whole window at the new offset in one call.
    segment->fillup(source.fetch());
    EXPECT_EQ(source.calls, (std::vector<Span>{{2 * S, 2 * S + SEGDATA_SIZE}}));
    EXPECT_EQ(std::string(segment->data(), SEGDATA_SIZE), source.image.substr(2 * S, SEGDATA_SIZE));
    // Resetting to a 10-byte size leaves those 10 bytes zero, unlike the full-size reset above.
    segment->reset(S, 10);
    EXPECT_EQ(std::string(segment->data(), 10), std::string(10, '\0'));
    EXPECT_EQ(segment->type(), DATA_SRC_SEQ_WRITE_BUFFER);
}

TEST(SegmentDataFileTest, SpillCopiesAppendAndComeBackChecked) {
    vanetest::TempDir dir;
    const std::string spill = dir.file("spill");
    // The spill file must exist; each dump names its own offset within it.
    ASSERT_TRUE(vanetest::writeFile(spill, ""));
    auto first =
        SegmentDataFactory::createWriteSegmentData(S, SEGDATA_SIZE, DATA_SRC_RANDOM_WRITE_BUFFER);
    auto second = SegmentDataFactory::createWriteSegmentData(2 * S, SEGDATA_SIZE,
                                                             DATA_SRC_RANDOM_WRITE_BUFFER);
    const std::string a = vanetest::pattern(SEGDATA_SIZE, 1);
    const std::string b = vanetest::pattern(SEGDATA_SIZE, 2);
    first->write(S, a.data(), a.size());
    second->write(2 * S, b.data(), b.size());
    std::unique_ptr<SegmentDataFile> firstCopy = first->dump(spill, 0);
    // After the first dump the file is SEGDATA_SIZE long, so this copy is appended.
    std::unique_ptr<SegmentDataFile> secondCopy = second->dump(spill, SEGDATA_SIZE); // at the end
    EXPECT_NE(expectText([&] {
                  // 12288 lies past the 8192 bytes the two dumps wrote, so the offset is refused.
                  second->dump(spill, 3 * SEGDATA_SIZE);
              }).find("lseekOffset[12288] > fileSize[8192]"),
              std::string::npos);
    // offset() is the segment's image position, not its place in the spill file.
    EXPECT_EQ(secondCopy->offset(), 2 * S);
    std::string back(SEGDATA_SIZE, '\0');
    EXPECT_EQ(secondCopy->load(spill, &back[0], back.size()), SEGDATA_SIZE);
    EXPECT_EQ(back, b);
    EXPECT_EQ(firstCopy->load(spill, &back[0], back.size()), SEGDATA_SIZE);
    EXPECT_EQ(back, a);
    // A wrong length is refused before the file is looked at.
    EXPECT_NE(expectText([&] {
                  // The path does not exist, so this message shows the length is checked before
                  // the file is opened.
                  firstCopy->load(dir.file("missing"), &back[0], 10);
              }).find("len[10] != _length[4096] please provide same size buffer"),
              std::string::npos);
    // A changed spilled byte fails the load.
    {
        std::fstream file(spill, std::ios::in | std::ios::out | std::ios::binary);
        // Changes one bit of byte 17 of the second copy so that its CRC32 no longer matches.
        file.seekp(SEGDATA_SIZE + 17);
        file.put(static_cast<char>(b[17] ^ 0x40));
    }
    try {
        secondCopy->load(spill, &back[0], back.size());
        ADD_FAILURE();
    } catch (const ex::DataCorrupt &error) {
        EXPECT_NE(std::string(error.what()).find("crc32 check failed _crc["), std::string::npos);
    }
    // Cuts the file to 4196 bytes, leaving only 100 bytes of the second copy, which starts at
    // 4096.
    ASSERT_EQ(::truncate(spill.c_str(), SEGDATA_SIZE + 100), 0);
    try {
        secondCopy->load(spill, &back[0], back.size());
        ADD_FAILURE();
    } catch (const ex::DataCorrupt &error) {
        EXPECT_NE(std::string(error.what())
                      .find("unexpected read ret[100] len[4096] _lseekOffset[4096] path[" + spill +
                            "] pathSize[4196]"),
                  std::string::npos)
            << error.what();
    }
}

TEST(SegmentDataFileTest, OnlyWriteSegmentsCanBeSpilled) {
    // Built with the plain constructor rather than the factory, this segment throws on dump.
    SegmentData plain(0, SEGDATA_SIZE, DATA_SRC_SEQ_WRITE_BUFFER);
    EXPECT_NE(expectText([&] { plain.dump("/nonexistent", 0); }).find("[bug] not implemented"),
              std::string::npos);
}

/*
 * Table-driven tests of `BitmapContext`. Each case builds a map through `make`, runs one operation
 * and compares bytes through `bytesOf`, which turns an empty map's null pointer into an empty
 * vector. `LogCapture` records the log text, and `count` tallies the past-end message so a test
 * can check how many queries fell beyond the map's end. `dumpToFile` is exercised in a temporary
 * directory.
 */
#include "platform/bitmap/bitmap_context.h"

#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

typedef std::vector<unsigned char> Bytes;

const char kLevels[] = "default_component=6\nbitmap_context=6\n";
// Part of the INFO line logged for a range past the map's end.
const char kPastEnd[] = "is greater than that in bitmap";

BitmapContext make(const Bytes &bytes, uint64_t blockSize) {
    BitmapContext map;
    // A failed initialize is reported here, but the map is still returned so the calling test goes
    // on.
    EXPECT_EQ(map.initialize(bytes.data(), bytes.size(), blockSize), 0);
    return map;
}

Bytes bytesOf(const BitmapContext &map) {
    const unsigned char *begin = map.getBitmap();
    return begin == nullptr ? Bytes() : Bytes(begin, begin + map.getBitmapLength());
}

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    // Restarts one character after each match, so overlapping matches are counted too.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

} // namespace

TEST(BitmapContextTest, CombinesBytewiseWithTheLongerLength) {
    struct Case {
        Bytes mine, other, andResult, orResult;
    };
    const Case cases[] = {
        {{0x0F, 0xF0}, {0x3C}, {0x0C, 0xF0}, {0x3F, 0xF0}},
        // The shorter map on the left: its missing byte is all ones for AND.
        {{0x3C}, {0x0F, 0xF0}, {0x0C, 0xF0}, {0x3F, 0xF0}},
        {{}, {0xA5}, {0xA5}, {0xA5}},
        {{0xA5}, {}, {0xA5}, {0xA5}},
    };
    for (const Case &c : cases) {
        BitmapContext anded = make(c.mine, 4096);
        // The block sizes differ on purpose: the operations do not compare them, and the result
        // keeps the left map's 4096.
        anded.andBitmap(make(c.other, 65536));
        EXPECT_EQ(bytesOf(anded), c.andResult);
        EXPECT_EQ(anded.getBlockSize(), 4096u);

        BitmapContext ored = make(c.mine, 4096);
        ored.orBitmap(make(c.other, 65536));
        EXPECT_EQ(bytesOf(ored), c.orResult);
        EXPECT_EQ(ored.getBlockSize(), 4096u);
    }
}

TEST(BitmapContextTest, ResizesToAnotherBlockSize) {
    Bytes sixteen(16, 0);
    sixteen[0] = 0x01;
    struct Case {
        const char *what;
        Bytes bytes;
        uint64_t from, to;
        Bytes expected;
        size_t pastEndLogs;
    };
    // In "every new bit past the end", 1 byte at 65536 gives ceil(65536 / 1048576) = 1 new byte.
    // New block 0 spans old blocks 0 to 15, and blocks 8 to 15 lie past the 1-byte map, so every
    // new bit is marked and logs once. In "finer", new blocks 0 and 1 both fall in old block 0,
    // giving 0x03.
    const Case cases[] = {
        {"coarser, whole", {0x01, 0x00}, 4096, 8192, {0x01}, 0},
        {"coarser, reaching past the end", {0x01}, 4096, 8192, {0xF1}, 4},
        {"finer", {0x01}, 4096, 2048, {0x03, 0x00}, 0},
        {"sixteen times coarser", sixteen, 65536, 1048576, {0x01}, 0},
        {"every new bit past the end", {0x80}, 65536, 1048576, {0xFF}, 8},
        {"same size", {0x5A, 0x01}, 4096, 4096, {0x5A, 0x01}, 0},
        {"empty", {}, 4096, 65536, {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Captured per case, so the past-end count covers this conversion only.
        vanetest::LogCapture log(kLevels);
        BitmapContext map = make(c.bytes, c.from);
        EXPECT_EQ(map.resizeBlockSize(c.to), 0);
        EXPECT_EQ(bytesOf(map), c.expected);
        EXPECT_EQ(map.getBlockSize(), c.to);
        EXPECT_EQ(count(log.text(), kPastEnd), c.pastEndLogs) << log.text();
    }
}

TEST(BitmapContextTest, ZeroBlockSizeIsAnErrorNotADivision) {
    vanetest::LogCapture log(kLevels);
    const Bytes bytes = {0x01};
    BitmapContext map = make(bytes, 4096);

    // A refused block size leaves the earlier size and bytes in place.
    EXPECT_EQ(map.initialize(bytes.data(), bytes.size(), 0), -1);
    EXPECT_EQ(map.getBlockSize(), 4096u);
    EXPECT_EQ(map.resizeBlockSize(0), -1);
    EXPECT_EQ(bytesOf(map), bytes);
    EXPECT_EQ(map.getBlockSize(), 4096u);

    // A map never given a block size knows nothing: every range counts as
    // marked, and converting it only sets the block size.
    BitmapContext fresh;
    EXPECT_EQ(fresh.getBlockSize(), 0u);
    // Answered true by the no-block-size branch, which logs an error rather than the past-end
    // line.
    EXPECT_TRUE(fresh.isIntervalMeaningful(0, 4096));
    // With no bytes there is nothing to place, so the conversion succeeds.
    EXPECT_EQ(fresh.resizeBlockSize(65536), 0);
    EXPECT_EQ(fresh.getBitmapLength(), 0u);
    EXPECT_EQ(fresh.getBlockSize(), 65536u);
}

TEST(BitmapContextTest, IntervalQuestionsAnswerFromTheBits) {
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    // Blocks 3 and 20 marked, block size 4096: 24 blocks, 96 KiB.
    const Bytes bytes = {0x08, 0x00, 0x10};
    struct Case {
        uint64_t offset, length;
        bool marked;
    };
    const Case cases[] = {
        {0, 1, false},
        {0, 3 * 4096, false},
        {0, 3 * 4096 + 1, true},      // touches block 3 by one byte
        {4 * 4096, 16 * 4096, false}, // blocks 4 to 19, across a whole byte
        {4 * 4096, 16 * 4096 + 1, true},
        {3 * 4096 + 4095, 1, true},
        {21 * 4096, 3 * 4096, false},    // the last blocks of the map
        {21 * 4096, 3 * 4096 + 1, true}, // one byte past the end
        {24 * 4096, 1, true},
        {max - 10, 100, true}, // the end of the range wraps: past the end
        {5 * 4096, 0, false},  // an empty range touches nothing
    };
    vanetest::LogCapture log(kLevels);
    const BitmapContext map = make(bytes, 4096);
    for (const Case &c : cases) {
        EXPECT_EQ(map.isIntervalMeaningful(c.offset, c.length), c.marked)
            << c.offset << " + " << c.length;
    }
    // Three past-end lines: two from the ranges reaching block 24 and one from the wrapping range;
    // the empty range returns before any logging.
    EXPECT_EQ(count(log.text(), kPastEnd), 3u) << log.text();

    const BitmapContext empty = make({0x00}, 4096);
    EXPECT_FALSE(empty.isIntervalMeaningful(0, 1));
    // Block 8 is the first past a 1-byte map, so even an all-clear map answers true there.
    EXPECT_TRUE(empty.isIntervalMeaningful(4096 * 8, 1));
}

TEST(BitmapContextTest, CountsTheShareOfMarkedBlocks) {
    // 8 of 16 bits set.
    EXPECT_DOUBLE_EQ(make({0xFF, 0x00}, 4096).getMeaningfulPercentage(), 0.5);
    EXPECT_DOUBLE_EQ(make({0x01, 0x80, 0x11, 0x00}, 4096).getMeaningfulPercentage(), 4.0 / 32);
    // An empty map reports 1.0 whether or not it has a block size.
    EXPECT_DOUBLE_EQ(make({}, 4096).getMeaningfulPercentage(), 1.0);
    EXPECT_DOUBLE_EQ(BitmapContext().getMeaningfulPercentage(), 1.0);
}

TEST(BitmapContextTest, DumpsItsBytesToAFile) {
    vanetest::TempDir dir;
    vanetest::LogCapture log(kLevels);
    const Bytes bytes = {0x00, 0xFF, 0x0A, 0x00};
    const BitmapContext map = make(bytes, 4096);

    const std::string path = dir.file("bitmap");
    // Longer content is written first, so the check shows the file is emptied rather than
    // overwritten in place.
    ASSERT_TRUE(vanetest::writeFile(path, "an older, longer content"));
    EXPECT_EQ(map.dumpToFile(path), 0);
    EXPECT_EQ(vanetest::readFile(path), std::string(bytes.begin(), bytes.end()));

    const std::string missing = dir.file("missing/bitmap");
    EXPECT_EQ(map.dumpToFile(missing), -1);
    // The parent directory does not exist, so `fopen` fails and errno 2, ENOENT, is logged.
    EXPECT_NE(log.text().find("Failed to open file '" + missing + "', 2"), std::string::npos)
        << log.text();
    // Nothing is left behind at the failed path.
    EXPECT_EQ(::access(missing.c_str(), F_OK), -1);
}

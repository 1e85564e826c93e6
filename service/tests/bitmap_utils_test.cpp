// Used-block bytes, marking byte ranges, and merging changed-block files.
#include "platform/bitmap/bitmap_utils.h"

#include "platform/bitmap/used_context.h"
#include "system-db/system-db-data.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Bit i of byte i / 8, counted from the least significant bit, marks block i, and every block the
// byte range touches is set. Trace: 4097 bytes from 0 in 4096-byte blocks touch blocks 0 and 1,
// giving 0x03. Blocks 6 through 9 of 512 bytes set bits 6 and 7 of byte 0 and bits 0 and 1 of byte
// 1, giving 0xc0 0x03.
TEST(MarkIntervalUsed, SetsTheTouchedBlocksInsideTheBitmap) {
    struct Case {
        int blockSize;
        uint64_t bitmapBytes;
        uint64_t offset;
        uint64_t length;
        std::vector<unsigned char> expected;
    };
    const Case cases[] = {
        {4096, 1, 0, 4097, {0x03}},
        // Blocks past the end of the map are left alone.
        {4096, 1, 4096 * 7, 8192, {0x80}},
        {4096, 2, 4096 * 3, 0, {0x00, 0x00}},
        {512, 2, 512 * 6, 512 * 4, {0xc0, 0x03}},
        // Block numbers beyond 32 bits do not wrap onto the start.
        {4096, 1, 4096ULL << 32, 4096, {0x00}},
        // A range whose end lies past 2^64 reaches the end of the map.
        {4096, 2, 4096 * 3, UINT64_MAX - 100, {0xf8, 0xff}},
        // Whole bytes in the middle, partial ones at both ends.
        {512, 4, 512 * 5, 512 * 20, {0xe0, 0xff, 0xff, 0x01}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.offset);
        // Starting from zero, the expected bytes show exactly which bits the call set.
        std::vector<char> bitmap(c.bitmapBytes, 0);
        markIntervalUsed(c.blockSize, c.bitmapBytes, bitmap.data(), c.offset, c.length);
        EXPECT_EQ(c.expected, std::vector<unsigned char>(bitmap.begin(), bitmap.end()));
    }
}

// Used bytes are the interval's length times the share of set bits. Here 16 of 32 bits are set
// over 10 GiB, giving 5 GiB. The context's bitmap must come back unchanged.
TEST(UsedBitmapWithExcludedFile, UsedBytesFollowTheShareOfSetBits) {
    DiskInterval interval;
    interval.path = "/dev/disk3s5";
    interval.source_start = 4096;
    interval.source_end = 4096 + (10ULL << 30);
    const unsigned char half[] = {0x0f, 0xf0, 0xaa, 0x55};
    UsedContext used;
    ASSERT_EQ(0, used.BitmapContext::initialize(half, sizeof half, 4096));
    // Both outputs start at 1, so the assertions show the function wrote them.
    uint64_t usedBytes = 1;
    uint64_t excludedBytes = 1;
    ASSERT_EQ(0, getUsedBitmapWithExcludedFile(interval, usedBytes, excludedBytes, &used));
    EXPECT_EQ(5ULL << 30, usedBytes);
    EXPECT_EQ(0u, excludedBytes);
    ASSERT_EQ(sizeof half, used.getBitmapLength());
    EXPECT_EQ(std::vector<unsigned char>(half, half + sizeof half),
              std::vector<unsigned char>(used.getBitmap(), used.getBitmap() + sizeof half));
}

class HistoryCbtBitmap : public ::testing::Test {
protected:
    // Each file gets a snapshot id one past its base, and the test passes the base as the file's
    // position plus one.
    CbtInfo file(const std::string &name, const std::string &bytes, uint64_t base) {
        CbtInfo info;
        info.path = m_dir.path() + "/" + name;
        info.base_snapshot_id = base;
        info.snapshot_id = base + 1;
        EXPECT_TRUE(vanetest::writeFile(info.path, bytes));
        return info;
    }
    vanetest::TempDir m_dir;
};

// getHistoryCbtBitmap ORs the files in list order and sizes the output to the last file,
// discarding what it held. Traces: for "shorter last", 01 01 01 01 ff ff ff ff OR 10 00 00 00, cut
// to four bytes, gives 11 01 01 01. For "longer last", 01 OR 00 00 04 gives 01 00 04, and no files
// give an empty output.
TEST_F(HistoryCbtBitmap, MergesInOrderToTheLengthOfTheLastFile) {
    struct Case {
        const char *name;
        std::vector<std::string> files;
        std::string expected;
    };
    const Case cases[] = {
        {"same length", {std::string("\x01\0\0\0", 4), std::string("\0\x02\0\0", 4)},
         std::string("\x01\x02\0\0", 4)},
        {"shorter last", {std::string("\x01\x01\x01\x01\xff\xff\xff\xff", 8), std::string("\x10\0\0\0", 4)},
         std::string("\x11\x01\x01\x01", 4)},
        {"longer last", {std::string("\x01", 1), std::string("\0\0\x04", 3)},
         std::string("\x01\0\x04", 3)},
        {"none", {}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<CbtInfo> files;
        for (size_t i = 0; i < c.files.size(); ++i) {
            files.push_back(file(std::string(c.name) + std::to_string(i), c.files[i], i + 1));
        }
        // Prefilled with 'x' so any byte left from before would fail the comparison.
        std::vector<char> out(3, 'x');
        ASSERT_EQ(0, getHistoryCbtBitmap(files, out));
        EXPECT_EQ(c.expected, std::string(out.begin(), out.end()));
    }
}

// A missing second file makes the call return -1. The output keeps only what was merged before it,
// so file b, after the gap, is never applied, and the log names the missing path.
TEST_F(HistoryCbtBitmap, StopsAtAMissingOrUnreadableFile) {
    vanetest::LogCapture log;
    std::vector<CbtInfo> files = {file("a", std::string("\x01\0", 2), 1),
                                  file("b", std::string("\0\x02", 2), 2)};
    CbtInfo gone = files[1];
    gone.path = m_dir.path() + "/deleted";
    files.insert(files.begin() + 1, gone);
    std::vector<char> out;
    EXPECT_EQ(-1, getHistoryCbtBitmap(files, out));
    EXPECT_EQ(std::string("\x01\0", 2), std::string(out.begin(), out.end()));
    EXPECT_NE(std::string::npos, log.text().find("File " + gone.path + " doesn't exist"));

    // A folder in the file's place opens but cannot be read: not a short copy.
    files = {file("c", std::string("\x01", 1), 1)};
    files[0].path = m_dir.path();
    EXPECT_EQ(-1, getHistoryCbtBitmap(files, out));
}

} // namespace

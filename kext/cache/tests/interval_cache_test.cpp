/*
 * Tests IntervalCache, whose regions are set by setIntervals as (disk offset, length) pairs and
 * laid back to back in one data file prepared by initDataFile. The cases cover writes into
 * overlapping regions, which lengths a read serves, the index layout of three u64s per region,
 * refusing a data file that is too short, update ignoring its data, check against a disk image,
 * and the data file's sparseness and mode.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "kext/cache/interval_cache.h"
#include "testing/support/byte_pattern.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"

namespace {

using vanetest::pattern;
using vanetest::readFile;
using vanetest::TempDir;
using vanetest::writeFile;

const uint64_t kMiB = 1024 * 1024;

// Concatenates native-order u64s, matching the raw bytes of index records.
std::string u64s(std::initializer_list<uint64_t> values) {
    std::string bytes;
    for (uint64_t v : values)
        bytes.append(reinterpret_cast<const char *>(&v), sizeof(v));
    return bytes;
}

class IntervalCacheTest : public ::testing::Test {
protected:
    // Both files live in the temporary directory m_dir owns.
    std::string indexPath() const { return m_dir.file("interval_index"); }
    std::string dataPath() const { return m_dir.file("interval_data"); }

    TempDir m_dir;
};

TEST_F(IntervalCacheTest, WriteAcrossTwoOverlappingRegionsUpdatesBothCopies) {
    IntervalCache cache(indexPath(), dataPath());
    // The second region starts inside the first, as windows 1 and 2 do on
    // small containers.
    cache.setIntervals({{0, 16384}, {8192, 16384}});
    ASSERT_EQ(0, cache.initDataFile());
    const std::string data = pattern(8192, 3);
    // Disk bytes [4096, 12288): region 1 takes all 8192 of them and region 2 the 4096 from 8192
    // on, hence two hits and 12288 bytes hit.
    ASSERT_EQ(0, cache.write(42, 4096, data.size(), data.data()));

    EXPECT_EQ(1, cache.stat().write_stat.total_count);
    EXPECT_EQ(8192u, cache.stat().write_stat.total_length);
    EXPECT_EQ(2, cache.stat().write_stat.hit_count);
    EXPECT_EQ(8192u + 4096u, cache.stat().write_stat.hit_length);

    const std::string file = readFile(dataPath());
    ASSERT_EQ(32768u, file.size());
    // Region 1's copy at 0 holds disk bytes [4096, 12288); region 2's copy at
    // 16384 holds disk bytes [8192, 12288) at its start.
    EXPECT_EQ(data, file.substr(4096, 8192));
    EXPECT_EQ(data.substr(4096), file.substr(16384, 4096));
    // The first 4096 bytes of region 1 were not written and stay zero.
    EXPECT_EQ(std::string(4096, '\0'), file.substr(0, 4096));
}

TEST_F(IntervalCacheTest, ReadsServeWholeLengthMinLengthOrNothing) {
    IntervalCache cache(indexPath(), dataPath());
    // Two adjacent regions of 4 MiB each.
    cache.setIntervals({{8 * kMiB, 4 * kMiB}, {12 * kMiB, 4 * kMiB}});
    ASSERT_EQ(0, cache.initDataFile());
    const std::string data = pattern(8 * kMiB, 5);
    ASSERT_EQ(0, cache.write(1, 8 * kMiB, data.size(), data.data()));

    struct Case {
        const char *name;
        uint64_t offset, length, minLength;
        int rc;
        uint64_t got;
    };
    // First case: 9 MiB + 2 MiB ends at 11 MiB, inside [8, 12) MiB, so the whole length is served.
    // Second: 11 + 2 = 13 MiB passes the end at 12 MiB, so only minLength is served. Third:
    // minLength 8192 from 4096 below 12 MiB spans both regions, and adjacent regions are not
    // joined.
    const Case cases[] = {
        {"whole read-ahead inside a region", 9 * kMiB, 2 * kMiB, 4096, 1, 2 * kMiB},
        {"only minLength inside a region", 11 * kMiB, 2 * kMiB, 65536, 1, 65536},
        {"straddling two adjacent regions", 12 * kMiB - 4096, 2 * kMiB, 8192, 0, 0},
        {"exactly at the last region's end", 16 * kMiB, 2 * kMiB, 4096, 0, 0},
        {"before every region", 0, 4096, 4096, 0, 0},
    };
    std::vector<char> buf(2 * kMiB);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t got = 0;
        EXPECT_EQ(c.rc, cache.read(c.offset, c.length, c.minLength, got, buf.data()));
        EXPECT_EQ(c.got, got);
        if (c.rc == 1) {
            EXPECT_EQ(0, std::memcmp(data.data() + (c.offset - 8 * kMiB), buf.data(), c.got));
        }
    }
    const Stat &read = cache.stat().read_stat;
    EXPECT_EQ(5, read.total_count);
    EXPECT_EQ(2, read.hit_count);
    EXPECT_EQ(2 * kMiB + 65536, read.hit_length);
    // The total adds 2 MiB for the first case, the length it served, and minLength for each of the
    // others.
    EXPECT_EQ(2 * kMiB + 65536 + 8192 + 4096 + 4096, read.total_length);
}

TEST_F(IntervalCacheTest, IndexRoundTripsAndAPartialRecordFails) {
    {
        IntervalCache cache(indexPath(), dataPath());
        cache.setIntervals({{4096, 8192}, {1 * kMiB, 4096}});
        ASSERT_EQ(0, cache.initDataFile());
        ASSERT_EQ(0, cache.flushIndexFile());
    }
    // Three u64s per region: offset, length and the copy's place in the data file; the second
    // region starts at 8192, right after the first region's 8192 bytes.
    EXPECT_EQ(u64s({4096, 8192, 0, 1 * kMiB, 4096, 8192}), readFile(indexPath()));

    IntervalCache resumed(indexPath(), dataPath());
    ASSERT_EQ(0, resumed.openIndexFile());
    ASSERT_EQ(2u, resumed.intervals().size());
    EXPECT_EQ(8192u, resumed.intervals()[1].cache_offset);
    EXPECT_EQ(0, resumed.openDataFile());
    // usage is the sum of the region lengths, 8192 + 4096.
    EXPECT_EQ(8192u + 4096u, resumed.stat().usage);
    EXPECT_EQ("IntervalCache\n4096\t8192\t0\n1048576\t4096\t8192\n", resumed.toString());
    EXPECT_EQ("", resumed.toDetailString());

    // 50 bytes: two records and two bytes of a third.
    vanetest::LogCapture log;
    // The 48 bytes of two records plus 2 more give -1, with both whole records still loaded.
    ASSERT_TRUE(writeFile(indexPath(), readFile(indexPath()) + "xy"));
    IntervalCache partial(indexPath(), dataPath());
    EXPECT_EQ(-1, partial.openIndexFile());
    EXPECT_EQ(2u, partial.intervals().size());
    EXPECT_NE(std::string::npos, log.text().find("openIndexFile: last section size not match"));
}

TEST_F(IntervalCacheTest, DataFileOneByteShortIsRefused) {
    // One region of 8192 bytes at data-file position 0, against a data file of 8191 bytes.
    ASSERT_TRUE(writeFile(indexPath(), u64s({0, 8192, 0})));
    ASSERT_TRUE(writeFile(dataPath(), std::string(8191, '\0')));
    vanetest::LogCapture log;
    IntervalCache cache(indexPath(), dataPath());
    ASSERT_EQ(0, cache.openIndexFile());
    EXPECT_EQ(-1, cache.openDataFile());
    EXPECT_NE(std::string::npos,
              log.text().find("data file length not match. st_size 8191, m_data_length 8192"));
}

TEST_F(IntervalCacheTest, NoRegionsCannotPrepareADataFile) {
    vanetest::LogCapture log;
    IntervalCache cache(indexPath(), dataPath());
    cache.setIntervals({});
    EXPECT_EQ(-1, cache.initDataFile());
    // With no regions, initDataFile fails at a seek and logs it.
    EXPECT_NE(std::string::npos, log.text().find("openFile: fseek failed"));
}

TEST_F(IntervalCacheTest, UpdateDoesNothing) {
    IntervalCache cache(indexPath(), dataPath());
    cache.setIntervals({{0, 4096}});
    ASSERT_EQ(0, cache.initDataFile());
    const std::string data = pattern(4096, 9);
    EXPECT_EQ(0, cache.update(1, 0, 4096, data.data()));
    EXPECT_EQ(std::string(4096, '\0'), readFile(dataPath()));
    // The update counters stay at their defaults, unlike LRUCache, which counts every update.
    EXPECT_EQ(CacheStat().update_stat.toString(), cache.stat().update_stat.toString());
}

TEST_F(IntervalCacheTest, CheckFindsOneFlippedByteInTheImage) {
    const std::string image = m_dir.file("image");
    std::string disk = pattern(6 * kMiB, 11);
    ASSERT_TRUE(writeFile(image, disk));
    IntervalCache cache(indexPath(), dataPath());
    // A region longer than one 2 MiB piece, and a short one.
    cache.setIntervals({{1 * kMiB, 3 * kMiB}, {5 * kMiB, 4096}});
    ASSERT_EQ(0, cache.initDataFile());
    // One write of the whole 6 MiB disk fills every region.
    ASSERT_EQ(0, cache.write(1, 0, disk.size(), disk.data()));
    EXPECT_EQ(0, cache.check(image));

    vanetest::LogCapture log;
    disk[3 * kMiB + 17] ^= 0x40;
    ASSERT_TRUE(writeFile(image, disk));
    EXPECT_EQ(-1, cache.check(image));
    EXPECT_NE(std::string::npos,
              log.text().find("ERR!!mem not same in image in interval offset 1048576, length "
                              "3145728, cache_offset 0, read offset 3145728"))
        << log.text();
    EXPECT_EQ(-1, cache.check(m_dir.file("missing")));
}

TEST_F(IntervalCacheTest, DataFileIsSparseAndPrivate) {
    IntervalCache cache(indexPath(), dataPath());
    // 650 MiB: the three windows' worth.
    cache.setIntervals({{0, 200 * kMiB}, {2000 * kMiB, 400 * kMiB}, {30000 * kMiB, 50 * kMiB}});
    ASSERT_EQ(0, cache.initDataFile());
    const std::string data = pattern(1 * kMiB, 13);
    // Lands inside the second region, [2000, 2400) MiB, so only that part of the data file gets
    // blocks.
    ASSERT_EQ(0, cache.write(1, 2100 * kMiB, data.size(), data.data()));
    ASSERT_EQ(0, cache.flushIndexFile());
    cache.closeDataFile();

    struct stat st;
    ASSERT_EQ(0, ::stat(dataPath().c_str(), &st));
    // 200 + 400 + 50 = 650 MiB: the data file's length is the sum of the region lengths.
    EXPECT_EQ(650 * kMiB, static_cast<uint64_t>(st.st_size));
    // Blocks of 512 bytes: the written MiB and the last byte, with room for
    // the file system's rounding, far below the length.
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 4 * kMiB);
    EXPECT_EQ(0600u, st.st_mode & 0777);
    ASSERT_EQ(0, ::stat(indexPath().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
}

} // namespace

/*
 * Checks the text the cache statistics print and that they count only real work. Two kinds of
 * cache are driven through the common MacCache interface so the same reads and failures are
 * checked on both: one over fixed intervals of a data file, and one least-recently-used cache over
 * a folder. Counters read through stat() must agree with the text from statToString(). Calls given
 * a null buffer must fail with -1, log why and change nothing.
 */
#include <gtest/gtest.h>

#include <string>

#include "kext/cache/interval_cache.h"
#include "kext/cache/lru_cache.h"
#include "testing/support/byte_pattern.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"

namespace {

using vanetest::TempDir;

TEST(CacheStatTest, StatTextCarriesTheFourCounters) {
    Stat stat;
    stat.total_count = 3;
    stat.total_length = 12288;
    stat.hit_count = 1;
    stat.hit_length = 4096;
    EXPECT_EQ("\t(total_count, total_length): (3, 12288)\n\t(hit_count, hit_length): (1, 4096)\n",
              stat.toString());
}

// A new cache has done nothing, so every counter and the usage print as 0. The hit rate, 0 hits
// over 0 reads, prints as nan. Only the prefix is compared exactly; the nan is looked for
// separately.
TEST(CacheStatTest, FreshCachePrintsZeroUsageAndNotANumberHitRate) {
    const std::string text = CacheStat().toString();
    const std::string zero =
        "\t(total_count, total_length): (0, 0)\n\t(hit_count, hit_length): (0, 0)\n";
    EXPECT_EQ(0u, text.find("write_stat:\n" + zero + "read_stat:\n" + zero + "update_stat:\n" +
                            zero + "usage: 0\nhit rate: "));
    EXPECT_NE(std::string::npos, text.find("nan\n")) << text;
}

// One hit and one miss, through each kind of cache: the rate is 0.5.
TEST(CacheStatTest, OneHitAndOneMissPrintHalf) {
    TempDir dir;
    IntervalCache interval(dir.file("interval_index"), dir.file("interval_data"));
    interval.setIntervals({{0, 8192}});
    ASSERT_EQ(0, interval.initDataFile());
    LRUCache lru(dir.file("lru_index"), dir.path());
    const std::string data = vanetest::pattern(4096, 1);
    // The LRU cache holds data only after an update, so 4096 pattern bytes are stored at offset 0;
    // the interval cache already covers the interval {0, 8192}.
    ASSERT_EQ(0, lru.update(1, 0, 4096, data.data()));

    char buf[4096];
    uint64_t got = 0;
    for (MacCache *cache : {static_cast<MacCache *>(&interval), static_cast<MacCache *>(&lru)}) {
        SCOPED_TRACE(cache->toString());
        // Offset 0 lies inside both caches' data, so the read hits and returns 1. Offset 1 << 20
        // (1 MiB) lies outside both and returns 0, a miss. One hit in two reads gives 0.5.
        EXPECT_EQ(1, cache->read(0, 4096, 4096, got, buf));
        EXPECT_EQ(0, cache->read(1 << 20, 4096, 4096, got, buf));
        EXPECT_EQ(2, cache->stat().read_stat.total_count);
        EXPECT_EQ(1, cache->stat().read_stat.hit_count);
        const std::string text = cache->statToString();
        EXPECT_NE(std::string::npos, text.find("hit rate: 0.5\n")) << text;
    }
    // The interval cache counts its whole configured region, 8192 bytes, while the LRU cache
    // counts only the 4096 bytes the update stored.
    EXPECT_NE(std::string::npos, interval.statToString().find("usage: 8192\n"));
    EXPECT_NE(std::string::npos, lru.statToString().find("usage: 4096\n"));
}

TEST(CacheStatTest, NullBufferFailsAndLeavesEveryCounterAlone) {
    vanetest::LogCapture log;
    TempDir dir;
    IntervalCache interval(dir.file("interval_index"), dir.file("interval_data"));
    interval.setIntervals({{0, 8192}});
    ASSERT_EQ(0, interval.initDataFile());
    LRUCache lru(dir.file("lru_index"), dir.path());
    // The text of an untouched cache: the LRU cache, having stored nothing, must still print
    // exactly this after its failed calls.
    const std::string before = CacheStat().toString();
    uint64_t got = 7;
    for (MacCache *cache : {static_cast<MacCache *>(&interval), static_cast<MacCache *>(&lru)}) {
        const std::string usage = cache->statToString();
        EXPECT_EQ(-1, cache->write(1, 0, 4096, nullptr));
        EXPECT_EQ(-1, cache->read(0, 4096, 4096, got, nullptr));
        EXPECT_EQ(usage, cache->statToString());
    }
    EXPECT_EQ(-1, lru.update(1, 0, 4096, nullptr));
    EXPECT_EQ(before, lru.statToString());
    // The fixed-region cache ignores updates altogether.
    EXPECT_EQ(0, interval.update(1, 0, 4096, nullptr));
    // The failed reads never write their byte count, so the 7 set before them survives.
    EXPECT_EQ(7u, got);
    const std::string text = log.text();
    for (const char *kind : {"write", "read", "update"}) {
        EXPECT_NE(std::string::npos, text.find(std::string("Get ") + kind +
                                               " for cache but buffer is null, please check usage"))
            << kind;
    }
}

} // namespace

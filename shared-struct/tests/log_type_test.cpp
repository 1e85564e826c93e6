/*
 * Checks the LogLevelMap table of log types and their levels: the total and per-level counts, the
 * counts in each block of a hundred codes, isKnownLogType on listed and unlisted codes, the codes
 * and levels of some named types, and the defaults of a new LogData. countTypes walks the whole
 * table for one code range and tallies the levels by using each level's value as an array index.
 */
#include "shared-struct/log-db-data.h"
#include "shared-struct/log_type.h"

#include <gtest/gtest.h>

#include <array>

using namespace vanenvk;

namespace {

// byLevel is indexed by a level's integer value, so only levels 0 to 2 fit; at() throws for any
// other value.
struct LevelCounts {
    int total = 0;
    std::array<int, 3> byLevel{};
};

LevelCounts countTypes(int low, int high) {
    LevelCounts counts;
    // Both bounds are inclusive.
    for (const auto &entry : LogLevelMap) {
        if (entry.first >= low && entry.first <= high) {
            ++counts.total;
            ++counts.byLevel.at(static_cast<size_t>(entry.second));
        }
    }
    return counts;
}

} // namespace

TEST(LogTypeTest, TableHoldsEveryTypeWithItsLevel) {
    LevelCounts all = countTypes(0, 99999);
    // The three level counts, 276 + 122 + 179, add up to all 577 entries, so each entry has one of
    // these three levels.
    EXPECT_EQ(577, all.total);
    EXPECT_EQ(577u, LogLevelMap.size());
    EXPECT_EQ(276, all.byLevel[LOG_LEVEL_ERROR]);
    EXPECT_EQ(122, all.byLevel[LOG_LEVEL_WARNING]);
    EXPECT_EQ(179, all.byLevel[LOG_LEVEL_INFORMATION]);

    // The map is ordered by code, so its first and last entries hold the lowest code, 1000, and
    // the highest, 9906.
    EXPECT_EQ(1000, LogLevelMap.begin()->first);
    EXPECT_EQ(LOG_LEVEL_ERROR, LogLevelMap.begin()->second);
    EXPECT_EQ(9906, LogLevelMap.rbegin()->first);
    EXPECT_EQ(LOG_LEVEL_INFORMATION, LogLevelMap.rbegin()->second);
}

// Per block of a hundred codes: how many types it holds and how many of them
// are errors, warnings and information.
TEST(LogTypeTest, BlocksHoldTheirTypesAndLevels) {
    struct Block {
        int low, high, count, errors, warnings, infos;
    };
    // Each row's errors, warnings and infos add up to its count; for 1100 to 1199 that is 11 + 12
    // + 21 = 44.
    const Block blocks[] = {
        {1000, 1099, 15, 1, 0, 14},    {1100, 1199, 44, 11, 12, 21}, {1200, 1299, 15, 6, 4, 5},
        {1300, 1399, 37, 16, 2, 19},   {1400, 1499, 4, 0, 0, 4},     {1500, 1599, 8, 8, 0, 0},
        {1600, 1699, 1, 1, 0, 0},      {1700, 1799, 24, 17, 4, 3},   {1800, 1899, 5, 5, 0, 0},
        {1900, 1999, 1, 1, 0, 0},      {2000, 2099, 10, 4, 4, 2},    {3000, 3099, 98, 43, 21, 34},
        {3100, 3199, 100, 46, 31, 23}, {3200, 3299, 6, 4, 1, 1},     {3500, 3599, 1, 1, 0, 0},
        {4000, 4099, 16, 8, 0, 8},     {5000, 5099, 16, 3, 1, 12},   {6000, 6099, 21, 8, 7, 6},
        {7000, 7099, 99, 58, 22, 19},  {7100, 7199, 10, 10, 0, 0},   {7500, 7599, 3, 2, 0, 1},
        {8000, 8099, 16, 16, 0, 0},    {8100, 8199, 8, 4, 4, 0},     {9000, 9099, 12, 3, 9, 0},
        {9900, 9999, 7, 0, 0, 7},
    };
    int total = 0;
    for (const Block &block : blocks) {
        SCOPED_TRACE(block.low);
        LevelCounts counts = countTypes(block.low, block.high);
        EXPECT_EQ(block.count, counts.total);
        EXPECT_EQ(block.errors, counts.byLevel[LOG_LEVEL_ERROR]);
        EXPECT_EQ(block.warnings, counts.byLevel[LOG_LEVEL_WARNING]);
        EXPECT_EQ(block.infos, counts.byLevel[LOG_LEVEL_INFORMATION]);
        total += counts.total;
    }
    // No type outside the blocks.
    EXPECT_EQ(577, total);
}

TEST(LogTypeTest, KnownAndUnknownTypes) {
    struct Case {
        int32_t type;
        bool known;
    };
    // Gaps inside a block, such as 1109 or 3060, are unknown even though neighbouring codes are
    // listed; 0, 999, 9907 and a negative code lie outside the table.
    const Case cases[] = {
        {1000, true},  {1101, true},  {3100, true},  {3199, true},  {7109, true},
        {9906, true},  {1109, false}, {1142, false}, {3060, false}, {5008, false},
        {5009, false}, {0, false},    {999, false},  {9907, false}, {-1101, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.known, isKnownLogType(c.type)) << c.type;
    }
}

TEST(LogTypeTest, NamedTypesAreKnownWithTheirLevel) {
    struct Case {
        LogType type;
        int32_t code;
        LogLevel level;
    };
    const Case cases[] = {
        {LOG_INTERNAL_ERROR, 1000, LOG_LEVEL_ERROR},
        {LOG_TASK_START, 1101, LOG_LEVEL_INFORMATION},
        {LOG_TASK_CANCEL, 1103, LOG_LEVEL_WARNING},
        {LOG_PATH_RESTORE_NO_PERMISSION, 6017, LOG_LEVEL_ERROR},
        {LOG_PATH_RESTORE_NOT_SUPPORT_REMOTE, 6021, LOG_LEVEL_WARNING},
        {LOG_PC_EXCLUDE_VOLUME_APFS_NOT_4K, 7104, LOG_LEVEL_ERROR},
        {LOG_REASON_DATA_CORRUPT, 8006, LOG_LEVEL_ERROR},
    };
    for (const Case &c : cases) {
        // Each enumerator's value is its numeric code, and the table is looked up with the
        // enumerator directly.
        EXPECT_EQ(c.code, static_cast<int32_t>(c.type));
        auto found = LogLevelMap.find(c.type);
        ASSERT_NE(LogLevelMap.end(), found) << c.code;
        EXPECT_EQ(c.level, found->second) << c.code;
    }
}

TEST(LogTypeTest, NewEntryIsAnInternalError) {
    LogData entry;
    // A default LogData takes the table's first code, so an entry that is never given a type logs
    // at error level.
    EXPECT_EQ(1000, entry.type);
    EXPECT_EQ(LOG_LEVEL_ERROR, LogLevelMap.at(entry.type));
    EXPECT_EQ(0, entry.id);
    EXPECT_EQ(0u, entry.time);
    EXPECT_TRUE(entry.event.empty());
    EXPECT_FALSE(entry.force_upload);
}

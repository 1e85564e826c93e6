/*
 * Tests LRUCache against real files in a temporary directory. The cases cover eviction order and
 * budget, the sequence-number rules of write and update, writes patching overlapping copies, which
 * copy a read consults, lost or short data files, and replacing a range at a stored offset. They
 * also cover unlinking a file left at a slot path, the index round trip and check against a disk
 * image. The fixture's cache uses lru_data_folder inside the directory, and slot builds the same
 * path LRUCache gives a range.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kext/cache/lru_cache.h"
#include "testing/support/byte_pattern.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"

namespace {

using vanetest::pattern;
using vanetest::readFile;
using vanetest::TempDir;
using vanetest::writeFile;

const uint64_t kLruMiB = 1024 * 1024;

// Concatenates native-order u64s, matching the raw bytes of index records.
std::string lruU64s(std::initializer_list<uint64_t> values) {
    std::string bytes;
    for (uint64_t v : values)
        bytes.append(reinterpret_cast<const char *>(&v), sizeof(v));
    return bytes;
}

class LRUCacheTest : public ::testing::Test {
protected:
    // The data folder must exist before store opens files in it. The 1 GiB budget keeps eviction
    // out of the tests that do not lower it.
    LRUCacheTest() : m_cache(m_dir.file("lru_index"), folder()) {
        ::mkdir(folder().c_str(), 0700);
        m_cache.setMaxUsage(1024 * kLruMiB);
    }

    std::string folder() const { return m_dir.file("lru_data_folder"); }
    std::string slot(uint64_t offset, uint64_t length) const {
        return folder() + "/" + std::to_string(offset) + "_" + std::to_string(length);
    }
    bool exists(const std::string &path) const { return ::access(path.c_str(), F_OK) == 0; }
    std::string entries() { return m_cache.toDetailString(); }
    // The pattern is seeded from offset + length, so different ranges hold different bytes.
    int store(uint64_t seqId, uint64_t offset, uint64_t length) {
        const std::string data = pattern(length, static_cast<unsigned>(offset + length));
        return m_cache.update(seqId, offset, length, data.data());
    }

    TempDir m_dir;
    LRUCache m_cache;
};

TEST_F(LRUCacheTest, OneMoreRangeAtTheBudgetEvictsExactlyTheOldest) {
    m_cache.setMaxUsage(8 * kLruMiB);
    for (uint64_t i = 0; i < 8; ++i)
        ASSERT_EQ(0, store(0, i * kLruMiB, kLruMiB));
    ASSERT_EQ(8 * kLruMiB, m_cache.stat().usage);
    // Reading the oldest does not save it: eviction follows the order of storing.
    std::vector<char> buf(4096);
    uint64_t got = 0;
    ASSERT_EQ(1, m_cache.read(0, 4096, 4096, got, buf.data()));

    // rotate(1 MiB): 8 + 1 > 8 evicts the oldest, at offset 0, then 7 + 1 fits, and usage is back
    // at 8 MiB.
    ASSERT_EQ(0, store(0, 100 * kLruMiB, kLruMiB));
    EXPECT_EQ(8 * kLruMiB, m_cache.stat().usage);
    EXPECT_FALSE(exists(slot(0, kLruMiB)));
    EXPECT_TRUE(exists(slot(1 * kLruMiB, kLruMiB)));
    EXPECT_TRUE(exists(slot(100 * kLruMiB, kLruMiB)));
    EXPECT_EQ(8u, m_cache.entries().size());
    EXPECT_EQ(100 * kLruMiB, m_cache.entries().front().offset);
    EXPECT_EQ(1 * kLruMiB, m_cache.entries().back().offset);
}

TEST_F(LRUCacheTest, RangeAboveTheBudgetEvictsAllAndIsKept) {
    m_cache.setMaxUsage(2 * kLruMiB);
    ASSERT_EQ(0, store(0, 0, kLruMiB));
    ASSERT_EQ(0, store(0, 4 * kLruMiB, kLruMiB));
    // 2 + 3 > 2 evicts the range at 0, then 1 + 3 > 2 evicts the one at 4 MiB; the empty list
    // stops rotate, and the 3 MiB range is stored above the budget.
    ASSERT_EQ(0, store(0, 8 * kLruMiB, 3 * kLruMiB));
    EXPECT_EQ("LRUCache\n8388608 3145728\n", entries());
    EXPECT_EQ(3 * kLruMiB, m_cache.stat().usage);
    EXPECT_FALSE(exists(slot(0, kLruMiB)));
    EXPECT_FALSE(exists(slot(4 * kLruMiB, kLruMiB)));
    EXPECT_EQ(3 * kLruMiB, readFile(slot(8 * kLruMiB, 3 * kLruMiB)).size());
}

// Sequence numbers: fetched data not newer than the last write is dropped.
TEST_F(LRUCacheTest, SequenceNumbers) {
    struct Op {
        bool isWrite;
        uint64_t seqId;
    };
    struct Case {
        const char *name;
        std::vector<Op> before;
        Op last;
        int rc;
        bool stored; // whether the last op, an update, leaves a range
        uint64_t latest;
    };
    // Writes go to 1 << 20, away from the update's range [0, 4096), so they never touch a copy. A
    // write with seqId 0 resets the latest to 0, so update 1 then passes; an update with seqId 0
    // skips the check altogether.
    const Case cases[] = {
        {"write 5 after write 5 is refused", {{true, 5}}, {true, 5}, -1, false, 5},
        {"write 4 after write 5 is refused", {{true, 5}}, {true, 4}, -1, false, 5},
        {"write 0 after write 5 resets", {{true, 5}}, {true, 0}, 0, false, 0},
        {"update 1 after writes 5 then 0 is kept", {{true, 5}, {true, 0}}, {false, 1}, 0, true, 0},
        {"update 3 after write 7 is dropped", {{true, 7}}, {false, 3}, 0, false, 7},
        {"update 7 after write 7 is dropped", {{true, 7}}, {false, 7}, 0, false, 7},
        {"update 8 after write 7 is kept", {{true, 7}}, {false, 8}, 0, true, 7},
        {"update 0 after write 7 is kept", {{true, 7}}, {false, 0}, 0, true, 7},
    };
    const std::string data = pattern(4096, 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory and cache per case, so no state carries across cases.
        TempDir dir;
        LRUCache cache(dir.file("lru_index"), dir.path());
        cache.setMaxUsage(kLruMiB);
        for (const Op &op : c.before) {
            if (op.isWrite)
                ASSERT_EQ(0, cache.write(op.seqId, 1 << 20, 4096, data.data()));
            else
                ASSERT_EQ(0, cache.update(op.seqId, 0, 4096, data.data()));
        }
        const int rc = c.last.isWrite ? cache.write(c.last.seqId, 0, 4096, data.data())
                                      : cache.update(c.last.seqId, 0, 4096, data.data());
        EXPECT_EQ(c.rc, rc);
        // Only writes set the latest seqId; a kept or dropped update leaves it as it was.
        EXPECT_EQ(c.latest, cache.latestSeqId());
        EXPECT_EQ(c.stored ? 1u : 0u, cache.entries().size());
        EXPECT_EQ(c.stored, ::access(dir.file("0_4096").c_str(), F_OK) == 0);
        if (c.last.isWrite) {
            // Counted on the total side, refused or not.
            EXPECT_EQ(static_cast<int>(c.before.size()) + 1, cache.stat().write_stat.total_count);
        } else {
            // Every update counts as a hit, kept or dropped.
            EXPECT_EQ(1, cache.stat().update_stat.total_count);
            EXPECT_EQ(1, cache.stat().update_stat.hit_count);
            EXPECT_EQ(4096u, cache.stat().update_stat.hit_length);
        }
    }
}

TEST_F(LRUCacheTest, WriteBringsEveryOverlappingCopyUpToDate) {
    ASSERT_EQ(0, store(1, 0, 8192));
    ASSERT_EQ(0, store(2, 4096, 8192));
    ASSERT_EQ(0, store(3, 65536, 4096));
    const std::string before0 = readFile(slot(0, 8192));
    const std::string before1 = readFile(slot(4096, 8192));
    const std::string data = pattern(8192, 77);
    // Disk bytes [6144, 14336): the tail of the first copy, most of the second.
    ASSERT_EQ(0, m_cache.write(10, 6144, data.size(), data.data()));

    EXPECT_EQ(2, m_cache.stat().write_stat.hit_count);
    // The copy [0, 8192) gets [6144, 8192), 2048 bytes at its position 6144; the copy [4096,
    // 12288) gets [6144, 12288), 6144 bytes at its position 2048; the copy at 65536 is untouched.
    EXPECT_EQ(2048u + 6144u, m_cache.stat().write_stat.hit_length);
    EXPECT_EQ(before0.substr(0, 6144) + data.substr(0, 2048), readFile(slot(0, 8192)));
    EXPECT_EQ(before1.substr(0, 2048) + data.substr(0, 6144), readFile(slot(4096, 8192)));
    // The write neither adds a range nor reorders them.
    EXPECT_EQ("LRUCache\n65536 4096\n4096 8192\n0 8192\n", entries());
}

TEST_F(LRUCacheTest, ReadServesOnlyMinLengthFromTheGreatestStartNotAbove) {
    // Entries start at 0 (1 MiB long) and at 4096 (8192 long, ending at 12288).
    ASSERT_EQ(0, store(0, 0, kLruMiB));
    ASSERT_EQ(0, store(0, 4096, 8192));
    const std::string whole = readFile(slot(0, kLruMiB));
    std::vector<char> buf(kLruMiB);
    uint64_t got = 0;

    // Only the entry at 4096 is asked, and it ends before 8192 + 65536.
    EXPECT_EQ(0, m_cache.read(8192, kLruMiB, 65536, got, buf.data()));
    // Before the entry at 4096 the first entry serves, minLength only.
    EXPECT_EQ(1, m_cache.read(1024, kLruMiB, 2048, got, buf.data()));
    EXPECT_EQ(2048u, got);
    EXPECT_EQ(0, std::memcmp(whole.data() + 1024, buf.data(), 2048));
    // Past the entry at 4096 the first entry is not asked either.
    EXPECT_EQ(0, m_cache.read(20000, kLruMiB, 4096, got, buf.data()));
    // 5096 + 4096 = 9192 is within 12288, so the copy at 4096 serves from its position 1000.
    EXPECT_EQ(1, m_cache.read(5096, kLruMiB, 4096, got, buf.data()));
    EXPECT_EQ(4096u, got);
    EXPECT_EQ(0, std::memcmp(readFile(slot(4096, 8192)).data() + 1000, buf.data(), 4096));
    EXPECT_EQ(4, m_cache.stat().read_stat.total_count);
    // total_length adds minLength for every read, hit or miss.
    EXPECT_EQ(65536u + 2048u + 4096u + 4096u, m_cache.stat().read_stat.total_length);
    EXPECT_EQ(2048u + 4096u, m_cache.stat().read_stat.hit_length);
}

TEST_F(LRUCacheTest, ReadBeforeEveryEntryMisses) {
    ASSERT_EQ(0, store(0, 8192, 4096));
    std::vector<char> buf(4096);
    uint64_t got = 0;
    // upper_bound(0) is begin, whose start 8192 is above 0, so a miss.
    EXPECT_EQ(0, m_cache.read(0, 4096, 4096, got, buf.data()));
}

// A copy whose file is gone or cut short is fetched again: the read misses
// and the range is forgotten, instead of failing the backup.
TEST_F(LRUCacheTest, LostOrShortDataFileIsAMissThatEvicts) {
    vanetest::LogCapture log;
    ASSERT_EQ(0, store(0, 0, 8192));
    ASSERT_EQ(0, store(0, 65536, 8192));
    ASSERT_EQ(0, store(0, 1 << 20, 8192));
    ASSERT_EQ(0, ::unlink(slot(0, 8192).c_str()));
    ASSERT_EQ(0, ::truncate(slot(65536, 8192).c_str(), 4096));
    std::vector<char> buf(8192);
    uint64_t got = 0;
    // stat fails on the unlinked file, so the read misses and the range is evicted.
    EXPECT_EQ(0, m_cache.read(0, 8192, 4096, got, buf.data()));
    // The file is 4096 bytes against a length of 8192, so it is treated as lost and evicted.
    EXPECT_EQ(0, m_cache.read(65536, 8192, 4096, got, buf.data()));
    EXPECT_EQ("LRUCache\n1048576 8192\n", entries());
    EXPECT_EQ(8192u, m_cache.stat().usage);
    EXPECT_FALSE(exists(slot(65536, 8192)));
    EXPECT_NE(std::string::npos, log.text().find("openDataFile failed with mode rb, errno"));

    // A write over a lost copy drops it too and still succeeds.
    ASSERT_EQ(0, ::unlink(slot(1 << 20, 8192).c_str()));
    const std::string data = pattern(4096, 2);
    // seqId 0 passes the ordering check; the overlapped copy's file is missing, so the copy is
    // evicted and the write still returns 0.
    EXPECT_EQ(0, m_cache.write(0, 1 << 20, 4096, data.data()));
    EXPECT_EQ("LRUCache\n", entries());
    EXPECT_EQ(0u, m_cache.stat().usage);
}

TEST_F(LRUCacheTest, UpdateAtACachedOffset) {
    vanetest::LogCapture log;
    ASSERT_EQ(0, store(0, 4096, 8192));
    ASSERT_EQ(0, store(0, 1 << 20, 4096));

    // The same range fetched again replaces the copy.
    const std::string again = pattern(8192, 99);
    // An equal length passes the shrink check, so the old copy is evicted and stored again at the
    // front.
    EXPECT_EQ(0, m_cache.update(0, 4096, 8192, again.data()));
    EXPECT_EQ(again, readFile(slot(4096, 8192)));
    EXPECT_EQ("LRUCache\n4096 8192\n1048576 4096\n", entries());

    // A shorter one would lose bytes of the copy: refused, the copy stays.
    const std::string shorter = pattern(4096, 98);
    // 8192 > 4096 is refused before anything is evicted.
    EXPECT_EQ(-1, m_cache.update(0, 4096, 4096, shorter.data()));
    EXPECT_EQ(again, readFile(slot(4096, 8192)));
    EXPECT_NE(std::string::npos, log.text().find("shrink interval is impossible"));

    // A longer one replaces the entry and its file and becomes the newest.
    ASSERT_EQ(0, store(0, 1 << 21, 4096));
    const std::string longer = pattern(16384, 97);
    // evict deletes 4096_8192, and the new range goes to the front.
    EXPECT_EQ(0, m_cache.update(0, 4096, 16384, longer.data()));
    EXPECT_FALSE(exists(slot(4096, 8192)));
    EXPECT_EQ(longer, readFile(slot(4096, 16384)));
    EXPECT_EQ("LRUCache\n4096 16384\n2097152 4096\n1048576 4096\n", entries());
    // 16384 + 4096 + 4096 = 24576 bytes in use.
    EXPECT_EQ(16384u + 4096u + 4096u, m_cache.stat().usage);
}

// The new copy is a new file: a file left at the path is unlinked, not
// overwritten in place, so another link to it keeps its bytes.
TEST_F(LRUCacheTest, StoringRemovesAFileLeftAtThePath) {
    const std::string leftover = m_dir.file("leftover");
    ASSERT_TRUE(writeFile(leftover, "old bytes"));
    // The hard link makes leftover and the slot path share one inode.
    ASSERT_EQ(0, ::link(leftover.c_str(), slot(0, 4096).c_str()));
    ASSERT_EQ(0, store(0, 0, 4096));
    // The write path unlinks the slot path first, so only that link goes away and leftover keeps
    // its bytes.
    EXPECT_EQ("old bytes", readFile(leftover));
    EXPECT_EQ(4096u, readFile(slot(0, 4096)).size());
    struct stat st;
    ASSERT_EQ(0, ::stat(slot(0, 4096).c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST_F(LRUCacheTest, IndexKeepsNewestFirstAndAPartialRecordFails) {
    ASSERT_EQ(0, store(0, 0, 4096));
    ASSERT_EQ(0, store(0, 4096, 8192));
    ASSERT_EQ(0, m_cache.flushIndexFile());
    const std::string index = m_dir.file("lru_index");
    // Newest first: the range at 4096, stored second, comes first.
    EXPECT_EQ(lruU64s({4096, 8192, 0, 4096}), readFile(index));
    struct stat st;
    ASSERT_EQ(0, ::stat(index.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);

    LRUCache resumed(index, folder());
    ASSERT_EQ(0, resumed.openIndexFile());
    EXPECT_EQ("LRUCache\n4096 8192\n0 4096\n", resumed.toDetailString());
    EXPECT_EQ(12288u, resumed.stat().usage);
    // The new cache has the class's default budget of 1 MiB, not the fixture's.
    EXPECT_EQ("LRUCache\nm_max_usage: 1048576\n", resumed.toString());

    // The names are relative to the disk's folder, whatever the data folder is.
    LRUCache lister(index, "/elsewhere");
    std::vector<std::string> names{"interval_index"};
    // listDataFile appends after the names already present.
    ASSERT_EQ(0, lister.listDataFile(names));
    EXPECT_EQ((std::vector<std::string>{"interval_index", "lru_data_folder/4096_8192",
                                        "lru_data_folder/0_4096"}),
              names);

    vanetest::LogCapture log;
    // 32 + 8 = 40 bytes: two records, then 8 bytes short of a third.
    ASSERT_TRUE(writeFile(index, readFile(index) + std::string(8, 'z')));
    LRUCache partial(index, folder());
    EXPECT_EQ(-1, partial.openIndexFile());
    EXPECT_EQ(2u, partial.entries().size());
    EXPECT_EQ(-1, partial.listDataFile(names));
    EXPECT_NE(std::string::npos, log.text().find("Cannot reload index in '" + index + "'"));
}

TEST_F(LRUCacheTest, CheckComparesEveryDataFileWithTheImage) {
    const std::string image = m_dir.file("image");
    std::string disk = pattern(3 * kLruMiB, 21);
    ASSERT_TRUE(writeFile(image, disk));
    // Ranges [4096, 2105344) and [0, 4096), each holding the image's own bytes.
    ASSERT_EQ(0, m_cache.update(0, 4096, 2 * kLruMiB + 4096, disk.data() + 4096));
    ASSERT_EQ(0, m_cache.update(0, 0, 4096, disk.data()));
    EXPECT_EQ(0, m_cache.check(image));

    vanetest::LogCapture log;
    // 2 MiB + 5000 falls in the range at 4096; that range is compared in pieces covering [4096,
    // 2101248) and [2101248, 2105344), and the flip lies in the second piece.
    disk[2 * kLruMiB + 5000] ^= 1;
    ASSERT_TRUE(writeFile(image, disk));
    EXPECT_EQ(-1, m_cache.check(image));
    EXPECT_NE(std::string::npos,
              log.text().find("ERR!!mem not same in image offset 4096, length:2101248"));
}

} // namespace

/*
 * Exercises CacheManager, CacheMetaLRU and LRUCache against real files in a temporary directory,
 * checking both behaviour and the exact state left on disk. Most CacheManager tests first build a
 * saved state with saveFiveThenSix. They then open a manager for a later version against some
 * reference version and inspect its records through slots(), its blocks through getBlock and its
 * files through exists(). Damage is put in by flipping single bytes, truncating or rewriting the
 * metadata, or placing directories where files are expected. The captured log is then searched for
 * the reason the code reports.
 */
#include "backup_buffer/cache_manager.h"
#include "backup_buffer/cache_meta_lru.h"
#include "backup_buffer/lru_cache.h"
#include "core/lib/crc32/crc32.h"
#include "core/lib/exception/exception.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

using namespace DedupEngine;
namespace ex = vanenvk::exception;
using vanetest::readFile;
using vanetest::writeFile;

namespace {

// Offsets used as block keys throughout; 3 * Y later serves as a fourth one.
const uint64_t X = 0;
const uint64_t Y = 131072;
const uint64_t Z = 262144;

// A whole block of one repeated byte. set accepts only CACHE_DATA_SIZE bytes, and a 4096-byte
// buffer throws.
std::string block(char fill) {
    return std::string(CACHE_DATA_SIZE, fill);
}

// Lowercase, two digits per byte, high nibble first: 0x5A becomes "5a". This lets the metadata
// file be compared as text.
std::string hexOf(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes) {
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

// F_OK tests only presence, so a directory at the path counts as existing too.
bool exists(const std::string &path) {
    return ::access(path.c_str(), F_OK) == 0;
}

// Changes one byte of a file in place.
void flipByte(const std::string &path, size_t position) {
    // Opening with in | out keeps the file's length and all other bytes. XOR with 0x01 always
    // changes the chosen byte.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(static_cast<std::streamoff>(position));
    const char old = static_cast<char>(file.get());
    file.seekp(static_cast<std::streamoff>(position));
    file.put(static_cast<char>(old ^ 0x01));
}

// Reduces a CacheMeta to offset and status, so that whole record lists compare with EXPECT_EQ.
// operator<< lets gtest print them on a mismatch.
struct Slot {
    uint64_t offset;
    uint32_t status;
    bool operator==(const Slot &o) const { return offset == o.offset && status == o.status; }
};

std::ostream &operator<<(std::ostream &out, const Slot &slot) {
    return out << "{" << slot.offset << ", " << slot.status << "}";
}

// Keeps the order records() returns; the expectations below read it as free slots first, then
// least to most recently used.
std::vector<Slot> slots(const CacheManager &cache) {
    std::vector<Slot> result;
    for (const CacheMeta &meta : cache.records()) {
        result.push_back(Slot{meta.offset, meta.status});
    }
    return result;
}

class CacheManagerTest : public ::testing::Test {
protected:
    vanenvk::Path stem() const { return vanenvk::Path::createPath(m_dir.file("disk.img")); }
    std::string file(const char *postfix) const { return m_dir.file("disk.img") + postfix; }

    // ref true reads the reference-version copy and false the new-version one. An empty string
    // stands for a miss, so expectations compare with "".
    std::string getBlock(CacheManager &cache, uint64_t offset, bool ref) {
        std::string out(CACHE_DATA_SIZE, '\0');
        return cache.get(offset, &out[0], out.size(), ref) ? out : std::string();
    }

    // The state a backup of version 6 on top of reference 5 leaves: X and Y of
    // version 5 (status 2), and the new Y and Z of version 6 (status 1).
    void saveFiveThenSix() {
        {
            // The first manager's scope closes before the second opens the same files.
            CacheManager first(stem(), 5, 0);
            first.set(X, block('a').data(), CACHE_DATA_SIZE);
            first.set(Y, block('b').data(), CACHE_DATA_SIZE);
            ASSERT_TRUE(first.save());
        }
        // Loading with reference 5 brings both saved blocks back with status 2. The new Y gets its
        // own record beside the old one, so Y appears twice.
        CacheManager second(stem(), 6, 5);
        second.set(Y, block('c').data(), CACHE_DATA_SIZE);
        second.set(Z, block('d').data(), CACHE_DATA_SIZE);
        ASSERT_EQ(slots(second), (std::vector<Slot>{{X, 2}, {Y, 2}, {Y, 1}, {Z, 1}}));
        ASSERT_TRUE(second.save());
    }

    // One directory per test; every file name is derived from disk.img inside it.
    vanetest::TempDir m_dir;
};

} // namespace

TEST_F(CacheManagerTest, SmallMetaFileIsByteExact) {
    CacheManager cache(stem(), 6, 5);
    cache.set(X, block(0x11).data(), CACHE_DATA_SIZE);
    cache.set(Y, block(0x5A).data(), CACHE_DATA_SIZE);
    // Spoil slot 0 so that its block is forgotten and the slot is free.
    flipByte(file(".data.tmp"), 10);
    std::string out(10, '\0');
    EXPECT_FALSE(cache.get(X + 5, &out[0], out.size(), false));
    ASSERT_TRUE(cache.save());
    // Header (reference 5, version 6, records CRC, header CRC), then a free
    // slot 0 as an empty record and Y in slot 1 with its CRC.
    EXPECT_EQ(hexOf(readFile(file(".meta"))),
              "6744496d00000000000000000000000500000000000000066"
              "7cca66c000000000000000000000000000000000000000000000000000000000000000019d45272"
              "0a000a0e080110808008180120bea7c3840d");
    EXPECT_FALSE(exists(file(".data.tmp")));
    EXPECT_FALSE(exists(file(".meta.tmp")));
    // Slot 1 begins at CACHE_DATA_SIZE in .data; slot 0's bytes are not checked.
    EXPECT_EQ(readFile(file(".data")).substr(CACHE_DATA_SIZE), block(0x5A));
}

TEST_F(CacheManagerTest, ReconciliationOfASavedFiveThenSix) {
    struct Case {
        uint64_t ref;
        std::vector<Slot> slots; // free ones first, then least to most recently used
        std::string y;           // the reference copy of Y afterwards ("" none)
        const char *logged;
        bool filesKept;
    };
    const Case cases[] = {
        // Version 6 did not become the base: its blocks are freed.
        {5,
         {{0, 0}, {0, 0}, {X, 2}, {Y, 2}},
         block('b'),
         "CacheManager drop last version: 6",
         true},
        // Version 6 is the base: its blocks are promoted, the older Y is freed.
        {6, {{0, 0}, {X, 2}, {Y, 2}, {Z, 2}}, block('c'), nullptr, true},
        {7, {}, "", "exception occur, drop cache: [", false},
        // No reference: nothing is read, the files wait to be overwritten.
        {0, {}, "", nullptr, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ref);
        // Rebuilt for every case, because the case with reference 7 removes the files and a load
        // may rewrite them.
        saveFiveThenSix();
        vanetest::LogCapture log;
        // The manager is for version 7; only the reference changes between cases.
        CacheManager cache(stem(), 7, c.ref);
        EXPECT_EQ(slots(cache), c.slots);
        EXPECT_EQ(getBlock(cache, Y, true), c.y);
        if (c.logged != nullptr) {
            EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
        } else {
            // Cases without an expected message must log no error at all.
            EXPECT_EQ(log.text().find("[ERROR]"), std::string::npos) << log.text();
        }
        EXPECT_EQ(exists(file(".meta")), c.filesKept);
        EXPECT_EQ(exists(file(".data")), c.filesKept);
    }
    {
        // Same load as the case with reference 7, this time checked for the reason that goes with
        // the drop: neither saved version is 7.
        saveFiveThenSix();
        vanetest::LogCapture log;
        CacheManager cache(stem(), 7, 7);
        EXPECT_NE(log.text().find("ref version not found"), std::string::npos) << log.text();
    }
}

TEST_F(CacheManagerTest, DamagedOrEmptyMetaStartsEmptyAndIsRemoved) {
    struct Case {
        const char *name;
        void (*damage)(const std::string &meta);
        const char *reason;
    };
    const Case cases[] = {
        {"record area", [](const std::string &m) { flipByte(m, 70); }, "meta crc check fail"},
        {"header", [](const std::string &m) { flipByte(m, 20); }, "Invalid header crc"},
        {"major version 1",
         [](const std::string &m) {
             std::string bytes = readFile(m);
             bytes[5] = 1;
             // A well-formed header of a newer program: fix up its CRC.
             const uint32_t crc = crc32(0, bytes.data(), 60);
             for (int i = 0; i < 4; ++i) {
                 bytes[60 + i] = static_cast<char>(crc >> (24 - 8 * i));
             }
             writeFile(m, bytes);
         },
         "Version not support for action read"},
        {"cut to its header", [](const std::string &m) { ::truncate(m.c_str(), 64); },
         "empty meta record"},
        {"cut inside its header", [](const std::string &m) { ::truncate(m.c_str(), 30); },
         "failed to read index header"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        saveFiveThenSix();
        c.damage(file(".meta"));
        vanetest::LogCapture log;
        // Reference 6 matches the saved version, so the damage alone causes the empty start.
        CacheManager cache(stem(), 7, 6);
        EXPECT_TRUE(cache.records().empty());
        EXPECT_NE(log.text().find(c.reason), std::string::npos) << log.text();
        // A rejected load deletes both files, not just the metadata.
        EXPECT_FALSE(exists(file(".meta")));
        EXPECT_FALSE(exists(file(".data")));
    }
}

TEST_F(CacheManagerTest, AnEmptySavedCacheIsRefusedAtTheNextLoad) {
    {
        CacheManager empty(stem(), 5, 0);
        ASSERT_TRUE(empty.save());
    }
    // A save with no records writes only the 64-byte header.
    EXPECT_EQ(readFile(file(".meta")).size(), 64u);
    vanetest::LogCapture log;
    CacheManager next(stem(), 6, 5);
    EXPECT_TRUE(next.records().empty());
    EXPECT_NE(log.text().find("exception occur, drop cache: ["), std::string::npos);
    EXPECT_NE(log.text().find("empty meta record"), std::string::npos) << log.text();
    EXPECT_FALSE(exists(file(".meta")));
}

TEST_F(CacheManagerTest, GetChecksRangeAndCrc) {
    CacheManager cache(stem(), 5, 0);
    char out[4096];
    EXPECT_FALSE(cache.get(Y, out, sizeof out, false));
    // Only a set creates the temporary data file.
    EXPECT_FALSE(exists(file(".data.tmp"))); // a miss touches no file
    cache.set(Y, block('b').data(), CACHE_DATA_SIZE);
    // A read inside one block may start anywhere in it: 4096 bytes from offset 100 of Y.
    EXPECT_TRUE(cache.get(Y + 100, out, sizeof out, false));
    EXPECT_EQ(std::string(out, 4), "bbbb");
    // This range runs 2048 bytes past the end of Y's block, so it throws rather than returning
    // false.
    EXPECT_THROW(cache.get(Y + CACHE_DATA_SIZE - 2048, out, sizeof out, false),
                 ex::InvalidArgument);
    flipByte(file(".data.tmp"), 7); // Y went into slot 0
    vanetest::LogCapture log;
    EXPECT_FALSE(cache.get(Y, out, sizeof out, false));
    EXPECT_NE(log.text().find("CacheMeta readData check crc fail"), std::string::npos);
    // The slot whose CRC failed stays as a free record; nothing else is left.
    EXPECT_EQ(slots(cache), (std::vector<Slot>{{0, 0}}));
}

TEST_F(CacheManagerTest, SetChecksAndKeepsTheReferenceCopy) {
    {
        CacheManager first(stem(), 5, 0);
        first.set(X, block('a').data(), CACHE_DATA_SIZE);
        ASSERT_TRUE(first.save());
    }
    CacheManager cache(stem(), 6, 5);
    // 4096 is not a block start, and a 4096-byte length is not a whole block; each throws.
    EXPECT_THROW(cache.set(4096, block('z').data(), CACHE_DATA_SIZE), ex::InvalidArgument);
    EXPECT_THROW(cache.set(Y, block('z').data(), 4096), ex::InvalidArgument);
    cache.set(X, block('n').data(), CACHE_DATA_SIZE);
    // Setting a block that the reference already holds adds a new-version record beside it,
    // without replacing it.
    EXPECT_EQ(slots(cache), (std::vector<Slot>{{X, 2}, {X, 1}}));
    EXPECT_EQ(getBlock(cache, X, true), block('a'));
    EXPECT_EQ(getBlock(cache, X, false), block('n'));
    try {
        // A second set of the same new-version block is refused with this message.
        cache.set(X, block('z').data(), CACHE_DATA_SIZE);
        ADD_FAILURE();
    } catch (const ex::InvalidArgument &error) {
        EXPECT_NE(std::string(error.what()).find("offset: llu is been set"), std::string::npos);
    }
    // update patches only a new-version block.
    EXPECT_TRUE(cache.update(X + 4096, "UPD", 3));
    // Three bytes go in at 4096 inside X's new copy; the bytes on either side stay 'n'.
    EXPECT_EQ(getBlock(cache, X, false).substr(4095, 5), "nUPDn");
    // Y has no record here, so update reports false instead of creating one.
    EXPECT_FALSE(cache.update(Y, "UPD", 3));
}

TEST_F(CacheManagerTest, LostNewCopyTakesTheReferenceCopyWithIt) {
    {
        CacheManager first(stem(), 5, 0);
        first.set(X, block('a').data(), CACHE_DATA_SIZE);
        ASSERT_TRUE(first.save());
    }
    CacheManager cache(stem(), 6, 5);
    cache.set(X, block('n').data(), CACHE_DATA_SIZE);
    flipByte(file(".data.tmp"), CACHE_DATA_SIZE + 1); // slot 1
    char out[16];
    EXPECT_FALSE(cache.get(X, out, sizeof out, false));
    // The reference copy lacks this version's writes: it must not answer.
    EXPECT_FALSE(cache.has(X, true));
    // Both of X's records end up free after the new copy's CRC failure.
    EXPECT_EQ(slots(cache), (std::vector<Slot>{{0, 0}, {0, 0}}));
}

TEST_F(CacheManagerTest, SaveAfterWhichTheNewBlocksLieInDataOnly) {
    CacheManager cache(stem(), 5, 0);
    cache.set(Y, block('b').data(), CACHE_DATA_SIZE);
    ASSERT_TRUE(cache.save());
    EXPECT_FALSE(exists(file(".data.tmp")));
    // save leaves Y's record listed with status 1.
    EXPECT_EQ(slots(cache), (std::vector<Slot>{{Y, 1}}));
    // The saved manager no longer serves its new version.
    char out[8];
    // The record stays, yet get misses: the block now lies only in .data, which holds exactly that
    // one block.
    EXPECT_FALSE(cache.get(Y, out, sizeof out, false));
    EXPECT_EQ(readFile(file(".data")), block('b'));
}

TEST_F(CacheManagerTest, StopBeforeTheRenameNeverServesAReusedSlotAsItsOldBlock) {
    saveFiveThenSix(); // Z of version 6 lies in slot 3
    const std::string oldMeta = readFile(file(".meta"));
    {
        // Version 6 did not become the base: Z's slot is freed and reused for W.
        CacheManager cache(stem(), 7, 5);
        // Version 7 on reference 5 frees Z's slot, and the new block at 3 * Y takes slot 3.
        cache.set(3 * Y, block('e').data(), CACHE_DATA_SIZE);
        ASSERT_TRUE(cache.save());
    }
    // The process stopped after the blocks reached ".data" but before the
    // rename: the previous metadata is still in place.
    ASSERT_TRUE(writeFile(file(".meta"), oldMeta));
    vanetest::LogCapture log;
    // The old metadata still names slot 3 for Z, whose bytes now belong to the block at 3 * Y.
    CacheManager next(stem(), 8, 6);
    EXPECT_EQ(getBlock(next, X, true), block('a'));
    EXPECT_EQ(getBlock(next, Y, true), block('c'));
    EXPECT_EQ(getBlock(next, Z, true), "");
    // has answers false as well, so the record itself is gone and not only the read refused.
    EXPECT_FALSE(next.has(Z, true));
}

TEST_F(CacheManagerTest, StopAfterTheRenameLeavesOnlyHarmlessLeftovers) {
    saveFiveThenSix();
    // A process that stopped after the rename left its temporary files behind.
    ASSERT_TRUE(writeFile(file(".meta.tmp"), "half"));
    // Junk temporary files: a half metadata file and three blocks of '?'.
    ASSERT_TRUE(writeFile(file(".data.tmp"), block('?') + block('?') + block('?')));
    {
        CacheManager next(stem(), 7, 6);
        // Z comes from .data, not from the junk in .data.tmp.
        EXPECT_EQ(getBlock(next, Z, true), block('d'));
        next.set(X, block('f').data(), CACHE_DATA_SIZE);
        EXPECT_EQ(getBlock(next, X, false), block('f'));
        // The save must replace both leftovers with its own files and then remove them.
        ASSERT_TRUE(next.save());
    }
    EXPECT_FALSE(exists(file(".meta.tmp")));
    EXPECT_FALSE(exists(file(".data.tmp")));
    CacheManager after(stem(), 8, 7);
    EXPECT_EQ(getBlock(after, X, true), block('f'));
    // The next version sees X's new block as its reference copy, and Y is carried over from
    // version 6.
    EXPECT_EQ(getBlock(after, Y, true), block('c'));
}

TEST_F(CacheManagerTest, FailedRenameIsReportedAndTheOldStateStays) {
    // A non-empty directory at .meta makes the rename of the temporary metadata fail.
    ASSERT_EQ(::mkdir(file(".meta").c_str(), 0700), 0);
    ASSERT_TRUE(writeFile(file(".meta") + "/occupied", "x"));
    vanetest::LogCapture log;
    {
        CacheManager cache(stem(), 5, 0);
        cache.set(Y, block('b').data(), CACHE_DATA_SIZE);
        EXPECT_FALSE(cache.save());
        EXPECT_NE(log.text().find("failed to rename["), std::string::npos) << log.text();
    }
    // After the failed save the temporary metadata is gone and the directory is untouched.
    EXPECT_FALSE(exists(file(".meta.tmp")));
    EXPECT_TRUE(exists(file(".meta") + "/occupied"));
}

TEST_F(CacheManagerTest, DropKeepsTemporaryFilesForTheDestructorWhichNeverThrows) {
    saveFiveThenSix();
    {
        CacheManager cache(stem(), 7, 6);
        cache.set(X, block('q').data(), CACHE_DATA_SIZE);
        ASSERT_TRUE(writeFile(file(".meta.tmp"), "partial"));
        // drop empties the records and removes .meta and .data at once; the temporary files stay
        // until the destructor.
        cache.drop();
        EXPECT_TRUE(cache.records().empty());
        EXPECT_FALSE(exists(file(".meta")));
        EXPECT_FALSE(exists(file(".data")));
        EXPECT_TRUE(exists(file(".meta.tmp")));
        EXPECT_TRUE(exists(file(".data.tmp")));
    }
    EXPECT_FALSE(exists(file(".meta.tmp")));
    EXPECT_FALSE(exists(file(".data.tmp")));
    // A temporary name that cannot be removed is logged, not raised.
    ASSERT_EQ(::mkdir(file(".data.tmp").c_str(), 0700), 0);
    // A non-empty directory at .data.tmp cannot be removed as a file.
    ASSERT_TRUE(writeFile(file(".data.tmp") + "/x", "x"));
    vanetest::LogCapture log;
    // The braces hold the whole life of the manager, so the destructor is covered by
    // EXPECT_NO_THROW.
    EXPECT_NO_THROW({ CacheManager cache(stem(), 8, 0); });
    EXPECT_NE(log.text().find("failed to remove["), std::string::npos) << log.text();
}

TEST(CacheMetaLRUTest, AddUnsetAndPop) {
    CacheMetaLRU lru;
    // A null pointer, a default CacheMeta, pop on an empty LRU and unset of an unknown key each
    // throw.
    EXPECT_THROW(lru.add(nullptr), ex::InvalidArgument);
    EXPECT_THROW(lru.add(std::make_unique<CacheMeta>()), ex::InvalidArgument);
    EXPECT_THROW(lru.pop(), ex::Exception);
    EXPECT_THROW(lru.unset(5), ex::InvalidArgument);
    auto meta = [](uint32_t idx, uint64_t offset, CacheMeta::VersionStatus status) {
        auto m = std::make_unique<CacheMeta>();
        m->data_idx = idx;
        m->data_crc = 77;
        m->offset = offset;
        m->status = status;
        return m;
    };
    lru.add(meta(0, Y, CacheMeta::STATUS_NEW_VERSION));
    // The new record at Y is keyed Y and the reference record Y + 1, so both fit in one LRU. A
    // second reference record at Y collides and throws.
    lru.add(meta(1, Y, CacheMeta::STATUS_REF_VERSION));
    EXPECT_THROW(lru.add(meta(2, Y, CacheMeta::STATUS_REF_VERSION)), ex::InvalidArgument);
    EXPECT_TRUE(lru.has(Y + 1));
    lru.get(Y, true); // now the most recently used
    // get moved key Y to the front, so the oldest is the reference record with key Y + 1, its CRC
    // intact.
    std::unique_ptr<CacheMeta> oldest = lru.pop();
    EXPECT_EQ(oldest->getKey(), Y + 1);
    EXPECT_EQ(oldest->data_crc, 77u);
    // unset returns the record reset to a free slot: data_idx is kept, while status, offset and
    // CRC become 0.
    std::unique_ptr<CacheMeta> freed = lru.unset(Y);
    EXPECT_EQ(freed->data_idx, 0u);
    EXPECT_EQ(freed->status, CacheMeta::STATUS_FREE);
    EXPECT_EQ(freed->offset, 0u);
    EXPECT_EQ(freed->data_crc, 0u);
    CacheMeta odd;
    // A status outside the known ones has no key and throws.
    odd.status = static_cast<CacheMeta::VersionStatus>(3);
    EXPECT_THROW(odd.getKey(), ex::Exception);
}

TEST(LRUCacheTest, EvictsTheLeastRecentlyUsedThroughTheCallback) {
    std::vector<int> evicted;
    // Capacity 2 from the template argument. The callback gets each key that leaves the cache,
    // whether through eviction, erase or clear.
    LRUCache<int, int, 2> lru([&](const int &key, int &) { evicted.push_back(key); });
    lru.set(1, std::make_unique<int>(10));
    lru.set(2, std::make_unique<int>(20));
    EXPECT_EQ(*lru.get(1), 10); // 2 is now the oldest
    lru.set(3, std::make_unique<int>(30));
    EXPECT_EQ(evicted, (std::vector<int>{2}));
    // Erasing an absent key does not call the callback.
    lru.erase(42);
    lru.erase(1);
    lru.set(4, std::make_unique<int>(40));
    lru.clear();
    // clear reports the remaining keys 3 and 4 in that order and leaves the cache empty.
    EXPECT_EQ(evicted, (std::vector<int>{2, 1, 3, 4}));
    EXPECT_TRUE(lru.empty());
    LRUCache<int, int, 5> roomy;
    roomy.set(7, std::make_unique<int>(1));
    // Setting a key that is already present throws, even with room to spare and without a
    // callback.
    EXPECT_THROW(roomy.set(7, std::make_unique<int>(2)), ex::DedupEngine::DedupException);
}

/*
 * Tests the on-disk read cache between backup reads and a server. A miss fetches an aligned half
 * megabyte and stores it as 128 KiB blocks. Later reads of those blocks come from the cache, and 4
 * KiB updates patch the cached blocks of the current version. Each buffer opens with a current and
 * a reference version, and checkpoint turns the current version's data into what a later version
 * reads as its reference. A fake server records every fetch and can cap what one delivers, so
 * tests check both bytes and fetch counts; further tests cover file modes, locks, range clipping
 * and the folder helpers.
 */
#include "backup_buffer/cache_manager.h"
#include "backup_buffer/cache_meta_lru.h"
#include "backup_buffer/read_buffer.h"
#include "backup_buffer/tests/data_range_print.h"
#include "core/lib/exception/exception.h"
#include "core/lib/path/path.h"
#include "testing/support/byte_pattern.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace DedupEngine;
namespace ex = vanenvk::exception;
using vanetest::readFile;

namespace {

const size_t IMAGE_SIZE = 2 * 1024 * 1024;

// The server's copy of the image; counts what is fetched from it.
struct FakeServer {
    // A fixed 2 MiB pattern stands for the whole image.
    std::string image = vanetest::pattern(IMAGE_SIZE, 3);
    std::vector<std::pair<uint64_t, size_t>> calls;
    size_t deliver = SIZE_MAX; // cap on the bytes one fetch delivers

    FetchFunction fetch() {
        return [this](uint64_t offset, char *buffer, size_t length) {
            calls.emplace_back(offset, length);
            size_t n = std::min(length, deliver);
            // Nothing is delivered at or past the image's end, and otherwise the count is clipped
            // to what is left; an empty result carries no range.
            n = offset >= image.size() ? 0 : std::min<size_t>(n, image.size() - offset);
            std::memcpy(buffer, image.data() + offset, n);
            DataRanges ranges;
            if (n > 0) {
                ranges.push_back(DataRange{offset, n, DATA_SRC_SERVER});
            }
            return ReadResult{n, ranges};
        };
    }
    std::string bytes(uint64_t offset, size_t length) const { return image.substr(offset, length); }
};

bool cacheFileExists(const std::string &path) {
    return ::access(path.c_str(), F_OK) == 0;
}

mode_t modeOf(const std::string &path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // Keeps only the permission bits, so type bits do not disturb comparisons with 0700 or 0600.
    return info.st_mode & 07777;
}

// Changes one byte of a file in place.
void flipCachedByte(const std::string &path, size_t position) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(static_cast<std::streamoff>(position));
    const char old = static_cast<char>(file.get());
    file.seekp(static_cast<std::streamoff>(position));
    // Flipping the lowest bit guarantees the byte differs from before.
    file.put(static_cast<char>(old ^ 0x01));
}

class ReadBufferTest : public ::testing::Test {
protected:
    // cur and ref are the current and reference version numbers; every buffer uses image
    // vol/disk.img under the temp dir.
    std::unique_ptr<ReadBuffer> open(uint64_t cur, uint64_t ref, FetchFunction fetch) {
        return std::make_unique<ReadBuffer>(base(), "vol/disk.img", cur, ref, std::move(fetch));
    }
    vanenvk::Path base() const { return vanenvk::Path::createPath(m_dir.path()); }
    std::string file(const char *postfix) const {
        // Cache files sit at @read_cache/vol/disk.img plus a postfix such as .meta, .data or
        // .data.tmp.
        return m_dir.file("@read_cache/vol/disk.img") + postfix;
    }
    // Reads 4 KiB and keeps the bytes.
    ReadResult read(ReadBuffer &buffer, uint64_t offset, std::string *bytes = nullptr) {
        std::string out(READ_SIZE, '\0');
        ReadResult result = buffer.read(offset, &out[0], out.size());
        if (bytes != nullptr) {
            *bytes = out;
        }
        return result;
    }

    vanetest::TempDir m_dir;
    FakeServer m_server;
};

} // namespace

TEST_F(ReadBufferTest, MissFetchesHalfAMegabyteAndStoresFourBlocks) {
    auto buffer = open(6, 0, m_server.fetch());
    std::string bytes;
    // 135168 lies in block 131072, so the fetch starts at that block and reads 524288 bytes, four
    // blocks up to 655360.
    const uint64_t offset = 131072 + 4096;
    ReadResult result = read(*buffer, offset, &bytes);
    EXPECT_EQ(m_server.calls, (std::vector<std::pair<uint64_t, size_t>>{{131072, 524288}}));
    EXPECT_EQ(result.first, READ_SIZE);
    EXPECT_EQ(result.second, (DataRanges{{offset, 4096, DATA_SRC_SERVER}}));
    EXPECT_EQ(bytes, m_server.bytes(offset, 4096));
    for (uint64_t block : {131072u, 262144u, 393216u, 524288u}) {
        EXPECT_TRUE(buffer->cache().has(block, false)) << block;
    }
    // Block 0 was not part of the fetch.
    EXPECT_FALSE(buffer->cache().has(0, false));
    // The rest of the read-ahead now comes from the cache.
    result = read(*buffer, 524288 + 126976, &bytes);
    EXPECT_EQ(m_server.calls.size(), 1u);
    EXPECT_EQ(result.second, (DataRanges{{524288 + 126976, 4096, DATA_SRC_READ_CACHE}}));
    EXPECT_EQ(bytes, m_server.bytes(524288 + 126976, 4096));
}

TEST_F(ReadBufferTest, ShortFetchStoresOneFullAndOnePaddedBlock) {
    // Of the 524288 bytes asked for, only 200000 arrive: block 0 whole and 200000 - 131072 = 68928
    // bytes of block 131072.
    m_server.deliver = 200000;
    auto buffer = open(6, 0, m_server.fetch());
    std::string bytes;
    read(*buffer, 0, &bytes);
    EXPECT_TRUE(buffer->cache().has(0, false));
    EXPECT_TRUE(buffer->cache().has(131072, false));
    EXPECT_FALSE(buffer->cache().has(262144, false));
    EXPECT_FALSE(buffer->cache().has(393216, false));
    std::string padded(CACHE_DATA_SIZE, '\0');
    ASSERT_TRUE(buffer->cache().get(131072, &padded[0], padded.size(), false));
    EXPECT_EQ(padded.substr(0, 68928), m_server.bytes(131072, 68928));
    // The rest of the partial block is stored as zeros.
    EXPECT_EQ(padded.substr(68928), std::string(CACHE_DATA_SIZE - 68928, '\0'));
    // A read across the cut answers delivered bytes, then zeros, from the cache.
    read(*buffer, 196608, &bytes);
    EXPECT_EQ(bytes.substr(0, 3392), m_server.bytes(196608, 3392));
    EXPECT_EQ(bytes.substr(3392), std::string(4096 - 3392, '\0'));
    EXPECT_EQ(m_server.calls.size(), 1u);
}

TEST_F(ReadBufferTest, NothingToFetch) {
    m_server.deliver = 0;
    auto buffer = open(6, 0, m_server.fetch());
    std::string bytes;
    ReadResult result = read(*buffer, 8192, &bytes);
    // A fetch that delivers nothing still answers the full length as zeros, with no source range
    // and no cache record.
    EXPECT_EQ(result.first, READ_SIZE);
    EXPECT_TRUE(result.second.empty());
    EXPECT_EQ(bytes, std::string(4096, '\0'));
    EXPECT_TRUE(buffer->cache().records().empty());

    // Without a fetch function the read returns 0 bytes and leaves the caller's buffer unchanged.
    auto noFetch = open(7, 0, FetchFunction());
    std::string untouched(READ_SIZE, 'u');
    result = noFetch->read(8192, &untouched[0], untouched.size());
    EXPECT_EQ(result.first, 0u);
    EXPECT_TRUE(result.second.empty());
    EXPECT_EQ(untouched, std::string(READ_SIZE, 'u'));
}

TEST_F(ReadBufferTest, MisalignedReadsAndUpdatesAreRefused) {
    auto buffer = open(6, 0, m_server.fetch());
    std::vector<char> out(8192);
    // Reads and updates need 4096-aligned offsets and a length of exactly 4096; none of these
    // calls reaches the server.
    EXPECT_THROW(buffer->read(4097, out.data(), 4096), ex::InvalidArgument);
    EXPECT_THROW(buffer->read(4096, out.data(), 8192), ex::InvalidArgument);
    EXPECT_THROW(buffer->update(4097, out.data(), 4096), ex::InvalidArgument);
    try {
        buffer->update(0, out.data(), 8192);
        ADD_FAILURE();
    } catch (const ex::InvalidArgument &error) {
        EXPECT_NE(std::string(error.what()).find("size[8192] should be 4096"), std::string::npos);
    }
    EXPECT_TRUE(m_server.calls.empty());
}

TEST_F(ReadBufferTest, UpdatesFollowWhatIsCached) {
    {
        // Version 5 caches blocks 0 to 393216 and checkpoints them, so version 6 sees them only as
        // its reference.
        auto first = open(5, 0, m_server.fetch());
        read(*first, 0);
        ASSERT_TRUE(first->checkpoint());
    }
    auto buffer = open(6, 5, m_server.fetch());
    const std::string written(4096, 'W');
    // Not cached at all: a write brings nothing into the cache.
    buffer->update(1048576, written.data(), written.size());
    EXPECT_FALSE(buffer->cache().has(1048576, false));
    // Cached for the reference only: copied, the reference copy stays.
    buffer->update(131072 + 8192, written.data(), written.size());
    ASSERT_TRUE(buffer->cache().has(131072, false));
    std::string copy(CACHE_DATA_SIZE, '\0');
    // The new copy holds the reference block with the write at 8192 in it, while reading with true
    // still returns the reference copy unchanged.
    ASSERT_TRUE(buffer->cache().get(131072, &copy[0], copy.size(), false));
    std::string expected = m_server.bytes(131072, CACHE_DATA_SIZE);
    expected.replace(8192, 4096, written);
    EXPECT_TRUE(copy == expected);
    ASSERT_TRUE(buffer->cache().get(131072, &copy[0], copy.size(), true));
    EXPECT_TRUE(copy == m_server.bytes(131072, CACHE_DATA_SIZE));
    // Cached for the new version: patched in place, read back from the cache.
    const std::string again(4096, 'V');
    buffer->update(131072, again.data(), again.size());
    std::string bytes;
    EXPECT_EQ(read(*buffer, 131072, &bytes).second,
              (DataRanges{{131072, 4096, DATA_SRC_READ_CACHE}}));
    EXPECT_EQ(bytes, again);
    // The only fetch is version 5's first read.
    EXPECT_EQ(m_server.calls.size(), 1u);
}

TEST_F(ReadBufferTest, FetchedDataNeverReplacesABlockOfTheNewVersion) {
    auto buffer = open(6, 0, m_server.fetch());
    read(*buffer, 0);
    const std::string written(4096, 'W');
    buffer->update(131072, written.data(), written.size());
    // Lose block 0 so that the next read fetches the same half megabyte again.
    flipCachedByte(file(".data.tmp"), 3);
    read(*buffer, 0);
    // The damaged block forces a second fetch of 0..524288, which also covers block 131072 again.
    EXPECT_EQ(m_server.calls.size(), 2u);
    std::string bytes;
    // That second fetch left the updated block 131072 as written.
    EXPECT_EQ(read(*buffer, 131072, &bytes).second,
              (DataRanges{{131072, 4096, DATA_SRC_READ_CACHE}}));
    EXPECT_EQ(bytes, written);
}

TEST_F(ReadBufferTest, BlockFailingItsCrcGoesBackToTheServerNotToTheOlderCopy) {
    {
        auto first = open(5, 0, m_server.fetch());
        read(*first, 0);
        ASSERT_TRUE(first->checkpoint());
    }
    auto buffer = open(6, 5, m_server.fetch());
    const std::string written(4096, 'W');
    buffer->update(0, written.data(), written.size()); // new copy of block 0 in slot 4
    // Damages the new copy of block 0, five bytes into slot 4 of the current version's data file.
    flipCachedByte(file(".data.tmp"), 4 * CACHE_DATA_SIZE + 5);
    m_server.image.replace(0, 4096, written); // what the server has received by now
    std::string bytes;
    // The read passes over both the damaged copy and the reference copy and goes to the server.
    EXPECT_EQ(read(*buffer, 0, &bytes).second, (DataRanges{{0, 4096, DATA_SRC_SERVER}}));
    EXPECT_EQ(bytes, written);
    EXPECT_EQ(m_server.calls.size(), 2u);
    // The stale reference copy is gone with it, so it can never answer later.
    EXPECT_FALSE(buffer->cache().has(0, true));
}

TEST_F(ReadBufferTest, TwoBackupsOfOneImageReadUnchangedBlocksFromData) {
    const uint64_t A = 0x1111, B = 0x2222, C = 0x3333;
    const std::vector<uint64_t> offsets = {0, 4096, 655360, 1048576 + 8192};
    {
        auto backupA = open(A, 0, m_server.fetch());
        for (uint64_t offset : offsets) {
            // The read at 0 fetches 0..524288, which covers 4096; 655360 is block-aligned, and its
            // fetch of 655360..1179648 covers 1056768.
            read(*backupA, offset);
        }
        ASSERT_TRUE(backupA->checkpoint());
    }
    const size_t fetchesOfA = m_server.calls.size();
    EXPECT_EQ(fetchesOfA, 2u); // the second read-ahead covers the last offset too
    EXPECT_FALSE(cacheFileExists(file(".data.tmp")));
    const std::string written(4096, 'B');
    {
        // B reads with A as reference: every offset is answered from the cache and nothing is
        // fetched.
        auto backupB = open(B, A, m_server.fetch());
        for (uint64_t offset : offsets) {
            std::string bytes;
            EXPECT_EQ(read(*backupB, offset, &bytes).second,
                      (DataRanges{{offset, 4096, DATA_SRC_READ_CACHE}}));
            EXPECT_EQ(bytes, m_server.bytes(offset, 4096)) << offset;
        }
        // Nothing of this version was stored: every answer came from ".data".
        EXPECT_FALSE(cacheFileExists(file(".data.tmp")));
        // Only this block changes in B; after the checkpoint C reads the new bytes at 655360 and
        // A's bytes at 4096, still without fetching.
        backupB->update(655360, written.data(), written.size());
        ASSERT_TRUE(backupB->checkpoint());
    }
    EXPECT_EQ(m_server.calls.size(), fetchesOfA);
    auto backupC = open(C, B, m_server.fetch());
    std::string bytes;
    read(*backupC, 655360, &bytes);
    EXPECT_EQ(bytes, written);
    read(*backupC, 4096, &bytes);
    EXPECT_EQ(bytes, m_server.bytes(4096, 4096));
    EXPECT_EQ(m_server.calls.size(), fetchesOfA);
}

TEST_F(ReadBufferTest, CacheUnderHalcyraRootIsPrivateToItsOwner) {
    // Points the root variable at the temp dir so the cache volume resolves below it.
    vanetest::ScopedEnv root("HALCYRA_ROOT", m_dir.path());
    const std::string volume = macCacheVolume();
    EXPECT_EQ(volume, m_dir.path() + "/Library/Norvane/Halcyra/Halcyra_Reserved");
    // mkdirRecursive returns the full path it created, which equals the volume.
    ASSERT_EQ(ReadBuffer::mkdirRecursive(base(), "Library/Norvane/Halcyra/Halcyra_Reserved"),
              volume);
    // With umask 0 the modes seen are exactly the ones the code asks for.
    const mode_t oldMask = ::umask(0);
    {
        ReadBuffer buffer(vanenvk::Path::createPath(volume), "sub/disk.img", 9, 0,
                          m_server.fetch());
        read(buffer, 0);
        const std::string stem = volume + "/@read_cache/sub/disk.img";
        EXPECT_EQ(modeOf(volume + "/@read_cache"), 0700u);
        EXPECT_EQ(modeOf(volume + "/@read_cache/sub"), 0700u);
        EXPECT_EQ(modeOf(stem + ".data.tmp"), 0600u);
        // The .meta and .data files appear only with the checkpoint.
        ASSERT_TRUE(buffer.checkpoint());
        EXPECT_EQ(modeOf(stem + ".meta"), 0600u);
        EXPECT_EQ(modeOf(stem + ".data"), 0600u);
    }
    ::umask(oldMask);
}

TEST_F(ReadBufferTest, NoFileIsLockedWhileTheImageIsOpen) {
    {
        auto first = open(5, 0, m_server.fetch());
        read(*first, 0);
        ASSERT_TRUE(first->checkpoint());
    }
    auto buffer = open(6, 5, m_server.fetch());
    buffer->update(0, std::string(4096, 'W').data(), 4096);
    // Callers take turns; the cache itself holds no lock another opener could meet.
    for (const char *postfix : {".meta", ".data", ".data.tmp"}) {
        // Each cache file exists after the checkpoint and the update, and an exclusive
        // non-blocking lock on it succeeds while the buffer is open.
        const int fd = ::open(file(postfix).c_str(), O_RDWR);
        ASSERT_GE(fd, 0) << postfix;
        EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << postfix;
        ::close(fd);
    }
}

TEST(ExtractDataRange, ClipsToTheWindow) {
    struct Case {
        uint64_t offset, length;
        DataRanges in, out;
    };
    // Ranges are clipped to [offset, offset + length). A range ending at the window's start or
    // starting at its end is dropped, and the second case also drops the range with source 0.
    const Case cases[] = {
        {4096, 4096, {{0, 8192, 4}, {8192, 4096, 4}}, {{4096, 4096, 4}}},
        {4096,
         4096,
         {{0, 5000, 4}, {5000, 100, 0}, {5100, 5000, 2}},
         {{4096, 904, 4}, {5100, 3092, 2}}},
        {4096, 4096, {{0, 4096, 4}, {4096, 10, 3}}, {{4096, 10, 3}}},
        {0, 4096, {}, {}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ReadBuffer::extractDataRange(c.offset, c.length, c.in), c.out);
    }
}

TEST(ReadBufferFolders, PathsAreCheckedAndStayBelowTheBase) {
    vanetest::TempDir dir;
    const vanenvk::Path base = vanenvk::Path::createPath(dir.path());
    try {
        // A relative base is refused, with both arguments in the message.
        ReadBuffer::mkdirRecursive(vanenvk::Path::createPath("rel/base"), "a");
        ADD_FAILURE();
    } catch (const ex::InvalidArgument &error) {
        EXPECT_NE(std::string(error.what()).find("Invalid path base[rel/base], relDir[a]"),
                  std::string::npos);
    }
    // Both helpers refuse an empty relative directory.
    EXPECT_THROW(ReadBuffer::mkdirRecursive(base, ""), ex::InvalidArgument);
    EXPECT_THROW(ReadBuffer::prepareDir(base, ""), ex::InvalidArgument);
    ASSERT_TRUE(vanetest::writeFile(dir.file("plain"), "x"));
    // Descending through a plain file throws NotDir, while naming the file itself throws
    // InvalidArgument.
    EXPECT_THROW(ReadBuffer::mkdirRecursive(base, "plain/below"), ex::DedupEngine::NotDir);
    try {
        ReadBuffer::mkdirRecursive(base, "plain");
        ADD_FAILURE();
    } catch (const ex::InvalidArgument &error) {
        EXPECT_NE(std::string(error.what())
                      .find("path[" + dir.file("plain") + "] exists but not directory"),
                  std::string::npos)
            << error.what();
    }
    // A link in the way is not followed out of the base.
    ASSERT_EQ(::mkdir(dir.file("elsewhere").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), dir.file("link").c_str()), 0);
    // The link leads out of the base, so nothing is created at its target.
    EXPECT_THROW(ReadBuffer::mkdirRecursive(base, "link/x"), ex::InvalidArgument);
    EXPECT_FALSE(cacheFileExists(dir.file("elsewhere/x")));
    // A path that climbs out with .. is refused.
    EXPECT_THROW(ReadBuffer::prepareDir(base, "@read_cache/../../escape.img"),
                 std::invalid_argument);
    // The doubled slash collapses; prepareDir creates the parent folders and returns the file path
    // without creating the file.
    EXPECT_EQ(ReadBuffer::prepareDir(base, "@read_cache//abs/disk.img"),
              dir.path() + "/@read_cache/abs/disk.img");
    EXPECT_TRUE(cacheFileExists(dir.file("@read_cache/abs")));
    EXPECT_FALSE(cacheFileExists(dir.file("@read_cache/abs/disk.img")));
    // An absolute image name still lands below the base.
    ReadBuffer buffer(base, "/Volumes/x.img", 1, 0, FetchFunction());
    EXPECT_TRUE(cacheFileExists(dir.file("@read_cache/Volumes")));
}

/*
 * Tests KextDevice: how fixedRegions places three fixed windows of a container onto the image
 * file's extents, how a device with a cache folder lays out its files, and how reads are served
 * from the fixed regions and then from ranges fetched into the LRU cache. The files are a sparse
 * image, the interval data and index files, an LRU index and an LRU data folder. The cache tests
 * build a device in a temporary folder, calling initialize before initializeCache. After
 * deinitialize, a later device resumes the folder with initializeCbt. Other tests check failure
 * paths through captured log text, the stat dumps, and that a destroyed device gives back its
 * descriptors.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kext/cache/interval_cache.h"
#include "kext/cache/lru_cache.h"
#include "kext/kext_device.h"
#include "testing/support/byte_pattern.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"

namespace {

using vanetest::pattern;
using vanetest::readFile;
using vanetest::TempDir;
using vanetest::writeFile;
using Extent = KextDevice::Extent;

// Named apart from the MiB of the fixture header so the two cannot clash when both are in scope.
const uint64_t kDeviceMiB = 1024 * 1024;
const uint64_t kGiB = 1024 * kDeviceMiB;

// On a failed stat the expectation records the path and a zeroed struct is returned, so the
// caller's checks fail instead of reading garbage.
struct stat statOf(const std::string &path) {
    struct stat st = {};
    EXPECT_EQ(0, ::stat(path.c_str(), &st)) << path;
    return st;
}

// The count includes ".", ".." and the directory's own descriptor while it is open, but every call
// adds the same amount, so only differences between calls are meaningful. Without /proc it returns
// 0.
int openDescriptors() {
    int count = 0;
    if (DIR *dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir))
            ++count;
        ::closedir(dir);
    }
    return count;
}

// Each case gives a container size and the image file's extents as disk ranges. The expected
// regions are disk ranges: window 1 is 200 MiB at the file's start, window 2 is 400 MiB and window
// 3 is 50 MiB, at file offsets that depend on the container size. At 100 GiB they sit at 1596 and
// 22580 MiB; from 140 GiB on they sit at 2095 and 23581 MiB. Windows are cut at the file's end and
// split at extent boundaries.
TEST(KextDeviceWindowsTest, FixedRegionsOfTheThreeWindows) {
    const uint64_t P = 40 * kGiB, P2 = 90 * kGiB;
    struct Case {
        const char *name;
        uint64_t containerSize;
        std::vector<Extent> extents;
        std::vector<Extent> regions;
    };
    const std::vector<Extent> longExtent = {{P, 30 * kGiB}};
    // Traces: with two 150 MiB extents, window 1 takes the first extent whole and 50 MiB of the
    // second. With a 1700 MiB first extent, window 2 starts 1596 MiB in, keeps 104 MiB there and
    // takes the other 296 MiB from the next extent's start. Window 3 lies beyond both files and
    // adds nothing.
    const Case cases[] = {
        {"100 GiB, one extent",
         100 * kGiB,
         longExtent,
         {{P, 200 * kDeviceMiB},
          {P + 1596 * kDeviceMiB, 400 * kDeviceMiB},
          {P + 22580 * kDeviceMiB, 50 * kDeviceMiB}}},
        {"139 GiB",
         139 * kGiB,
         longExtent,
         {{P, 200 * kDeviceMiB},
          {P + 2220 * kDeviceMiB, 400 * kDeviceMiB},
          {P + 23828 * kDeviceMiB, 50 * kDeviceMiB}}},
        {"just under 140 GiB takes the first formulas",
         140 * kGiB - 1,
         longExtent,
         {{P, 200 * kDeviceMiB},
          {P + 2220 * kDeviceMiB, 400 * kDeviceMiB},
          {P + 23828 * kDeviceMiB, 50 * kDeviceMiB}}},
        {"140 GiB",
         140 * kGiB,
         longExtent,
         {{P, 200 * kDeviceMiB},
          {P + 2095 * kDeviceMiB, 400 * kDeviceMiB},
          {P + 23581 * kDeviceMiB, 50 * kDeviceMiB}}},
        {"under 1 GiB: window 2 adds nothing",
         512 * kDeviceMiB,
         longExtent,
         {{P, 200 * kDeviceMiB}, {P + 19380 * kDeviceMiB, 50 * kDeviceMiB}}},
        {"under 1 GiB with a short image file",
         512 * kDeviceMiB,
         {{P, 1 * kGiB}},
         {{P, 200 * kDeviceMiB}}},
        {"two extents of 150 MiB",
         100 * kGiB,
         {{P, 150 * kDeviceMiB}, {P2, 150 * kDeviceMiB}},
         {{P, 150 * kDeviceMiB}, {P2, 50 * kDeviceMiB}}},
        {"window 2 across an extent boundary",
         100 * kGiB,
         {{P, 1700 * kDeviceMiB}, {P2, 1 * kGiB}},
         {{P, 200 * kDeviceMiB},
          {P + 1596 * kDeviceMiB, 104 * kDeviceMiB},
          {P2, 296 * kDeviceMiB}}},
        {"a window beyond the image file adds nothing",
         100 * kGiB,
         {{P, 2 * kGiB}},
         {{P, 200 * kDeviceMiB}, {P + 1596 * kDeviceMiB, 400 * kDeviceMiB}}},
        {"small container: window 2 begins inside window 1",
         2 * kGiB,
         {{P, 1 * kGiB}},
         {{P, 200 * kDeviceMiB}, {P + 28 * kDeviceMiB, 400 * kDeviceMiB}}},
        {"no extents", 100 * kGiB, {}, {}},
    };
    for (const Case &c : cases) {
        // Labels any failed expectation with the case name, since all cases share one loop.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.regions, KextDevice::fixedRegions(c.containerSize, c.extents));
    }
}

TEST(KextDeviceTest, MediaNamesAreUniqueWithinTheProcess) {
    KextDevice first;
    KextDevice second;
    // The six-digit prefix is checked on the first name only; the second is only required to
    // differ.
    const std::string name = first.getMediaName();
    EXPECT_NE(name, second.getMediaName());
    ASSERT_GE(name.size(), 6u);
    for (size_t i = 0; i < 6; ++i)
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(name[i]))) << name;
    // A fresh device has no id (-1) and is not marked for removal.
    EXPECT_EQ(-1, first.getDeviceId());
    EXPECT_FALSE(first.isRemove());
}

TEST(KextDeviceTest, DeviceWithoutCacheFolderRefusesContent) {
    KextDevice device;
    // Initialising with a size alone creates no cache folder, so every content and cache call
    // below must fail with -1.
    ASSERT_EQ(0, device.initialize(10 * kGiB));
    EXPECT_EQ(10 * kGiB, device.getSize());
    const std::string data = pattern(4096, 1);
    std::vector<char> buf(4096);
    uint64_t got = 0;
    EXPECT_EQ(-1, device.writeContent(1, 0, 4096, data.data()));
    EXPECT_EQ(-1, device.readContent(0, 4096, 4096, got, buf.data()));
    EXPECT_EQ(-1, device.updateContent(1, 0, 4096, data.data()));
    EXPECT_EQ(-1, device.initializeCache(100 * kGiB, {{0, kGiB}}));
    EXPECT_EQ(-1, device.resumeCache());
    EXPECT_EQ(-1, device.checkCache());
    // Refused reads leave the device's statistics equal to a default Stat.
    EXPECT_EQ(Stat().toString(), device.stat().toString());
    EXPECT_EQ(0, device.deinitialize());
}

// A 153 GiB disk with a 100 GiB container: the local image and the 650 MiB
// fixed-region data file keep only what was written.
TEST(KextDeviceTest, CacheFolderIsSparseAndPrivate) {
    TempDir dir;
    const std::string folder = dir.file("caches/container/volume/snap");
    // With umask 022, the expected 0700 folders and 0600 files must come from the device itself.
    const mode_t umaskBefore = ::umask(022);
    KextDevice device;
    ASSERT_EQ(0, device.initialize(folder, 153 * kGiB));
    ASSERT_EQ(0, device.initializeCache(100 * kGiB, {{kGiB, 120 * kGiB}}));
    const std::string data = pattern(kDeviceMiB, 5);
    // For a 100 GiB container, image offset 10 MiB falls in window 1, the file's first 200 MiB.
    ASSERT_EQ(0, device.writeContent(1, kGiB + 10 * kDeviceMiB, data.size(), data.data()));
    // Image offset 22590 MiB falls in window 3 (22580 to 22630 MiB), so both writes land in
    // interval_data and the image stays almost unallocated.
    ASSERT_EQ(0, device.writeContent(2, kGiB + 22590 * kDeviceMiB, data.size(), data.data()));
    ASSERT_EQ(0, device.deinitialize());
    // umask returns the mask it replaces, so 022 here shows the device left the process's mask as
    // it found it.
    EXPECT_EQ(022u, ::umask(umaskBefore));

    struct stat st = statOf(folder + "/image");
    EXPECT_EQ(153 * kGiB, static_cast<uint64_t>(st.st_size));
    // st_blocks counts 512-byte units, so this bounds the bytes actually allocated.
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, kDeviceMiB);
    EXPECT_EQ(0600u, st.st_mode & 0777);
    st = statOf(folder + "/interval_data");
    // 650 MiB is the three windows together: 200 + 400 + 50.
    EXPECT_EQ(650 * kDeviceMiB, static_cast<uint64_t>(st.st_size));
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 4 * kDeviceMiB);
    EXPECT_EQ(0600u, st.st_mode & 0777);
    for (const char *name : {"interval_index", "lru_index"})
        EXPECT_EQ(0600u, statOf(folder + "/" + name).st_mode & 0777) << name;
    // Every folder made for the disk is root's alone, the umask notwithstanding.
    for (const char *name : {"caches", "caches/container", "caches/container/volume/snap",
                             "caches/container/volume/snap/lru_data_folder"}) {
        EXPECT_EQ(0700u, statOf(dir.file(name)).st_mode & 0777) << name;
        EXPECT_EQ(::geteuid(), statOf(dir.file(name)).st_uid) << name;
    }
}

class KextDeviceCacheTest : public ::testing::Test {
protected:
    // A small image file in one extent at 1 MiB: the fixed region is the
    // extent's first 4 MiB (window 1 cut short by the file's end).
    void SetUp() override {
        ASSERT_EQ(0, m_device.initialize(m_folder, 64 * kDeviceMiB));
        // Container 100 GiB and one 4 MiB extent at disk offset 1 MiB, so the fixed region is disk
        // range 1 MiB to 5 MiB.
        ASSERT_EQ(0, m_device.initializeCache(100 * kGiB, {{kDeviceMiB, 4 * kDeviceMiB}}));
    }

    TempDir m_dir;
    std::string m_folder = m_dir.file("disk");
    KextDevice m_device;
};

TEST_F(KextDeviceCacheTest, ReadsComeFromTheFixedRegionsFirstThenFetchedRanges) {
    const std::string written = pattern(2 * kDeviceMiB, 7);
    ASSERT_EQ(0, m_device.writeContent(1, kDeviceMiB, written.size(), written.data()));
    std::vector<char> buf(kDeviceMiB);
    uint64_t got = 0;

    // Inside the fixed region: served whole, and the LRU cache is not asked.
    EXPECT_EQ(1, m_device.readContent(kDeviceMiB + 4096, 65536, 4096, got, buf.data()));
    EXPECT_EQ(65536u, got);
    EXPECT_EQ(0, std::memcmp(written.data() + 4096, buf.data(), 65536));
    EXPECT_EQ(0, m_device.lruCache()->stat().read_stat.total_count);

    // Outside: a miss, then fetched from the server and kept.
    EXPECT_EQ(0, m_device.readContent(32 * kDeviceMiB, 65536, 8192, got, buf.data()));
    const std::string fetched = pattern(65536, 8);
    ASSERT_EQ(0, m_device.updateContent(2, 32 * kDeviceMiB, fetched.size(), fetched.data()));
    EXPECT_EQ(1, m_device.readContent(32 * kDeviceMiB, 65536, 8192, got, buf.data()));
    EXPECT_EQ(8192u, got);
    EXPECT_EQ(0, std::memcmp(fetched.data(), buf.data(), 8192));

    // Trace: three reads, two of them hits. hit_length is 65536 + 8192; total_length also counts
    // the miss's 8192.
    const Stat &stat = m_device.stat();
    EXPECT_EQ(3, stat.total_count);
    EXPECT_EQ(2, stat.hit_count);
    EXPECT_EQ(65536u + 8192u, stat.hit_length);
    EXPECT_EQ(65536u + 8192u + 8192u, stat.total_length);

    // A fetched range older than a later write is not kept.
    ASSERT_EQ(0, m_device.writeContent(10, 40 * kDeviceMiB, 4096, written.data()));
    // Version 9 is older than the write of version 10 at 40 MiB, so the fetched range is dropped
    // even though it lies at another offset.
    ASSERT_EQ(0, m_device.updateContent(9, 48 * kDeviceMiB, fetched.size(), fetched.data()));
    EXPECT_EQ(0, m_device.readContent(48 * kDeviceMiB, 4096, 4096, got, buf.data()));
    // And a write the LRU cache refuses fails the device's write.
    EXPECT_EQ(-1, m_device.writeContent(10, 40 * kDeviceMiB, 4096, written.data()));
}

TEST_F(KextDeviceCacheTest, NextBackupResumesTheFolder) {
    const std::string written = pattern(4096, 3);
    ASSERT_EQ(0, m_device.writeContent(1, 2 * kDeviceMiB, written.size(), written.data()));
    const std::string fetched = pattern(8192, 4);
    ASSERT_EQ(0, m_device.updateContent(2, 20 * kDeviceMiB, fetched.size(), fetched.data()));
    ASSERT_EQ(0, m_device.deinitialize());

    KextDevice next;
    ASSERT_EQ(0, next.initializeCbt(m_folder, 64 * kDeviceMiB));
    std::vector<char> buf(8192);
    uint64_t got = 0;
    EXPECT_EQ(1, next.readContent(2 * kDeviceMiB, 4096, 4096, got, buf.data()));
    EXPECT_EQ(0, std::memcmp(written.data(), buf.data(), 4096));
    EXPECT_EQ(1, next.readContent(20 * kDeviceMiB, 8192, 8192, got, buf.data()));
    EXPECT_EQ(0, std::memcmp(fetched.data(), buf.data(), 8192));
    EXPECT_EQ(0, next.deinitialize());
}

TEST_F(KextDeviceCacheTest, ResumeFailsOnAMissingIndex) {
    // Deinitialising first lets the files be altered while no device holds them.
    ASSERT_EQ(0, m_device.deinitialize());
    vanetest::LogCapture log;
    ASSERT_EQ(0, ::unlink((m_folder + "/lru_index").c_str()));
    KextDevice next;
    EXPECT_EQ(-1, next.initializeCbt(m_folder, 64 * kDeviceMiB));
    EXPECT_NE(std::string::npos, log.text().find("openIndexFile lru cache failed"));
    // deinitialize still returns 0 after a failed resume.
    EXPECT_EQ(0, next.deinitialize());

    // interval_data becomes shorter than the 4 MiB region it must hold, so the next resume must
    // fail.
    ASSERT_EQ(0, ::truncate((m_folder + "/interval_data").c_str(), 4096));
    KextDevice short_;
    EXPECT_EQ(-1, short_.initializeCbt(m_folder, 64 * kDeviceMiB));
    EXPECT_NE(std::string::npos, log.text().find("openDataFile inteval cache failed"));
}

TEST_F(KextDeviceCacheTest, CheckCacheComparesWithTheLocalImage) {
    const std::string data = pattern(3 * kDeviceMiB, 12);
    ASSERT_EQ(0, m_device.writeContent(1, kDeviceMiB, data.size(), data.data()));
    m_device.writeImage(kDeviceMiB, data.size(), data.data());
    ASSERT_EQ(0, m_device.updateContent(2, 40 * kDeviceMiB, 4096, data.data()));
    m_device.writeImage(40 * kDeviceMiB, 4096, data.data());
    EXPECT_EQ(0, m_device.checkCache());
    std::vector<char> back(4096);
    m_device.readImage(40 * kDeviceMiB, back.size(), back.data());
    EXPECT_EQ(0, std::memcmp(data.data(), back.data(), back.size()));

    vanetest::LogCapture log;
    // The image byte at 2 MiB holds data[1 MiB], because the data was written from 1 MiB. Flipping
    // its low bit makes the image disagree with the cache.
    const char flipped = static_cast<char>(data[kDeviceMiB] ^ 1);
    m_device.writeImage(2 * kDeviceMiB, 1, &flipped);
    EXPECT_EQ(-1, m_device.checkCache());
    EXPECT_NE(std::string::npos, log.text().find("check cache failed"));
}

TEST_F(KextDeviceCacheTest, DumpsDescribeTheDiskAndItsCaches) {
    vanetest::LogCapture log;
    m_device.setDeviceId(3);
    m_device.setRemove(true);
    m_device.deviceStatDump();
    m_device.cacheStatDump();
    const std::string text = log.text();
    // The dump writes its fields with no separators; 67108864 is the device's 64 MiB size.
    EXPECT_NE(std::string::npos,
              text.find("is_remove: 1m_device_id: 3m_folder: " + m_folder + "m_size: 67108864"))
        << text;
    EXPECT_NE(std::string::npos,
              text.find("Overall stat:\t(total_count, total_length): (0, 0)\n"
                        "\t(hit_count, hit_length): (0, 0)\n"
                        "*******************IntervalCache\n1048576\t4194304\t0\n-write_stat:\n"))
        << text;
    // 1073741824 bytes is 1 GiB.
    EXPECT_NE(std::string::npos,
              text.find("*******************LRUCache\nm_max_usage: 1073741824\n-write_stat:\n"))
        << text;
}

TEST(KextDeviceTest, PreparationEdgeCases) {
    TempDir dir;
    // One capture spans all three blocks; each find looks for its own message.
    vanetest::LogCapture log;
    {
        // Size 0: the one byte cannot be placed; the empty image still serves.
        KextDevice device;
        EXPECT_EQ(0, device.initialize(dir.file("empty"), 0));
        EXPECT_EQ(0, statOf(dir.file("empty/image")).st_size);
        // No extents: no region, and no data file to prepare.
        EXPECT_EQ(-1, device.initializeCache(100 * kGiB, {}));
        EXPECT_NE(std::string::npos, log.text().find("seek to 18446744073709551615 failed"));
        EXPECT_EQ(0, device.deinitialize());
    }
    {
        // Resuming a folder whose image is gone makes a new one of the disk's length.
        KextDevice device;
        ASSERT_EQ(0, device.initialize(dir.file("resume"), 8 * kDeviceMiB));
        ASSERT_EQ(0, device.initializeCache(kGiB, {{0, 8 * kDeviceMiB}}));
        ASSERT_EQ(0, device.deinitialize());
        ASSERT_EQ(0, ::unlink(dir.file("resume/image").c_str()));
        KextDevice next;
        EXPECT_EQ(0, next.initializeCbt(dir.file("resume"), 8 * kDeviceMiB));
        EXPECT_EQ(8 * kDeviceMiB, static_cast<uint64_t>(statOf(dir.file("resume/image")).st_size));
        EXPECT_EQ(0, next.deinitialize());
    }
    {
        // A folder that cannot be made.
        ASSERT_TRUE(writeFile(dir.file("plain"), "x"));
        KextDevice device;
        // The path runs through the regular file "plain", so the folder cannot be created.
        EXPECT_EQ(-1, device.initialize(dir.file("plain/disk"), kDeviceMiB));
        EXPECT_NE(std::string::npos,
                  log.text().find("create folder '" + dir.file("plain/disk") + "' failed"));
    }
}

// Destroyed without deinitialize(): the image and the data file are closed.
TEST(KextDeviceTest, DestroyedDeviceClosesItsFiles) {
    TempDir dir;
    const int before = openDescriptors();
    {
        KextDevice device;
        ASSERT_EQ(0, device.initialize(dir.file("disk"), 16 * kDeviceMiB));
        ASSERT_EQ(0, device.initializeCache(kGiB, {{0, 16 * kDeviceMiB}}));
        // Two more descriptors: the image and the interval data file.
        EXPECT_EQ(before + 2, openDescriptors());
    }
    EXPECT_EQ(before, openDescriptors());
}

} // namespace

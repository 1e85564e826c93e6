/*
 * Checks the cache manager and the cached file pair: exact matching of the cached statuses, the
 * volume token written into and read back from stored paths, where the cache folder may lie and
 * when it is refused, and the free-room rule with its local activity log. Tests that need records
 * run on fresh databases and a sandbox root set up per test. The pair tests write only in
 * temporary folders and compare the header file against records rebuilt here byte by byte, so the
 * 40-byte record layout and the flag bits are pinned down.
 */
#include "cache/cached_file_pair.h"
#include "cache/cached_manager.h"

#include "lib/protocol/pobject.h"
#include "log/log-db.h"
#include "log/upload_log_manager.h"
#include "platform/bitmap/bitmap_context.h"
#include "system-db/system-db-data.h"
#include "system-db/system-db.h"
#include "testing/support/log_capture.h"
#include "testing/support/stored_logs.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <list>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const char kTaskUuid[] = "5c0e7a12-cache";
// 2^30 = 1073741824 bytes.
const uint64_t kGiB = 1ull << 30;

// Matching is exact and case-sensitive: other capitalisations, a trailing space and the empty
// string all fail.
TEST(CachedManagerTest, OnlyTheTwoCachedStatusesMatchAndExactly) {
    const struct {
        const char *status;
        bool cached;
    } cases[] = {
        {"cached", true},  {"partial_cached", true}, {"partial", false},
        {"Cached", false}, {"CACHED", false},        {"cached ", false},
        {"", false},       {"merged", false},        {"Partial_Cached", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(CachedManager::isCachedVersion(c.status), c.cached) << c.status;
    }
}

// Only the first "{" and the first "}" count: "}{A1}/x" gives "" because the first "}" comes
// before the first "{", "{}" holds nothing, and a token after a leading path part or before a
// second token still gives A1.
TEST(CachedManagerTest, VolumeTokensAndTheNamesReadBackFromPaths) {
    CachedManager &manager = CachedManager::getInstance();
    EXPECT_EQ(manager.retrieveVolumeUUID("A1"), "{A1}");
    EXPECT_EQ(manager.retrieveVolumeName(manager.retrieveVolumeUUID("A1") + "/x/y"), "A1");

    const struct {
        const char *path;
        const char *name;
    } cases[] = {
        {"{A1}/x/y", "A1"}, {"/x/y", ""},    {"{A1", ""},           {"A1}/x", ""},
        {"{}/x", ""},       {"}{A1}/x", ""}, {"{A1}/{B2}/x", "A1"}, {"/v/{A1}/x", "A1"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(manager.retrieveVolumeName(c.path), c.name) << c.path;
    }
}

// A tokenised header path loses its "{A1}/" prefix, and the data path must carry the token too or
// both come back empty. An untokenised header leaves both paths as they are.
TEST(CachedManagerTest, StoredPathPairsComeBackAsThePathsInsideTheVolume) {
    using Pair = std::pair<std::string, std::string>;
    const struct {
        Pair stored;
        Pair absolute;
    } cases[] = {
        {{"{A1}/h", "{A1}/d"}, {"h", "d"}},
        {{"/h", "/d"}, {"/h", "/d"}},
        {{"{A1}/h", "/d"}, {"", ""}},
        {{"{A1}/t/1_cached_header_x", "{A1}/t/1_cached_data_x"},
         {"t/1_cached_header_x", "t/1_cached_data_x"}},
        // A path that ends at the token or just after it has nothing inside.
        {{"{A1}", "{A1}/"}, {"", ""}},
        // Only the header path decides whether the pair is tokenised.
        {{"/h", "{A1}/d"}, {"/h", "{A1}/d"}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(CachedManager::getInstance().convertToAbsoluteCachedPath(c.stored.first,
                                                                           c.stored.second),
                  c.absolute)
            << c.stored.first << " " << c.stored.second;
    }
}

// Databases of a test of their own, and a sandbox root.
class CachedManagerDbTest : public ::testing::Test {
protected:
    // Fresh databases per test, so records and logs of one test never reach another.
    void SetUp() override {
        ASSERT_EQ(LogDB::initialize(m_dir.file("log-db.sqlite")), 0);
        ASSERT_EQ(SystemDB::initialize(m_dir.file("system-db.sqlite")), 0);
        // The cache volume as the backup pre-check found and mounted it.
        ASSERT_EQ(SystemDB::setConfig("mac_cache_mount_path", "/Volumes/Halcyra_Reserved"), 0);
        fs::create_directories(m_dir.file("root/Volumes/Halcyra_Reserved"));
    }
    // The queued activity logs are fetched into a dropped list, then the databases close in
    // reverse order.
    void TearDown() override {
        std::list<LogData> sink;
        UploadLogManager::getInstance()->getUploadActivityLog(sink);
        SystemDB::destroy();
        LogDB::destroy();
    }
    std::list<LogData> stored(int type) { return vanetest::storedLogs(type); }
    // Same task as in the safety tests but without an id, which none of these calls reads.
    TaskInfo cacheTask() const {
        TaskInfo task;
        task.task_uuid = kTaskUuid;
        task.name = "Studio Mac";
        task.cached_enabled = true;
        task.cached_mount_path = "/Volumes/Halcyra_Reserved";
        task.cached_volume_name = "A1";
        return task;
    }

    vanetest::TempDir m_dir;
    // Declared after m_dir, so the root folder exists when the variable is set and the variable is
    // put back before the folder goes.
    vanetest::ScopedEnv m_root{"HALCYRA_ROOT", m_dir.file("root")};
};

// Each case uses its own uuid so records of earlier cases do not count; the capitalised "Cached"
// does not match, so the third case gives 0.
TEST_F(CachedManagerDbTest, ATaskHasCachedFilesWhenAnyOfItsVersionsIsCached) {
    const struct {
        std::vector<std::string> statuses;
        int expected;
    } cases[] = {
        {{}, 0},
        {{"partial_cached"}, 1},
        {{"complete", "partial", "Cached"}, 0},
        {{"complete", "cached", "error"}, 1},
    };
    int round = 0;
    for (const auto &c : cases) {
        const std::string uuid = std::string(kTaskUuid) + "-" + std::to_string(round++);
        for (const std::string &status : c.statuses) {
            SnapshotInfo record;
            record.task_uuid = uuid;
            record.status = status;
            uint64_t id = 0;
            ASSERT_EQ(SystemDB::addSnapshot(record, id), 0);
        }
        EXPECT_EQ(CachedManager::getInstance().taskHasCacheFile(uuid), c.expected) << round;
    }

    // No database to ask: an error of its own, not "no cached version".
    SystemDB::destroy();
    // With no database both calls return -1, not the 0 that means no cached version or an unknown
    // one.
    EXPECT_EQ(CachedManager::getInstance().taskHasCacheFile(kTaskUuid), -1);
    EXPECT_EQ(CachedManager::getInstance().removeCachedFile(uint64_t{7}), -1);
}

// A used-block map of a volume of 100 GiB with `usedGiB` of it in use.
BitmapContext measuredVolume(unsigned usedGiB) {
    // 100 bytes of 8 blocks of 128 MiB: one byte per GiB.
    std::vector<unsigned char> bits(100, 0);
    // One used GiB sets one whole byte (all eight of its blocks); with 95 used, 5 GiB are free.
    for (unsigned i = 0; i < usedGiB; ++i) {
        bits[i] = 0xFF;
    }
    BitmapContext context;
    // Block size kGiB / 8 = 134217728 bytes, so 100 bytes × 8 bits × 128 MiB give 100 GiB in all.
    context.initialize(bits.data(), bits.size(), kGiB / 8);
    return context;
}

// Free room must be strictly above the bound: 5 GiB against 4 % of 100 GiB (4 GiB) is enough,
// against 6 % (6 GiB) it is not. Each refusal stores exactly one 7066 log; an accepted case stores
// none.
TEST_F(CachedManagerDbTest, FreeRoomMustExceedTheBoundAndAShortageIsLoggedLocally) {
    const struct {
        int unit;
        int value;
        unsigned usedGiB;
        bool enough;
        const char *unitText;
    } cases[] = {
        {1, 10, 95, false, "GB"}, // 5 GiB free is not above 10 GiB
        {0, 4, 95, true, ""},     // 5 GiB is above 4 % of 100 GiB
        {1, 4, 95, true, ""},     // and above 4 GiB
        {0, 6, 95, false, "%"},   // but not above 6 %
        {0, 0, 100, false, "%"},  // a full volume has no room at all
        {0, 100, 0, false, "%"},  // an empty one has not more than all of it
        // A bound too large to hold in 64 bits still refuses.
        {0, -1, 0, false, "%"},
        {1, -1, 0, false, "GB"},
    };
    // The number of refusals so far; the log store keeps every 7066 written since SetUp.
    size_t logged = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.unit) + "/" + std::to_string(c.value) + "/" +
                     std::to_string(c.usedGiB));
        TaskInfo task = cacheTask();
        task.cached_volume_space_lower_bound_unit = c.unit;
        task.cached_volume_space_lower_bound_value = c.value;
        EXPECT_EQ(
            CachedManager::getInstance().volumeFreeSpaceEnough(task, measuredVolume(c.usedGiB)),
            c.enough);
        const std::list<LogData> shortages = stored(7066);
        if (c.enough) {
            EXPECT_EQ(shortages.size(), logged);
            continue;
        }
        ASSERT_EQ(shortages.size(), ++logged);
        // The entry with the highest id is the one this case wrote.
        const LogData &newest =
            *std::max_element(shortages.begin(), shortages.end(),
                              [](const LogData &a, const LogData &b) { return a.id < b.id; });
        Json::Value params;
        ASSERT_TRUE(Json::Reader().parse(newest.event, params));
        EXPECT_EQ(params["task_name"].asString(), "Studio Mac");
        // The bound is logged as an unsigned 32-bit value, so -1 reads 4294967295.
        EXPECT_EQ(params["lower_bound_value"].asString(),
                  std::to_string(static_cast<uint32_t>(c.value)));
        // Only refused cases are checked: "GB" for unit 1, "%" for unit 0.
        EXPECT_EQ(params["lower_bound_unit"].asString(), c.unitText);
    }
    // Kept here, never queued for the server.
    std::list<LogData> queued;
    // The upload queue is read to prove no 7066 entry went into it.
    UploadLogManager::getInstance()->getUploadActivityLog(queued);
    for (const LogData &entry : queued) {
        EXPECT_NE(entry.type, 7066);
    }
}

// The log capture is set up for the cached_manager module, so its messages can be searched for the
// reason of the refusal.
TEST_F(CachedManagerDbTest, AVolumeNothingMeasuredRefusesWithoutClaimingAShortage) {
    vanetest::LogCapture log("cached_manager=6\n");
    TaskInfo task = cacheTask();
    task.cached_volume_space_lower_bound_unit = 1;
    task.cached_volume_space_lower_bound_value = 0;
    EXPECT_FALSE(CachedManager::getInstance().volumeFreeSpaceEnough(task));
    // An empty BitmapContext counts as nothing measured: it refuses even a bound of 0 GB, and no
    // 7066 log is written.
    EXPECT_FALSE(CachedManager::getInstance().volumeFreeSpaceEnough(task, BitmapContext()));
    EXPECT_TRUE(stored(7066).empty());
    EXPECT_NE(log.text().find("could not be measured"), std::string::npos) << log.text();
}

TEST_F(CachedManagerDbTest, CacheFilesLieInTheTasksFolderOnTheCacheVolume) {
    // The working directory is taken so the test can show no task folder was made relative to it.
    const std::string cwd = fs::current_path();
    const std::string volume = m_dir.file("root/Volumes/Halcyra_Reserved");
    CachedManager &manager = CachedManager::getInstance();

    std::string folder;
    ASSERT_EQ(manager.generateCachedLocation(cacheTask(), folder), 0);
    EXPECT_EQ(folder, volume + "/" + kTaskUuid + "/");
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_FALSE(fs::exists(cwd + "/" + kTaskUuid));

    CachedFilePair *pair = nullptr;
    ASSERT_EQ(manager.createCachedFile(cacheTask(), 7, "wb", pair), 0);
    ASSERT_NE(pair, nullptr);
    std::unique_ptr<CachedFilePair> owned(pair);
    std::string header;
    std::string data;
    pair->getFilePaths(header, data);
    std::smatch h;
    std::smatch d;
    // Digits, the id 7, the kind of file, and an eight-character suffix from a fixed set of
    // letters, digits, "_" and "-".
    const std::regex name("(\\d+)_7_cached_(header|data)_([0-9A-Za-z_-]{8})");
    ASSERT_EQ(fs::path(header).parent_path().string() + "/", folder);
    ASSERT_EQ(fs::path(data).parent_path().string() + "/", folder);
    const std::string headerName = fs::path(header).filename();
    const std::string dataName = fs::path(data).filename();
    ASSERT_TRUE(std::regex_match(headerName, h, name)) << headerName;
    ASSERT_TRUE(std::regex_match(dataName, d, name)) << dataName;
    EXPECT_EQ(h[2], "header");
    EXPECT_EQ(d[2], "data");
    EXPECT_EQ(h[3], d[3]) << "one random name for both files";
    EXPECT_TRUE(fs::exists(header));
    EXPECT_TRUE(fs::exists(data));

    // Without the cache the working space is the folder, and no pair is made.
    TaskInfo off = cacheTask();
    off.cached_enabled = false;
    ASSERT_EQ(manager.generateCachedLocation(off, folder), 0);
    // With the cache off the folder is the working-space data folder under the sandbox root,
    // ending with the separator.
    EXPECT_EQ(folder, m_dir.file("root/Library/Norvane/Halcyra/data/"));
    // A non-null value that is never dereferenced, so the check below shows the failure sets the
    // pointer to null.
    pair = reinterpret_cast<CachedFilePair *>(1);
    EXPECT_EQ(manager.createCachedFile(off, 8, "wb", pair), -1);
    EXPECT_EQ(pair, nullptr);
    pair = reinterpret_cast<CachedFilePair *>(1);
    // The two-path form also refuses while the cache is off, even for paths that exist.
    EXPECT_EQ(manager.createCachedFile(off, header, data, "ab", pair), -1);
    EXPECT_EQ(pair, nullptr);
}

// Refused: an empty or relative mount path, and a uuid of "..", one with separators, or an empty
// one. Nothing is created and the pair pointer is nulled.
TEST_F(CachedManagerDbTest, NoCacheFolderWithoutAnAbsoluteMountPathOrAPlainTaskName) {
    const struct {
        const char *mountPath;
        const char *uuid;
    } cases[] = {
        {"", kTaskUuid},
        {"Volumes/Halcyra_Reserved", kTaskUuid},
        {"/Volumes/Halcyra_Reserved", ".."},
        {"/Volumes/Halcyra_Reserved", "a/../../b"},
        {"/Volumes/Halcyra_Reserved", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.mountPath) + " " + c.uuid);
        TaskInfo task = cacheTask();
        task.cached_mount_path = c.mountPath;
        task.task_uuid = c.uuid;
        std::string folder = "stale";
        EXPECT_EQ(CachedManager::getInstance().generateCachedLocation(task, folder), -1);
        EXPECT_EQ(folder, "");
        CachedFilePair *pair = reinterpret_cast<CachedFilePair *>(1);
        EXPECT_EQ(CachedManager::getInstance().createCachedFile(task, 9, "wb", pair), -1);
        EXPECT_EQ(pair, nullptr);
    }
    // Nothing was made relative to the working directory either.
    EXPECT_FALSE(fs::exists(fs::current_path() / kTaskUuid));
}

// The pair's open errors come back as errno values: ENOENT (2) for a header in a folder that does
// not exist, EISDIR when the header opened but the data path is a folder.
TEST_F(CachedManagerDbTest, APairThatCannotOpenIsFreedAndItsErrorReturned) {
    vanetest::LogCapture log;
    CachedFilePair *pair = reinterpret_cast<CachedFilePair *>(1);
    const std::string missing = m_dir.file("no-such-folder/h");
    EXPECT_EQ(CachedManager::getInstance().createCachedFile(cacheTask(), missing, m_dir.file("d"),
                                                            "wb", pair),
              ENOENT);
    EXPECT_EQ(pair, nullptr);
    // The failure is also logged with the path and the errno value.
    EXPECT_NE(log.text().find("open file '" + missing + "' failed, error: 2"), std::string::npos)
        << log.text();
    // The header opened, the data file cannot: the second error counts.
    fs::create_directories(m_dir.file("taken"));
    pair = reinterpret_cast<CachedFilePair *>(1);
    EXPECT_EQ(CachedManager::getInstance().createCachedFile(cacheTask(), m_dir.file("h"),
                                                            m_dir.file("taken"), "wb", pair),
              EISDIR);
    // The half-opened pair is freed and the pointer nulled.
    EXPECT_EQ(pair, nullptr);
}

// Little-endian bytes of the five fields of a header record.
std::string record(uint64_t offset, uint64_t length, uint64_t position, uint64_t bytes,
                   uint64_t flags) {
    // Each field as 8 bytes, lowest first, so the five fields (offset, length, position in the
    // data file, byte count, flags) make a 40-byte record.
    std::string out;
    for (uint64_t field : {offset, length, position, bytes, flags}) {
        for (int i = 0; i < 8; ++i) {
            out.push_back(static_cast<char>((field >> (8 * i)) & 0xFF));
        }
    }
    return out;
}

// The segment object the pair takes: offset and length, plus a buffer only when withBuffer is set;
// callers add the flag keys they need.
PObject segment(uint64_t offset, uint64_t length, const std::string &bytes, bool withBuffer) {
    PObject object;
    object["offset"] = static_cast<unsigned long long>(offset);
    object["length"] = static_cast<unsigned long long>(length);
    if (withBuffer) {
        PObject::buffer_type buffer;
        buffer.assign(bytes.data(), static_cast<unsigned>(bytes.size()));
        object["buffer"] = buffer;
    }
    return object;
}

// The expected records give the flag bits: used 1, changed 2, compressed 4, is_interval_cbt 8.
// Length is stored as given (4096 with 3000 bytes). The bare segment, having no buffer, records
// position 0 and 0 bytes; the empty buffer records position 3003, the data written by then.
TEST(CachedFilePairTest, SegmentRecordsAreFortyBytesAndPointIntoTheDataFile) {
    vanetest::TempDir dir;
    const std::string headerPath = dir.file("h");
    const std::string dataPath = dir.file("d");

    PObject first = segment(0x1122334455667788ull, 4096, std::string(3000, 'a'), true);
    first["used"] = true;
    first["changed"] = true;
    PObject bare = segment(8192, 4096, "", false);
    bare["used"] = true;
    bare["changed"] = false;
    bare["compressed"] = true;
    PObject last = segment(12288, 100, "xyz", true);
    last["compressed"] = true;
    last["is_interval_cbt"] = true;
    PObject empty = segment(16384, 0, "", true);

    {
        // The scope closes the pair so both files are complete before they are read.
        CachedFilePair pair;
        ASSERT_EQ(pair.initialize(headerPath, dataPath, "wb"), 0);
        for (const PObject *s : {&first, &bare, &last, &empty}) {
            ASSERT_EQ(pair.writeSegment(*s), 0);
        }
    }
    EXPECT_EQ(vanetest::readFile(headerPath), record(0x1122334455667788ull, 4096, 0, 3000, 1 | 2) +
                                                  record(8192, 4096, 0, 0, 1 | 4) +
                                                  record(12288, 100, 3000, 3, 4 | 8) +
                                                  record(16384, 0, 3003, 0, 0));
    EXPECT_EQ(vanetest::readFile(dataPath), std::string(3000, 'a') + "xyz");

    // Appending to the pair later continues after the data already there.
    {
        CachedFilePair pair;
        // "ab" continues from the data already there: the new record's position is 3003, the data
        // file's size, not 0.
        ASSERT_EQ(pair.initialize(headerPath, dataPath, "ab"), 0);
        ASSERT_EQ(pair.writeSegment(segment(20480, 4096, "tail", true)), 0);
    }
    const std::string records = vanetest::readFile(headerPath);
    // Four records from before plus one: 5 × 40 = 200 bytes, and the new one starts at byte 160.
    ASSERT_EQ(records.size(), 5u * 40u);
    EXPECT_EQ(records.substr(160), record(20480, 4096, 3003, 4, 0));
    EXPECT_EQ(vanetest::readFile(dataPath), std::string(3000, 'a') + "xyztail");
}

TEST(CachedFilePairTest, WritesToAClosedPairOrAFullDiskReturnTheError) {
    vanetest::TempDir dir;
    CachedFilePair pair;
    // A pair that was never initialised returns EBADF, with or without a buffer.
    EXPECT_EQ(pair.writeSegment(segment(0, 4096, "a", true)), EBADF);
    EXPECT_EQ(pair.writeSegment(segment(0, 4096, "", false)), EBADF);
    // Every write to /dev/full fails with ENOSPC (28); the check is skipped where it cannot be
    // written.
    if (::access("/dev/full", W_OK) == 0) {
        vanetest::LogCapture log;
        ASSERT_EQ(pair.initialize(dir.file("h"), "/dev/full", "wb"), 0);
        // Large enough that the stream must write through to the device.
        EXPECT_EQ(pair.writeSegment(segment(0, 1 << 20, std::string(1 << 20, 'z'), true)), ENOSPC);
        EXPECT_NE(log.text().find("CachedDataFile: fwrite failed, error: 28"), std::string::npos);
        EXPECT_NE(log.text().find("m_data_file writeData failed"), std::string::npos);
        // No record for a segment whose data did not land.
        pair.deinitialize();
        // The header is still empty, so the segment whose data failed left no record.
        EXPECT_EQ(vanetest::readFile(dir.file("h")), "");
    }
}

TEST(CachedFileTest, NamesTooLongForAPathAreRefusedNotCut) {
    vanetest::TempDir dir;
    vanetest::LogCapture log;
    CachedFilePair pair;
    // A folder part of 4090 characters makes the whole path too long; initialize returns
    // ENAMETOOLONG and leaves both paths empty instead of shortening them.
    const std::string folder = dir.path() + "/" + std::string(4090, 'f') + "/";
    EXPECT_EQ(pair.initialize(folder, 3, "wb"), ENAMETOOLONG);
    std::string header;
    std::string data;
    pair.getFilePaths(header, data);
    EXPECT_EQ(header, "");
    EXPECT_NE(log.text().find("failed, error: " + std::to_string(ENAMETOOLONG)), std::string::npos);
}

} // namespace

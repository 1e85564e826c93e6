// The local backup cache holds images of whole volumes, other users' files
// included: the files and the task's folder are the daemon's alone, they lie
// only on the cache volume the backup pre-check found, and what a backup
// that died left unrecorded does not stay.
#include "cache/cached_file_pair.h"
#include "cache/cached_header_file.h"
#include "cache/cached_manager.h"

#include "lib/protocol/pobject.h"
#include "log/log-db.h"
#include "log/upload_log_manager.h"
#include "system-db/system-db-data.h"
#include "system-db/system-db.h"
#include "testing/support/stored_logs.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// One task uuid for every case here; it contains no separator or dot-dot, so
// generateCachedLocation accepts it as a plain name and the folder it names sits directly under
// the mount path.
const char kSafetyTaskUuid[] = "7d1f-cache-safety";
// The cache volume's mount path as the pre-check records it in the config; each test maps it under
// the sandbox root through host().
const char kSafetyVolume[] = "/Volumes/Halcyra_Reserved";

// Permission bits of the path itself, not of a link's target, since lstat does not follow links; 0
// when the path is missing, a value no expected mode equals.
mode_t modeOf(const std::string &path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// The umask of the process for the scope: 0 lets every mode bit a creator
// asks for through.
class ScopedUmaskForCache {
public:
    // umask sets the mask for the whole process and returns the one before, which is kept so the
    // destructor can put it back.
    explicit ScopedUmaskForCache(mode_t mask) : m_old(::umask(mask)) {}
    ~ScopedUmaskForCache() { ::umask(m_old); }

private:
    mode_t m_old;
};

// Databases of a test of their own, a sandbox root with the cache volume
// mounted, and the pre-check's record of where it is.
class CacheSafetyTest : public ::testing::Test {
protected:
    // Each test gets fresh databases in its temporary folder, the pre-check's mount path stored as
    // config, and that mount path created under the sandbox root so the code under test finds a
    // real folder there.
    void SetUp() override {
        ASSERT_EQ(LogDB::initialize(m_dir.file("log-db.sqlite")), 0);
        ASSERT_EQ(SystemDB::initialize(m_dir.file("system-db.sqlite")), 0);
        ASSERT_EQ(SystemDB::setConfig("mac_cache_mount_path", kSafetyVolume), 0);
        fs::create_directories(host(kSafetyVolume));
    }
    // The queued activity logs are fetched into a list that is then dropped, and the databases
    // close in the reverse of their opening order.
    void TearDown() override {
        std::list<LogData> sink;
        UploadLogManager::getInstance()->getUploadActivityLog(sink);
        SystemDB::destroy();
        LogDB::destroy();
    }
    // Paths the code under test treats as absolute are found under the sandbox root that m_root's
    // environment variable points at, so host() maps one to the other.
    std::string host(const std::string &path) const { return m_dir.file("root") + path; }
    std::string taskFolder() const { return host(kSafetyVolume) + "/" + kSafetyTaskUuid; }
    // A task with its cache on, mounted at the given path (the recorded cache volume by default);
    // the volume name A1 is the one the stored path tokens use.
    static TaskInfo cacheTask(const std::string &mountPath = kSafetyVolume) {
        TaskInfo task;
        task.id = 4;
        task.task_uuid = kSafetyTaskUuid;
        task.name = "Studio Mac";
        task.cached_enabled = true;
        task.cached_mount_path = mountPath;
        task.cached_volume_name = "A1";
        return task;
    }

    // Declared before m_root, so the folder exists when the variable is set and is removed only
    // after m_root has put the environment back.
    vanetest::TempDir m_dir;
    vanetest::ScopedEnv m_root{"HALCYRA_ROOT", m_dir.file("root")};
};

// A zero umask means any private mode seen afterwards comes from the code itself, not from the
// mask; each case starts from a removed folder.
TEST_F(CacheSafetyTest, TheTaskFolderAndItsFilesArePrivateWhateverWasThereBefore) {
    ScopedUmaskForCache open(0);
    const struct {
        const char *name;
        mode_t before; // 0: no folder yet
    } cases[] = {{"new folder", 0}, {"world-readable folder", 0755}, {"open folder", 0777}};
    uint64_t id = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the folder and files the previous case made, so each case sees only its own
        // starting state.
        fs::remove_all(taskFolder());
        if (c.before != 0) {
            ASSERT_TRUE(fs::create_directory(taskFolder()));
            ASSERT_EQ(::chmod(taskFolder().c_str(), c.before), 0);
        }
        CachedFilePair *pair = nullptr;
        ASSERT_EQ(CachedManager::getInstance().createCachedFile(cacheTask(), id++, "wb", pair), 0);
        // createCachedFile hands the pair to the caller; unique_ptr frees it at the end of the
        // iteration even when an expectation below fails.
        std::unique_ptr<CachedFilePair> owned(pair);
        std::string header;
        std::string data;
        pair->getFilePaths(header, data);
        // Whatever mode the folder had before (none, 0755 or 0777), it ends at 0700.
        EXPECT_EQ(modeOf(taskFolder()), 0700u);
        EXPECT_EQ(modeOf(header), 0600u);
        EXPECT_EQ(modeOf(data), 0600u);
    }
}

// Existing files with loose modes are opened for appending; the pair must narrow them to 0600
// without emptying them.
TEST_F(CacheSafetyTest, AFileOpenedAgainIsMadePrivateAndKeepsWhatItHolds) {
    ScopedUmaskForCache open(0);
    fs::create_directories(taskFolder());
    // Names follow the pattern the pair itself uses: a number, the id, the kind of file and an
    // eight-character suffix.
    const std::string header = taskFolder() + "/1_3_cached_header_abcdefgh";
    const std::string data = taskFolder() + "/1_3_cached_data_abcdefgh";
    ASSERT_TRUE(vanetest::writeFile(header, std::string(40, 'h')));
    ASSERT_TRUE(vanetest::writeFile(data, "old"));
    ASSERT_EQ(::chmod(header.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(data.c_str(), 0666), 0);
    {
        CachedFilePair pair;
        ASSERT_EQ(pair.initialize(header, data, "ab"), 0);
        EXPECT_EQ(modeOf(header), 0600u);
        EXPECT_EQ(modeOf(data), 0600u);
        PObject segment;
        segment["offset"] = 0ull;
        segment["length"] = 3ull;
        PObject::buffer_type bytes;
        bytes.assign("new", 3);
        segment["buffer"] = bytes;
        // One three-byte segment at offset 0 appends "new" after "old" and adds one 40-byte record
        // after the 40 bytes already in the header.
        ASSERT_EQ(pair.writeSegment(segment), 0);
    }
    EXPECT_EQ(vanetest::readFile(data), "oldnew");
    // 40 bytes that were there plus one 40-byte record: 80.
    EXPECT_EQ(vanetest::readFile(header).size(), 80u);

    // Rewritten from the start: emptied, still private.
    ASSERT_EQ(::chmod(data.c_str(), 0644), 0);
    CachedFilePair again;
    // "wb" truncates the data file, and its 0644 mode is brought back to 0600 as well.
    ASSERT_EQ(again.initialize(header, data, "wb"), 0);
    again.deinitialize();
    EXPECT_EQ(vanetest::readFile(data), "");
    EXPECT_EQ(modeOf(data), 0600u);
}

TEST_F(CacheSafetyTest, ALinkInPlaceOfACacheFileOrOfTheTaskFolderIsNeverFollowed) {
    fs::create_directories(taskFolder());
    // A file outside the task folder whose content and mode must stay as they are whatever the
    // code under test does.
    const std::string outside = m_dir.file("someone-elses-file");
    ASSERT_TRUE(vanetest::writeFile(outside, "theirs"));
    ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);

    // A given path that is a link.
    const std::string linked = taskFolder() + "/1_5_cached_data_linkedxx";
    fs::create_symlink(outside, linked);
    CachedFilePair pair;
    // initialize refuses a final path component that is a link and returns ELOOP instead of
    // writing to the link's target.
    EXPECT_EQ(pair.initialize(taskFolder() + "/1_5_cached_header_linkedxx", linked, "ab"), ELOOP);

    // A new file's name taken by a link beforehand, for every second the
    // file could be named after.
    const std::time_t now = std::time(nullptr);
    // The name takes the current time in seconds, so links for this second and the next two cover
    // a test that crosses a second boundary; the header's exclusive create then meets a taken name
    // and returns EEXIST.
    for (std::time_t t = now; t < now + 3; ++t) {
        fs::create_symlink(outside,
                           taskFolder() + "/" + std::to_string(t) + "_6_cached_header_planted");
    }
    CachedHeaderFile header;
    EXPECT_EQ(header.initialize(taskFolder() + "/", 6, "planted", "wb"), EEXIST);

    // Neither refusal wrote through a link or changed the target's mode.
    EXPECT_EQ(vanetest::readFile(outside), "theirs");
    EXPECT_EQ(modeOf(outside), 0644u);

    // The task's folder itself a link to another folder.
    fs::remove_all(taskFolder());
    fs::create_directories(m_dir.file("elsewhere"));
    // The task folder's own path made a link to a folder elsewhere: generateCachedLocation must
    // return -1, clear the output and leave the link's target empty.
    fs::create_directory_symlink(m_dir.file("elsewhere"), taskFolder());
    std::string folder = "stale";
    EXPECT_EQ(CachedManager::getInstance().generateCachedLocation(cacheTask(), folder), -1);
    EXPECT_EQ(folder, "");
    EXPECT_TRUE(fs::is_empty(m_dir.file("elsewhere")));
}

// Each case calls both createCachedFile and generateCachedLocation, so one refused location adds
// two 7060 logs. Accepted are the volume's own path, the same with a trailing slash, and a folder
// inside it written with a doubled separator.
TEST_F(CacheSafetyTest, OnlyALocationOnTheCacheVolumeTheDaemonFoundTakesTheFiles) {
    // Setup: a user's home folder, a folder inside the cache volume, a sibling whose name only
    // begins like the volume's, and a link inside the volume that points at the home folder.
    fs::create_directories(host("/Users/alice"));
    fs::create_directories(host(std::string(kSafetyVolume) + "/nested"));
    fs::create_directories(host("/Volumes/Halcyra_ReservedX"));
    fs::create_directory_symlink(host("/Users/alice"),
                                 host(std::string(kSafetyVolume) + "/to-alice"));
    const struct {
        const char *mountPath;
        bool taken;
    } cases[] = {
        {"/", false},
        {"/Users/alice", false},
        {"/Volumes/Halcyra_ReservedX", false},
        {"/Volumes/Halcyra_Reserved/../../Users/alice", false},
        {"/Volumes/Halcyra_Reserved/to-alice", false},
        {"/Volumes/Halcyra_Reserved", true},
        {"/Volumes/Halcyra_Reserved/", true},
        {"/Volumes//Halcyra_Reserved/nested", true},
    };
    // Two refusals per rejected case, kept to compare with the stored total of 7060 logs.
    size_t refused = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mountPath);
        const TaskInfo task = cacheTask(c.mountPath);
        std::string folder = "stale";
        CachedFilePair *pair = nullptr;
        const int created = CachedManager::getInstance().createCachedFile(task, 2, "wb", pair);
        std::unique_ptr<CachedFilePair> owned(pair);
        EXPECT_EQ(CachedManager::getInstance().generateCachedLocation(task, folder),
                  c.taken ? 0 : -1);
        if (c.taken) {
            EXPECT_EQ(created, 0);
            EXPECT_NE(pair, nullptr);
            continue;
        }
        refused += 2;
        EXPECT_EQ(created, -1);
        EXPECT_EQ(pair, nullptr);
        EXPECT_EQ(folder, "");
        // No task folder appeared at the refused location.
        EXPECT_FALSE(fs::exists(host(c.mountPath) + "/" + kSafetyTaskUuid));
        // The refusal is in the activity log, kept on the Mac.
        const std::list<LogData> logged = vanetest::storedLogs(7060);
        ASSERT_EQ(logged.size(), refused);
        Json::Value params;
        ASSERT_TRUE(Json::Reader().parse(logged.back().event, params));
        // EACCES is the error the log records for a location off the cache volume.
        EXPECT_EQ(params["error_code"].asString(), std::to_string(EACCES));
    }
    // Neither the dot-dot path nor the link inside the volume let anything reach the home folder.
    EXPECT_TRUE(fs::is_empty(host("/Users/alice")));

    // Before the pre-check has found the cache volume, no location is on it.
    ASSERT_EQ(SystemDB::setConfig("mac_cache_mount_path", ""), 0);
    std::string folder;
    // An empty recorded mount path refuses even the cache volume's own path.
    EXPECT_EQ(CachedManager::getInstance().generateCachedLocation(cacheTask(), folder), -1);
}

TEST_F(CacheSafetyTest, FilesNoVersionRecordsAreRemovedAndRecordedOnesKept) {
    CachedManager &manager = CachedManager::getInstance();
    TaskInfo task = cacheTask();
    // Both tasks are stored so the sweep finds them, and their folders, in the records.
    ASSERT_EQ(SystemDB::updateTask(task), 0);
    TaskInfo off = cacheTask();
    off.id = 5;
    off.task_uuid = "7d1f-cache-off";
    off.cached_enabled = false;
    off.cached_mount_path.clear();
    ASSERT_EQ(SystemDB::updateTask(off), 0);

    // A recorded version of the task and one the daemon died in.
    auto makePair = [&](uint64_t id, std::string &header, std::string &data) {
        // An ASSERT inside this void lambda ends only the lambda, not the test.
        CachedFilePair *pair = nullptr;
        ASSERT_EQ(manager.createCachedFile(task, id, "wb", pair), 0);
        std::unique_ptr<CachedFilePair> owned(pair);
        PObject segment;
        segment["offset"] = 0ull;
        segment["length"] = 4ull;
        PObject::buffer_type bytes;
        bytes.assign("data", 4);
        segment["buffer"] = bytes;
        ASSERT_EQ(pair->writeSegment(segment), 0);
        pair->getFilePaths(header, data);
    };
    std::string keptHeader, keptData, leftHeader, leftData;
    makePair(1, keptHeader, keptData);
    makePair(2, leftHeader, leftData);
    // A cached version whose one interval names pair 1's files, stored in token form as the
    // records keep them.
    SnapshotInfo version;
    version.task_id = task.id;
    version.task_uuid = task.task_uuid;
    version.status = "cached";
    DiskImage image;
    image.image_name = "disk0.img";
    DiskInterval interval;
    // "{A1}/" plus the task folder and a slash: the path relative to the volume, which
    // convertToAbsoluteCachedPath gets back by dropping the token.
    const std::string token = std::string("{A1}/") + kSafetyTaskUuid + "/";
    interval.cached_header_path = token + fs::path(keptHeader).filename().string();
    interval.cached_data_path = token + fs::path(keptData).filename().string();
    image.intervals.push_back(interval);
    version.disk_images.push_back(image);
    uint64_t id = 0;
    ASSERT_EQ(SystemDB::addSnapshot(version, id), 0);
    // Not a cache file's name: not the sweep's to judge.
    ASSERT_TRUE(vanetest::writeFile(taskFolder() + "/notes.txt", "x"));
    // The folder of a task whose cache is off is left alone.
    const std::string offFolder = host(kSafetyVolume) + "/" + off.task_uuid;
    fs::create_directories(offFolder);
    ASSERT_TRUE(vanetest::writeFile(offFolder + "/1_9_cached_data_offoffof", "x"));

    // Only pair 2's header and data go: the recorded pair, notes.txt and the cache-off task's file
    // all stay.
    EXPECT_EQ(manager.removeUnrecordedFiles(), 2);
    EXPECT_TRUE(fs::exists(keptHeader));
    EXPECT_TRUE(fs::exists(keptData));
    EXPECT_FALSE(fs::exists(leftHeader));
    EXPECT_FALSE(fs::exists(leftData));
    EXPECT_TRUE(fs::exists(taskFolder() + "/notes.txt"));
    EXPECT_TRUE(fs::exists(offFolder + "/1_9_cached_data_offoffof"));

    // Records that cannot be read remove nothing.
    makePair(3, leftHeader, leftData);
    // With the system database closed the records cannot be read, so the sweep returns -1 and the
    // unrecorded pair 3 stays.
    SystemDB::destroy();
    EXPECT_EQ(manager.removeUnrecordedFiles(), -1);
    EXPECT_TRUE(fs::exists(leftData));
}

} // namespace

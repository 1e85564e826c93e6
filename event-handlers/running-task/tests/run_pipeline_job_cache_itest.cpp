// Whether an image may go incrementally, and its cache folder, against the
// simulated Mac's snapshots and a cache folder with its records.

#include "core/lib/encoding/encoding.h"
#include "event-handlers/running-task/run_pipeline_job.h"
#include "event-handlers/running-task/tests/server_job_support.h"
#include "log/log-db.h"
#include "log/upload_log_manager.h"
#include "macsim/apfs_snapshot.h"
#include "macsim/host_root.h"
#include "platform/mac/cmd_runner.h"
#include "platform/mac/command_utils.h"
#include "system-db/backup_context.h"
#include "system-db/system-db-data.h"
#include "system-db/system-db.h"
#include "testing/sandbox/mac_sim_test.h"
#include "testing/support/log_capture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Identifiers of the simulated Mac's container, volume group and system and data volumes; they are
// used in records and in image and folder names.
const char kContainer[] = "883687DE-114D-55B1-8214-9D8A19FB6EB1";
const char kGroup[] = "9A42F917-12A3-5B15-8A8F-BAD2E40FB65F";
const char kSystemUuid[] = "6C76B2C5-F4F5-5A85-BCB1-0496735EDB62";
const char kDataUuid[] = "F61C5222-7B78-5FB7-B20E-820278ED70DB";
// The system volume's own snapshot in the fixture Mac.
const char kSealed[] =
    "com.apple.os.update-6C2E9B1D4F0A8E7C3B5D9A1F2E4C6B8D0A3F5E7C9B1D3F5A7C9E1B3D5F7A9C1E";
// kBaseName is created on the data volume in SetUp. kCurrentName exists as a snapshot only where a
// test creates it.
const char kBaseName[] = "com.norvane.halcyra.base";
const char kCurrentName[] = "com.norvane.halcyra.cur";
// Stored as mac_cache_mount_path; every cache folder below lies under this path in the simulated
// Mac.
const char kMount[] = "/Volumes/Halcyra_Reserved";

// Returns <container>_<group>. With ".img" added it is the image name; with "_<id>" added it is
// the cache folder of that snapshot id.
std::string imageBase() {
    return std::string(kContainer) + "_" + kGroup;
}

VolumeInfo volume(const char *alias, const char *device, const char *uuid, int role,
                  const std::string &snapshot) {
    VolumeInfo info;
    info.alias_name = alias;
    info.device_name = device;
    info.volume_name = uuid;
    info.role = role;
    info.snapshot_id = snapshot;
    return info;
}

// Builds a group with the system volume at index 0 and data at 1. reordered swaps both the vector
// and the index fields, so the indices stay consistent with the vector; the reordered case still
// expects the image to be forced full.
APFSVolumeGroup group(const std::string &snapshot, const std::string &systemSnapshot,
                      const std::string &dataSnapshot, bool reordered = false) {
    APFSVolumeGroup g;
    g.uuid = kGroup;
    g.image_name = imageBase() + ".img";
    g.snapshot_id = snapshot;
    VolumeInfo system =
        volume("Macintosh HD", "disk3s1", kSystemUuid, VOLUME_ROLE_SYSTEM, systemSnapshot);
    VolumeInfo data =
        volume("Macintosh HD - Data", "disk3s5", kDataUuid, VOLUME_ROLE_DATA, dataSnapshot);
    g.apfs_volumes =
        reordered ? std::vector<VolumeInfo>{data, system} : std::vector<VolumeInfo>{system, data};
    g.system_volume_idx = reordered ? 1 : 0;
    g.data_volume_idx = reordered ? 0 : 1;
    return g;
}

// Builds a complete record holding one container under key 3 of apfs_containers. A base id of 0
// marks a first version, which the job leaves alone.
SnapshotInfo record(const APFSVolumeGroup &g, uint64_t baseId) {
    SnapshotInfo info;
    info.task_uuid = "task-cache";
    info.status = "complete";
    info.base_snapshot_id = baseId;
    APFSContainer container;
    container.uuid = kContainer;
    container.identifier = "disk3";
    container.apfs_volume_groups.push_back(g);
    info.device_spec.disk_layout.apfs_containers[3] = container;
    return info;
}

// Parent folders are created first, so nested cache files can be written into a fresh tree.
void writeBytes(const std::string &path, const std::string &bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// A cache folder as the virtual disk's caches leave it: two fetched ranges.
void makeCacheFolder(const std::string &hostFolder) {
    // Removing first leaves nothing from an earlier case. The index holds two native-endian uint64
    // pairs, (8192, 4096) and (65536, 512), matching the offset_length names of the two data
    // files.
    fs::remove_all(hostFolder);
    std::string index;
    for (uint64_t entry : {uint64_t(8192), uint64_t(4096), uint64_t(65536), uint64_t(512)}) {
        index.append(reinterpret_cast<const char *>(&entry), sizeof entry);
    }
    writeBytes(hostFolder + "/lru_index", index);
    writeBytes(hostFolder + "/lru_data_folder/8192_4096", std::string(4096, 'a'));
    writeBytes(hostFolder + "/lru_data_folder/65536_512", std::string(512, 'b'));
    writeBytes(hostFolder + "/interval_index", "interval index");
    writeBytes(hostFolder + "/interval_data", std::string(1000, 'i'));
}

// Owns a read-only directory descriptor for a path in the simulated Mac, opened through its host
// path. fd() is negative when open fails, and the destructor closes only a valid descriptor.
class FolderFd {
public:
    explicit FolderFd(const std::string &macPath)
        : m_fd(::open(macsim::hostPath(macPath).c_str(), O_RDONLY | O_DIRECTORY)) {}
    ~FolderFd() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    int fd() const { return m_fd; }

private:
    int m_fd;
};

// Each test starts with fresh system and log databases, the mount path loaded into the job, and a
// base snapshot on the data volume. The controller hooks are replaced with lambdas over running
// and forced. The original link is saved in SetUp and restored in TearDown, so the replaced hooks,
// which capture this, do not outlast the fixture.
class CacheBaseTest : public vanetest::MacSimTest {
protected:
    static BackupRestoreEvent event() {
        BackupRestoreEvent backup;
        backup.id = 12;
        backup.event_type = EVENT_TYPE_BACKUP;
        backup.running_task_id = 7001;
        return backup;
    }

    void SetUp() override {
        vanetest::MacSimTest::SetUp();
        ASSERT_EQ(0, SystemDB::initialize(root() + "/system.db"));
        ASSERT_EQ(0, LogDB::initialize(root() + "/log.db"));
        UploadLogManager::getInstance()->clear();
        // The config must be stored before loadCacheMountPath reads it into the job.
        ASSERT_EQ(0, SystemDB::setConfig("mac_cache_mount_path", kMount));
        ASSERT_EQ(0, job.loadCacheMountPath());
        m_saved = backupControllerLink();
        backupControllerLink().isRunning = [this] { return running; };
        backupControllerLink().isInFullBackupSet = [this](const std::string &image) {
            return forced.count(image) != 0;
        };
        backupControllerLink().addToFullBackupSet = [this](const std::string &image) {
            forced.insert(image);
        };
        FolderFd data("/System/Volumes/Data");
        ASSERT_GE(data.fd(), 0);
        // strerror(errno) shows why the snapshot could not be created.
        ASSERT_EQ(0, fs_snapshot_create(data.fd(), kBaseName, 0)) << std::strerror(errno);
    }
    void TearDown() override {
        backupControllerLink() = m_saved;
        UploadLogManager::getInstance()->clear();
        LogDB::destroy();
        SystemDB::destroy();
        vanetest::MacSimTest::TearDown();
    }

    // Host path of the cache folder for snapshot id, under kMount.
    std::string hostFolder(uint64_t id) const {
        return macsim::hostPath(std::string(kMount) + "/" + imageBase() + "_" + std::to_string(id));
    }

    // Returns the id the database assigned; a failed insert fails the test and returns 0.
    uint64_t addRecord(const SnapshotInfo &info) {
        uint64_t id = 0;
        EXPECT_EQ(0, SystemDB::addSnapshot(info, id));
        return id;
    }

    // Returns the cache rows stored for snapshot id's folder, failing the test if the query fails.
    std::vector<MacCacheInfo> rows(uint64_t id) {
        std::vector<MacCacheInfo> list;
        EXPECT_EQ(0,
                  SystemDB::getMacCacheFile(id, imageBase() + "_" + std::to_string(id), "", list));
        return list;
    }

    // The job is built with nullptr; these tests call only its cache and snapshot steps.
    RunPipelineJob job{nullptr};
    // forced collects the images the job added to the full-backup set; running is what the
    // isRunning hook reports.
    std::set<std::string> forced;
    bool running = false;

private:
    BackupControllerLink m_saved;
};

// Each case stores a base record and a current record pointing at it, builds the folder as the
// case asks, then runs prepareForceFullBackupList. An intact case forces nothing, logs nothing and
// keeps the folder. Cache-folder problems force the image with log 7086 naming it. Snapshot
// problems force it with 7094 naming both volumes. When the current group's snapshot is an update
// snapshot, the system volume's base is not checked, but the data volume's still is.
TEST_F(CacheBaseTest, AFolderIsTrustedOnlyWithMatchingRecordsAndTheVolumesStillHoldTheBase) {
    const std::string image = imageBase() + ".img";
    struct Case {
        const char *name;
        APFSVolumeGroup base;
        std::string currentSnapshot;
        bool folder;
        bool records;
        bool changeFile;
        int log; // 0 none
        std::string logKey;
        std::string logValue;
    };
    const std::string names = "Macintosh HD, Macintosh HD - Data";
    const std::vector<Case> cases = {
        {"intact", group(kBaseName, kSealed, kBaseName), kCurrentName, true, true, false, 0, "",
         ""},
        {"changed data file", group(kBaseName, kSealed, kBaseName), kCurrentName, true, true, true,
         7086, "image_name", image},
        {"folder without records", group(kBaseName, kSealed, kBaseName), kCurrentName, true, false,
         false, 7086, "image_name", image},
        {"no folder", group(kBaseName, kSealed, kBaseName), kCurrentName, false, false, false, 7086,
         "image_name", image},
        {"volumes reordered", group(kBaseName, kSealed, kBaseName, true), kCurrentName, true, true,
         false, 7094, "volume_name", names},
        {"base snapshot gone from the data volume", group(kBaseName, kSealed, "gone"), kCurrentName,
         true, true, false, 7094, "volume_name", names},
        {"base snapshot gone from the system volume", group(kBaseName, "gone", kBaseName),
         kCurrentName, true, true, false, 7094, "volume_name", names},
        {"system volume of an updating group is not looked at", group(kBaseName, "gone", kBaseName),
         "com.apple.os.update-ABC", true, true, false, 0, "", ""},
        {"data volume of an updating group still is", group(kBaseName, "gone", "gone"),
         "com.apple.os.update-ABC", true, true, false, 7094, "volume_name", names},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // forced and the queued logs are cleared so that each case sees only its own results.
        forced.clear();
        jobtest::takeQueuedTaskLogs();
        const uint64_t baseId = addRecord(record(c.base, 0));
        const uint64_t currentId =
            addRecord(record(group(c.currentSnapshot, kCurrentName, kCurrentName), baseId));
        if (c.folder) {
            makeCacheFolder(hostFolder(baseId));
            if (c.records) {
                // Without updateCacheDB the folder has no recorded digests, which is the "folder
                // without records" case.
                ASSERT_EQ(0, job.updateCacheDB(imageBase(), baseId));
            }
            // Rewriting a data file after its digest was recorded makes the later check see a
            // different hash.
            if (c.changeFile) {
                writeBytes(hostFolder(baseId) + "/lru_data_folder/65536_512",
                           std::string(512, 'X'));
            }
        }
        BackupContext context;
        context.setEventInfo(event());
        SnapshotInfo current;
        ASSERT_EQ(0, SystemDB::getSnapshotByID(currentId, current));
        context.setSnapshotInfo(current);

        vanetest::LogCapture log;
        // The call returns 0 even when it forces the image; the outcome shows only in forced and
        // in the logs.
        ASSERT_EQ(0, job.prepareForceFullBackupList(&context));
        const std::vector<jobtest::Entry> logs = jobtest::takeQueuedTaskLogs();
        if (c.log == 0) {
            EXPECT_TRUE(forced.empty());
            EXPECT_TRUE(logs.empty());
            EXPECT_TRUE(fs::exists(hostFolder(baseId)));
        } else {
            EXPECT_EQ(std::set<std::string>{image}, forced);
            ASSERT_EQ(1u, logs.size());
            EXPECT_EQ(c.log, logs[0].first);
            EXPECT_EQ(c.logValue, logs[0].second[c.logKey].asString());
        }
        // A changed file is logged by path and its whole folder is removed.
        if (c.changeFile) {
            EXPECT_NE(std::string::npos, log.text().find("/lru_data_folder/65536_512' hash of cur"))
                << log.text();
            EXPECT_FALSE(fs::exists(hostFolder(baseId))) << "a changed folder is not kept";
        }
        if (c.folder && !c.records) {
            EXPECT_FALSE(fs::exists(hostFolder(baseId))) << "an untrusted folder is not kept";
        }
    }
}

// While the controller is running, the base is not checked, though it is gone from the data
// volume. With base id 0 nothing is checked either. Neither call adds to forced or queues a log.
TEST_F(CacheBaseTest, AResumedControllerAndAFirstVersionLeaveTheSetAsItIs) {
    const uint64_t baseId = addRecord(record(group(kBaseName, kSealed, "gone"), 0));
    BackupContext context;
    context.setEventInfo(event());
    context.setSnapshotInfo(record(group(kCurrentName, kCurrentName, kCurrentName), baseId));
    running = true;
    EXPECT_EQ(0, job.prepareForceFullBackupList(&context));
    running = false;
    context.setSnapshotInfo(record(group(kCurrentName, kCurrentName, kCurrentName), 0));
    EXPECT_EQ(0, job.prepareForceFullBackupList(&context));
    EXPECT_TRUE(forced.empty());
    EXPECT_TRUE(jobtest::takeQueuedTaskLogs().empty());

    // A base record that is gone: the cache-folder step finds no base folder.
    context.setSnapshotInfo(record(group(kCurrentName, kCurrentName, kCurrentName), 999));
    EXPECT_EQ(0, job.prepareForceFullBackupList(&context));
    EXPECT_TRUE(forced.empty());
}

// The current id's folder is an earlier attempt's leftover: a copy with a stray file, plus rows.
// Not forced, it is removed with its rows and cloned again from the base. Forced, it is removed
// and nothing is created. With no base folder, an empty folder is made and cloned stays false.
TEST_F(CacheBaseTest, AnAttemptsLeftoverIsNeverResumedTheImageReclonesOrGoesFull) {
    const uint64_t baseId = addRecord(record(group(kBaseName, kSealed, kBaseName), 0));
    SnapshotInfo current = record(group(kCurrentName, kCurrentName, kCurrentName), baseId);
    current.id = addRecord(current);
    makeCacheFolder(hostFolder(baseId));

    // What an attempt that never reached its end leaves: a changed copy and
    // rows of an earlier attempt.
    makeCacheFolder(hostFolder(current.id));
    writeBytes(hostFolder(current.id) + "/stray", "left by the attempt");
    ASSERT_EQ(0, job.updateCacheDB(imageBase(), current.id));

    bool cloned = false;
    ASSERT_EQ(0, job.prepareCacheFolder(imageBase(), current, false, cloned));
    EXPECT_TRUE(cloned);
    EXPECT_FALSE(fs::exists(hostFolder(current.id) + "/stray"));
    EXPECT_TRUE(fs::exists(hostFolder(current.id) + "/lru_data_folder/8192_4096"));
    EXPECT_TRUE(rows(current.id).empty()) << "rows of the removed folder were kept";

    // Forced full: the leftover goes and nothing is created.
    ASSERT_EQ(0, job.prepareCacheFolder(imageBase(), current, true, cloned));
    EXPECT_FALSE(cloned);
    EXPECT_FALSE(fs::exists(hostFolder(current.id)));

    // No base folder: an empty folder, a full image.
    fs::remove_all(hostFolder(baseId));
    ASSERT_EQ(0, job.prepareCacheFolder(imageBase(), current, false, cloned));
    EXPECT_FALSE(cloned);
    EXPECT_TRUE(fs::is_directory(hostFolder(current.id)));
    EXPECT_TRUE(fs::is_empty(hostFolder(current.id)));
}

// updateCacheDB writes one row per file, in the order checked here: the data files, then
// lru_index, interval_data and interval_index. Each row carries the folder name, the id and the
// file's MD5 as 32 hex characters. With interval_index missing it returns -1 and writes no rows.
TEST_F(CacheBaseTest, RecordsHoldEveryFileWithItsDigestOrNothingWhenAFixedFileIsMissing) {
    const uint64_t id = 77;
    makeCacheFolder(hostFolder(id));
    ASSERT_EQ(0, job.updateCacheDB(imageBase(), id));
    const std::vector<MacCacheInfo> list = rows(id);
    const std::vector<std::string> files = {"lru_data_folder/8192_4096",
                                            "lru_data_folder/65536_512", "lru_index",
                                            "interval_data", "interval_index"};
    ASSERT_EQ(files.size(), list.size());
    for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(files[i], list[i].file_path);
        EXPECT_EQ(imageBase() + "_77", list[i].folder);
        EXPECT_EQ(id, list[i].snapshot_id);
        EXPECT_EQ(HashFileMD5(hostFolder(id) + "/" + files[i]), list[i].md5);
        EXPECT_EQ(32u, list[i].md5.size());
    }

    const uint64_t broken = 78;
    makeCacheFolder(hostFolder(broken));
    fs::remove(hostFolder(broken) + "/interval_index");
    EXPECT_EQ(-1, job.updateCacheDB(imageBase(), broken));
    EXPECT_TRUE(rows(broken).empty());
}

// The current snapshot is created on the data volume, its uuid recorded, then renamed to an update
// name. When the group's own snapshot is not an update snapshot, checkCurrentSnapshot returns
// false and renames nothing. When it is, the snapshot with the recorded uuid gets its name back
// and the call returns true. A repeat call also returns true, and an unknown group gives false.
TEST_F(CacheBaseTest, ADataSnapshotRenamedByAnUpdateGetsItsNameBack) {
    FolderFd data("/System/Volumes/Data");
    ASSERT_EQ(0, fs_snapshot_create(data.fd(), kCurrentName, 0));
    CmdRunner runner;
    std::string uuid;
    ASSERT_EQ(0, runner.getSnapshotUuidbySnapshotID("disk3s5", kCurrentName, uuid));
    ASSERT_EQ(0, fs_snapshot_rename(data.fd(), kCurrentName, "com.apple.os.update-MSU", 0));

    APFSContainer container;
    container.uuid = kContainer;
    APFSVolumeGroup plain = group(kCurrentName, "", kCurrentName);
    plain.apfs_volumes[1].snapshot_uuid = uuid;
    container.apfs_volume_groups = {plain};
    EXPECT_FALSE(job.checkCurrentSnapshot(container, kGroup)) << "no update: no rename";
    EXPECT_FALSE(runner.isVolumeHasSnapshot(kDataUuid, kCurrentName));

    APFSVolumeGroup updating = plain;
    updating.snapshot_id = "com.apple.os.update-MSU";
    container.apfs_volume_groups = {updating};
    EXPECT_TRUE(job.checkCurrentSnapshot(container, kGroup));
    EXPECT_TRUE(runner.isVolumeHasSnapshot(kDataUuid, kCurrentName));
    EXPECT_TRUE(job.checkCurrentSnapshot(container, kGroup)) << "a second look finds it as it is";
    EXPECT_FALSE(job.checkCurrentSnapshot(container, "no-such-image"));
}

} // namespace

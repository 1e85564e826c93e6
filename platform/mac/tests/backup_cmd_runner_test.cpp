/*
 * Unit tests of BackupCmdRunner with a controller that is never started, so no virtual disk is
 * ever attached. SetUp builds a SystemDB in a temporary directory and a backup version of lone
 * volumes in container C, and each test inits a runner from that context. The tests cover early
 * start failures, image-name splitting, how asr error codes map to return values and running-task
 * logs, progress weighting, group volumes, and the target partition map. Running-task logs are
 * drained before, during and after each test, so each check sees only the entries its own step
 * produced.
 */
#include "platform/mac/backup_cmd_runner.h"

#include "kext/io_connect.h"
#include "kext/io_controller.h"
#include "lib/protocol/pobject.h"
#include "log/upload_log_manager.h"
#include "system-db/backup_context.h"
#include "system-db/system-db.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <list>
#include <vector>

namespace {

// Sizes are decimal, so the byte totals the progress output reports are exact multiples of this
// value, for example 40 * GB.
const uint64_t GB = 1000000000ull;

// The alias is prefixed so that it differs from the device name; used size, snapshot name and
// image name are set as given.
VolumeInfo volume(const std::string &device, const std::string &uuid, int role, uint64_t used,
                  const std::string &snapshot, const std::string &image) {
    VolumeInfo v;
    v.device_name = device;
    v.volume_name = uuid;
    v.alias_name = "alias " + device;
    v.role = role;
    v.used_size = used;
    v.snapshot_id = snapshot;
    v.image_name = image;
    return v;
}

// Reads the activity and result-detail logs together. The tests rely on each read emptying both,
// which is why they call it just to discard entries and then expect the next read to hold only new
// ones.
std::list<LogData> drainRunningTaskLogs() {
    std::list<LogData> all;
    UploadLogManager::getInstance()->getUploadActivityLog(all);
    UploadLogManager::getInstance()->getUploadResultDetailLog(all, 100000);
    return all;
}

// A runner set up for one backup version of two lone volumes (30 GB and
// 10 GB) and one volume group in container C; the controller is never
// started, so init stops at its last step.
class BackupCmdRunnerTest : public ::testing::Test {
protected:
    // The cache mount path points into the temporary directory. Any logs left by an earlier test
    // are dropped first.
    void SetUp() override {
        ASSERT_EQ(0, SystemDB::initialize(m_dir.file("system.db")));
        ASSERT_EQ(0, SystemDB::setConfig("mac_cache_mount_path", m_dir.path()));
        drainRunningTaskLogs();

        APFSContainer c;
        c.uuid = "C";
        c.total_size = 128 * GB;
        // The third volume has no snapshot name; the progress test expects only two image entries,
        // so it is left out.
        c.apfs_volumes.push_back(volume("disk1s7", "V30", 2, 30 * GB, "snapA", "C_V30.img"));
        c.apfs_volumes.push_back(volume("disk1s8", "V10", 2, 10 * GB, "snapA", "C_V10.img"));
        c.apfs_volumes.push_back(volume("disk1s9", "NOSNAP", 2, 5 * GB, "", "C_NOSNAP.img"));
        m_info.device_spec.disk_layout.apfs_containers[1] = c;
        m_info.id = 9;
        m_context.setSnapshotInfo(m_info);
        BackupRestoreEvent event;
        event.id = 3;
        event.running_task_id = 21;
        m_context.setEventInfo(event);
    }
    void TearDown() override {
        drainRunningTaskLogs();
        SystemDB::destroy();
    }

    vanetest::TempDir m_dir;
    SnapshotInfo m_info;
    BackupContext m_context;
    IOController m_controller;
};

// Without a reachable driver, init returns -1 and records the running-task log that asks the user
// to allow the kernel extension.
TEST_F(BackupCmdRunnerTest, InitWithoutTheDriverFailsWithItsRunningTaskLog) {
    BackupCmdRunner runner(&m_controller);
    EXPECT_EQ(-1, runner.init(&m_context));
    bool found = false;
    for (const LogData &entry : drainRunningTaskLogs()) {
        found = found || entry.type == vanenvk::LOG_PC_UPLOAD_NEED_KEXT_ALLOW;
    }
    EXPECT_TRUE(found);
}

// Failures that come before any virtual disk: the status is 2 at once and
// the controller is never asked for a disk.
TEST_F(BackupCmdRunnerTest, EarlyFailuresSetStatusTwoWithoutADisk) {
    BackupCmdRunner runner(&m_controller);
    // The result of init is ignored because it always fails here. The snapshot info is still
    // expected to be loaded for startBackup.
    runner.init(&m_context);
    // 4108 bytes come before the bitmap bits, the same offset the sim test's bit() reads from; the
    // 64 bytes after it cover 512 blocks.
    std::vector<char> buffer(4108 + 64, 0);
    BitmapInfo bitmap{buffer.size(), 4096, buffer.data()};
    BitmapInfo none;
    struct Case {
        const char *name;
        std::string image;
        BitmapInfo *bitmap;
    };
    // In order: a name too short, a wrong extension, a container missing from the layout, an empty
    // BitmapInfo, and a key that matches no volume.
    for (const Case &c :
         {Case{"short name", "a.i", &bitmap}, Case{"no .img", "C_V30.dmg", &bitmap},
          Case{"unknown container", "D_V30.img", &bitmap}, Case{"no bitmap", "C_V30.img", &none},
          Case{"key of no image", "C_V99.img", &bitmap}}) {
        SCOPED_TRACE(c.name);
        // Clearing and re-initialising gives each case fresh status, so one case's failure cannot
        // carry over into the next.
        runner.clear();
        runner.init(&m_context);
        EXPECT_EQ(-1, runner.startBackup(c.image, false, *c.bitmap));
        EXPECT_EQ(runner.getBackupStatus(), BackupCmdStatus::kFailed);
    }
    std::vector<DeviceInfoStruct> devices;
    // The controller was never opened, so listing fails; the cases above must not have opened it.
    EXPECT_NE(0, m_controller.listDevices(devices));
}

// The part before the first underscore is the container UUID, and the rest before ".img" is the
// key. "P_Q_R.img" gives P and Q_R. With no underscore, both get the whole stem.
TEST_F(BackupCmdRunnerTest, ImageNamesSplitIntoContainerAndKey) {
    std::string uuid, key;
    BackupCmdRunner::splitImageName("P_Q_R.img", uuid, key);
    EXPECT_EQ(uuid, "P");
    EXPECT_EQ(key, "Q_R");
    BackupCmdRunner::splitImageName("P.img", uuid, key);
    EXPECT_EQ(uuid, "P");
    EXPECT_EQ(key, "P");
}

TEST_F(BackupCmdRunnerTest, AsrErrorsAreLoggedOrRecordedForARetry) {
    BackupCmdRunner runner(&m_controller);
    runner.init(&m_context);
    std::vector<char> buffer(4108 + 64, 0);
    BitmapInfo bitmap{buffer.size(), 4096, buffer.data()};
    // A malformed name ends the task at once but leaves the runner running.
    runner.backupImageCmd("x", false, bitmap);
    ASSERT_TRUE(runner.isRunning());
    drainRunningTaskLogs();

    struct Case {
        int code;
        int expected;
        vanenvk::LogType log;
    };
    // Only the inode case carries a detail, which is expected to reach the log's parameters.
    ASRResult inode;
    inode.detail["inode_number"] = "77";
    // Codes the user can act on return -1 and write exactly one log. The other codes return -2,
    // write no log, and are recorded for a retry. 49157 is listed twice to check a repeated code.
    for (const Case &c :
         {Case{ASRResultCode::kNeedFullDiskAccess, -1,
               vanenvk::LOG_PC_BACKUP_NEED_FULL_DISK_ACCESS},
          Case{ASRResultCode::kInodeError, -1, vanenvk::LOG_PC_VOLUME_INODE_CORRUPT},
          Case{ASRResultCode::kError49244, -1, vanenvk::LOG_PC_ASR_FAILED_49244},
          Case{ASRResultCode::kAborted, -2, vanenvk::LOG_INTERNAL_ERROR},
          Case{ASRResultCode::kFailed, -2, vanenvk::LOG_INTERNAL_ERROR},
          Case{ASRResultCode::kError49157, -2, vanenvk::LOG_INTERNAL_ERROR},
          Case{ASRResultCode::kError49157, -2, vanenvk::LOG_INTERNAL_ERROR}}) {
        SCOPED_TRACE(c.code);
        ASRResult result = c.code == ASRResultCode::kInodeError ? inode : ASRResult();
        result.code = c.code;
        EXPECT_EQ(c.expected, runner.handleASRError("V30", "Data, System", result));
        const std::list<LogData> logs = drainRunningTaskLogs();
        if (c.log == vanenvk::LOG_INTERNAL_ERROR) {
            EXPECT_TRUE(logs.empty());
            continue;
        }
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(logs.front().type, c.log);
        Json::Value params;
        Json::Reader().parse(logs.front().event, params);
        if (c.code != ASRResultCode::kNeedFullDiskAccess) {
            EXPECT_EQ(params["volume_name"].asString(), "Data, System");
        }
        if (c.code == ASRResultCode::kInodeError) {
            EXPECT_EQ(params["inode_number"].asString(), "77");
        }
        if (c.code == ASRResultCode::kError49244) {
            EXPECT_EQ(params["error_code"].asString(), "49244");
        }
    }
    // The recorded string holds only what was reported for V30; V10 had no asr errors.
    EXPECT_EQ(runner.getASRErrorString("V30"), "-4, -1");
    EXPECT_EQ(runner.getASRErrorString("V10"), "");

    // Once the image is stopped every failure is the abort's.
    runner.waitBackupCmdDone("");
    ASRResult failed;
    failed.code = ASRResultCode::kNeedFullDiskAccess;
    // Once the image has been stopped, even a code that would otherwise return -1 returns -2 and
    // writes no log.
    EXPECT_EQ(-2, runner.handleASRError("V10", "x", failed));
    EXPECT_TRUE(drainRunningTaskLogs().empty());
}

TEST_F(BackupCmdRunnerTest, ProgressWeighsImagesAndNeverFalls) {
    BackupCmdRunner runner(&m_controller);
    runner.init(&m_context);
    // Marks the 30 GB volume as done; it is then reported as completed and without a transfer
    // field.
    runner.setImageProgressAsComplete(
        m_info.device_spec.disk_layout.apfs_containers[1].apfs_volumes[0]);
    runner.increaseTransferredBytes("C_V10.img", 5 * GB);
    // No image named C_UNKNOWN exists in this version, so only the two snapshotted volumes appear
    // below.
    runner.increaseTransferredBytes("C_UNKNOWN.img", 5 * GB);
    PObject out;
    runner.getBackupProgress(1, out);
    EXPECT_EQ(out["total_progress"].asInt32(), 83);
    EXPECT_EQ(out["total_size"].asUInt64(), 40 * GB);
    ASSERT_EQ(out["image_progress"].asArray().size(), 2u);
    for (const PObject &image : out["image_progress"].asArray()) {
        if (image["device"].asString() == "disk1s7") {
            EXPECT_EQ(image["completed"].asInt32(), 1);
            EXPECT_FALSE(image.hasMember("transfer"));
        } else {
            EXPECT_EQ(image["device"].asString(), "disk1s8");
            EXPECT_EQ(image["transfer"].asUInt64(), 5 * GB);
            EXPECT_EQ(image["used_size"].asUInt64(), 10 * GB);
        }
    }

    // More sent than used counts as whole; fewer done images never lower
    // what was reported.
    runner.increaseTransferredBytes("C_V10.img", 50 * GB);
    PObject full;
    // 55 GB sent against 10 GB used is capped at the image's size, which brings the total to 100.
    runner.getBackupProgress(2, full);
    EXPECT_EQ(full["total_progress"].asInt32(), 100);
    PObject later;
    // A smaller first argument does not lower the reported total below what was reported before.
    runner.getBackupProgress(0, later);
    EXPECT_EQ(later["total_progress"].asInt32(), 100);

    // A new backup starts from nothing.
    runner.clear();
    PObject empty;
    runner.getBackupProgress(0, empty);
    EXPECT_EQ(empty["total_progress"].asInt32(), 0);
    EXPECT_EQ(empty["total_size"].asUInt64(), 0u);
}

TEST_F(BackupCmdRunnerTest, GroupsCountPrebootAndRecoveryAndSkipUnsnapshotedSystems) {
    APFSContainer &c = m_info.device_spec.disk_layout.apfs_containers[1];
    // Preboot (role 16) and recovery (role 4) volumes have no snapshot of their own; their sizes
    // are counted into group G.
    c.apfs_volumes.push_back(volume("disk1s2", "PB", 16, 1 * GB, "", ""));
    c.apfs_volumes.push_back(volume("disk1s3", "RC", 4, 2 * GB, "", ""));
    APFSVolumeGroup g;
    g.uuid = "G";
    g.image_name = "C_G.img";
    g.snapshot_id = "com.apple.os.update-X";
    g.apfs_volumes.push_back(volume("disk1s5", "SYS", 1, 10 * GB, "", "C_G.img"));
    g.apfs_volumes.push_back(volume("disk1s1", "DATA", 2, 20 * GB, "snapA", "C_G.img"));
    g.system_volume_idx = 0;
    c.apfs_volume_groups.push_back(g);
    APFSVolumeGroup broken = g;
    broken.uuid = "B";
    broken.image_name = "C_B.img";
    // A system index of 5 points past the group's two volumes.
    broken.system_volume_idx = 5;
    c.apfs_volume_groups.push_back(broken);
    m_context.setSnapshotInfo(m_info);

    BackupCmdRunner runner(&m_controller);
    runner.init(&m_context);
    runner.setImageProgressAsComplete(c.apfs_volumes[0]);
    // The group's image starts incrementally (and fails without a driver):
    // its progress then comes from asr, without the system volume that has
    // no snapshot of its own.
    std::vector<char> buffer(4108 + 64, 0);
    BitmapInfo bitmap{buffer.size(), 4096, buffer.data()};
    // Incremental start fails without a driver, but it still switches the group's progress to asr
    // progress.
    EXPECT_EQ(-1, runner.startBackup("C_G.img", true, bitmap));
    PObject out;
    runner.getBackupProgress(0, out);
    bool seen = false;
    for (const PObject &image : out["image_progress"].asArray()) {
        if (image["device"].asString() == "disk1s5") {
            seen = true;
            // 33 GB is the system volume's 10 plus the data volume's 20, plus preboot's 1 and
            // recovery's 2.
            EXPECT_EQ(image["used_size"].asUInt64(), 33 * GB);
            ASSERT_TRUE(image["progress"].isArray());
            // Only the data volume has a snapshot, so asr reports progress for just that one
            // volume.
            EXPECT_EQ(image["progress"].asArray().size(), 1u);
            EXPECT_FALSE(image.hasMember("transfer"));
        }
    }
    EXPECT_TRUE(seen);
    // The group with a system index past its volumes took no part.
    EXPECT_EQ(out["image_progress"].asArray().size(), 3u);
}

// V30 appears as a lone volume with number 2 and inside the group with number 4, and the map keeps
// 4. V10's -1 is skipped, and NOSNAP, whose number was never set, has no entry.
TEST_F(BackupCmdRunnerTest, TargetPartitionMapKeepsTheFirstNumberAndSkipsNone) {
    APFSContainer &c = m_info.device_spec.disk_layout.apfs_containers[1];
    c.apfs_volumes[0].target_partition_number = 2;
    c.apfs_volumes[1].target_partition_number = -1;
    APFSVolumeGroup g;
    g.uuid = "G";
    g.apfs_volumes.push_back(volume("disk1s5", "V30", 1, 0, "", ""));
    g.apfs_volumes.back().target_partition_number = 4;
    c.apfs_volume_groups.push_back(g);
    m_context.setSnapshotInfo(m_info);
    BackupCmdRunner runner(&m_controller);
    runner.init(&m_context);
    const std::map<std::string, int> map = runner.getTargetPartitionMap();
    EXPECT_EQ(map, (std::map<std::string, int>{{"V30", 4}}));
}

} // namespace

// One image of a backup version copied through the simulated Mac's storage
// stack: virtual disk, image file, attached container, asr, release.
#include "platform/mac/backup_cmd_runner.h"

#include "kext/io_connect.h"
#include "kext/io_controller.h"
#include "macsim/clock.h"
#include "macsim/host_root.h"
#include "macsim/sim_link.h"
#include "platform/mac/paths.h"
#include "service/backup_context.h"
#include "system-db/system-db.h"
#include "testing/sandbox/mac_sim_test.h"
#include "testing/support/disk_request_consumer.h"
#include "testing/support/wait.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <filesystem>
#include <thread>

namespace {

const uint64_t GiB = 1073741824ull;
const uint64_t kDiskSize = 153 * GiB;
const uint64_t kImageOffset = 209735680ull;
const char *const kContainerUuid = "74B03C3E-64EE-5C22-A55E-A183127492A7";
const char *const kGroupUuid = "4B818091-C5C2-5322-B646-028DE5D57C4D";

class QuickClock : public macsim::Clock {
public:
    std::chrono::steady_clock::time_point now() const override {
        return std::chrono::steady_clock::now();
    }
    std::chrono::system_clock::time_point wallNow() const override {
        return std::chrono::system_clock::now();
    }
    void sleepFor(std::chrono::nanoseconds duration) override {
        std::this_thread::sleep_for(duration / 50);
    }
};

VolumeInfo volume(const std::string &device, const std::string &uuid, int role,
                  const std::string &mountPath) {
    VolumeInfo v;
    v.device_name = device;
    v.volume_name = uuid;
    v.alias_name = device;
    v.role = role;
    v.used_size = 3145728;
    v.snapshot_id = "A";
    v.mount_path = mountPath;
    v.image_name = std::string(kContainerUuid) + "_" + kGroupUuid + ".img";
    return v;
}

bool bit(const std::vector<char> &buffer, uint64_t block) {
    return (buffer[4108 + block / 8] >> (block % 8)) & 1;
}

class BackupCmdRunnerSimTest : public vanetest::MacSimTest {
protected:
    std::string fixtureName() const override { return "storage"; }

    void SetUp() override {
        macsim::setClock(&clock);
        vanetest::MacSimTest::SetUp();
        std::error_code failure;
        std::filesystem::create_directories(
            macsim::hostPath("/Applications/Norvane Halcyra Agent.app/Contents/"
                             "Norvane Halcyra Daemon.app/Contents/Resources"),
            failure);
        std::filesystem::create_directories(Paths::getInstance()->getWorkingSpacePath() + "/log",
                                            failure);
        std::filesystem::create_directories(root() + "/cache", failure);
        ASSERT_EQ(0, SystemDB::initialize(root() + "/system.db"));
        ASSERT_EQ(0, SystemDB::setConfig("mac_cache_mount_path", root() + "/cache"));
        serverImage = root() + "/server.img";
        std::string error;
        ASSERT_TRUE(vanetest::DiskRequestConsumer::fillWithTemplate(
            kDiskSize, serverImage, root() + "/replay", error))
            << error;
        ASSERT_EQ(0, controller.prepareKext(
                         IOConnect::kBundleV2,
                         macsim::hostPath("/Library/Norvane/Halcyra/HalcyraKextV2.kext")));
    }

    void TearDown() override {
        if (consumer) {
            consumer->stop();
        }
        controller.close();
        consumer.reset();
        SystemDB::destroy();
        vanetest::MacSimTest::TearDown();
        macsim::setClock(nullptr);
    }

    SnapshotInfo backupVersion() {
        APFSContainer c;
        c.uuid = kContainerUuid;
        c.identifier = "disk1";
        c.disk_number = 1;
        c.total_size = 128 * GiB;
        APFSVolumeGroup g;
        g.uuid = kGroupUuid;
        g.snapshot_id = "A";
        g.image_name = std::string(kContainerUuid) + "_" + kGroupUuid + ".img";
        g.apfs_volumes.push_back(volume("disk1s5", "SYSTEM-UUID", 1, "/"));
        g.apfs_volumes.push_back(volume("disk1s1", "DATA-UUID", 2, "/System/Volumes/Data"));
        g.system_volume_idx = 0;
        g.data_volume_idx = 1;
        c.apfs_volume_groups.push_back(g);
        SnapshotInfo info;
        info.id = 1;
        info.device_spec.disk_layout.apfs_containers[1] = c;
        for (const VolumeInfo &v : g.apfs_volumes) {
            info.device_spec.mount_map[v.volume_name].mount_path = v.mount_path;
        }
        return info;
    }

    static void takeSnapshot(const std::string &path, const std::string &name) {
        Json::Value request;
        request["op"] = "call";
        request["call"] = "fs_snapshot_create";
        request["path"] = path;
        request["name"] = name;
        Json::Value reply;
        std::string error;
        ASSERT_TRUE(macsim::simRequest(request, reply, error)) << error;
        ASSERT_EQ(reply["result"].asInt(), 0) << reply.toStyledString();
    }

    QuickClock clock;
    std::string serverImage;
    IOController controller;
    std::unique_ptr<vanetest::DiskRequestConsumer> consumer;
};

TEST_F(BackupCmdRunnerSimTest, AFullGroupImageEndsCopiedWithItsTargetPartitions) {
    takeSnapshot("/System/Volumes/Data", "A");
    BackupContext context;
    context.setSnapshotInfo(backupVersion());
    BackupCmdRunner runner(&controller);
    ASSERT_EQ(0, runner.init(&context));
    consumer = std::make_unique<vanetest::DiskRequestConsumer>(controller, serverImage);

    const uint64_t blocks = kDiskSize / 4096;
    std::vector<char> buffer(4108 + blocks / 8, 0);
    BitmapInfo bitmap{buffer.size(), 4096, buffer.data()};
    const std::string image = std::string(kContainerUuid) + "_" + kGroupUuid + ".img";
    runner.backupImageCmd(image, false, bitmap);
    ASSERT_TRUE(vanetest::waitUntil(
        [&] { return runner.getBackupStatus() != BackupCmdStatus::kRunning; },
        std::chrono::seconds(120)));
    EXPECT_EQ(runner.getBackupStatus(), BackupCmdStatus::kDone);
    EXPECT_EQ(0, runner.waitBackupCmdDone(image));

    // Every block outside the image file is marked used; the file's own
    // blocks keep what the server sent.
    const uint64_t first = kImageOffset / 4096;
    const uint64_t end = (kImageOffset + 128 * GiB) / 4096;
    EXPECT_TRUE(bit(buffer, 0));
    EXPECT_TRUE(bit(buffer, first - 1));
    EXPECT_FALSE(bit(buffer, first));
    EXPECT_FALSE(bit(buffer, end - 1));
    EXPECT_TRUE(bit(buffer, end));
    EXPECT_TRUE(bit(buffer, blocks - 1));

    // Both volumes landed on partitions of the copy, in the mount map too.
    const SnapshotInfo after = runner.getSnapshotInfo();
    const std::map<std::string, int> partitions = runner.getTargetPartitionMap();
    ASSERT_EQ(partitions.size(), 2u);
    for (const auto &entry : partitions) {
        EXPECT_GE(entry.second, 1) << entry.first;
        EXPECT_EQ(after.device_spec.mount_map.at(entry.first).target_partition_number,
                  entry.second);
    }
    EXPECT_GT(consumer->writtenBytes.load(), 0u);
    EXPECT_EQ(consumer->failures.load(), 0);
}

} // namespace

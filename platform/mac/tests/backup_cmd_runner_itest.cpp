// One image of a backup version copied through the simulated Mac's storage
// stack: virtual disk, image file, attached container, asr, release.
#include "platform/mac/backup_cmd_runner.h"

#include "kext/io_connect.h"
#include "kext/io_controller.h"
#include "log/upload_log_manager.h"
#include "macsim/clock.h"
#include "macsim/host_root.h"
#include "macsim/sim_control.h"
#include "macsim/sim_link.h"
#include "platform/mac/disk_command_utils.h"
#include "platform/mac/paths.h"
#include "system-db/backup_context.h"
#include "system-db/system-db.h"
#include "testing/sandbox/mac_sim_test.h"
#include "testing/support/disk_request_consumer.h"
#include "testing/support/log_capture.h"
#include "testing/support/quick_clock.h"
#include "testing/support/wait.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

namespace {

const uint64_t GiB = 1073741824ull;
const uint64_t kDiskSize = 153 * GiB;
const uint64_t kImageOffset = 209735680ull;
const char *const kContainerUuid = "74B03C3E-64EE-5C22-A55E-A183127492A7";
const char *const kGroupUuid = "4B818091-C5C2-5322-B646-028DE5D57C4D";

// Whether the simulated Mac ran nothing within `limit`: a tool a test
// stopped may still hang there until the sim sees its caller gone.
bool simIdleWithin(std::chrono::seconds limit) {
    return vanetest::waitUntil(
        [] {
            int active = 0;
            std::string failure;
            return macsim::activeOperations(active, failure) && active == 0;
        },
        limit);
}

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
        ASSERT_TRUE(vanetest::DiskRequestConsumer::fillWithTemplate(kDiskSize, serverImage,
                                                                    root() + "/replay", error))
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

    // Runs one image of `info` to its end; the status it ended with.
    int runImage(BackupCmdRunner &runner, const SnapshotInfo &info, bool cacheCbt,
                 std::vector<char> &buffer) {
        BackupContext context;
        context.setSnapshotInfo(info);
        BackupRestoreEvent event;
        event.id = 3;
        event.running_task_id = 21;
        context.setEventInfo(event);
        EXPECT_EQ(0, runner.init(&context));
        if (!consumer) {
            consumer = std::make_unique<vanetest::DiskRequestConsumer>(controller, serverImage);
        }
        buffer.assign(4108 + kDiskSize / 4096 / 8, 0);
        if (cacheCbt) {
            // The server's bitmap of a version it holds: the file's blocks
            // are in use, so the disk asks for them instead of reading zeros.
            std::fill(buffer.begin() + 4108, buffer.end(), char(0xff));
        }
        BitmapInfo bitmap{buffer.size(), 4096, buffer.data()};
        runner.backupImageCmd(image(), cacheCbt, bitmap);
        EXPECT_TRUE(vanetest::waitUntil(
            [&] { return runner.getBackupStatus() != BackupCmdStatus::kRunning; },
            std::chrono::seconds(120)));
        const int status = runner.getBackupStatus();
        EXPECT_EQ(0, runner.waitBackupCmdDone(image()));
        return status;
    }

    static std::string image() { return std::string(kContainerUuid) + "_" + kGroupUuid + ".img"; }

    vanetest::QuickClock clock{10};
    std::string serverImage;
    IOController controller;
    std::unique_ptr<vanetest::DiskRequestConsumer> consumer;
};

namespace {

// How often each device's information was asked for so far.
std::map<std::string, int> infoQueries() {
    Json::Value journal;
    std::string error;
    EXPECT_TRUE(macsim::readJournal(journal, error)) << error;
    const std::string prefix = "diskutil info -plist ";
    std::map<std::string, int> counts;
    for (const Json::Value &entry : journal) {
        const std::string what = entry["what"].asString();
        if (what.compare(0, prefix.size(), prefix) == 0) {
            ++counts[what.substr(prefix.size())];
        }
    }
    return counts;
}

std::map<std::string, int> since(const std::map<std::string, int> &before) {
    std::map<std::string, int> now = infoQueries();
    for (auto &entry : now) {
        auto old = before.find(entry.first);
        entry.second -= old == before.end() ? 0 : old->second;
    }
    return now;
}

} // namespace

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
    ASSERT_TRUE(
        vanetest::waitUntil([&] { return runner.getBackupStatus() != BackupCmdStatus::kRunning; },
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

// A backup cancelled while a disk tool or asr runs: the tool is stopped, the
// disk set to dummy and removed. A stopped tool fails the image; an aborted
// asr counts as a failure a new attempt may cure, as every asr abort does.
TEST_F(BackupCmdRunnerSimTest, CancelDuringTheTaskRemovesTheDisk) {
    takeSnapshot("/System/Volumes/Data", "A");
    struct Case {
        const char *hang;
        int status;
    };
    for (const Case &c : {Case{"diskutil apfs createContainer", BackupCmdStatus::kFailed},
                          Case{"asr restore", BackupCmdStatus::kRetry}}) {
        SCOPED_TRACE(c.hang);
        std::string error;
        ASSERT_TRUE(macsim::injectFault(macsim::hangForever(c.hang), error)) << error;
        BackupContext context;
        context.setSnapshotInfo(backupVersion());
        BackupCmdRunner runner(&controller);
        ASSERT_EQ(0, runner.init(&context));
        if (!consumer) {
            consumer = std::make_unique<vanetest::DiskRequestConsumer>(controller, serverImage);
        }
        std::vector<char> buffer(4108 + kDiskSize / 4096 / 8, 0);
        BitmapInfo bitmap{buffer.size(), 4096, buffer.data()};
        runner.backupImageCmd(image(), false, bitmap);
        ASSERT_TRUE(vanetest::waitUntil(
            [] {
                int held = 0;
                std::string failure;
                return macsim::heldOperations(held, failure) && held > 0;
            },
            std::chrono::seconds(60)));
        EXPECT_EQ(0, runner.waitBackupCmdDone(""));
        EXPECT_EQ(runner.getBackupStatus(), c.status);
        EXPECT_FALSE(runner.isRunning());
        std::vector<DeviceInfoStruct> devices;
        ASSERT_EQ(0, controller.listDevices(devices));
        EXPECT_TRUE(devices.empty());
        ASSERT_TRUE(macsim::clearFaults(error)) << error;
        // The stopped tool's hanging call ends only when the sim sees its
        // caller gone; the next case must not mistake it for its own.
        ASSERT_TRUE(simIdleWithin(std::chrono::seconds(60)));
    }
}

// The clock of the other tests, which the test moves on at once.
class JumpClock : public vanetest::QuickClock {
public:
    JumpClock() : QuickClock(10) {}
    std::chrono::steady_clock::time_point now() const override {
        return QuickClock::now() + std::chrono::minutes(m_minutes.load());
    }
    void jump(std::chrono::minutes by) { m_minutes += static_cast<int>(by.count()); }

private:
    std::atomic<int> m_minutes{0};
};

bool heldByTheSim() {
    int held = 0;
    std::string failure;
    return macsim::heldOperations(held, failure) && held > 0;
}

// Whether the journal holds a finished call of `what` with `outcome`.
bool journalHas(const std::string &what, const std::string &outcome) {
    Json::Value journal;
    std::string error;
    if (!macsim::readJournal(journal, error)) {
        return false;
    }
    for (const Json::Value &entry : journal) {
        if (entry["what"].asString().rfind(what, 0) == 0 && entry["outcome"] == outcome) {
            return true;
        }
    }
    return false;
}

// The end of a stopped copy puts the Mac's disks back with tools of which the
// forced unmounts and detaches have no time-out of their own. One that hangs
// must not keep the stop, which waits for that end, for ever: the image's end
// has a deadline past which its tools are ended and no further one runs.
TEST_F(BackupCmdRunnerSimTest, AStoppedCopysEndEndsByItsDeadlineWhenADetachHangs) {
    JumpClock jumpClock;
    macsim::setClock(&jumpClock);
    vanetest::LogCapture log;
    takeSnapshot("/System/Volumes/Data", "A");
    std::string error;
    ASSERT_TRUE(macsim::injectFault(macsim::hangForever("asr restore"), error)) << error;
    BackupContext context;
    context.setSnapshotInfo(backupVersion());
    // Left to leak should the stop never end: its copy thread still uses it.
    auto *runner = new BackupCmdRunner(&controller);
    ASSERT_EQ(0, runner->init(&context));
    consumer = std::make_unique<vanetest::DiskRequestConsumer>(controller, serverImage);
    std::vector<char> buffer(4108 + kDiskSize / 4096 / 8, 0);
    BitmapInfo bitmap{buffer.size(), 4096, buffer.data()};
    runner->backupImageCmd(image(), false, bitmap);
    ASSERT_TRUE(vanetest::waitUntil(heldByTheSim, std::chrono::seconds(60)));

    // The polite detach fails, the forced one hangs.
    macsim::Fault detach;
    detach.target = "hdiutil detach";
    macsim::FaultStep refused;
    refused.exitStatus = 1;
    refused.errorText = "hdiutil: couldn't eject - Resource busy\n";
    macsim::FaultStep hang;
    hang.hang = true;
    detach.steps = {refused, hang};
    detach.repeatLast = true;
    ASSERT_TRUE(macsim::injectFault(detach, error)) << error;
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        runner->waitBackupCmdDone("");
        stopped = true;
    });
    ASSERT_TRUE(vanetest::waitUntil(
        [] {
            return journalHas("asr restore", "abandoned") &&
                   journalHas("hdiutil detach", "fault") && heldByTheSim();
        },
        std::chrono::seconds(60)));
    jumpClock.jump(std::chrono::minutes(10));
    const bool ended = vanetest::waitUntil([&] { return stopped.load(); });
    EXPECT_TRUE(ended) << "the stop waits for the hanging detach";
    if (!ended) {
        stopper.detach();
        macsim::setClock(&clock);
        return;
    }
    stopper.join();
    EXPECT_EQ(runner->getBackupStatus(), BackupCmdStatus::kRetry);
    std::vector<DeviceInfoStruct> devices;
    ASSERT_EQ(0, controller.listDevices(devices));
    EXPECT_TRUE(devices.empty()) << "the virtual disk is removed all the same";
    EXPECT_NE(log.text().find("terminate command 'hdiutil detach -force"), std::string::npos);
    EXPECT_NE(log.text().find("Past the deadline of these steps"), std::string::npos);
    delete runner;
    ASSERT_TRUE(macsim::clearFaults(error)) << error;
    ASSERT_TRUE(simIdleWithin(std::chrono::seconds(60)));
    macsim::setClock(&clock);
}

// The macOS 11 way: the system volume carries no snapshot, the data
// volume's own snapshot is renamed to the group's name for the copy and back.
// The next backup copies only the difference onto the cached container,
// which asr reads back first; a base that does not fit falls back to full.
TEST_F(BackupCmdRunnerSimTest, FullThenIncrementalThenAMismatchFallsBack) {
    takeSnapshot("/System/Volumes/Data", "vane-A");
    SnapshotInfo first = backupVersion();
    APFSVolumeGroup &group = first.device_spec.disk_layout.apfs_containers[1].apfs_volume_groups[0];
    group.apfs_volumes[0].snapshot_id.clear();
    group.apfs_volumes[1].snapshot_id = "vane-A";
    std::vector<char> buffer;
    {
        const std::map<std::string, int> asked = infoQueries();
        BackupCmdRunner runner(&controller);
        ASSERT_EQ(BackupCmdStatus::kDone, runImage(runner, first, false, buffer));
        first = runner.getSnapshotInfo();
        // The whole disks once, whatever the rounds of the wait for the
        // virtual disk; a volume once more only after it was mounted, or
        // when a later step (asr, the end of the image) may have changed it.
        const std::map<std::string, int> expected = {
            {"disk0", 1}, {"disk1", 1},   {"disk1s1", 2}, {"disk1s5", 1},
            {"disk2", 1}, {"disk2s2", 2}, {"disk4s1", 3}, {"disk4s2", 3},
        };
        EXPECT_EQ(since(asked), expected);
    }
    // The user's snapshot has its own name back and nothing is left to undo.
    CmdRunner tools;
    std::vector<std::string> names;
    ASSERT_EQ(0, tools.getVolumeSnapshotList("disk1s1", names));
    EXPECT_NE(std::find(names.begin(), names.end(), "vane-A"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "A"), names.end());
    std::string journal;
    ASSERT_EQ(0, SystemDB::getConfig("mac_data_snapshot_rename", journal));
    EXPECT_EQ(journal, "");
    // A copy interrupted while the snapshot carried the group's name is
    // undone from its record.
    ASSERT_EQ(0, renameSnapshot("vane-A", "A", "/System/Volumes/Data"));
    ASSERT_EQ(0, SystemDB::setConfig("mac_data_snapshot_rename",
                                     R"({"mount_path": "/System/Volumes/Data", "from": "vane-A", )"
                                     R"("to": "A"})"));
    EXPECT_EQ(0, BackupCmdRunner::undoDataSnapshotRename());
    names.clear();
    ASSERT_EQ(0, tools.getVolumeSnapshotList("disk1s1", names));
    EXPECT_NE(std::find(names.begin(), names.end(), "vane-A"), names.end());
    ASSERT_EQ(0, SystemDB::getConfig("mac_data_snapshot_rename", journal));
    EXPECT_EQ(journal, "");

    uint64_t baseId = 0;
    ASSERT_EQ(0, SystemDB::addSnapshot(first, baseId));
    // What the cache-folder step does for the next version.
    std::filesystem::rename(root() + "/cache/" + image().substr(0, image().size() - 4) + "_1",
                            root() + "/cache/" + image().substr(0, image().size() - 4) + "_2");

    takeSnapshot("/System/Volumes/Data", "vane-B");
    SnapshotInfo second = backupVersion();
    second.id = 2;
    second.base_snapshot_id = baseId;
    APFSVolumeGroup &next = second.device_spec.disk_layout.apfs_containers[1].apfs_volume_groups[0];
    next.apfs_volumes[0].snapshot_id.clear();
    next.apfs_volumes[1].snapshot_id = "vane-B";
    {
        const std::map<std::string, int> asked = infoQueries();
        BackupCmdRunner runner(&controller);
        EXPECT_EQ(BackupCmdStatus::kDone, runImage(runner, second, true, buffer));
        const std::map<std::string, int> expected = {
            {"/dev/disk4s2", 2}, {"disk0", 1},   {"disk1", 1},   {"disk1s1", 1}, {"disk1s5", 1},
            {"disk2", 1},        {"disk2s2", 2}, {"disk4s1", 4}, {"disk4s2", 3},
        };
        EXPECT_EQ(since(asked), expected);
        const std::map<std::string, int> partitions = runner.getTargetPartitionMap();
        const std::map<std::string, int> before = [&] {
            BackupCmdRunner reader(&controller);
            BackupContext context;
            context.setSnapshotInfo(first);
            reader.init(&context);
            return reader.getTargetPartitionMap();
        }();
        EXPECT_EQ(partitions, before);
    }

    // A base whose data volume had another role cannot serve: running-task
    // log 7094, the controller is told to go full, and the image is retried.
    APFSVolumeGroup &baseGroup =
        first.device_spec.disk_layout.apfs_containers[1].apfs_volume_groups[0];
    baseGroup.apfs_volumes[1].role = 8;
    first.id = baseId;
    ASSERT_EQ(0, SystemDB::updateSnapshot(first));
    std::filesystem::rename(root() + "/cache/" + image().substr(0, image().size() - 4) + "_2",
                            root() + "/cache/" + image().substr(0, image().size() - 4) + "_3");
    second.id = 3;
    BackupCmdRunner runner(&controller);
    std::string fellBack;
    runner.setFallbackHandler([&](const std::string &name) { fellBack = name; });
    EXPECT_EQ(BackupCmdStatus::kRetry, runImage(runner, second, true, buffer));
    EXPECT_EQ(fellBack, image());
    std::list<LogData> logs;
    UploadLogManager::getInstance()->getUploadResultDetailLog(logs, 100000);
    bool mismatch = false;
    for (const LogData &entry : logs) {
        mismatch = mismatch || entry.type == vanenvk::LOG_PC_MAC_BASE_SNAPSHOT_NOT_FOUND;
    }
    EXPECT_TRUE(mismatch);
    EXPECT_EQ(consumer->failures.load(), 0);
}

} // namespace

// The snapshot step of a backup against the simulated Mac: volume groups
// under one shared name, the blessed-snapshot fallback, per-volume failures
// with their task logs, and what the step stores.
#include "log/upload_log_manager.h"
#include "macsim/clock.h"
#include "macsim/tests/sim_support.h"
#include "platform/mac/device_info.h"
#include "platform/mac/disk_command_utils.h"
#include "platform/mac/snapshot/snapshot_controller.h"
#include "platform/mac/snapshot/snapshot_runner.h"
#include "system-db/backup_context.h"
#include "system-db/backup_data_manager.h"
#include "system-db/system-db.h"
#include "testing/sandbox/mac_sim_test.h"
#include "testing/support/temp_dir.h"

#include <json/reader.h>
#include <json/writer.h>

#include <fstream>
#include <functional>
#include <list>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

const uint64_t kTaskId = 1;
const char kTaskUuid[] = "task-uuid-1";

// A parse failure fails the test, but the partly parsed value is still returned.
Json::Value loadFixture(const std::string &name) {
    std::ifstream in(vanetest::MacSandbox::fixturePath(name));
    Json::Value mac;
    Json::CharReaderBuilder reader;
    std::string errors;
    EXPECT_TRUE(Json::parseFromStream(reader, in, &mac, &errors)) << errors;
    return mac;
}

// Linear search over every container's volumes by "id". The pointer refers into mac and is nullptr
// when no volume matches.
Json::Value *volumeIn(Json::Value &mac, const std::string &device) {
    for (Json::Value &container : mac["containers"]) {
        for (Json::Value &volume : container["volumes"]) {
            if (volume["id"].asString() == device) {
                return &volume;
            }
        }
    }
    return nullptr;
}

std::vector<std::string> runnerSnapshotsOf(const std::string &device) {
    // Reads the simulator's live state rather than the fixture, so snapshots made during the test
    // appear. An unknown device gives an empty list.
    Json::Value mac = simtest::state();
    std::vector<std::string> names;
    if (Json::Value *volume = volumeIn(mac, device)) {
        for (const Json::Value &snapshot : (*volume)["snapshots"]) {
            names.push_back(snapshot["name"].asString());
        }
    }
    return names;
}

std::string runnerMountPointOf(const std::string &volume) {
    // diskutil reports an empty MountPoint for a volume that is not mounted, as the Photos check
    // expects.
    return simtest::plistOf("diskutil info -plist '" + volume + "'")["MountPoint"].asString();
}

// The running-task logs queued for upload: (type, parameters).
std::vector<std::pair<int, Json::Value>> takeTaskLogs() {
    std::list<LogData> logs;
    UploadLogManager::getInstance()->getUploadResultDetailLog(logs, 1000);
    std::vector<std::pair<int, Json::Value>> out;
    for (const LogData &log : logs) {
        Json::Value event;
        Json::CharReaderBuilder reader;
        std::string errors;
        std::istringstream in(log.event);
        // Parse errors are ignored. An event that is not JSON leaves a null value, which then
        // matches only a count with an empty volume.
        Json::parseFromStream(reader, in, &event, &errors);
        out.emplace_back(static_cast<int>(log.type), event);
    }
    return out;
}

// How many logs of the type name the volume ("" counts every one).
int countLogs(const std::vector<std::pair<int, Json::Value>> &logs, int type,
              const std::string &volume = "", const char *key = "volume_name") {
    int count = 0;
    for (const auto &log : logs) {
        // The bool condition adds 0 or 1. The key defaults to volume_name, and mount_path is used
        // for the log that names custom paths.
        count += log.first == type && (volume.empty() || log.second[key].asString() == volume);
    }
    return count;
}

// Stored intervals carry the volume UUID in volume_name, so callers look them up through uuidOf.
// The pointer refers into info.
const DiskInterval *intervalOf(const SnapshotInfo &info, const std::string &uuid) {
    for (const DiskImage &image : info.disk_images) {
        for (const DiskInterval &interval : image.intervals) {
            if (interval.volume_name == uuid) {
                return &interval;
            }
        }
    }
    return nullptr;
}

std::vector<std::string> imageNames(const SnapshotInfo &info) {
    std::vector<std::string> names;
    for (const DeviceSpec::Image &image : info.device_spec.images) {
        names.push_back(image.image_name);
    }
    return names;
}

// A fixture Mac changed by the test, a system database with one task, and a
// backup context whose event names a stored version.
class SnapshotRunnerTest : public vanetest::MacSimTest {
protected:
    // Each fixture chooses a base Mac and may edit it before the simulator starts.
    virtual std::string baseFixture() const = 0;
    virtual void change(Json::Value &) {}

    // The simulator loads the edited copy written in SetUp, not the base fixture.
    std::string fixtureName() const override { return m_dir.file("mac.json"); }

    void SetUp() override {
        m_mac = loadFixture(baseFixture());
        change(m_mac);
        // The edited Mac must be written before the base SetUp starts the simulator from
        // fixtureName.
        std::ofstream(m_dir.file("mac.json"))
            << Json::writeString(Json::StreamWriterBuilder(), m_mac);
        vanetest::MacSimTest::SetUp();
        ASSERT_EQ(SystemDB::initialize(m_dir.file("system-db.sqlite")), 0);
        // The result is discarded, so the logs a test reads come from its own steps.
        takeTaskLogs();
    }

    void TearDown() override {
        // The task list lives on a singleton, so it is cleared to keep this task from the next
        // test.
        BackupDataManager::getInstance()->clearAllTaskInfos();
        SystemDB::destroy();
        vanetest::MacSimTest::TearDown();
    }

    // Stores the task and a version row, and points the context's event at them.
    void prepare(const TaskInfo &settings) {
        TaskInfo task = settings;
        task.id = kTaskId;
        task.task_uuid = kTaskUuid;
        BackupDataManager::getInstance()->updateAllTaskInfos({task});
        SnapshotInfo row;
        row.task_id = kTaskId;
        row.task_uuid = kTaskUuid;
        // m_snapshotId names the version row that the runner updates and stored() reads back.
        ASSERT_EQ(SystemDB::addSnapshot(row, m_snapshotId), 0);
        BackupRestoreEvent event;
        event.id = 5;
        event.running_task_id = 7;
        event.task_id = kTaskId;
        event.task_uuid = kTaskUuid;
        event.event_type = EventType(1);
        event.snapshot_id = m_snapshotId;
        // The version ids 3 and 2 and running_task_id 7 are the values the tests expect in the
        // stored row and in the logs.
        event.version_id = 3;
        event.base_version_id = 2;
        ASSERT_EQ(m_context.setEventInfo(event), 0);
    }

    SnapshotInfo stored() {
        SnapshotInfo info;
        EXPECT_EQ(SystemDB::getSnapshotByID(m_snapshotId, info), 0);
        return info;
    }

    std::string uuidOf(const std::string &device) {
        // Reads from the edited fixture, not the live state. An unknown device gives "".
        Json::Value *volume = volumeIn(m_mac, device);
        return volume == nullptr ? "" : (*volume)["uuid"].asString();
    }

    macsim::ScopedFakeClock m_clock;
    vanetest::TempDir m_dir;
    Json::Value m_mac;
    BackupContext m_context;
    uint64_t m_snapshotId = 0;
};

// The Intel Mac, whose system volume here takes new snapshots.
class GroupSnapshot : public SnapshotRunnerTest {
    std::string baseFixture() const override { return "intel"; }
    void change(Json::Value &mac) override {
        // Removing snapshotsRefused lets the system volume disk1s5 take snapshots.
        volumeIn(mac, "disk1s5")->removeMember("snapshotsRefused");
    }
};

// The Mac with an external disk: Work refuses its folders, Photos is not
// mounted, Vault is locked and cannot be mounted.
class MixedVolumes : public SnapshotRunnerTest {
    std::string baseFixture() const override { return "with-external"; }
    // disk7s1 is the volume named Work.
    void change(Json::Value &mac) override { (*volumeIn(mac, "disk7s1"))["accessRefused"] = true; }
};

class NothingSelected : public SnapshotRunnerTest {
    std::string baseFixture() const override { return "apple-silicon"; }
};

} // namespace

TEST_F(GroupSnapshot, SystemAndDataShareOneNameAndTheVersionRecordsIt) {
    TaskInfo task;
    task.source_type = 2;
    prepare(task);
    SnapshotRunner runner(&m_context);
    ASSERT_EQ(runner.snapshot(), 0);

    const std::vector<std::string> system = runnerSnapshotsOf("disk1s5");
    const std::vector<std::string> data = runnerSnapshotsOf("disk1s1");
    // The data volume holds exactly one snapshot. The system volume may hold others before it, so
    // only its last snapshot is compared.
    ASSERT_EQ(data.size(), 1u);
    const std::string name = data[0];
    EXPECT_TRUE(Snapshot::isAgentSnapshotName(name)) << name;
    EXPECT_EQ(system.back(), name);
    // An empty status means the step recorded neither a partial nor a failed result.
    EXPECT_EQ(m_context.getStatus(), "");

    const SnapshotInfo info = stored();
    EXPECT_EQ(info.version_id, 3);
    EXPECT_EQ(info.base_version_id, 2);
    EXPECT_EQ(info.task_uuid, kTaskUuid);
    for (const char *device : {"disk1s5", "disk1s1"}) {
        const DiskInterval *interval = intervalOf(info, uuidOf(device));
        ASSERT_NE(interval, nullptr) << device;
        EXPECT_EQ(interval->type, 1) << device;
        EXPECT_EQ(interval->snapshot_id, name) << device;
        EXPECT_EQ(info.device_spec.mount_map.count(uuidOf(device)), 1u) << device;
    }
    // The system and data volumes form one group in container 1, whose snapshot is the shared
    // name, and that group's image is the only one described.
    const APFSContainer &container = info.device_spec.disk_layout.apfs_containers.at(1);
    ASSERT_EQ(container.apfs_volume_groups.size(), 1u);
    const APFSVolumeGroup &group = container.apfs_volume_groups[0];
    EXPECT_EQ(group.snapshot_id, name);
    EXPECT_EQ(imageNames(info), std::vector<std::string>{group.image_name});
    const VolumeMountPath &entry = info.device_spec.mount_map.at(uuidOf("disk1s1"));
    EXPECT_EQ(entry.mount_path, "/System/Volumes/Data");
    EXPECT_TRUE(entry.valid_offset_length);
    // The data volume's mount entry carries the template image offset 209735680, the same for
    // every size class in SnapshotStepTables.
    EXPECT_EQ(entry.offset, 209735680u);
    EXPECT_EQ(entry.image_path, group.image_name);
    EXPECT_TRUE(info.device_spec.is_bootable);
    EXPECT_GT(info.device_spec.snapshot_start_time, 0u);
    // The image's sizes come from its container.
    ASSERT_EQ(info.device_spec.images.size(), 1u);
    EXPECT_EQ(info.device_spec.images[0].used_length, container.used_size);
    EXPECT_EQ(info.device_spec.images[0].length, containerSizeToDiskSize(container.total_size));

    // Only the data volume reports its snapshot.
    const auto logs = takeTaskLogs();
    // Exactly one 7002 log in all, and one 7003 log naming the data volume.
    EXPECT_EQ(countLogs(logs, 7002), 1);
    EXPECT_EQ(countLogs(logs, 7003, "Macintosh HD - Data"), 1);
    for (const auto &log : logs) {
        // Every log carries the running task id 7 that prepare put in the event.
        EXPECT_EQ(log.second["running_task_id"].asInt(), 7);
    }
}

TEST_F(MixedVolumes, BlessedFallbackAndFailedVolumesMakeAPartialStep) {
    TaskInfo task;
    task.source_type = 1;
    task.backup_external = true;
    prepare(task);
    SnapshotRunner runner(&m_context);
    ASSERT_EQ(runner.snapshot(), 0);
    // Some volumes failed, yet the step returns 0 and records a partial result.
    EXPECT_EQ(m_context.getStatus(), "partial");

    const SnapshotInfo info = stored();
    const std::string blessed = (*volumeIn(m_mac, "disk3s1"))["blessedSnapshot"].asString();
    const APFSVolumeGroup &group =
        info.device_spec.disk_layout.apfs_containers.at(3).apfs_volume_groups.at(0);
    // The sealed system volume stands in by its blessed snapshot.
    EXPECT_EQ(group.snapshot_id, blessed);
    const DiskInterval *system = intervalOf(info, uuidOf("disk3s1"));
    ASSERT_NE(system, nullptr);
    // The system volume's own interval ends as type 5 with no snapshot id, while its group refers
    // to the blessed snapshot.
    EXPECT_EQ(system->type, 5);
    EXPECT_EQ(system->snapshot_id, "");
    const DiskInterval *data = intervalOf(info, uuidOf("disk3s5"));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->type, 1);
    // The data volume's only snapshot in the live state is the one recorded.
    EXPECT_EQ(runnerSnapshotsOf("disk3s5"), std::vector<std::string>{data->snapshot_id});

    const struct {
        const char *device;
        int type;
        bool snapshot;
        bool mapped;
    } volumes[] = {
        {"disk3s1", 5, false, true}, {"disk3s5", 1, true, true},   {"disk7s1", 4, false, false},
        {"disk7s2", 1, true, true},  {"disk7s3", 4, false, false},
    };
    for (const auto &v : volumes) {
        const DiskInterval *interval = intervalOf(info, uuidOf(v.device));
        ASSERT_NE(interval, nullptr) << v.device;
        EXPECT_EQ(interval->type, v.type) << v.device;
        EXPECT_EQ(!interval->snapshot_id.empty(), v.snapshot) << v.device;
        int own = 0;
        for (const std::string &name : runnerSnapshotsOf(v.device)) {
            // Only names that isAgentSnapshotName accepts count, so snapshots the fixture already
            // had are ignored.
            own += Snapshot::isAgentSnapshotName(name);
        }
        EXPECT_EQ(own, v.snapshot ? 1 : 0) << v.device;
        EXPECT_EQ(info.device_spec.mount_map.count(uuidOf(v.device)), v.mapped ? 1u : 0u)
            << v.device;
    }
    // Photos was mounted for its snapshot only; its entry keeps the path the
    // discovery saw.
    EXPECT_EQ(runnerMountPointOf("disk7s2"), "");
    EXPECT_EQ(info.device_spec.mount_map.at(uuidOf("disk7s2")).mount_path, "");
    // Only images with a snapshot are described.
    EXPECT_EQ(imageNames(info).size(), 2u);

    const auto logs = takeTaskLogs();
    // Per volume name: 7088 for Work, 7095 for Vault, 7003 for Photos and for the data volume,
    // 7070 for Archive, and no 7004 log at all.
    EXPECT_EQ(countLogs(logs, 7088, "Work"), 1);
    EXPECT_EQ(countLogs(logs, 7004), 0);
    EXPECT_EQ(countLogs(logs, 7095, "Vault"), 1);
    EXPECT_EQ(countLogs(logs, 7003, "Photos"), 1);
    EXPECT_EQ(countLogs(logs, 7003, "Macintosh HD - Data"), 1);
    EXPECT_EQ(countLogs(logs, 7070, "Archive"), 1);
    for (const auto &log : logs) {
        if (log.first == 7088) {
            // The error code arrives as a string.
            EXPECT_EQ(log.second["error_code"].asString(), "1");
        }
    }
}

TEST_F(NothingSelected, NoVolumeToSnapshotFailsTheStep) {
    TaskInfo task;
    task.source_type = 3;
    task.custom_volume = {"/Volumes/Nothing", "/Volumes/Gone"};
    prepare(task);
    SnapshotRunner runner(&m_context);
    // Neither custom path matches a volume, so the step fails with status "error" and error -4 in
    // the runner's info.
    EXPECT_EQ(runner.snapshot(), -1);
    EXPECT_EQ(m_context.getStatus(), "error");
    EXPECT_EQ(runner.snapshotInfo().error, -4);
    const auto logs = takeTaskLogs();
    // One 7096 log lists both custom paths in mount_path, joined by ", ".
    EXPECT_EQ(countLogs(logs, 7096, "/Volumes/Nothing, /Volumes/Gone", "mount_path"), 1);
    EXPECT_EQ(countLogs(logs, 7083), 1);
    // The row stays as the preceding job wrote it.
    EXPECT_TRUE(stored().disk_images.empty());
}

TEST_F(GroupSnapshot, ABackupIntoTheCacheCountsOnFromItsBaseVersion) {
    TaskInfo task;
    task.source_type = 2;
    prepare(task);
    SnapshotInfo base;
    base.task_id = kTaskId;
    // The base has counted 2 versions, so a backup on top of it stores 3.
    base.cbt_version_count = 2;
    uint64_t baseId = 0;
    ASSERT_EQ(SystemDB::addSnapshot(base, baseId), 0);
    BackupRestoreEvent event = m_context.getEventInfo();
    // Event type 4 with a base snapshot. The stored base_version_id becomes -1 although the event
    // still carries 2.
    event.event_type = EventType(4);
    event.base_snapshot_id = baseId;
    ASSERT_EQ(m_context.setEventInfo(event), 0);

    SnapshotRunner runner(&m_context);
    ASSERT_EQ(runner.snapshot(), 0);
    const SnapshotInfo info = stored();
    EXPECT_EQ(info.cbt_version_count, 3);
    EXPECT_EQ(info.base_snapshot_id, baseId);
    // A backup into the cache builds on no server version.
    EXPECT_EQ(info.base_version_id, -1);

    // A base version that is gone counts from nothing.
    ASSERT_EQ(SystemDB::removeSnapshot(baseId), 0);
    // Back to event type 1 with base_snapshot_id still naming the removed row. The count starts at
    // 0 and the event's base version 2 is kept.
    event.event_type = EventType(1);
    ASSERT_EQ(m_context.setEventInfo(event), 0);
    SnapshotRunner again(&m_context);
    ASSERT_EQ(again.snapshot(), 0);
    EXPECT_EQ(stored().cbt_version_count, 0);
    EXPECT_EQ(stored().base_version_id, 2);
}

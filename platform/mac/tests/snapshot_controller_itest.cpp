// The snapshot controller against the simulated Mac: retries of a busy
// volume, refusals, unreadable mount points, and deletion of the agent's own
// snapshots only.
#include "macsim/clock.h"
#include "macsim/tests/sim_support.h"
#include "platform/mac/snapshot/snapshot_controller.h"
#include "testing/sandbox/mac_sim_test.h"
#include "testing/support/log_capture.h"

#include <json/reader.h>
#include <json/writer.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

const char kControllerDataMount[] = "/System/Volumes/Data";
const char kDataUuid[] = "F61C5222-7B78-5FB7-B20E-820278ED70DB";
const char kRecoveryUuid[] = "87FD0F31-F09D-5E05-88F7-0AD5BD2D380B";

// Names of the volume's snapshots in the simulated Mac (by device).
std::vector<std::string> controllerSnapshotsOf(const std::string &device) {
    std::vector<std::string> names;
    const Json::Value mac = simtest::state();
    for (const Json::Value &container : mac["containers"]) {
        for (const Json::Value &volume : container["volumes"]) {
            if (volume["id"].asString() == device) {
                for (const Json::Value &snapshot : volume["snapshots"]) {
                    names.push_back(snapshot["name"].asString());
                }
            }
        }
    }
    return names;
}

bool has(const std::vector<std::string> &names, const std::string &name) {
    for (const std::string &n : names) {
        if (n == name) {
            return true;
        }
    }
    return false;
}

// How many times the journal shows exactly this command or call, or (with a
// trailing "*") one starting with it.
int controllerJournalCount(std::string what) {
    Json::Value journal;
    std::string error;
    EXPECT_TRUE(macsim::readJournal(journal, error)) << error;
    const bool prefix = !what.empty() && what.back() == '*';
    if (prefix) {
        what.pop_back();
    }
    int count = 0;
    for (const Json::Value &entry : journal) {
        const std::string done = entry["what"].asString();
        count += prefix ? done.compare(0, what.size(), what) == 0 : done == what;
    }
    return count;
}

std::string controllerMountPointOf(const std::string &volume) {
    return simtest::plistOf("diskutil info -plist '" + volume + "'")["MountPoint"].asString();
}

Snapshot::SnapshotMap oneEntry(const std::string &key, const std::string &mountPath,
                               const std::string &name = "") {
    Snapshot::SnapshotMap map;
    map[key].mount_path = mountPath;
    map[key].source = key;
    map[key].id = name;
    return map;
}

// The Apple silicon Mac whose unmounted recovery volume holds one snapshot of
// the agent's and one of another program.
class SnapshotControllerTest : public vanetest::MacSimTest {
protected:
    std::string fixtureName() const override { return m_fixture.file("mac.json"); }

    void SetUp() override {
        std::ifstream in(vanetest::MacSandbox::fixturePath("apple-silicon"));
        Json::Value mac;
        Json::CharReaderBuilder reader;
        std::string errors;
        ASSERT_TRUE(Json::parseFromStream(reader, in, &mac, &errors)) << errors;
        Json::Value &recovery = mac["containers"][1]["volumes"][2];
        ASSERT_EQ(recovery["id"].asString(), "disk3s3");
        for (const char *name : {"com.norvane.halcyra.Recover1", "com.other.backup.Recover1"}) {
            Json::Value snapshot;
            snapshot["name"] = name;
            snapshot["uuid"] = std::string("5EED0000-0000-4000-8000-00000000000") + name[4];
            snapshot["xid"] = 300;
            recovery["snapshots"].append(snapshot);
        }
        std::ofstream(m_fixture.file("mac.json"))
            << Json::writeString(Json::StreamWriterBuilder(), mac);
        vanetest::MacSimTest::SetUp();
    }

    macsim::ScopedFakeClock m_clock;

private:
    vanetest::TempDir m_fixture;
};

} // namespace

TEST_F(SnapshotControllerTest, BusyVolumeIsRetriedEveryThreeSecondsUpToFiveTimes) {
    vanetest::LogCapture log;
    Snapshot::SnapshotController controller;

    // Busy twice, then free: a fresh name without prefix, two pauses.
    simtest::inject(macsim::errnoSequence("fs_snapshot_create", {"EBUSY", "EBUSY"}));
    Snapshot::SnapshotMap map = oneEntry(kDataUuid, kControllerDataMount);
    EXPECT_TRUE(controller.TakeSnapshot(map));
    const Snapshot::Snapshot &taken = map[kDataUuid];
    EXPECT_EQ(taken.error_code, 0);
    EXPECT_EQ(taken.error_reason, "");
    EXPECT_EQ(taken.id.size(), 8u);
    EXPECT_EQ(taken.shadow_path, taken.id);
    EXPECT_GT(taken.create_time, 0);
    EXPECT_TRUE(has(controllerSnapshotsOf("disk3s5"), taken.id));
    EXPECT_EQ(m_clock->sleepCount(), 2);
    EXPECT_EQ(m_clock->slept(), 6s);
    EXPECT_NE(log.text().find("fs_snapshot_create failed(Device or resource busy). mount_path: "
                              "'/System/Volumes/Data', snapshot name: '" +
                              taken.id + "'"),
              std::string::npos);

    // Busy for good: five tries, a pause after each, the last errno kept.
    macsim::Fault busy = macsim::errnoSequence("fs_snapshot_create", {"EBUSY"});
    busy.repeatLast = true;
    simtest::inject(busy);
    const int before = controllerJournalCount("fs_snapshot_create *");
    map = oneEntry(kDataUuid, kControllerDataMount, "com.norvane.halcyra.busybusy");
    EXPECT_FALSE(controller.TakeSnapshot(map));
    EXPECT_EQ(controllerJournalCount("fs_snapshot_create *") - before, 5);
    EXPECT_EQ(map[kDataUuid].error_code, EBUSY);
    EXPECT_EQ(map[kDataUuid].error_reason, "create");
    EXPECT_EQ(map[kDataUuid].shadow_path, "");
    EXPECT_EQ(m_clock->slept(), 6s + 15s);
}

TEST_F(SnapshotControllerTest, RefusalsAndUnopenableMountPointsDoNotStopLaterEntries) {
    Snapshot::SnapshotController controller;
    Snapshot::SnapshotMap map;
    // Keys in order: the missing mount point, the sealed system volume, the data volume.
    map["1"].mount_path = "/Volumes/Nothing";
    map["2"].mount_path = "/";
    map["3"].mount_path = kControllerDataMount;
    map["3"].id = "com.norvane.halcyra.dataname";
    EXPECT_FALSE(controller.TakeSnapshot(map));
    EXPECT_EQ(map["1"].error_reason, "opendir");
    EXPECT_EQ(map["1"].error_code, ENOENT);
    EXPECT_EQ(map["1"].shadow_path, "");
    // A sealed system volume: one try, no pause.
    EXPECT_EQ(map["2"].error_reason, "create");
    EXPECT_EQ(map["2"].error_code, EPERM);
    EXPECT_EQ(controllerJournalCount("fs_snapshot_create /"), 1);
    EXPECT_EQ(m_clock->sleepCount(), 0);
    EXPECT_EQ(map["3"].error_code, 0);
    EXPECT_EQ(map["3"].shadow_path, "com.norvane.halcyra.dataname");
    EXPECT_TRUE(has(controllerSnapshotsOf("disk3s5"), "com.norvane.halcyra.dataname"));

    // A mount point the Mac refuses to open (no access to the volume).
    simtest::inject(macsim::errnoSequence("open", {"EPERM"}));
    map = oneEntry(kDataUuid, kControllerDataMount, "com.norvane.halcyra.refused1");
    EXPECT_FALSE(controller.TakeSnapshot(map));
    EXPECT_EQ(map[kDataUuid].error_reason, "opendir");
    EXPECT_EQ(map[kDataUuid].error_code, EPERM);
    EXPECT_FALSE(has(controllerSnapshotsOf("disk3s5"), "com.norvane.halcyra.refused1"));
}

TEST_F(SnapshotControllerTest, DeletesOnlyOwnSnapshotsAndUnmountsWhatItMounted) {
    vanetest::LogCapture log;
    Snapshot::SnapshotController controller;
    ASSERT_EQ(controllerMountPointOf("disk3s3"), "");

    // Another program's snapshot and macOS's own are never touched, not even
    // mounted for.
    EXPECT_FALSE(controller.DeleteSnapshot("com.other.backup.Recover1", kRecoveryUuid));
    EXPECT_FALSE(controller.DeleteSnapshot(
        "com.apple.os.update-6C2E9B1D4F0A8E7C3B5D9A1F2E4C6B8D0A3F5E7C9B1D3F5A7C9E1B3D5F7A9C1E",
        "6C76B2C5-F4F5-5A85-BCB1-0496735EDB62"));
    EXPECT_EQ(controllerJournalCount("diskutil mount*"), 0);
    EXPECT_EQ(controllerJournalCount("fs_snapshot_delete*"), 0);

    // The agent's own on an unmounted volume: mounted, deleted, unmounted again.
    EXPECT_TRUE(controller.DeleteSnapshot("com.norvane.halcyra.Recover1", kRecoveryUuid));
    EXPECT_EQ(controllerSnapshotsOf("disk3s3"),
              std::vector<std::string>{"com.other.backup.Recover1"});
    EXPECT_EQ(controllerMountPointOf("disk3s3"), "");
    // Gone already: a failure, and the volume is still left unmounted.
    EXPECT_FALSE(controller.DeleteSnapshot("com.norvane.halcyra.Recover1", kRecoveryUuid));
    EXPECT_EQ(controllerMountPointOf("disk3s3"), "");
    EXPECT_NE(log.text().find("Deleting snapshot com.norvane.halcyra.Recover1 on device "),
              std::string::npos);

    // A mounted volume stays mounted.
    Snapshot::SnapshotMap map =
        oneEntry(kDataUuid, kControllerDataMount, "com.norvane.halcyra.deleteme");
    ASSERT_TRUE(controller.TakeSnapshot(map));
    EXPECT_TRUE(controller.DeleteSnapshot("com.norvane.halcyra.deleteme", kDataUuid));
    EXPECT_FALSE(has(controllerSnapshotsOf("disk3s5"), "com.norvane.halcyra.deleteme"));
    EXPECT_EQ(controllerMountPointOf("disk3s5"), kControllerDataMount);

    EXPECT_FALSE(controller.DeleteSnapshot("com.norvane.halcyra.nothere1", "no-such-volume"));
    EXPECT_NE(log.text().find("Mount failed with 'no-such-volume'"), std::string::npos)
        << log.text();
}

// The disk tools' snapshot calls and queries against the simulated Mac.
#include "macsim/clock.h"
#include "macsim/tests/sim_support.h"
#include "platform/mac/cmd_runner.h"
#include "platform/mac/disk_command_utils.h"
#include "testing/sandbox/mac_sim_test.h"
#include "testing/support/log_capture.h"

#include <json/reader.h>
#include <json/writer.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

namespace {

const char kDataMount[] = "/System/Volumes/Data";

// How many times the journal shows a command or call starting with `what`.
int journalCount(const std::string &what) {
    Json::Value journal;
    std::string error;
    EXPECT_TRUE(macsim::readJournal(journal, error)) << error;
    int count = 0;
    for (const Json::Value &entry : journal) {
        count += entry["what"].asString().compare(0, what.size(), what) == 0;
    }
    return count;
}

std::vector<std::string> listedNames(const std::string &volume) {
    std::vector<std::string> names;
    const PropertyList list =
        simtest::plistOf("diskutil apfs listSnapshots -plist '" + volume + "'");
    for (unsigned long i = 0; i < list["Snapshots"].getSize(); ++i) {
        names.push_back(list["Snapshots"][i]["SnapshotName"].asString());
    }
    return names;
}

std::string mountPointOf(const std::string &volume) {
    const PropertyList info = simtest::plistOf("diskutil info -plist '" + volume + "'");
    return info["MountPoint"].asString();
}

Json::Value snapshot(const std::string &name, int index) {
    Json::Value entry;
    entry["name"] = name;
    entry["uuid"] = "5EED0000-0000-4000-8000-" + std::to_string(100000000000 + index);
    entry["xid"] = 2000 + index;
    return entry;
}

// The Apple silicon Mac whose data volume (disk3s5) holds more snapshots than
// one 8192-byte listing carries, one of them listed with an error and one
// without its name, and whose unmounted recovery volume (disk3s3) holds one.
class DiskSnapshots : public vanetest::MacSimTest {
protected:
    static const int kManySnapshots = 60;

    std::string fixtureName() const override { return m_fixture.file("many.json"); }

    void SetUp() override {
        std::ifstream in(vanetest::MacSandbox::fixturePath("apple-silicon"));
        Json::Value mac;
        Json::CharReaderBuilder reader;
        std::string errors;
        ASSERT_TRUE(Json::parseFromStream(reader, in, &mac, &errors)) << errors;
        Json::Value &volumes = mac["containers"][1]["volumes"];
        ASSERT_EQ(volumes[4]["id"].asString(), "disk3s5");
        ASSERT_EQ(volumes[2]["id"].asString(), "disk3s3");
        ASSERT_EQ(volumes[2]["mountPoint"].asString(), "");
        for (int i = 0; i < kManySnapshots; ++i) {
            Json::Value entry = snapshot(longName(i), i);
            if (i == 7) {
                entry["listError"] = "EIO";
            }
            if (i == 8) {
                entry["listName"] = false;
            }
            volumes[4]["snapshots"].append(entry);
        }
        volumes[2]["snapshots"].append(snapshot("com.norvane.halcyra.Recover1", 99));
        std::ofstream(m_fixture.file("many.json"))
            << Json::writeString(Json::StreamWriterBuilder(), mac);
        vanetest::MacSimTest::SetUp();
    }

    // About 150 bytes each, so that sixty do not fit one listing.
    static std::string longName(int i) {
        return "com.norvane.halcyra." + std::to_string(1000 + i) + "." + std::string(130, 'x');
    }

private:
    vanetest::TempDir m_fixture;
};

} // namespace

TEST_F(DiskSnapshots, RenameAndDeleteThroughTheMountPoint) {
    const std::string first = longName(0);
    EXPECT_EQ(renameSnapshot("com.norvane.halcyra.missing", "renamed", kDataMount), -2);
    EXPECT_EQ(renameSnapshot(first, "com.norvane.halcyra.renamed", kDataMount), 0);
    const std::vector<std::string> names = listedNames("disk3s5");
    EXPECT_EQ(names.front(), "com.norvane.halcyra.renamed");
    // Renaming onto an existing name is a failure, not a missing snapshot.
    EXPECT_EQ(renameSnapshot("com.norvane.halcyra.renamed", longName(1), kDataMount), -1);

    // A mount path that cannot be opened never reaches the rename call.
    const int renamesBefore = journalCount("fs_snapshot_rename");
    EXPECT_EQ(renameSnapshot("com.norvane.halcyra.renamed", "other", "/Volumes/Nothing"), -1);
    EXPECT_EQ(journalCount("fs_snapshot_rename"), renamesBefore);

    EXPECT_EQ(deleteSnapshot(kDataMount, "com.norvane.halcyra.renamed"), 0);
    EXPECT_EQ(deleteSnapshot(kDataMount, "com.norvane.halcyra.renamed"), -1);
    EXPECT_EQ(deleteSnapshot("/Volumes/Nothing", longName(1)), -1);
    EXPECT_EQ(listedNames("disk3s5").size(), static_cast<size_t>(kManySnapshots - 1));
}

TEST_F(DiskSnapshots, ListingKeepsErroredEntriesSkipsNamelessOnesAndAppends) {
    macsim::ScopedFakeClock clock;
    vanetest::LogCapture log;
    CmdRunner runner;
    // The list is not cleared: what the caller had stays in front.
    std::vector<std::string> names = {"already here"};
    ASSERT_EQ(runner.getVolumeSnapshotList("disk3s5", names), 0);

    std::vector<std::string> expected = {"already here"};
    for (int i = 0; i < kManySnapshots; ++i) {
        if (i != 8) {
            expected.push_back(longName(i));
        }
    }
    EXPECT_EQ(names, expected);
    // Several batches, then the call that says the listing is complete.
    EXPECT_GE(journalCount("fs_snapshot_list /System/Volumes/Data"), 3);
    const std::string text = log.text();
    EXPECT_NE(text.find("Error in reading attributes " + std::to_string(EIO)), std::string::npos);
    EXPECT_NE(text.find("Found snapshot { already here, " + longName(0) + ", "), std::string::npos);
    // A mounted volume costs no wait.
    EXPECT_EQ(clock->sleepCount(), 0);
}

TEST_F(DiskSnapshots, ListingAVolumeWithoutSnapshotsAndOneThatCannotMount) {
    macsim::ScopedFakeClock clock;
    vanetest::LogCapture log;
    CmdRunner runner;
    std::vector<std::string> names;
    EXPECT_EQ(runner.getVolumeSnapshotList("disk3s6", names), 0);
    EXPECT_TRUE(names.empty());
    EXPECT_NE(log.text().find("No snapshot found on 'disk3s6'"), std::string::npos);

    EXPECT_EQ(runner.getVolumeSnapshotList("disk9s9", names), -1);
    EXPECT_NE(log.text().find("volume 'disk9s9' can not mount and get mount path"),
              std::string::npos);
}

TEST_F(DiskSnapshots, SnapshotCheckUnmountsWhatItMounted) {
    macsim::ScopedFakeClock clock;
    CmdRunner runner;
    ASSERT_EQ(mountPointOf("disk3s3"), "");
    EXPECT_TRUE(runner.isVolumeHasSnapshot("disk3s3", "com.norvane.halcyra.Recover1"));
    EXPECT_EQ(mountPointOf("disk3s3"), "");
    EXPECT_FALSE(runner.isVolumeHasSnapshot("disk3s3", "com.norvane.halcyra.Recover"));
    EXPECT_EQ(mountPointOf("disk3s3"), "");
    EXPECT_EQ(journalCount("diskutil unmount force disk3s3"), 2);

    // A volume that was mounted stays mounted.
    EXPECT_TRUE(runner.isVolumeHasSnapshot("disk3s5", longName(59)));
    EXPECT_EQ(mountPointOf("disk3s5"), kDataMount);

    // The listing alone mounts and leaves the volume mounted.
    std::vector<std::string> names;
    EXPECT_EQ(runner.getVolumeSnapshotList("disk3s3", names), 0);
    EXPECT_EQ(names, std::vector<std::string>{"com.norvane.halcyra.Recover1"});
    EXPECT_NE(mountPointOf("disk3s3"), "");
    EXPECT_FALSE(runner.isVolumeHasSnapshot("disk9s9", "x"));
}

TEST_F(DiskSnapshots, SnapshotCheckAsksForTheVolumeOnlyWhatItDoesNotKnow) {
    macsim::ScopedFakeClock clock;
    CmdRunner runner;
    struct Case {
        const char *volume;
        const char *snapshot;
        int infoQueries; // one for the mount path; after a mount, one more
    };
    const Case cases[] = {
        {"disk3s5", nullptr, 1},
        {"disk3s3", "com.norvane.halcyra.Recover1", 2},
    };
    for (const Case &c : cases) {
        const std::string info = std::string("diskutil info -plist ") + c.volume;
        const int before = journalCount(info);
        EXPECT_TRUE(runner.isVolumeHasSnapshot(c.volume, c.snapshot ? c.snapshot : longName(59)))
            << c.volume;
        EXPECT_EQ(journalCount(info) - before, c.infoQueries) << c.volume;
    }
}

TEST_F(DiskSnapshots, BlessedSnapshotLookUps) {
    macsim::ScopedFakeClock clock;
    std::string name;
    EXPECT_TRUE(getBlessedSnapshotName("Macintosh HD", "/", name));
    const Json::Value mac = simtest::state();
    EXPECT_EQ(name, mac["containers"][1]["volumes"][0]["blessedSnapshot"].asString());
    EXPECT_EQ(clock->sleepCount(), 0);

    vanetest::LogCapture log;
    name = "unchanged";
    EXPECT_FALSE(getBlessedSnapshotName("Macintosh HD - Data", kDataMount, name));
    EXPECT_EQ(name, "unchanged");
    EXPECT_EQ(journalCount("fsctl_snap_lookup /System/Volumes/Data"), 5);
    EXPECT_EQ(clock->sleepCount(), 5);
    EXPECT_EQ(clock->slept(), std::chrono::seconds(50));
    EXPECT_NE(log.text().find("No blessed APFS snapshot for Macintosh HD - Data in 5 try"),
              std::string::npos);
    EXPECT_NE(log.text().find("[ERROR] cmd-utils ("), std::string::npos);

    // A look-up that fails (no such path) also costs its wait, and never throws.
    EXPECT_FALSE(getBlessedSnapshotName("gone", "/Volumes/Nothing", name));
    EXPECT_EQ(clock->slept(), std::chrono::seconds(100));
}

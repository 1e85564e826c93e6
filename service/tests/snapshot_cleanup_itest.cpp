// Clean-up of a backup version on the simulated Mac with its cache volume:
// what goes and what stays, and the cache paths it refuses.
#include "macsim/clock.h"
#include "macsim/tests/sim_support.h"
#include "platform/mac/snapshot/snapshot_controller.h"
#include "service/snapshot_cleanup.h"
#include "system-db/system-db-data.h"
#include "system-db/system-db.h"
#include "testing/sandbox/mac_sim_test.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Mac-side mount path of the cache volume; host() prefixes the simulator root to reach it on the
// host.
const char kCache[] = "/Volumes/Halcyra_Reserved";
const char kDataMount[] = "/System/Volumes/Data";
const char kDataUuid[] = "F61C5222-7B78-5FB7-B20E-820278ED70DB";
const char kDataDevice[] = "disk3s5";
const char kTask[] = "task-T";
// Cache folders for this image are named by its stem, an underscore and the version id, as
// groupOld and groupNew below show.
const char kGroupImage[] = "883687DE-114D-55B1-8214-9D8A19FB6EB1_9A42F917-12A3.img";

// Lists the snapshot names of the volume whose id equals device, in the simulator state's order;
// an unknown device gives an empty list.
std::vector<std::string> snapshotsOf(const std::string &device) {
    const Json::Value mac = simtest::state();
    std::vector<std::string> names;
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

DiskInterval interval(int type, const std::string &snapshot, const std::string &volume) {
    DiskInterval result;
    result.type = type;
    result.snapshot_id = snapshot;
    result.volume_name = volume;
    return result;
}

DiskImage image(const std::string &name, std::vector<DiskInterval> intervals) {
    DiskImage result;
    result.image_name = name;
    result.intervals = std::move(intervals);
    return result;
}

// Collects the folder of each row that getMacCacheFile returns for a zero id and empty strings;
// the checks expect every remaining row here.
std::vector<std::string> cacheRowFolders() {
    std::vector<MacCacheInfo> rows;
    EXPECT_EQ(SystemDB::getMacCacheFile(0, "", "", rows), 0);
    std::vector<std::string> folders;
    for (const MacCacheInfo &row : rows) {
        folders.push_back(row.folder);
    }
    return folders;
}

// The Mac with the agent's cache volume mounted, a system database, and the
// snapshots of two versions of one task on the data volume.
class CleanupTest : public vanetest::MacSimTest {
protected:
    // Picks the simulator fixture that has the cache volume mounted.
    std::string fixtureName() const override { return "reserved-cache"; }

    void SetUp() override {
        vanetest::MacSimTest::SetUp();
        ASSERT_EQ(SystemDB::initialize(m_db.file("system-db.sqlite")), 0);
        // The clean-up looks for cache folders under this path; the refusal test overwrites it for
        // each case.
        ASSERT_EQ(SystemDB::setConfig("mac_cache_mount_path", kCache), 0);
        Snapshot::SnapshotController controller;
        Snapshot::SnapshotMap map;
        // Two agent snapshots, one per version, plus one owned by another program, all on the data
        // volume; only the old version's agent snapshot should disappear.
        for (const char *name : {"com.norvane.halcyra.old12abc", "com.norvane.halcyra.new13abc",
                                 "com.other.backup.keep1234"}) {
            map[name].mount_path = kDataMount;
            map[name].id = name;
        }
        ASSERT_TRUE(controller.TakeSnapshot(map));
    }

    void TearDown() override {
        SystemDB::destroy();
        vanetest::MacSimTest::TearDown();
    }

    // Maps a path on the simulated Mac to the host file system under root().
    std::string host(const std::string &macPath) const { return root() + macPath; }

    // Lays a cache folder out as the tests expect it: a data subfolder and an interval_index file.
    void folder(const std::string &macPath) {
        fs::create_directories(host(macPath) + "/lru_data_folder");
        std::ofstream(host(macPath) + "/interval_index") << "index";
    }

    // Adds a cache row for the folder, with its index file as file_path, so the clean-up has a
    // database row to drop.
    void cacheRow(uint64_t snapshot, const std::string &folderPath) {
        MacCacheInfo row;
        row.snapshot_id = snapshot;
        row.folder = folderPath;
        row.file_path = folderPath + "/interval_index";
        ASSERT_EQ(SystemDB::addMacCacheFile({row}), 0);
    }

    // The old version: the group image (its data volume snapshotted by the agent,
    // the system volume by its blessed snapshot), an image whose type-1
    // interval names another program's snapshot, and an image with a name
    // that would lead out of the cache volume.
    SnapshotInfo oldVersion() {
        SnapshotInfo info;
        // Fixed at 12 for the refusal test's _12 folders; the removal test replaces it with the id
        // that addSnapshot assigns.
        info.id = 12;
        info.task_uuid = kTask;
        // The third image's stem climbs out of the cache folder; the table in the removal test
        // checks that /Library/x_<id> is left alone.
        info.disk_images = {
            image(kGroupImage, {interval(5, "", "6C76B2C5-F4F5-5A85-BCB1-0496735EDB62"),
                                interval(1, "com.norvane.halcyra.old12abc", kDataUuid)}),
            image("CCCC_DDDD.img", {interval(1, "com.other.backup.keep1234", kDataUuid),
                                    interval(4, "", "some-volume")}),
            image("../../../Library/x.img", {}),
        };
        return info;
    }

    vanetest::TempDir m_db;
    macsim::ScopedFakeClock m_clock;
};

// Drops the last four characters, which is the .img extension of every name passed here.
std::string stem(const char *image) {
    const std::string name = image;
    return name.substr(0, name.size() - 4);
}

} // namespace

TEST_F(CleanupTest, RemovesTheVersionsOwnThingsAndNothingElse) {
    // With this recorded device the mounted cache path is accepted; the refusal test shows that a
    // different device blocks every removal.
    ASSERT_EQ(SystemDB::setConfig("mac_cache_volume_id", "disk3s7"), 0);
    // Two versions of the task, stored: the old one is cleaned up.
    uint64_t oldId = 0;
    uint64_t newId = 0;
    SnapshotInfo old = oldVersion();
    // Storing the same info twice creates two versions of one task; the second id only names the
    // folders and rows that must survive.
    ASSERT_EQ(SystemDB::addSnapshot(old, oldId), 0);
    ASSERT_EQ(SystemDB::addSnapshot(old, newId), 0);
    // CleanupResource must see the stored id, because the folder names, the cache rows and the
    // change-tracking rows are all keyed by it.
    old.id = oldId;
    const std::string oldNumber = std::to_string(oldId);
    const std::string newNumber = std::to_string(newId);

    const std::string cache = kCache;
    const std::string groupOld = cache + "/" + stem(kGroupImage) + "_" + oldNumber;
    const std::string groupNew = cache + "/" + stem(kGroupImage) + "_" + newNumber;
    folder(groupOld);
    folder(groupNew);
    folder(cache + "/other");
    // Precious lies outside the cache; it must survive being reachable through the symlink below
    // and through the ../ image name.
    folder("/Library/Precious");
    folder("/Library/x_" + oldNumber);
    // The CCCC_DDDD image's folder is a link pointing out of the cache, and the table expects the
    // link itself to remain as well.
    fs::create_symlink(host("/Library/Precious"), host(cache + "/CCCC_DDDD_" + oldNumber));
    cacheRow(oldId, groupOld);
    cacheRow(newId, groupNew);

    std::vector<CbtInfo> cbt;
    fs::create_directories(host("/Library/Norvane/Halcyra/data"));
    // Change-tracking files for the version before the old one, the old one and the new one; the
    // expectations show that everything up to the old id goes and the newer file stays.
    for (uint64_t snapshot : {oldId - 1, oldId, newId}) {
        CbtInfo entry;
        entry.snapshot_id = snapshot;
        entry.task_uuid = kTask;
        entry.path = "/Library/Norvane/Halcyra/data/cbt_" + std::to_string(snapshot);
        std::ofstream(host(entry.path)) << "bits";
        ASSERT_TRUE(fs::exists(host(entry.path)));
        cbt.push_back(entry);
    }
    ASSERT_EQ(SystemDB::addCbtFile(cbt), 0);

    CleanupResource(old);

    const struct {
        std::string path;
        bool remains;
    } files[] = {
        {groupOld, false},
        {groupNew, true},
        {cache + "/other/interval_index", true},
        {cache + "/CCCC_DDDD_" + oldNumber, true},
        {"/Library/Precious/interval_index", true},
        {"/Library/x_" + oldNumber + "/interval_index", true},
        {"/Library/Norvane/Halcyra/data/cbt_" + std::to_string(oldId - 1), false},
        {"/Library/Norvane/Halcyra/data/cbt_" + oldNumber, false},
        {"/Library/Norvane/Halcyra/data/cbt_" + newNumber, true},
    };
    for (const auto &f : files) {
        // symlink_status judges the link itself rather than its target, so a link entry counts as
        // existing even when its target is gone.
        EXPECT_EQ(fs::exists(fs::symlink_status(host(f.path))), f.remains) << f.path;
    }
    // Only the old version's agent snapshot is deleted; the type-1 interval that names the other
    // program's snapshot does not cause its deletion.
    EXPECT_EQ(snapshotsOf(kDataDevice), (std::vector<std::string>{"com.norvane.halcyra.new13abc",
                                                                  "com.other.backup.keep1234"}));
    EXPECT_EQ(cacheRowFolders(), std::vector<std::string>{groupNew});
    std::vector<CbtInfo> left;
    ASSERT_EQ(SystemDB::getCbtFile(0, 0, kTask, "", left), 0);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].snapshot_id, newId);
    SnapshotInfo gone;
    ASSERT_EQ(SystemDB::getSnapshotByID(oldId, gone), 0);
    // A version that no longer exists reads back with return 0 and id 0.
    EXPECT_EQ(gone.id, 0u);
    SnapshotInfo kept;
    ASSERT_EQ(SystemDB::getSnapshotByID(newId, kept), 0);
    EXPECT_EQ(kept.id, newId);
}

TEST_F(CleanupTest, RefusesCachePathsThatAreNotTheMountedCacheVolume) {
    // A link to the cache volume, for the case where the mount path reaches it only through the
    // link.
    fs::create_symlink(host(kCache), host("/Volumes/CacheLink"));
    const struct {
        std::string mountPath;
        std::string recordedDevice;
        std::string why;
    } cases[] = {
        {"", "", "empty: the folders would be looked for under the root"},
        {"/Volumes", "", "a folder of the system volume"},
        {kDataMount, "", "another volume's mount point"},
        {kDataMount, "disk3s5", "another volume even when recorded as the cache"},
        {kCache, "disk3s5", "the cache volume, but not the recorded device"},
        {"/Volumes/CacheLink", "", "a link to the cache volume"},
        {"/Volumes/Gone", "", "nothing mounted there"},
    };
    // Every case must leave both folders and the cache row in place and log "nothing removed".
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        ASSERT_EQ(SystemDB::setConfig("mac_cache_mount_path", c.mountPath), 0);
        ASSERT_EQ(SystemDB::setConfig("mac_cache_volume_id", c.recordedDevice), 0);
        // target is the folder the clean-up would pick for version 12 under the configured path;
        // inCache is the same name on the real cache volume.
        const std::string target = c.mountPath + "/" + stem(kGroupImage) + "_12";
        const std::string inCache = std::string(kCache) + "/" + stem(kGroupImage) + "_12";
        folder(target);
        folder(inCache);
        // A row is added on each pass; the check below only needs the table to be non-empty.
        cacheRow(12, target);

        vanetest::LogCapture log;
        // Called in every case; the snapshot check after the loop shows the agent's snapshot is
        // deleted even when the cache folders are refused.
        CleanupSnapshotResource(oldVersion());
        EXPECT_TRUE(fs::exists(host(target) + "/interval_index"));
        EXPECT_TRUE(fs::exists(host(inCache) + "/interval_index"));
        EXPECT_FALSE(cacheRowFolders().empty());
        EXPECT_NE(log.text().find("nothing removed"), std::string::npos);
    }
    // The agent's own snapshot went all the same; the other program's stayed.
    EXPECT_EQ(snapshotsOf(kDataDevice), (std::vector<std::string>{"com.norvane.halcyra.new13abc",
                                                                  "com.other.backup.keep1234"}));
}

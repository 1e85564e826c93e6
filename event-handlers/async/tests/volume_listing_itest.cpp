// The volume listing and its local command against the simulated Mac.
#include "service-handlers/volume_listing.h"

#include "event-handlers/async/update_task_handler.h"
#include "lib/protocol/pobject.h"
#include "macsim/mount_table.h"
#include "macsim/tests/sim_support.h"
#include "platform/mac/device_info.h"
#include "system-db/system-db-data.h"
#include "testing/sandbox/mac_sim_test.h"
#include "testing/support/log_capture.h"
#include "threads/async_event.h"
#include "threads/async_event_list.h"

#include <string>
#include <vector>

namespace {

// The daemon learns the Mac's version at start; the listing depends on it.
class ListingTest : public vanetest::MacSimTest {
protected:
    // The Mac's version is read from the simulated machine only after the base SetUp has prepared
    // it, so DeviceInfo is initialized second.
    void SetUp() override {
        vanetest::MacSimTest::SetUp();
        ASSERT_EQ(0, DeviceInfo::getInstance().initialize());
    }
};

// The "with-external" fixture has two listed volumes: the boot group's data volume and an external
// volume mounted at /Volumes/Work.
class ExternalDiskListing : public ListingTest {
protected:
    std::string fixtureName() const override { return "with-external"; }
};

// macOS 13: "/" is a sealed snapshot of the system volume.
class IntelListing : public ListingTest {
protected:
    std::string fixtureName() const override { return "intel"; }
    void TearDown() override {
        // Events queued during the test are dropped from the process-wide list, so the next test
        // starts with none. For example, the report from cachedSettingTranslate that the shared
        // check reads is one such event.
        AsyncEventList::getInstance()->clearAllEvents();
        ListingTest::TearDown();
    }
};

class ReservedCacheListing : public ListingTest {
protected:
    std::string fixtureName() const override { return "reserved-cache"; }
};

// macOS 10.15: "/" is the system volume itself, mounted read-only.
class CatalinaListing : public ListingTest {
protected:
    std::string fixtureName() const override { return "catalina"; }
    void TearDown() override {
        AsyncEventList::getInstance()->clearAllEvents();
        ListingTest::TearDown();
    }
};

// Searches every container's volumes for the one whose "id" is the device name, and returns the
// first match.
const Json::Value &volumeOf(const Json::Value &mac, const std::string &device) {
    for (const Json::Value &container : mac["containers"]) {
        for (const Json::Value &volume : container["volumes"]) {
            if (volume["id"].asString() == device) {
                return volume;
            }
        }
    }
    // A missing device records a non-fatal test failure and returns this empty value, so the
    // caller's lookups yield default values instead of crashing.
    static const Json::Value none;
    ADD_FAILURE() << "no volume " << device;
    return none;
}

// The expected free space is computed the way a statvfs user would: blocks available to
// unprivileged callers times the fragment size. For example, 1000 blocks of 4096 bytes gives
// 4096000.
unsigned long long freeBytes(const std::string &path) {
    struct ::statvfs info;
    EXPECT_EQ(0, macsim::statvfs(path.c_str(), &info)) << path;
    return static_cast<unsigned long long>(info.f_bavail) * info.f_frsize;
}

// Collects each entry's "path" in listing order, so one vector comparison checks both which
// volumes are listed and their order.
std::vector<std::string> paths(const PObject &list) {
    std::vector<std::string> out;
    for (const PObject &entry : list.asArray()) {
        out.push_back(entry["path"].asString());
    }
    return out;
}

} // namespace

TEST_F(ExternalDiskListing, MountedVolumesWithSizesFlagsAndFreeSpace) {
    const Json::Value mac = simtest::state();
    PObject list;
    ASSERT_EQ(0, listVolume(list));
    ASSERT_TRUE(list.isArray());
    // The System/Data group once, by its data volume; the external Work
    // volume whatever the tasks say; excluded, unmounted and disk-image
    // volumes not at all.
    ASSERT_EQ((std::vector<std::string>{"/System/Volumes/Data", "/Volumes/Work"}), paths(list));

    struct Expected {
        const char *device;
        unsigned long long used;
        bool systemDrive;
    };
    // The data volume's entry reports the used space of the whole group, that is disk3s1 plus
    // disk3s5. The external disk7s1 reports only its own used space.
    const Expected expected[] = {
        {"disk3s5",
         volumeOf(mac, "disk3s1")["used"].asUInt64() + volumeOf(mac, "disk3s5")["used"].asUInt64(),
         false},
        {"disk7s1", volumeOf(mac, "disk7s1")["used"].asUInt64(), false},
    };
    // The loop follows the order of `expected`, which matches the order of the paths asserted
    // above.
    for (size_t i = 0; i < list.asArray().size(); ++i) {
        const PObject &entry = list[i];
        const Json::Value &volume = volumeOf(mac, expected[i].device);
        const std::string path = volume["mountPoint"].asString();
        // Each entry carries exactly the ten members checked below, so an added or dropped field
        // fails here.
        EXPECT_EQ(10u, entry.getMembers().size()) << path;
        EXPECT_EQ(path, entry["name"].asString());
        EXPECT_EQ(path, entry["path"].asString());
        EXPECT_TRUE(entry["is_dir"].asBool());
        EXPECT_EQ("APFS", entry["file_system"].asString());
        EXPECT_FALSE(entry["is_dynamic_volume"].asBool());
        EXPECT_EQ(expected[i].systemDrive, entry["is_system_drive"].asBool()) << path;
        EXPECT_EQ(volume["uuid"].asString(), entry["volume_name"].asString());
        EXPECT_EQ(expected[i].used, entry["used_size"].asUInt64()) << path;
        EXPECT_EQ(0, entry["exclude_reason"].asInt32()) << path;
        EXPECT_LT(0u, entry["free_size"].asUInt64()) << path;
        // The free space must match statvfs on the mount point exactly, not only be positive.
        EXPECT_EQ(freeBytes(path), entry["free_size"].asUInt64()) << path;
    }
}

TEST_F(ExternalDiskListing, AppendsToAListAndFailsWithoutDiscovery) {
    PObject list;
    list = PObject::array_type();
    PObject first;
    first["name"] = "kept";
    list.asArray().push_back(first);
    ASSERT_EQ(0, listVolume(list));
    // The entry already in the list is kept in front of it, and the two volumes are appended after
    // it: 1 + 2 = 3.
    ASSERT_EQ(3u, list.asArray().size());
    EXPECT_EQ("kept", list[0]["name"].asString());

    // Anything else is made a list first.
    PObject text("not a list");
    ASSERT_EQ(0, listVolume(text));
    // A non-array value is replaced, not extended, so only the two volumes remain.
    EXPECT_EQ(2u, text.asArray().size());

    vanetest::LogCapture log;
    // Volume discovery runs `diskutil apfs list`. Making it exit with 1 makes listVolume fail
    // before touching its argument.
    simtest::inject(macsim::failCommand("diskutil apfs list", 1, "simulated failure\n"));
    PObject untouched("as it was");
    // On failure the result is -1, and the passed object keeps its prior string value.
    EXPECT_EQ(-1, listVolume(untouched));
    EXPECT_EQ("as it was", untouched.asString());
    EXPECT_NE(std::string::npos, log.text().find("Cannot initialize VolumeInfoManager"));
}

// The "reserved-cache" fixture's cache volume is left out. Only the data volume of the boot group
// remains.
TEST_F(ReservedCacheListing, TheCacheVolumeIsNotListed) {
    PObject list;
    ASSERT_EQ(0, listVolume(list));
    EXPECT_EQ((std::vector<std::string>{"/System/Volumes/Data"}), paths(list));
}

// On both Macs the boot group is listed once, by its data volume at
// /System/Volumes/Data, which is not the system drive ("/"); a task caching
// on "{SystemVolume}" still keeps its cache, on that entry, and the server is
// told where.
void expectBootGroupUnmarkedAndItsEntryCachingTheSystemVolume() {
    const Json::Value mac = simtest::state();
    PObject list;
    ASSERT_EQ(0, listVolume(list));
    ASSERT_EQ((std::vector<std::string>{"/System/Volumes/Data"}), paths(list));
    EXPECT_FALSE(list[0]["is_system_drive"].asBool());
    // The entry is named by the data volume's UUID (disk1s1), not by the system volume's.
    const std::string dataUuid = volumeOf(mac, "disk1s1")["uuid"].asString();
    EXPECT_EQ(dataUuid, list[0]["volume_name"].asString());
    // Used size is the sum over the group's two volumes, disk1s1 and disk1s5.
    EXPECT_EQ(volumeOf(mac, "disk1s1")["used"].asUInt64() +
                  volumeOf(mac, "disk1s5")["used"].asUInt64(),
              list[0]["used_size"].asUInt64());
    EXPECT_EQ(0, list[0]["exclude_reason"].asInt32());

    // A task whose cache setting names the placeholder "{SystemVolume}" is resolved by
    // cachedSettingTranslate against the same listing.
    TaskInfo task;
    task.id = 3;
    task.cached_enabled = true;
    task.cached_volume_name = "{SystemVolume}";
    task.cached_volume_space_lower_bound_unit = 1;
    task.cached_volume_space_lower_bound_value = 20;
    // Translation keeps caching enabled and rewrites the volume to the data entry's mount path and
    // UUID. The lower-bound value passes through unchanged.
    UpdateTaskHandler().cachedSettingTranslate(task);
    EXPECT_TRUE(task.cached_enabled);
    EXPECT_EQ("/System/Volumes/Data", task.cached_mount_path);
    EXPECT_EQ(dataUuid, task.cached_volume_name);
    EXPECT_EQ(20u, task.cached_volume_space_lower_bound_value);

    // The translation also queues an "update_cached_setting" event whose content holds the setting
    // as formatted JSON text.
    AsyncEvent report;
    ASSERT_TRUE(AsyncEventList::getInstance()->getNextEvent(report));
    EXPECT_EQ("update_cached_setting", report.type);
    EXPECT_NE(std::string::npos,
              report.content["cached_setting"].asString().find("\"cached_enabled\" : true"))
        << report.content["cached_setting"].asString();
}

TEST_F(IntelListing, TheBootGroupIsNotTheSystemDriveButCachesTheSystemVolume) {
    ASSERT_EQ(4u, DeviceInfo::getInstance().getMajorVersion()) << "the index of macOS 13";
    expectBootGroupUnmarkedAndItsEntryCachingTheSystemVolume();
}

TEST_F(CatalinaListing, TheBootGroupIsNotTheSystemDriveButCachesTheSystemVolume) {
    // Catalina mounts "/" differently from macOS 13, yet the listing and the cache translation
    // must come out the same.
    ASSERT_EQ(1u, DeviceInfo::getInstance().getMajorVersion());
    expectBootGroupUnmarkedAndItsEntryCachingTheSystemVolume();
}

// Volume discovery and backup selection against the simulated Mac's fixtures.
#include "macsim/tests/sim_support.h"
#include "platform/mac/volume-info/backup_selection.h"
#include "platform/mac/volume-info/volume_info_manager.h"
#include "system-db/system-db-data.h"
#include "system-db/system-db.h"
#include "testing/sandbox/mac_sim_test.h"
#include "testing/support/log_capture.h"

#include <json/reader.h>
#include <json/writer.h>

#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

// What discovery must decide about one volume: whether it sits in a volume
// group, and its exclude reason.
struct Expected {
    // Device identifier such as "disk3s1", used as the key into byDevice's map.
    const char *device;
    bool inGroup;
    // Compared exactly with VolumeInfo::exclude_reason after the disk filter has been applied.
    int reason;
};

// What byDevice recorded for one device. The defaults only show up if a missing key is read
// through operator[]; -1 matches no reason in the tables.
struct Found {
    bool inGroup = false;
    int reason = -1;
    VolumeInfo volume;
};

// Flattens a layout into one map keyed by device name. For each container it records its groups'
// volumes with inGroup true, then its loose volumes with inGroup false. A device listed twice
// keeps only its last record and shrinks the map, which is one reason expectTable compares sizes.
std::map<std::string, Found> byDevice(const DiskLayout &layout) {
    std::map<std::string, Found> found;
    for (const auto &entry : layout.apfs_containers) {
        for (const APFSVolumeGroup &group : entry.second.apfs_volume_groups) {
            for (const VolumeInfo &volume : group.apfs_volumes) {
                found[volume.device_name] = Found{true, volume.exclude_reason, volume};
            }
        }
        for (const VolumeInfo &volume : entry.second.apfs_volumes) {
            found[volume.device_name] = Found{false, volume.exclude_reason, volume};
        }
    }
    return found;
}

// Runs discovery with the filter and checks the whole table: every volume of
// the Mac is found, each with its group membership and reason.
void expectTable(const std::vector<Expected> &table, bool excludeExternal, int macVersion = 0) {
    // A macVersion of 0 is the default; the Catalina tests pass kMacOS10MajorVersion so discovery
    // follows its macOS 10 path.
    VolumeInfoManager manager(macVersion);
    // ASSERT inside a void helper only returns from the helper; the calling test goes on and
    // reports this failure.
    ASSERT_EQ(0, manager.initialize());
    DiskFilter filter;
    // The filter starts without the external exclusion; the with-external fixture shows its
    // effect, turning the disk7 volumes' reason from 0 to 2.
    if (excludeExternal) {
        filter.setExcludeExternal();
    }
    // The filter must run before the layout is read, since it is what writes the exclude reasons
    // being checked.
    EXPECT_EQ(0, manager.applyDiskFilter(filter));
    const std::map<std::string, Found> found = byDevice(manager.getDiskLayout());
    // Equal sizes catch volumes missing from the table, volumes found twice, and volumes discovery
    // invented; getSimpleVolumes must list the same count.
    EXPECT_EQ(table.size(), found.size());
    EXPECT_EQ(table.size(), manager.getSimpleVolumes().size());
    for (const Expected &row : table) {
        auto it = found.find(row.device);
        // Stops before it->second is read on an end iterator.
        ASSERT_NE(found.end(), it) << row.device;
        EXPECT_EQ(row.inGroup, it->second.inGroup) << row.device;
        EXPECT_EQ(row.reason, it->second.reason) << row.device;
    }
}

// Finds the physical disk whose partitions include the given id, searching disks and partitions in
// listed order. It returns a pointer into mac, valid only while that object lives, or nullptr when
// no disk holds the partition.
const Json::Value *diskOf(const Json::Value &mac, const std::string &partition) {
    for (const Json::Value &disk : mac["disks"]) {
        for (const Json::Value &part : disk["partitions"]) {
            if (part["id"].asString() == partition) {
                return &disk;
            }
        }
    }
    return nullptr;
}

// Every field discovery takes from the Mac, compared with the Mac's own
// description; `macVersion` as the daemon learnt it.
void expectFieldsOfTheMac(int macVersion = 0) {
    // The simulated Mac's own JSON description, used as the reference for every field below.
    const Json::Value mac = simtest::state();
    VolumeInfoManager manager(macVersion);
    ASSERT_EQ(0, manager.initialize());
    const DiskLayout layout = manager.getDiskLayout();
    ASSERT_EQ(mac["containers"].size(), layout.apfs_containers.size());
    std::map<std::string, Found> found = byDevice(layout);
    for (const Json::Value &expected : mac["containers"]) {
        const std::string id = expected["id"].asString();
        // Container ids have the form "disk10"; substr(4) drops "disk" and leaves 10, the key of
        // apfs_containers.
        const int number = std::stoi(id.substr(4));
        ASSERT_EQ(1u, layout.apfs_containers.count(number)) << id;
        const APFSContainer &container = layout.apfs_containers.at(number);
        EXPECT_EQ(id, container.identifier);
        EXPECT_EQ(number, container.disk_number);
        EXPECT_EQ(expected["uuid"].asString(), container.uuid);
        // The used size is derived as ceiling minus free. For the odd container that is
        // 499898105856 − 400000000000 = 99898105856.
        EXPECT_EQ(expected["capacityCeiling"].asUInt64(), container.total_size);
        EXPECT_EQ(expected["capacityCeiling"].asUInt64() - expected["capacityFree"].asUInt64(),
                  container.used_size);
        // Only the first physical store is checked, both by name and through its disk's bus
        // protocol.
        ASSERT_EQ(expected["physicalStores"].size(), container.physical_stores.size()) << id;
        EXPECT_EQ(expected["physicalStores"][0].asString(),
                  container.physical_stores[0].identifier);
        const Json::Value *disk = diskOf(mac, expected["physicalStores"][0].asString());
        ASSERT_NE(nullptr, disk) << id;
        EXPECT_EQ((*disk)["bus"].asString(), container.bus_protocol) << id;
        // The block size is only required to be positive, not matched against the fixture.
        EXPECT_LT(0, container.block_size) << id;

        ASSERT_EQ(expected["volumeGroups"].size(), container.apfs_volume_groups.size()) << id;
        // Groups and their volumes are compared by position, so discovery must keep the order of
        // the listing.
        for (Json::ArrayIndex g = 0; g < expected["volumeGroups"].size(); ++g) {
            const Json::Value &eg = expected["volumeGroups"][g];
            const APFSVolumeGroup &group = container.apfs_volume_groups[g];
            EXPECT_EQ(eg["uuid"].asString(), group.uuid);
            // Each group image is named after the container UUID and the group UUID, and every
            // volume in the group carries that same name.
            EXPECT_EQ(container.uuid + "_" + group.uuid + ".img", group.image_name);
            ASSERT_EQ(eg["volumes"].size(), group.apfs_volumes.size());
            bool boot = false;
            for (Json::ArrayIndex v = 0; v < eg["volumes"].size(); ++v) {
                EXPECT_EQ(eg["volumes"][v].asString(), group.apfs_volumes[v].device_name);
                EXPECT_EQ(group.image_name, group.apfs_volumes[v].image_name);
                // A group counts as the boot group when any of its volumes equals the Mac's
                // bootVolume entry.
                boot = boot || eg["volumes"][v] == mac["bootVolume"];
                // Role 1 must sit at system_volume_idx and role 2 at data_volume_idx; other roles
                // are not checked here.
                if (group.apfs_volumes[v].role == 1) {
                    EXPECT_EQ(int(v), group.system_volume_idx);
                }
                if (group.apfs_volumes[v].role == 2) {
                    EXPECT_EQ(int(v), group.data_volume_idx);
                }
            }
            EXPECT_EQ(boot, group.is_boot_volume_group) << group.uuid;
        }
        // Loose volumes must come in strictly ascending partition order; starting at -1 lets the
        // first partition pass.
        int lastPartition = -1;
        for (const VolumeInfo &volume : container.apfs_volumes) {
            EXPECT_LT(lastPartition, volume.partition_number) << "ascending partitions";
            lastPartition = volume.partition_number;
            EXPECT_EQ(container.uuid + "_" + volume.volume_name + ".img", volume.image_name);
        }

        // Volumes are looked up through byDevice because a fixture volume may end up either in a
        // group or loose.
        for (const Json::Value &ev : expected["volumes"]) {
            const std::string device = ev["id"].asString();
            ASSERT_EQ(1u, found.count(device)) << device;
            // operator[] cannot insert here, since the ASSERT above proved the key exists.
            const VolumeInfo &volume = found[device].volume;
            EXPECT_EQ(ev["uuid"].asString(), volume.volume_name) << device;
            EXPECT_EQ(ev["name"].asString(), volume.alias_name) << device;
            EXPECT_EQ(ev["used"].asUInt64(), volume.used_size) << device;
            EXPECT_EQ(ev["quota"].asUInt64(), volume.quota) << device;
            EXPECT_EQ(ev["reserve"].asUInt64(), volume.reserve) << device;
            EXPECT_EQ(number, volume.disk_number) << device;
            // The partition number is the text after the last 's'. For "disk10s3", rfind skips the
            // 's' in "disk", lands on index 6 and yields 3.
            EXPECT_EQ(std::stoi(device.substr(device.rfind('s') + 1)), volume.partition_number);
            EXPECT_EQ("APFS", volume.file_system) << device;
            // A system volume mounted from its sealed snapshot is not itself
            // in the mount table.
            const bool mounted =
                !ev["mountPoint"].asString().empty() && !ev.get("snapshotMounted", false).asBool();
            // Unmounted volumes expect an empty path and an actual_used_size of 0. Mounted ones
            // expect used rounded down to a multiple of 512, so 1000 would become 512, and 1048576
            // stays.
            EXPECT_EQ(mounted ? ev["mountPoint"].asString() : "", volume.mount_path) << device;
            // df counts in 512-byte blocks.
            EXPECT_EQ(mounted ? ev["used"].asUInt64() / 512 * 512 : 0, volume.actual_used_size)
                << device;
        }
    }
}

// Does not override fixtureName, so it runs on the base class's fixture, the Mac that
// kAppleSilicon describes.
class AppleSiliconDiscovery : public vanetest::MacSimTest {};

class IntelDiscovery : public vanetest::MacSimTest {
protected:
    // fixtureName picks which Mac description the sandbox simulates for the test.
    std::string fixtureName() const override { return "intel"; }
};

class CatalinaDiscovery : public vanetest::MacSimTest {
protected:
    std::string fixtureName() const override { return "catalina"; }
};

class ReservedCacheDiscovery : public vanetest::MacSimTest {
protected:
    std::string fixtureName() const override { return "reserved-cache"; }
};

class ExternalDiskDiscovery : public vanetest::MacSimTest {
protected:
    std::string fixtureName() const override { return "with-external"; }
};

// The apple-silicon Mac with one more internal disk whose container holds
// volume groups and volumes that discovery must refuse.
class OddMacDiscovery : public vanetest::MacSimTest {
protected:
    // Builds the fixture at run time: reads the apple-silicon JSON, appends disk8 and container
    // disk10, writes the result into m_fixture and returns that path. EXPECT is used instead of
    // ASSERT because the function must return a string.
    std::string fixtureName() const override {
        Json::Value mac;
        std::ifstream in(vanetest::MacSandbox::fixturePath("apple-silicon"));
        Json::CharReaderBuilder builder;
        std::string errors;
        EXPECT_TRUE(Json::parseFromStream(builder, in, &mac, &errors)) << errors;

        Json::Value disk;
        disk["id"] = "disk8";
        disk["mediaName"] = "APPLE SSD AP0512Z";
        disk["bus"] = "PCI-Express";
        disk["internal"] = true;
        disk["removable"] = false;
        disk["size"] = Json::UInt64(500107862016ull);
        disk["blockSize"] = 4096;
        Json::Value part;
        part["id"] = "disk8s2";
        part["content"] = "Apple_APFS";
        // The partition size equals the container's capacityCeiling below, so the container fills
        // its only physical store.
        part["size"] = Json::UInt64(499898105856ull);
        part["uuid"] = "0D0F8D3B-5A1C-4E57-9B7E-2F3B1A6C9D01";
        disk["partitions"].append(part);
        mac["disks"].append(disk);

        Json::Value container;
        container["id"] = "disk10";
        container["uuid"] = "5C8B5C6E-93E4-4D0A-8F0E-6B8A3B5C2D10";
        container["physicalStores"].append("disk8s2");
        container["capacityCeiling"] = Json::UInt64(499898105856ull);
        container["capacityFree"] = Json::UInt64(400000000000ull);
        // Every volume built here uses 1048576 bytes and has no quota, reserve or snapshots. Only
        // its roles, mount point and fragment size differ, and the fragment size of 512 marks
        // disk10s5 and disk10s6.
        const auto volume = [](const char *id, const char *name, const char *uuid,
                               std::vector<const char *> roles, const char *mountPoint,
                               int fragment) {
            Json::Value v;
            v["id"] = id;
            v["name"] = name;
            v["uuid"] = uuid;
            // Set to an empty array first, so a volume with no roles still has a roles array and
            // not a null value.
            v["roles"] = Json::arrayValue;
            for (const char *role : roles) {
                v["roles"].append(role);
            }
            v["used"] = Json::UInt64(1048576);
            v["quota"] = 0;
            v["reserve"] = 0;
            v["mountPoint"] = mountPoint;
            v["fragmentSize"] = fragment;
            v["snapshots"] = Json::arrayValue;
            return v;
        };
        // A reference, so the appends below land inside container.
        Json::Value &volumes = container["volumes"];
        volumes.append(volume("disk10s1", "Lone Data", "A1000000-0000-4000-8000-000000000001",
                              {"Data"}, "/Volumes/Lone Data", 4096));
        volumes.append(volume("disk10s2", "Odd HD", "A1000000-0000-4000-8000-000000000002",
                              {"System"}, "", 4096));
        volumes.append(volume("disk10s3", "Odd HD - Data", "A1000000-0000-4000-8000-000000000003",
                              {"Data"}, "/Volumes/Odd Data", 4096));
        volumes.append(volume("disk10s4", "Odd Preboot", "A1000000-0000-4000-8000-000000000004",
                              {"Preboot"}, "", 4096));
        volumes.append(volume("disk10s5", "Scratch", "A1000000-0000-4000-8000-000000000005", {},
                              "/Volumes/Scratch", 512));
        volumes.append(volume("disk10s6", "Helper", "A1000000-0000-4000-8000-000000000006",
                              {"Preboot"}, "/Volumes/Helper", 512));
        // This volume has no roles and no mount point; the table expects reason 12 for it, the
        // same reason as the reserved cache volume disk3s7.
        volumes.append(volume("disk10s7", "Ostrel_Backup_Reserved",
                              "A1000000-0000-4000-8000-000000000007", {}, "", 4096));
        volumes.append(volume("disk10s8", "Plain", "A1000000-0000-4000-8000-000000000008", {},
                              "/Volumes/Plain", 4096));
        // A group holding only disk10s1, its data volume, for which the table expects reason 10.
        Json::Value dataOnly;
        dataOnly["uuid"] = "B2000000-0000-4000-8000-000000000001";
        dataOnly["volumes"].append("disk10s1");
        // A group of system, data and preboot volumes; discovery logs it as the unknown
        // configuration { 1, 2, 16 } and gives all three volumes reason 11.
        Json::Value odd;
        odd["uuid"] = "B2000000-0000-4000-8000-000000000002";
        odd["volumes"].append("disk10s2");
        odd["volumes"].append("disk10s3");
        odd["volumes"].append("disk10s4");
        container["volumeGroups"].append(dataOnly);
        container["volumeGroups"].append(odd);
        mac["containers"].append(container);

        // The file lives in m_fixture, so it stays readable for as long as the fixture object
        // lives.
        const std::string path = m_fixture.file("odd-mac.json");
        EXPECT_TRUE(vanetest::writeFile(path, Json::writeString(Json::StreamWriterBuilder(), mac)));
        return path;
    }

private:
    // Temporary directory holding odd-mac.json for the duration of the test.
    vanetest::TempDir m_fixture;
};

// The volumes of the Apple silicon Macs, with and without the cache volume.
const std::vector<Expected> kAppleSilicon = {
    {"disk1s1", false, 9}, {"disk1s2", false, 9}, {"disk1s3", false, 9},
    {"disk3s1", true, 0},  {"disk3s5", true, 0},  {"disk3s2", false, 9},
    {"disk3s3", false, 9}, {"disk3s4", false, 9}, {"disk3s6", false, 9},
};

} // namespace

// The same table holds with and without the external filter, since this Mac has no external disks.
TEST_F(AppleSiliconDiscovery, EveryVolumeWithItsReason) {
    expectTable(kAppleSilicon, false);
    expectTable(kAppleSilicon, true);
    expectFieldsOfTheMac();
}

TEST_F(AppleSiliconDiscovery, VolumeListOrderAndQueries) {
    VolumeInfoManager manager;
    ASSERT_EQ(0, manager.initialize());
    manager.applyDiskFilter(DiskFilter());
    std::vector<std::string> order;
    for (const VolumeInfo &volume : manager.getSimpleVolumes()) {
        order.push_back(volume.device_name);
    }
    // Per container: its groups' volumes in listed order, then the others by
    // partition.
    EXPECT_EQ((std::vector<std::string>{"disk1s1", "disk1s2", "disk1s3", "disk3s1", "disk3s5",
                                        "disk3s2", "disk3s3", "disk3s4", "disk3s6"}),
              order);

    // The group is listed by its data volume with the whole group's size;
    // excluded volumes outside groups are not listed.
    const std::vector<VolumeInfo> mounted = manager.getMountedVolumes();
    ASSERT_EQ(1u, mounted.size());
    EXPECT_EQ("disk3s5", mounted[0].device_name);
    // The group's entry carries the sum of the two grouped volumes' used sizes from the fixture,
    // not the data volume's alone.
    EXPECT_EQ(10594103296ull + 170238234624ull, mounted[0].used_size);

    // Reasons 9 and 12 are not worth reporting.
    EXPECT_TRUE(manager.getExcludesVolumes().empty());

    // volume_name holds the volume UUID (compare the uuid check in expectFieldsOfTheMac), so the
    // alias is looked up by UUID.
    const std::string dataUuid = mounted[0].volume_name;
    EXPECT_EQ("Macintosh HD - Data", manager.getVolumeAliasByName(dataUuid));
    // An unknown UUID comes back unchanged instead of as an empty string.
    EXPECT_EQ("NO-SUCH-UUID", manager.getVolumeAliasByName("NO-SUCH-UUID"));
    // On this Mac there is no MBR system, no entry in the volume group list and no dynamic volume.
    EXPECT_FALSE(manager.isSystemMbr());
    EXPECT_TRUE(manager.getVolumeGroupList().getList().empty());
    EXPECT_TRUE(manager.getDynamicVolumes().empty());
}

// On the Intel Mac, disk1s5 and disk1s1 form the group and the other three volumes are loose with
// reason 9.
TEST_F(IntelDiscovery, EveryVolumeWithItsReason) {
    expectTable({{"disk1s5", true, 0},
                 {"disk1s1", true, 0},
                 {"disk1s2", false, 9},
                 {"disk1s3", false, 9},
                 {"disk1s4", false, 9}},
                false);
    expectFieldsOfTheMac();
}

TEST_F(CatalinaDiscovery, TheSystemVolumeMountedAtTheRootIsTheBootGroups) {
    const std::vector<Expected> table = {{"disk1s5", true, 0},
                                         {"disk1s1", true, 0},
                                         {"disk1s2", false, 9},
                                         {"disk1s3", false, 9},
                                         {"disk1s4", false, 9}};
    // The macOS 10 version makes discovery take the Catalina path, where the root is mounted on
    // the system volume.
    expectTable(table, false, VolumeInfoManager::kMacOS10MajorVersion);
    expectFieldsOfTheMac(VolumeInfoManager::kMacOS10MajorVersion);
}

TEST_F(ReservedCacheDiscovery, CacheVolumeIsReserved) {
    std::vector<Expected> table = kAppleSilicon;
    // With the cache volume present, it is the one volume added to the Apple silicon table, with
    // reason 12.
    table.push_back({"disk3s7", false, 12});
    expectTable(table, true);
    expectFieldsOfTheMac();
}

// disk5s1 keeps reason 8 whether or not the filter is set. The three disk7 volumes have reason 0
// without the filter and reason 2 with it.
TEST_F(ExternalDiskDiscovery, ExternalDisksAndImagesWithAndWithoutTheFilter) {
    std::vector<Expected> table = kAppleSilicon;
    table.push_back({"disk5s1", false, 8});
    table.push_back({"disk7s1", false, 0});
    table.push_back({"disk7s2", false, 0});
    table.push_back({"disk7s3", false, 0});
    expectTable(table, false);
    // Only the last three rows, the disk7 volumes, are changed before the filtered run.
    for (size_t i = table.size() - 3; i < table.size(); ++i) {
        table[i].reason = 2;
    }
    expectTable(table, true);
    expectFieldsOfTheMac();

    VolumeInfoManager manager;
    ASSERT_EQ(0, manager.initialize());
    DiskFilter filter;
    filter.setExcludeExternal();
    manager.applyDiskFilter(filter);
    std::vector<std::string> reported;
    for (const VolumeInfo &volume : manager.getExcludesVolumes()) {
        reported.push_back(volume.device_name);
    }
    // Reported in layout order; disk5s1 is reported although its reason does not depend on the
    // filter.
    EXPECT_EQ((std::vector<std::string>{"disk5s1", "disk7s1", "disk7s2", "disk7s3"}), reported);
    const DiskLayout layout = manager.getDiskLayout();
    // The same reason is visible through the layout as the first loose volume of container 5.
    EXPECT_EQ(8, layout.apfs_containers.at(5).apfs_volumes.at(0).exclude_reason);
}

TEST_F(OddMacDiscovery, GroupConfigurationsFragmentsAndReservedNames) {
    // Capture starts before discovery so the warning about the unknown group configuration is
    // recorded.
    vanetest::LogCapture log;
    std::vector<Expected> table = kAppleSilicon;
    const std::vector<Expected> odd = {
        {"disk10s1", true, 10}, // a group with only a data volume
        {"disk10s2", true, 11}, // { 1, 2, 16 }
        {"disk10s3", true, 11},  {"disk10s4", true, 11},
        {"disk10s5", false, 13}, // 512-byte fragments
        {"disk10s6", false, 13}, // 13 replaces 9
        {"disk10s7", false, 12}, {"disk10s8", false, 0},
    };
    table.insert(table.end(), odd.begin(), odd.end());
    expectTable(table, false);
    EXPECT_NE(std::string::npos,
              log.text().find("Unknown APFS volume group configuration: { 1, 2, 16 }"));

    VolumeInfoManager manager;
    ASSERT_EQ(0, manager.initialize());
    manager.applyDiskFilter(DiskFilter());
    // A copy is taken because getDiskLayout may return by value.
    const APFSContainer container = manager.getDiskLayout().apfs_containers.at(10);
    ASSERT_EQ(2u, container.apfs_volume_groups.size());
    EXPECT_EQ(10, container.apfs_volume_groups[0].exclude_reason);
    EXPECT_EQ(11, container.apfs_volume_groups[1].exclude_reason);
    // Neither odd group holds the Mac's boot volume, which stays in container 3.
    EXPECT_FALSE(container.apfs_volume_groups[1].is_boot_volume_group);

    // Excluded groups are still listed by their mounted data volume;
    // excluded volumes outside groups are not.
    std::vector<std::string> mounted;
    for (const VolumeInfo &volume : manager.getMountedVolumes()) {
        mounted.push_back(volume.mount_path);
    }
    // Mount paths come in layout order: the boot group's data volume, then the two excluded
    // groups' data volumes, then the one loose volume nothing excludes.
    EXPECT_EQ((std::vector<std::string>{"/System/Volumes/Data", "/Volumes/Lone Data",
                                        "/Volumes/Odd Data", "/Volumes/Plain"}),
              mounted);
    // A set, because only membership of the excludes list is checked here, not its order.
    std::set<std::string> reported;
    for (const VolumeInfo &volume : manager.getExcludesVolumes()) {
        reported.insert(volume.device_name);
    }
    EXPECT_EQ((std::set<std::string>{"disk10s1", "disk10s2", "disk10s3", "disk10s4", "disk10s5",
                                     "disk10s6"}),
              reported);
}

// Each case makes one listing command fail and expects initialize to return -1 with that step's
// own log message. The faults are cleared before the next case so that it sees only its own
// failure.
TEST_F(AppleSiliconDiscovery, FailedOrMalformedListingsFailDiscovery) {
    vanetest::LogCapture log;
    struct Case {
        const char *target;
        const char *logged;
    };
    const Case cases[] = {
        {"diskutil info", "Fail to get boot disk identifier."},
        {"diskutil apfs list", "Fail to prepare apfs containers."},
        {"diskutil apfs listvolumegroups", "Fill volumes to apfs containers failed."},
    };
    for (const Case &c : cases) {
        simtest::inject(macsim::failCommand(c.target, 1, "simulated failure\n"));
        VolumeInfoManager manager;
        EXPECT_EQ(-1, manager.initialize()) << c.target;
        EXPECT_NE(std::string::npos, log.text().find(c.logged)) << c.target;
        std::string error;
        ASSERT_TRUE(macsim::clearFaults(error)) << error;
    }
    // df is only a source of sizes: without it discovery still succeeds.
    simtest::inject(macsim::failCommand("df", 1, "df: simulated failure\n"));
    VolumeInfoManager manager;
    ASSERT_EQ(0, manager.initialize());
    // Without df every volume's actual_used_size stays 0, while discovery still returns 0.
    for (const VolumeInfo &volume : manager.getSimpleVolumes()) {
        EXPECT_EQ(0u, volume.actual_used_size) << volume.device_name;
    }
}

namespace {

// One backup's selection on the Mac with the external disk: the images in
// order, each named by the device of its first interval, and the devices
// whose images are taken.
struct Selection {
    // The device name of each image's first interval, in snapshot order; a group image is named by
    // its first volume, for example disk3s1 and not disk3s5.
    std::vector<std::string> images;
    std::set<std::string> taken;
    SnapshotInfo snapshot;
};

// Builds a task from the arguments, runs discovery on a fresh manager and lets analyzeDisk fill
// the snapshot. It then records every image and marks as taken those whose intervals have type 1.
// initialize is checked with EXPECT because the function returns a value.
Selection select(int sourceType, bool backupExternal, std::vector<std::string> custom = {},
                 int macVersion = 0) {
    TaskInfo task;
    task.source_type = sourceType;
    task.backup_external = backupExternal;
    task.custom_volume = custom;
    VolumeInfoManager manager(macVersion);
    Selection selection;
    EXPECT_EQ(0, manager.initialize());
    analyzeDisk(manager, task, selection.snapshot);
    for (const DiskImage &image : selection.snapshot.disk_images) {
        EXPECT_FALSE(image.intervals.empty());
        const std::string first = image.intervals.front().device_name;
        selection.images.push_back(first);
        EXPECT_FALSE(image.need_upload) << first;
        EXPECT_FALSE(image.is_mbr) << first;
        // A group is taken or left whole.
        for (const DiskInterval &interval : image.intervals) {
            EXPECT_EQ(image.intervals.front().type, interval.type) << first;
            // Intervals are type 1 when taken and type 5 otherwise, and every interval of an image
            // must share its first interval's type.
            EXPECT_TRUE(interval.type == 1 || interval.type == 5) << first;
        }
        if (image.intervals.front().type == 1) {
            selection.taken.insert(first);
        }
    }
    return selection;
}

// Selection reads a setting of the system database.
template <typename Discovery> class WithSystemDb : public Discovery {
protected:
    void SetUp() override {
        Discovery::SetUp();
        ASSERT_EQ(0, SystemDB::initialize(m_db.file("system.db")));
    }
    void TearDown() override {
        SystemDB::destroy();
        Discovery::TearDown();
    }

private:
    vanetest::TempDir m_db;
};

class ExternalDiskSelection : public WithSystemDb<ExternalDiskDiscovery> {};
class CatalinaSelection : public WithSystemDb<CatalinaDiscovery> {};

} // namespace

namespace {

// One parameterised selection: a source type, whether external disks may be backed up, custom
// mount paths, and the devices expected as taken images.
struct SelectionCase {
    const char *what;
    int sourceType;
    bool backupExternal;
    std::vector<std::string> custom;
    std::set<std::string> taken;
};

// Every case runs on the with-external Mac. Source type 4 matches no case that selects volumes, so
// nothing is taken.
const SelectionCase kSelectionCases[] = {
    {"EntireDevice", 1, true, {}, {"disk3s1", "disk7s1", "disk7s2", "disk7s3"}},
    {"EntireDeviceWithoutExternalDisks", 1, false, {}, {"disk3s1"}},
    {"SystemVolumes", 2, true, {}, {"disk3s1"}},
    {"OneCustomVolume", 3, true, {"/Volumes/Work"}, {"disk7s1"}},
    // A group is taken whole.
    {"CustomDataVolumeTakesItsGroup", 3, true, {"/System/Volumes/Data"}, {"disk3s1"}},
    {"ExcludedCustomVolumesStayOut", 3, false, {"/Volumes/Work", "/Volumes/Archive"}, {}},
    // The empty path is the mount path of every unmounted volume: the
    // system volume (mounted from its snapshot) and Photos and Vault.
    {"EmptyCustomPath", 3, true, {""}, {"disk3s1", "disk7s2", "disk7s3"}},
    {"UnknownSourceType", 4, true, {"/Volumes/Work"}, {}},
};

// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const SelectionCase &c, std::ostream *os) {
    *os << c.what;
}

class SelectionPerSourceType : public ExternalDiskSelection,
                               public ::testing::WithParamInterface<SelectionCase> {};

} // namespace

// Every image is listed whatever the task; only which ones are taken changes from case to case.
TEST_P(SelectionPerSourceType, TakesItsVolumesAndListsEveryImage) {
    const SelectionCase &c = GetParam();
    const std::vector<std::string> images = {"disk1s1", "disk1s2", "disk1s3", "disk3s1",
                                             "disk3s2", "disk3s3", "disk3s4", "disk3s6",
                                             "disk5s1", "disk7s1", "disk7s2", "disk7s3"};
    const Selection selection = select(c.sourceType, c.backupExternal, c.custom);
    EXPECT_EQ(images, selection.images);
    EXPECT_EQ(c.taken, selection.taken);
}

// The case name becomes the test name, so each what must be unique and a valid identifier.
INSTANTIATE_TEST_SUITE_P(Tasks, SelectionPerSourceType, ::testing::ValuesIn(kSelectionCases),
                         [](const ::testing::TestParamInfo<SelectionCase> &info) {
                             return std::string(info.param.what);
                         });

// Walks the layout in the same order as the images, per container first its groups and then its
// loose volumes, keeping index in step. The final counts prove that there is one image per group
// or loose volume and that their names never repeat.
TEST_F(ExternalDiskSelection, SelectionNamesOneImagePerContainerPart) {
    vanetest::LogCapture log;
    const Selection selection = select(1, true);
    // With the system database open, reading the cache setting must not produce the warning.
    EXPECT_EQ(std::string::npos, log.text().find("cannot get cache volume id"));
    const DiskLayout &layout = selection.snapshot.device_spec.disk_layout;
    ASSERT_EQ(4u, layout.apfs_containers.size());
    // The loose volumes of container 1 keep reason 9 in the layout stored in the snapshot.
    EXPECT_EQ(9, layout.apfs_containers.at(1).apfs_volumes.at(0).exclude_reason);
    std::set<std::string> names;
    size_t index = 0;
    for (const auto &entry : layout.apfs_containers) {
        const APFSContainer &container = entry.second;
        for (const APFSVolumeGroup &group : container.apfs_volume_groups) {
            const DiskImage &image = selection.snapshot.disk_images.at(index++);
            EXPECT_EQ(container.uuid + "_" + group.uuid + ".img", image.image_name);
            EXPECT_EQ(group.image_name, image.image_name);
            EXPECT_EQ(container.disk_number, image.disk_number);
            ASSERT_EQ(group.apfs_volumes.size(), image.intervals.size());
            for (size_t v = 0; v < group.apfs_volumes.size(); ++v) {
                const VolumeInfo &volume = group.apfs_volumes[v];
                const DiskInterval &interval = image.intervals[v];
                EXPECT_EQ(volume.device_name, interval.device_name);
                EXPECT_EQ(volume.volume_name, interval.volume_name);
                EXPECT_EQ(volume.alias_name, interval.alias_name);
                EXPECT_EQ(volume.mount_path, interval.mount_path);
                EXPECT_EQ(volume.file_system, interval.file_system);
                // Each interval spans 0 to the volume's used size on the disk, source and
                // destination sides alike.
                EXPECT_EQ(volume.used_size, interval.disk_end);
                EXPECT_EQ(volume.used_size, interval.source_end);
                EXPECT_EQ(volume.used_size, interval.destination_end);
                EXPECT_EQ(0u, interval.disk_start);
                EXPECT_TRUE(interval.is_system);
                // Only the role 1 volume of a group is marked as the system drive, though every
                // group interval counts as a system interval.
                EXPECT_EQ(volume.role == 1, interval.is_system_drive);
                EXPECT_TRUE(interval.is_primary_partition);
            }
            names.insert(image.image_name);
        }
        for (const VolumeInfo &volume : container.apfs_volumes) {
            const DiskImage &image = selection.snapshot.disk_images.at(index++);
            EXPECT_EQ(container.uuid + "_" + volume.volume_name + ".img", image.image_name);
            EXPECT_EQ(volume.image_name, image.image_name);
            ASSERT_EQ(1u, image.intervals.size());
            // A loose volume is a system interval only when isSystemVolumeRole accepts its role.
            EXPECT_EQ(isSystemVolumeRole(volume.role), image.intervals[0].is_system);
            names.insert(image.image_name);
        }
    }
    EXPECT_EQ(selection.snapshot.disk_images.size(), index);
    EXPECT_EQ(index, names.size()) << "image names are unique";
}

// Runs one selection with the database open, then destroys the database and runs again. Capture
// begins after the first run, so the warning belongs to the run without the setting, and both runs
// must select the same images.
TEST_F(ExternalDiskSelection, UnreadableCacheSettingOnlyWarns) {
    const Selection withSetting = select(1, false);
    SystemDB::destroy();
    vanetest::LogCapture log;
    const Selection without = select(1, false);
    const std::string text = log.text();
    EXPECT_NE(std::string::npos, text.find("[WARNING] backup_selection.cpp ("));
    EXPECT_NE(std::string::npos,
              text.find("cannot get cache volume id, cache volume might be backup"));
    EXPECT_EQ(withSetting.images, without.images);
    EXPECT_EQ(withSetting.taken, without.taken);
}

// On the Catalina Mac the boot group image, named by disk1s5, comes first. Every case takes only
// that group, whether it is reached as system volumes, as the entire device, by the root or by the
// data volume's path.
TEST_F(CatalinaSelection, TheSystemVolumesAreTheBootGroupWithTheRootOnItsSystemVolume) {
    const int version = VolumeInfoManager::kMacOS10MajorVersion;
    const std::vector<std::string> images = {"disk1s5", "disk1s2", "disk1s3", "disk1s4"};
    struct Case {
        const char *what;
        int sourceType;
        std::vector<std::string> custom;
        std::set<std::string> taken;
    };
    const Case cases[] = {
        {"system volumes", 2, {}, {"disk1s5"}},
        {"entire device", 1, {}, {"disk1s5"}},
        // "/" is the system volume itself: the group is taken whole.
        {"the root", 3, {"/"}, {"disk1s5"}},
        {"the data volume", 3, {"/System/Volumes/Data"}, {"disk1s5"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Selection selection = select(c.sourceType, false, c.custom, version);
        EXPECT_EQ(images, selection.images);
        EXPECT_EQ(c.taken, selection.taken);
        // The boot group's first interval is the system volume mounted at the root, and its second
        // is the data volume.
        const DiskImage &group = selection.snapshot.disk_images.front();
        ASSERT_EQ(2u, group.intervals.size());
        EXPECT_EQ("/", group.intervals[0].mount_path);
        EXPECT_TRUE(group.intervals[0].is_system_drive);
        EXPECT_EQ("/System/Volumes/Data", group.intervals[1].mount_path);
    }
}

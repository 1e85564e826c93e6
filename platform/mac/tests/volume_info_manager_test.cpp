// Volume discovery over scripted disk tools: what it makes of broken or odd
// tool output. The fixture Macs are covered by the integration tests.
#include "platform/mac/volume-info/volume_info_manager.h"

#include "testing/support/fake_tools.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

using vanetest::FakeTool;
using vanetest::LogCapture;
using vanetest::ScopedEnv;
using vanetest::TempDir;
using vanetest::ToolAnswer;

namespace {

// Wraps a body in the XML property-list header and closing tag, so each scripted diskutil answer
// parses as a whole document.
std::string plist(const std::string &body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + body +
           "\n</plist>\n";
}

// Reuses the device as the volume Name, fixes CapacityInUse at 4096, and leaves the Role array
// empty when role is "", which the role-less group case relies on.
std::string volumeDict(const std::string &device, const std::string &uuid,
                       const std::string &role) {
    return "<dict><key>DeviceIdentifier</key><string>" + device +
           "</string><key>APFSVolumeUUID</key><string>" + uuid +
           "</string><key>Name</key><string>" + device +
           "</string><key>CapacityInUse</key><integer>4096</integer><key>Role</key><array>" +
           (role.empty() ? "" : "<string>" + role + "</string>") + "</array></dict>";
}

// One container, disk3, with a System/Data group (disk3s1, disk3s5) and a
// Preboot volume outside it.
const std::string kApfsList = plist(
    "<dict><key>Containers</key><array><dict>"
    "<key>APFSContainerUUID</key><string>C-3</string>"
    "<key>CapacityCeiling</key><integer>1000</integer>"
    "<key>CapacityFree</key><integer>400</integer>"
    "<key>ContainerReference</key><string>disk3</string>"
    "<key>PhysicalStores</key><array><dict><key>DeviceIdentifier</key><string>disk0s2</string>"
    "</dict></array><key>Volumes</key><array>" +
    volumeDict("disk3s1", "V-1", "System") + volumeDict("disk3s2", "V-2", "Preboot") +
    volumeDict("disk3s5", "V-5", "Data") + "</array></dict></array></dict>");

// The container uuid here must match the one in kApfsList; the C-OTHER listing case shows
// initialize failing when it does not.
const std::string kGroups =
    plist("<dict><key>Containers</key><array><dict>"
          "<key>APFSContainerUUID</key><string>C-3</string>"
          "<key>VolumeGroups</key><array><dict>"
          "<key>APFSVolumeGroupUUID</key><string>G-1</string><key>Volumes</key><array>"
          "<dict><key>DeviceIdentifier</key><string>disk3s1</string></dict>"
          "<dict><key>DeviceIdentifier</key><string>disk3s5</string></dict>"
          "</array></dict></array></dict></array></dict>");

// Answer to "info -plist disk3"; DfSizesAndTheContainerRecord reads its bus protocol, block size
// and media name back from the container record.
const std::string kContainerInfo = plist("<dict><key>BusProtocol</key><string>Apple Fabric</string>"
                                         "<key>DeviceBlockSize</key><integer>4096</integer>"
                                         "<key>MediaName</key><string>APPLE SSD</string></dict>");

// Answer to "info -plist /", naming the device mounted at root; the boot cases vary only this.
std::string bootInfo(const std::string &device) {
    return plist("<dict><key>DeviceIdentifier</key><string>" + device + "</string></dict>");
}

// Keyed on the exact argument vector, so a replacement with the same arguments overrides a default
// and other arguments add a new answer.
typedef std::map<std::vector<std::string>, ToolAnswer> Answers;

// The disk3s5 line has "oops" where Used belongs, the auto_home line has no /dev device, and "/"
// belongs to the snapshot disk3s1s1; only disk3s2 yields a size, 3 blocks of 512 = 1536 bytes.
const char kDfOutput[] = "Filesystem 512-blocks Used Available Capacity Mounted on\n"
                         "/dev/disk3s1s1 100 20 80 20% /\n"
                         "/dev/disk3s5 100 oops 80 20% /System/Volumes/Data\n"
                         "map auto_home 0 0 0 100% /System/Volumes/Data/home\n"
                         "/dev/disk3s2 100 3 97 3% /System/Volumes/Preboot";

// A root with scripted diskutil and df: the answers for the one container
// above, with some replaced.
class FakeMac {
public:
    // Members are built in declaration order, so m_root exists before m_env and both fakes read
    // its path; HALCYRA_ROOT points at it while the object lives.
    explicit FakeMac(const Answers &replaced = {})
        : m_env("HALCYRA_ROOT", m_root.path()), m_diskutil(m_root.path(), "/usr/sbin/diskutil"),
          m_df(m_root.path(), "/bin/df") {
        // Defaults: root is the snapshot disk3s1s1 and diskutil answers the four calls the manager
        // makes for the one container.
        Answers answers = {
            {{"info", "-plist", "/"}, {bootInfo("disk3s1s1"), "", 0}},
            {{"apfs", "list", "-plist"}, {kApfsList, "", 0}},
            {{"apfs", "listvolumegroups", "-plist"}, {kGroups, "", 0}},
            {{"info", "-plist", "disk3"}, {kContainerInfo, "", 0}},
        };
        // A replaced entry overwrites the default with the same arguments or adds a new call.
        for (const auto &answer : replaced) {
            answers[answer.first] = answer.second;
        }
        for (const auto &answer : answers) {
            m_diskutil.on(answer.first, answer.second);
        }
        // df returns the same table for any arguments.
        m_df.otherwise({kDfOutput, "", 0});
    }

private:
    TempDir m_root;
    ScopedEnv m_env;
    FakeTool m_diskutil;
    FakeTool m_df;
};

// One diskutil call to replace, its output and exit status, and a fragment that must appear in the
// log.
struct ListingCase {
    std::vector<std::string> args;
    std::string out;
    int status;
    const char *logged;
};

// Each case breaks one call while the rest stay valid; the exit-status case keeps a valid
// kApfsList, so a nonzero status fails even when the output would parse.
const ListingCase kListingCases[] = {
    {{"info", "-plist", "/"}, "not a property list", 0, "Fail to get boot disk identifier."},
    {{"info", "-plist", "/"}, plist("<dict/>"), 0, "Fail to get boot disk identifier."},
    {{"apfs", "list", "-plist"},
     "<plist><dict><key>Containers",
     0,
     "Fail to prepare apfs containers."},
    {{"apfs", "list", "-plist"}, kApfsList, 1, "Fail to list apfs containers."},
    {{"info", "-plist", "disk3"}, "{\"json\": true}", 0, "Fail to get disk info of disk3"},
    {{"apfs", "listvolumegroups", "-plist"},
     "bplist00\x01garbage",
     0,
     "Fail to list apfs volume groups."},
    // A group names a volume the container listing lacks.
    {{"apfs", "listvolumegroups", "-plist"},
     plist("<dict><key>Containers</key><array><dict><key>APFSContainerUUID</key>"
           "<string>C-3</string><key>VolumeGroups</key><array><dict><key>Volumes</key>"
           "<array><dict><key>DeviceIdentifier</key><string>disk3s9</string></dict></array>"
           "</dict></array></dict></array></dict>"),
     0,
     "Fail to get partition number from ''"},
    {{"apfs", "listvolumegroups", "-plist"},
     plist("<dict><key>Containers</key><array><dict><key>APFSContainerUUID</key>"
           "<string>C-OTHER</string></dict></array></dict>"),
     0,
     "Fail to find container with uuid C-OTHER"},
};

// Short names for the test list.
void PrintTo(const ListingCase &c, std::ostream *os) {
    // Prints arguments, status and output size instead of the output, keeping the long plist
    // bodies out of gtest's parameter listing.
    for (const std::string &arg : c.args) {
        *os << arg << " ";
    }
    *os << "exit " << c.status << ": " << c.out.size() << " bytes";
}

class MalformedOrFailedListing : public ::testing::TestWithParam<ListingCase> {};

} // namespace

// result starts at 0, so a thrown exception fails the -1 check as well as EXPECT_NO_THROW.
TEST_P(MalformedOrFailedListing, Case) {
    const ListingCase &c = GetParam();
    FakeMac mac({{c.args, {c.out, "", c.status}}});
    LogCapture log;
    VolumeInfoManager manager;
    int result = 0;
    EXPECT_NO_THROW(result = manager.initialize()) << c.logged;
    EXPECT_EQ(-1, result) << c.logged;
    // The captured log is appended so a failure shows what was logged instead.
    EXPECT_NE(std::string::npos, log.text().find(c.logged)) << c.logged << "\n" << log.text();
}

INSTANTIATE_TEST_SUITE_P(VolumeInfoManagerTest, MalformedOrFailedListing,
                         ::testing::ValuesIn(kListingCases));

namespace {

// A manager version, the device reported at root, and whether group 0 of container 3 should be
// marked as the boot group.
struct BootCase {
    int majorVersion;
    const char *rootDevice;
    bool bootGroup;
};

// Other versions mark the group from the snapshot disk3s1s1, kMacOS10MajorVersion only from the
// volume disk3s1, and the Data volume disk3s5 at root marks nothing.
const BootCase kBootCases[] = {
    // Since macOS 11 "/" is a snapshot of the system volume.
    {0, "disk3s1s1", true},
    {2, "disk3s1s1", true},
    // macOS 10.x mounts the volume itself.
    {VolumeInfoManager::kMacOS10MajorVersion, "disk3s1", true},
    {VolumeInfoManager::kMacOS10MajorVersion, "disk3s1s1", false},
    {0, "disk3s5", false},
};

void PrintTo(const BootCase &c, std::ostream *os) {
    *os << "version " << c.majorVersion << " root " << c.rootDevice;
}

class BootVolumeOfEachSystemGeneration : public ::testing::TestWithParam<BootCase> {};

} // namespace

// Only the root answer changes; at(3) finds the container by the number in disk3 and throws if it
// is missing.
TEST_P(BootVolumeOfEachSystemGeneration, Case) {
    const BootCase &c = GetParam();
    FakeMac mac({{{"info", "-plist", "/"}, {bootInfo(c.rootDevice), "", 0}}});
    VolumeInfoManager manager(c.majorVersion);
    ASSERT_EQ(0, manager.initialize());
    const DiskLayout layout = manager.getDiskLayout();
    EXPECT_EQ(c.bootGroup,
              layout.apfs_containers.at(3).apfs_volume_groups.at(0).is_boot_volume_group)
        << c.majorVersion << " " << c.rootDevice;
}

INSTANTIATE_TEST_SUITE_P(VolumeInfoManagerTest, BootVolumeOfEachSystemGeneration,
                         ::testing::ValuesIn(kBootCases));

TEST(VolumeInfoManagerTest, DfSizesAndTheContainerRecord) {
    FakeMac mac;
    LogCapture log;
    VolumeInfoManager manager;
    ASSERT_EQ(0, manager.initialize());
    // Logged for the disk3s5 line with "oops" in its Used column.
    EXPECT_NE(std::string::npos, log.text().find("error parsing cmd df: "));
    // Without the simulated Mac there is no mount table: volumes stay unmounted.
    EXPECT_NE(std::string::npos, log.text().find("Fail to get mount info of 'disk3s1'"));

    std::vector<std::string> devices;
    for (const VolumeInfo &volume : manager.getSimpleVolumes()) {
        devices.push_back(volume.device_name);
        EXPECT_EQ("APFS", volume.file_system);
        EXPECT_TRUE(volume.mount_path.empty());
        // The df line of disk3s2 counts; the one of disk3s5 does not parse and
        // the one of "/" names the snapshot, not the volume.
        EXPECT_EQ(volume.device_name == "disk3s2" ? 3u * 512 : 0u, volume.actual_used_size)
            << volume.device_name;
    }
    // The group members disk3s1 and disk3s5 come before the standalone disk3s2, though the listing
    // order is s1, s2, s5.
    EXPECT_EQ((std::vector<std::string>{"disk3s1", "disk3s5", "disk3s2"}), devices);

    const APFSContainer container = manager.getDiskLayout().apfs_containers.at(3);
    EXPECT_EQ("disk3", container.identifier);
    EXPECT_EQ("C-3", container.uuid);
    EXPECT_EQ(1000u, container.total_size);
    // Used size is CapacityCeiling minus CapacityFree: 1000 - 400 = 600.
    EXPECT_EQ(600u, container.used_size);
    EXPECT_EQ("Apple Fabric", container.bus_protocol);
    EXPECT_EQ(4096, container.block_size);
    EXPECT_EQ("APPLE SSD", container.media_name);
    ASSERT_EQ(1u, container.apfs_volume_groups.size());
    // The indices point into the group's volumes: 0 is disk3s1 (System), 1 is disk3s5 (Data).
    EXPECT_EQ(0, container.apfs_volume_groups[0].system_volume_idx);
    EXPECT_EQ(1, container.apfs_volume_groups[0].data_volume_idx);
    // Container uuid, group uuid and ".img", as in newImage: C-3 and G-1 give C-3_G-1.img.
    EXPECT_EQ("C-3_G-1.img", container.apfs_volume_groups[0].image_name);
    // Only Preboot sits outside the group; its image is named from its APFS uuid V-2.
    ASSERT_EQ(1u, container.apfs_volumes.size());
    EXPECT_EQ("C-3_V-2.img", container.apfs_volumes[0].image_name);

    // Nothing is mounted, so nothing is listed as mounted.
    manager.applyDiskFilter(DiskFilter());
    EXPECT_TRUE(manager.getMountedVolumes().empty());
}

namespace {

// Members of the single group as device and role (empty for none), and the exclude_reason the
// group and each member must carry.
struct GroupCase {
    std::vector<std::pair<std::string, std::string>> volumes; // device, role
    int reason;
};

// System with Data, or System alone, gives 0; Data alone gives 10; a second System, an extra
// Preboot, or a volume with no role gives 11.
const GroupCase kGroupCases[] = {
    {{{"disk3s1", "System"}, {"disk3s5", "Data"}}, 0},
    {{{"disk3s1", "System"}}, 0},
    {{{"disk3s5", "Data"}}, 10},
    {{{"disk3s1", "System"}, {"disk3s6", "System"}}, 11},
    {{{"disk3s1", "System"}, {"disk3s5", "Data"}, {"disk3s2", "Preboot"}}, 11},
    {{{"disk3s7", ""}}, 11},
};

// Prints each member's role, "none" when it has none.
void PrintTo(const GroupCase &c, std::ostream *os) {
    for (const auto &v : c.volumes) {
        *os << (v.second.empty() ? "none" : v.second) << " ";
    }
}

class GroupRoleConfiguration : public ::testing::TestWithParam<GroupCase> {};

} // namespace

// Builds a container listing and a group listing from the same devices, each volume's uuid being
// "U-" plus its device.
TEST_P(GroupRoleConfiguration, Case) {
    const GroupCase &c = GetParam();
    std::string listed;
    std::string groupVolumes;
    for (const auto &v : c.volumes) {
        listed += volumeDict(v.first, "U-" + v.first, v.second);
        groupVolumes += "<dict><key>DeviceIdentifier</key><string>" + v.first + "</string></dict>";
    }
    const std::string list =
        plist("<dict><key>Containers</key><array><dict>"
              "<key>APFSContainerUUID</key><string>C-3</string>"
              "<key>ContainerReference</key><string>disk3</string><key>Volumes</key>"
              "<array>" +
              listed + "</array></dict></array></dict>");
    const std::string groups =
        plist("<dict><key>Containers</key><array><dict>"
              "<key>APFSContainerUUID</key><string>C-3</string>"
              "<key>VolumeGroups</key><array><dict>"
              "<key>APFSVolumeGroupUUID</key><string>G-1</string><key>Volumes</key>"
              "<array>" +
              groupVolumes + "</array></dict></array></dict></array></dict>");
    // Only the two apfs answers change; root stays disk3s1s1 and container info stays the default.
    FakeMac mac({{{"apfs", "list", "-plist"}, {list, "", 0}},
                 {{"apfs", "listvolumegroups", "-plist"}, {groups, "", 0}}});
    VolumeInfoManager manager;
    ASSERT_EQ(0, manager.initialize());
    // The reasons are read after a default filter has been applied.
    manager.applyDiskFilter(DiskFilter());
    const APFSVolumeGroup group =
        manager.getDiskLayout().apfs_containers.at(3).apfs_volume_groups.at(0);
    EXPECT_EQ(c.reason, group.exclude_reason) << c.volumes.size();
    // Every member must carry the group's own reason.
    for (const VolumeInfo &member : group.apfs_volumes) {
        EXPECT_EQ(c.reason, member.exclude_reason) << member.device_name;
    }
}

INSTANTIATE_TEST_SUITE_P(VolumeInfoManagerTest, GroupRoleConfiguration,
                         ::testing::ValuesIn(kGroupCases));

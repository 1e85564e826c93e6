/*
 * Tests the macOS command helpers that decode volume roles from diskutil property lists, join and
 * look up APFS volume names, parse extent lines from a disk tool's output, run that tool, and
 * check for cache entries. The helpers in the anonymous namespace build the inputs: role
 * dictionaries as XML text, named volumes, and in-memory streams for the extent parser. The tool
 * tests point HALCYRA_ROOT at a temporary directory so that Paths resolves the daemon folder
 * inside it. A FakeTool placed relative to that folder answers by argument list. LogCapture
 * collects log text that the tests search after each call.
 */
#include "platform/mac/command_utils.h"

#include "lib/mac-utils/property_list.h"
#include "platform/mac/paths.h"
#include "shared-struct/platform/mac/apfs_container.h"
#include "testing/support/fake_tools.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

using vanetest::FakeTool;
using vanetest::LogCapture;
using vanetest::ScopedEnv;
using vanetest::TempDir;
using vanetest::ToolAnswer;

namespace {

// A volume dictionary of "diskutil apfs list -plist" holding only its roles.
PropertyList volumeWithRoles(const std::vector<std::string> &roles) {
    // An empty roles vector still gives an empty Role array, which differs from the dictionary
    // with no Role key tested through PropertyList().
    std::string body = "<dict><key>Role</key><array>";
    for (const std::string &role : roles) {
        body += "<string>" + role + "</string>";
    }
    body += "</array></dict>";
    PropertyList list;
    // A load result other than 0 fails the test, but the list is still returned and used.
    EXPECT_EQ(0, list.load("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" +
                           body + "</plist>\n"));
    return list;
}

// The second argument goes into volume_name, the field that the UUID lookup test matches against.
VolumeInfo named(const std::string &name, const std::string &uuid = "") {
    VolumeInfo volume;
    volume.alias_name = name;
    volume.volume_name = uuid;
    return volume;
}

int readExtents(const std::string &text, ExtentList &extents) {
    // fmemopen takes a non-const buffer, so a local copy is used; it stays alive until fclose
    // runs.
    std::string copy = text;
    FILE *file = ::fmemopen(copy.data(), copy.size(), "r");
    EXPECT_NE(nullptr, file);
    const int result = readImageFileExtents(file, extents);
    std::fclose(file);
    return result;
}

} // namespace

TEST(VolumeRoleTest, RoleNamesGiveTheirValues) {
    struct Case {
        std::vector<std::string> roles;
        int expected;
    };
    // Roles combine as bit flags: System 0x1 plus Data 0x2 gives 0x3, and unknown or wrongly cased
    // names add 0.
    const Case cases[] = {
        {{}, 0x0},
        {{"System"}, 0x1},
        {{"Data"}, 0x2},
        {{"Recovery"}, 0x4},
        {{"VM"}, 0x8},
        {{"Preboot"}, 0x10},
        {{"Installer"}, 0x20},
        {{"Update"}, 0xC0},
        {{"xART"}, 0x100},
        {{"Hardware"}, 0x140},
        {{"Backup"}, 0x180},
        {{"System", "Data"}, 0x3},
        // Names are compared exactly.
        {{"system"}, 0x0},
        {{"Photos", "Data"}, 0x2},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.expected, fillVolumeRoles(volumeWithRoles(c.roles)))
            << ::testing::PrintToString(c.roles);
    }
    // A dictionary without "Role" has no roles.
    EXPECT_EQ(0, fillVolumeRoles(PropertyList()));
}

TEST(VolumeRoleTest, UnknownNameIsLoggedOnceAndAddsNothing) {
    LogCapture log;
    // "Photos" contributes nothing, so only System's 0x1 remains.
    EXPECT_EQ(0x1, fillVolumeRoles(volumeWithRoles({"Photos", "System"})));
    const std::string text = log.text();
    EXPECT_NE(std::string::npos, text.find("[ERROR] command_utils.cpp ("));
    EXPECT_NE(std::string::npos, text.find("volume string: 'Photos', dosen't know what type is."));
    EXPECT_EQ(text.find("dosen't know"), text.rfind("dosen't know"));
}

TEST(VolumeNameTest, GroupNamesAndLookUpByUuid) {
    APFSVolumeGroup group;
    group.uuid = "G-1";
    group.apfs_volumes = {named("Macintosh HD"), named("Macintosh HD - Data")};
    EXPECT_EQ("Macintosh HD, Macintosh HD - Data", getVolumeNameList(group));

    APFSVolumeGroup gaps;
    gaps.apfs_volumes = {named(""), named("A"), named("")};
    // Traced: the names "", "A", "" give "A, ", so the empty names add no text but a separator
    // still follows A.
    EXPECT_EQ("A, ", getVolumeNameList(gaps));

    APFSContainer container;
    container.apfs_volume_groups = {group};
    container.apfs_volumes = {named("Work", "V-1"), named("Work copy", "V-1")};
    // A group UUID yields the group's joined names; with two volumes sharing V-1, the first
    // volume's alias wins, and an unknown UUID gives an empty string.
    EXPECT_EQ("Macintosh HD, Macintosh HD - Data", getVolumeAliasFromUUID(container, "G-1"));
    EXPECT_EQ("Work", getVolumeAliasFromUUID(container, "V-1"));
    EXPECT_EQ("", getVolumeAliasFromUUID(container, "V-unknown"));
}

TEST(ImageFileExtentTest, ExtentLinesParse) {
    struct Case {
        const char *output;
        int result;
        ExtentList extents;
    };
    const Case cases[] = {
        {"in_extents[0]: 4096 1048576\n", 0, {{4096, 1048576}}},
        {"file: /vane_img\nin_extents[0]: 4096 8192\nin_extents[1]: 1073741824 4096\nend\n",
         0,
         {{4096, 8192}, {1073741824, 4096}}},
        // The last line may lack its line feed.
        {"in_extents[7]: 18446744073709551615 1", 0, {{18446744073709551615ull, 1}}},
        {"no extents here\n", 0, {}},
        // An offset alone gives length 0.
        {"in_extents[0]: 4096\n", 0, {{4096, 0}}},
        // No number after the colon: parsing stops, earlier extents stay.
        {"in_extents[0]: 1 2\nin_extents[1]:\nin_extents[2]: 3 4\n", -1, {{1, 2}}},
        {"in_extents[0]: x 2\n", -1, {}},
    };
    for (const Case &c : cases) {
        ExtentList extents;
        EXPECT_EQ(c.result, readExtents(c.output, extents)) << c.output;
        EXPECT_EQ(c.extents, extents) << c.output;
    }
}

TEST(ImageFileExtentTest, RunsTheBundleToolOnTheVolume) {
    TempDir root;
    ScopedEnv env("HALCYRA_ROOT", root.path());
    const std::string daemonFolder = Paths::getInstance()->getDaemonFolderPath();
    // The tool lies beside the daemon's resources, in the bundle's MacOS folder.
    std::filesystem::create_directories(daemonFolder);
    // Takes the daemon folder relative to the root, minus its last component; for root + "/A/B"
    // this is "/A", so the tool lands at root + "/A/MacOS/hfsdump".
    const std::string contents =
        daemonFolder.substr(root.path().size(), daemonFolder.rfind('/') - root.path().size());
    FakeTool hfsdump(root.path(), contents + "/MacOS/hfsdump");
    hfsdump.on({"/dev/disk4s1", "read", "/vane_img"}, {"in_extents[0]: 4096 1048576\n", "", 0});
    // A nonzero exit status makes the call return -1 even though the output parsed and the extents
    // were filled.
    hfsdump.on({"/dev/disk5s1", "read", "/vane_img"}, {"in_extents[0]: 4096 1048576\n", "", 3});
    // Output that parses badly fails with nothing added to the extents.
    hfsdump.on({"/dev/disk6s1", "read", "/vane_img"}, {"in_extents[0]:\n", "", 0});
    // A name that would be shell syntax reaches the tool as one word.
    hfsdump.on({"/dev/disk7s1;touch x", "read", "/vane_img"}, {"in_extents[0]: 1 2\n", "", 0});

    ExtentList extents;
    // The bare disk name is passed to the tool with a "/dev/" prefix.
    EXPECT_EQ(0, getImageFileExtent("disk4s1", extents));
    EXPECT_EQ((ExtentList{{4096, 1048576}}), extents);

    LogCapture log;
    extents.clear();
    EXPECT_EQ(-1, getImageFileExtent("disk5s1", extents));
    EXPECT_EQ((ExtentList{{4096, 1048576}}), extents);
    EXPECT_NE(std::string::npos, log.text().find("failed, errno 0"));

    extents.clear();
    EXPECT_EQ(-1, getImageFileExtent("disk6s1", extents));
    EXPECT_TRUE(extents.empty());
    EXPECT_NE(std::string::npos, log.text().find("failed to read offset, length from"));

    EXPECT_EQ(0, getImageFileExtent("disk7s1;touch x", extents));
    // One call was recorded for each of the four getImageFileExtent calls, including the one whose
    // name contains shell syntax.
    EXPECT_EQ(4u, hfsdump.calls().size());
}

TEST(ImageFileExtentTest, MissingToolFails) {
    TempDir root;
    ScopedEnv env("HALCYRA_ROOT", root.path());
    ExtentList extents;
    // No fake tool is created here, so the call fails and the extents stay empty.
    EXPECT_EQ(-1, getImageFileExtent("disk4s1", extents));
    EXPECT_TRUE(extents.empty());
}

TEST(CacheEntriesTest, AllFourEntriesMustExist) {
    TempDir folder;
    const char *entries[] = {"interval_data", "interval_index", "lru_data_folder", "lru_index"};
    // The check stays false until all four entries exist; empty plain files count, even for
    // lru_data_folder.
    for (const char *entry : entries) {
        EXPECT_FALSE(checkCacheExist(folder.path())) << entry;
        vanetest::writeFile(folder.file(entry), "");
    }
    EXPECT_TRUE(checkCacheExist(folder.path()));
}

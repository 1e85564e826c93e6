/*
 * Drives CmdRunner and the free helpers beside it against scripted doubles of diskutil, hdiutil,
 * mount, lsof, mdutil and bless placed under a temporary HALCYRA_ROOT, with a fake clock that
 * records each wait. Each test scripts answers per argument list, runs a runner call, then checks
 * the result, the out-parameters and the exact calls each double recorded. The checks pin retry
 * counts and waits, and the escalation from a polite unmount or detach to a forced one. They also
 * require that only well-formed disk identifiers reach the tools and that each value travels as a
 * single argument.
 */
#include "lib/mac-utils/property_list.h"
#include "macsim/clock.h"
#include "platform/mac/cmd_runner.h"
#include "testing/support/fake_tools.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using vanetest::FakeTool;
using vanetest::LogCapture;
using vanetest::ScopedEnv;
using vanetest::TempDir;
using vanetest::ToolAnswer;

namespace {

// Wraps a body in the XML declaration and plist element, so each helper below only writes the
// dictionary or array inside.
std::string plistOf(const std::string &body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + body +
           "\n</plist>\n";
}

// A null locked leaves the Locked key out; otherwise its text becomes an empty element, so "true"
// yields <key>Locked</key><true/>.
std::string diskInfoPlist(const std::string &mountPoint, const char *locked = nullptr) {
    std::string body = "<dict><key>MountPoint</key><string>" + mountPoint + "</string>";
    if (locked != nullptr)
        body += std::string("<key>Locked</key><") + locked + "/>";
    return plistOf(body + "</dict>");
}

using Args = std::vector<std::string>;

// A sandbox with scripted disk tools and a clock that only moves when waited on.
class CmdRunnerTest : public ::testing::Test {
protected:
    // HALCYRA_ROOT points at the temporary directory, and the diskutil double sits under it at
    // /usr/sbin/diskutil, which is where the runner's calls in these tests land.
    CmdRunnerTest()
        : m_env("HALCYRA_ROOT", m_root.path()), m_diskutil(m_root.path(), "/usr/sbin/diskutil") {}

    // Counts recorded diskutil calls whose first word is mount; the empty check keeps call[0] from
    // reading an empty argument list.
    int mountCalls() const {
        int count = 0;
        for (const Args &call : m_diskutil.calls())
            count += !call.empty() && call[0] == "mount";
        return count;
    }

    // Must stay first: members are built in declaration order, so the directory exists before
    // m_env and m_diskutil take its path.
    TempDir m_root;
    ScopedEnv m_env;
    // Records every wait the runner makes, readable as sleepCount and total slept time.
    macsim::ScopedFakeClock m_clock;
    FakeTool m_diskutil;
};

} // namespace

TEST_F(CmdRunnerTest, AlreadyMountedDeviceCostsOneQuery) {
    // The disk already reports a mount point, so one info query is all: no mount, no wait,
    // mountedNow set false and errorText left as it was.
    m_diskutil.on({"info", "-plist", "disk3s1"}, {diskInfoPlist("/Volumes/Data"), "", 0});
    CmdRunner runner;
    std::string path;
    bool mountedNow = true;
    std::string errorText = "untouched";
    EXPECT_EQ(runner.getMountPathAndMount("disk3s1", path, mountedNow, errorText), 0);
    EXPECT_EQ(path, "/Volumes/Data");
    EXPECT_FALSE(mountedNow);
    EXPECT_EQ(errorText, "untouched");
    EXPECT_EQ(m_diskutil.calls().size(), 1u);
    EXPECT_EQ(m_clock->sleepCount(), 0);
}

TEST_F(CmdRunnerTest, MountsAfterAWaitAndReportsIt) {
    // The double answers the same arguments in turn: the first info shows no mount point, the one
    // after the mount shows /Volumes/Data.
    m_diskutil.on({"info", "-plist", "disk3s1"}, {diskInfoPlist(""), "", 0})
        .on({"info", "-plist", "disk3s1"}, {diskInfoPlist("/Volumes/Data"), "", 0});
    m_diskutil.on({"mount", "disk3s1"}, {"mounted\n", "", 0});
    CmdRunner runner;
    std::string path;
    bool mountedNow = false;
    std::string errorText = "old";
    // The mount succeeds, so errorText is cleared to empty and mountedNow set, with a single 500
    // ms wait before the second query.
    EXPECT_EQ(runner.getMountPathAndMount("disk3s1", path, mountedNow, errorText), 0);
    EXPECT_EQ(path, "/Volumes/Data");
    EXPECT_TRUE(mountedNow);
    EXPECT_EQ(errorText, "");
    EXPECT_EQ(m_clock->slept(), std::chrono::milliseconds(500));
}

TEST_F(CmdRunnerTest, MountFailuresByErrorText) {
    struct Case {
        const char *error;
        const char *locked; // the Locked key of the fresh disk information
        int attempts;
    };
    // Rows trace how the error text and the fresh Locked key decide retries. A plain failure is
    // tried ten times and kDAReturnUnsupported stops after one. The unlockVolume hint stops after
    // one only when Locked is true; false or absent keeps all ten.
    const Case cases[] = {
        {"could not mount\n", nullptr, 10},
        {"failed: kDAReturnUnsupported\n", nullptr, 1},
        {"run diskutil apfs unlockVolume first\n", "true", 1},
        {"run diskutil apfs unlockVolume first\n", "false", 10},
        {"run diskutil apfs unlockVolume first\n", nullptr, 10},
    };
    for (const Case &c : cases) {
        // A fresh double and clock per case, so neither scripted answers nor counted calls and
        // waits carry over from the row before.
        FakeTool diskutil(m_root.path(), "/usr/sbin/diskutil");
        diskutil.clearCalls();
        diskutil.on({"info", "-plist", "disk4s2"}, {diskInfoPlist("", c.locked), "", 0});
        // Every mount fails with exit status 1 and the row's text as its error output, which is
        // what errorText must hand back.
        diskutil.on({"mount", "disk4s2"}, {"", c.error, 1});
        macsim::ScopedFakeClock clock;
        CmdRunner runner;
        std::string path;
        bool mountedNow = true;
        std::string errorText;
        EXPECT_EQ(runner.getMountPathAndMount("disk4s2", path, mountedNow, errorText), -1)
            << c.error;
        EXPECT_EQ(errorText, c.error);
        EXPECT_FALSE(mountedNow);
        EXPECT_TRUE(path.empty());
        int mounts = 0;
        for (const Args &call : diskutil.calls())
            mounts += call[0] == "mount";
        EXPECT_EQ(mounts, c.attempts) << c.error << " locked " << (c.locked ? c.locked : "-");
        // One wait goes with each mount attempt, so waits equal attempts: 10 for a plain failure,
        // 1 for an early stop.
        EXPECT_EQ(clock->sleepCount(), c.attempts);
    }
}

TEST_F(CmdRunnerTest, TargetRootMountAndAbort) {
    // A target root inside the sandbox: with the last argument true the runner mounts with
    // -mountPoint at this path.
    const std::string target = m_root.path() + "/Library/Norvane/Halcyra/Halcyra_target";
    m_diskutil.on({"info", "-plist", "disk5s1"}, {diskInfoPlist(""), "", 0})
        .on({"info", "-plist", "disk5s1"}, {diskInfoPlist(target), "", 0});
    m_diskutil.on({"mount", "-mountPoint", target, "disk5s1"}, {"", "", 0});
    CmdRunner runner;
    std::string path;
    bool mountedNow = false;
    std::string errorText;
    // The path is read from the second info query, which reports the target, not from the mount's
    // empty output.
    EXPECT_EQ(runner.getMountPathAndMount("disk5s1", path, mountedNow, errorText, true), 0);
    EXPECT_EQ(path, target);
    EXPECT_EQ(mountCalls(), 1);

    m_diskutil.clearCalls();
    m_diskutil.on({"info", "-plist", "disk6s1"}, {diskInfoPlist(""), "", 0});
    // With the abort flag set the runner returns -1 before any mount call.
    runner.setAbort(true);
    EXPECT_EQ(runner.getMountPathAndMount("disk6s1", path), -1);
    EXPECT_EQ(mountCalls(), 0);
    runner.init();
}

TEST_F(CmdRunnerTest, UnmountVolumeLooksForTheExactDevice) {
    FakeTool mount(m_root.path(), "/sbin/mount");
    // The mount listing names /dev/disk3s10 only. disk3s1 is a prefix of it yet does not count as
    // mounted, so unmountVolume returns 0 without calling diskutil.
    mount.otherwise({"/dev/disk3s10 on /Volumes/Ten (apfs, local)\n", "", 0});
    m_diskutil.otherwise({"", "", 0});
    CmdRunner runner;
    EXPECT_EQ(runner.unmountVolume("disk3s1"), 0);
    EXPECT_TRUE(m_diskutil.calls().empty());

    // Listed: the polite unmount fails, lsof shows the holders, force wins.
    FakeTool lsof(m_root.path(), "/usr/sbin/lsof");
    lsof.otherwise({"", "", 0});
    // The polite unmount fails as busy, lsof lists the holders of the device node, and the forced
    // unmount then succeeds; the expected call lists fix that order.
    m_diskutil.on({"unmount", "disk3s10"}, {"", "busy\n", 1});
    m_diskutil.on({"unmount", "force", "disk3s10"}, {"", "", 0});
    EXPECT_EQ(runner.unmountVolume("disk3s10"), 0);
    EXPECT_EQ(m_diskutil.calls(),
              (std::vector<Args>{{"unmount", "disk3s10"}, {"unmount", "force", "disk3s10"}}));
    EXPECT_EQ(lsof.calls(), (std::vector<Args>{{"+f", "--", "/dev/disk3s10"}}));
}

TEST_F(CmdRunnerTest, ContainerOfAPhysicalStore) {
    // Two containers with one physical store each; the look-up maps a store's device identifier to
    // its ContainerReference.
    const std::string listing =
        plistOf("<dict><key>Containers</key><array>"
                "<dict><key>ContainerReference</key><string>disk3</string>"
                "<key>PhysicalStores</key><array><dict><key>DeviceIdentifier</key>"
                "<string>disk0s2</string></dict></array></dict>"
                "<dict><key>ContainerReference</key><string>disk7</string>"
                "<key>PhysicalStores</key><array><dict><key>DeviceIdentifier</key>"
                "<string>disk6s2</string></dict></array></dict>"
                "</array></dict>");
    m_diskutil.on({"apfs", "list", "-plist"}, {listing, "", 0});
    CmdRunner runner;
    std::string container = "unchanged";
    EXPECT_EQ(runner.getContainerDiskName("disk6s2", container), 0);
    EXPECT_EQ(container, "disk7");

    // No exact match ("disk6s" is not "disk6s2"): ten listings, then -1.
    container = "unchanged";
    EXPECT_EQ(runner.getContainerDiskName("disk6s", container), -1);
    EXPECT_EQ(container, "unchanged");
    // The first look-up used one listing and the failed one adds ten: 1 + 10 = 11.
    EXPECT_EQ(m_diskutil.calls().size(), 11u);

    m_diskutil.clearCalls();
    // An abort costs one wait and returns -1 without running diskutil at all.
    runner.setAbort(true);
    const int sleepsBefore = m_clock->sleepCount();
    EXPECT_EQ(runner.getContainerDiskName("disk6s2", container), -1);
    EXPECT_EQ(m_clock->sleepCount(), sleepsBefore + 1);
    EXPECT_TRUE(m_diskutil.calls().empty());
}

TEST_F(CmdRunnerTest, WrappersRunTheirToolWithEveryValueAsOneWord) {
    m_diskutil.otherwise({"", "", 0});
    CmdRunner runner;
    std::vector<MacPartitionInfo> partitions(2);
    // The name carries shell characters; the expected calls show it passed as one argument,
    // neither split nor interpreted.
    partitions[0] = {"Data; rm -rf x", "APFS", 1000};
    partitions[1] = {"Other", "JHFS+", 2048};
    EXPECT_EQ(runner.partitionDisk("disk9", partitions), 0);
    EXPECT_EQ(runner.partitionDisk("disk9", {}), 0);
    EXPECT_EQ(runner.formatDiskAPFS("disk9"), 0);
    EXPECT_EQ(runner.deleteAPFSVolume("disk9s3"), 0);
    // Each partition becomes type, name and a size with a B suffix, in that order, after the fixed
    // GPT; an empty list gives just partitionDisk disk9 GPT.
    EXPECT_EQ(m_diskutil.calls(), (std::vector<Args>{
                                      {"partitionDisk", "disk9", "GPT", "APFS", "Data; rm -rf x",
                                       "1000B", "JHFS+", "Other", "2048B"},
                                      {"partitionDisk", "disk9", "GPT"},
                                      {"apfs", "createContainer", "disk9"},
                                      {"apfs", "deleteVolume", "disk9s3"},
                                  }));

    // A second double on the same path now answers for diskutil and fails every call, so the
    // counts below are each wrapper's retry limit.
    FakeTool failing(m_root.path(), "/usr/sbin/diskutil");
    failing.otherwise({"", "no\n", 1});
    EXPECT_EQ(runner.forceUnmountDisk("disk9"), -1);
    EXPECT_EQ(failing.calls().size(), 10u) << "forced unmounts try ten times";
    failing.clearCalls();
    EXPECT_EQ(runner.formatDiskAPFS("disk9"), -1);
    // formatDiskAPFS gives up after five attempts, half of the forced unmount's ten.
    EXPECT_EQ(failing.calls().size(), 5u);

    FakeTool mdutil(m_root.path(), "/usr/bin/mdutil");
    mdutil.otherwise({"", "", 0});
    // The space in the path stays inside one argument to mdutil.
    EXPECT_EQ(runner.disableSpotlightIndexing("/Volumes/My Disk"), 0);
    EXPECT_EQ(mdutil.calls(), (std::vector<Args>{{"-i", "off", "-d", "/Volumes/My Disk"}}));
}

TEST_F(CmdRunnerTest, PropertyListQueries) {
    // Output that is no plist and a nonzero exit both make getDiskInfo return -1; only a parsed
    // dictionary fills info.
    m_diskutil.on({"info", "-plist", "disk1"}, {"not a plist", "", 0});
    m_diskutil.on({"info", "-plist", "disk2"}, {"", "no such disk\n", 1});
    m_diskutil.on({"info", "-plist", "disk3"}, {diskInfoPlist("/"), "", 0});
    CmdRunner runner;
    PropertyList info;
    EXPECT_EQ(runner.getDiskInfo("disk1", info), -1);
    EXPECT_EQ(runner.getDiskInfo("disk2", info), -1);
    EXPECT_EQ(runner.getDiskInfo("disk3", info), 0);
    EXPECT_EQ(info["MountPoint"].asString(), "/");
}

namespace {

// Builds a keyed string array for a plist dictionary; an empty item list yields an empty array.
std::string stringArray(const std::string &key, const std::vector<std::string> &items) {
    std::string body = "<key>" + key + "</key><array>";
    for (const std::string &item : items)
        body += "<string>" + item + "</string>";
    return body + "</array>";
}

// A diskutil list answer with WholeDisks and AllDisks as string arrays, which the look-ups below
// walk.
std::string diskListing(const std::vector<std::string> &whole,
                        const std::vector<std::string> &all) {
    return plistOf("<dict>" + stringArray("WholeDisks", whole) + stringArray("AllDisks", all) +
                   "</dict>");
}

// A disk info answer carrying only MediaName.
std::string mediaInfo(const std::string &mediaName) {
    return plistOf("<dict><key>MediaName</key><string>" + mediaName + "</string></dict>");
}

// One entity of an hdiutil answer; an empty hint leaves the key out.
std::string entity(const std::string &devEntry, const std::string &hint) {
    std::string body = "<dict>";
    if (!hint.empty())
        body += "<key>content-hint</key><string>" + hint + "</string>";
    if (!devEntry.empty())
        body += "<key>dev-entry</key><string>" + devEntry + "</string>";
    return body + "</dict>";
}

// Wraps entities in the system-entities array of an attach answer; an empty list gives an answer
// with no entity.
std::string attachAnswer(const std::vector<std::string> &entities) {
    std::string body = "<dict><key>system-entities</key><array>";
    for (const std::string &e : entities)
        body += e;
    return plistOf(body + "</array></dict>");
}

// The argument list of a full disk listing, used both to script it and to count listing rounds.
const Args kListDisks = {"list", "-plist"};

// Counts recorded calls whose whole argument list equals args, unlike calls().size(), which counts
// every call.
int callsOf(const FakeTool &tool, const Args &args) {
    int count = 0;
    for (const Args &call : tool.calls())
        count += call == args;
    return count;
}

} // namespace

TEST_F(CmdRunnerTest, WholeDiskByMediaName) {
    // disk3's info has no MediaName and is passed over. disk6 matches, and its partition is named
    // by appending s2.
    m_diskutil.on(kListDisks, {diskListing({"disk0", "disk3", "disk6"}, {}), "", 0});
    m_diskutil.on({"info", "-plist", "disk0"}, {mediaInfo("APPLE SSD AP0512Z"), "", 0});
    m_diskutil.on({"info", "-plist", "disk3"}, {plistOf("<dict/>"), "", 0});
    m_diskutil.on({"info", "-plist", "disk6"}, {mediaInfo("Halcyra Virtual Disk"), "", 0});
    CmdRunner runner;
    std::string whole = "unchanged";
    std::string partition = "unchanged";
    EXPECT_EQ(runner.getDiskNameFromMediaName("Halcyra Virtual Disk", whole, partition), 0);
    EXPECT_EQ(whole, "disk6");
    EXPECT_EQ(partition, "disk6s2");
    // A single 500 ms wait goes with the first round even though the disk is found in it.
    EXPECT_EQ(m_clock->slept(), std::chrono::milliseconds(500));

    // Never there: thirty listings, thirty waits, out-parameters untouched.
    FakeTool diskutil(m_root.path(), "/usr/sbin/diskutil");
    diskutil.on(kListDisks, {diskListing({"disk0"}, {}), "", 0});
    diskutil.on({"info", "-plist", "disk0"}, {mediaInfo("APPLE SSD AP0512Z"), "", 0});
    const int sleepsBefore = m_clock->sleepCount();
    whole = partition = "unchanged";
    EXPECT_EQ(runner.getDiskNameFromMediaName("Other Disk", whole, partition), -1);
    EXPECT_EQ(callsOf(diskutil, kListDisks), 30);
    EXPECT_EQ(m_clock->sleepCount() - sleepsBefore, 30);
    EXPECT_EQ(whole, "unchanged");
    EXPECT_EQ(partition, "unchanged");
}

TEST_F(CmdRunnerTest, MediaNameLookUpEndsAtAnUnreadableDiskOrAForeignEntry) {
    m_diskutil.on(kListDisks, {diskListing({"disk0", "disk6"}, {}), "", 0});
    // A disk whose info query fails ends the whole look-up at once: one listing, one wait, -1,
    // even though disk6 would match.
    m_diskutil.on({"info", "-plist", "disk0"}, {"", "Could not find disk\n", 1});
    m_diskutil.on({"info", "-plist", "disk6"}, {mediaInfo("Halcyra Virtual Disk"), "", 0});
    CmdRunner runner;
    std::string whole;
    std::string partition;
    EXPECT_EQ(runner.getDiskNameFromMediaName("Halcyra Virtual Disk", whole, partition), -1);
    EXPECT_EQ(callsOf(m_diskutil, kListDisks), 1);
    EXPECT_EQ(m_clock->sleepCount(), 1);
    EXPECT_TRUE(whole.empty());

    // A listed name that is no disk identifier never reaches diskutil info.
    FakeTool diskutil(m_root.path(), "/usr/sbin/diskutil");
    // "-all" is not a disk identifier, so it is skipped without an info query; the calls show only
    // the listing and disk6.
    diskutil.on(kListDisks, {diskListing({"-all", "disk6"}, {}), "", 0});
    diskutil.on({"info", "-plist", "disk6"}, {mediaInfo("Halcyra Virtual Disk"), "", 0});
    EXPECT_EQ(runner.getDiskNameFromMediaName("Halcyra Virtual Disk", whole, partition), 0);
    EXPECT_EQ(whole, "disk6");
    EXPECT_EQ(diskutil.calls(), (std::vector<Args>{kListDisks, {"info", "-plist", "disk6"}}));

    // With abort set the look-up returns -1 before running diskutil again, so the call count stays
    // at two.
    runner.setAbort(true);
    EXPECT_EQ(runner.getDiskNameFromMediaName("Halcyra Virtual Disk", whole, partition), -1);
    EXPECT_EQ(diskutil.calls().size(), 2u);
}

namespace {

// A disk listing whose whole disks are also described by size, as diskutil
// lists them.
std::string sizedListing(const std::vector<std::pair<std::string, uint64_t>> &disks) {
    std::vector<std::string> whole;
    // Each whole disk is also described by identifier and Size in AllDisksAndPartitions, the entry
    // whose changes between rounds decide a fresh query.
    std::string described = "<key>AllDisksAndPartitions</key><array>";
    for (const auto &disk : disks) {
        whole.push_back(disk.first);
        described += "<dict><key>DeviceIdentifier</key><string>" + disk.first +
                     "</string><key>Size</key><integer>" + std::to_string(disk.second) +
                     "</integer></dict>";
    }
    return plistOf("<dict>" + stringArray("WholeDisks", whole) + described + "</array></dict>");
}

// Info with MediaName and Size; the Size lets the test see which disk's information came back.
std::string sizedMediaInfo(const std::string &mediaName, uint64_t size) {
    return plistOf("<dict><key>MediaName</key><string>" + mediaName +
                   "</string><key>Size</key><integer>" + std::to_string(size) +
                   "</integer></dict>");
}

} // namespace

TEST_F(CmdRunnerTest, MediaNameLookUpAsksADiskAgainOnlyWhenTheListingShowsItChanged) {
    const std::string ours = "VaneDisk 1-1 Media";
    // disk0 keeps the same size in every round, so each case asks it only once.
    const auto internal = std::make_pair(std::string("disk0"), uint64_t(500107862016));
    using Listing = std::vector<std::pair<std::string, uint64_t>>;
    struct Case {
        const char *name;
        std::vector<Listing> rounds;         // one listing per round
        std::vector<std::string> disk1Names; // disk1's answers in turn
        std::string found;
        int disk0Queries;
        int disk1Queries;
    };
    // In the second row disk1 is listed at 4096 and answers USB Stick, then at 8192. That change
    // makes it asked again, and it answers ours: two queries. In the third row disk1 leaves the
    // listing in round two, and its return in round three counts as new.
    const Case cases[] = {
        {"the virtual disk shows up in the third round",
         {{internal, {"disk1", 4096}},
          {internal, {"disk1", 4096}},
          {internal, {"disk1", 4096}, {"disk2", 8192}}},
         {{"USB Stick"}},
         "disk2",
         1,
         1},
        {"a disk listed with another size is another disk",
         {{internal, {"disk1", 4096}}, {internal, {"disk1", 8192}}},
         {{"USB Stick"}, {ours}},
         "disk1",
         1,
         2},
        {"a disk that left the listing and came back is asked again",
         {{internal, {"disk1", 8192}}, {internal}, {internal, {"disk1", 8192}}},
         {{"USB Stick"}, {ours}},
         "disk1",
         1,
         2},
        {"an earlier virtual disk handing its number and size to the new one",
         {{internal, {"disk1", 8192}}, {internal, {"disk1", 8192}}},
         {"VaneDisk 0-1 Media", ours},
         "disk1",
         1,
         2},
        {"a disk without a media name yet is asked every round",
         {{internal, {"disk1", 8192}}, {internal, {"disk1", 8192}}, {internal, {"disk1", 8192}}},
         {{""}, {""}, {ours}},
         "disk1",
         1,
         3},
    };
    for (const Case &c : cases) {
        // A sandbox of its own: the double counts answers given in turn per
        // sandbox.
        TempDir root;
        ScopedEnv env("HALCYRA_ROOT", root.path());
        FakeTool diskutil(root.path(), "/usr/sbin/diskutil");
        // One listing is scripted per round and answered in turn, so the listing count equals the
        // rounds the look-up needed.
        for (const Listing &round : c.rounds)
            diskutil.on(kListDisks, {sizedListing(round), "", 0});
        diskutil.on({"info", "-plist", "disk0"}, {mediaInfo("APPLE SSD AP0512Z"), "", 0});
        // disk1's answers come in turn, one per query, all with Size 8192; disk2 always names
        // ours.
        for (const std::string &name : c.disk1Names)
            diskutil.on({"info", "-plist", "disk1"}, {sizedMediaInfo(name, 8192), "", 0});
        diskutil.on({"info", "-plist", "disk2"}, {sizedMediaInfo(ours, 8192), "", 0});
        CmdRunner runner;
        std::string whole;
        std::string partition;
        PropertyList info;
        // The overload taking a PropertyList also returns the info of the disk it found.
        EXPECT_EQ(runner.getDiskNameFromMediaName(ours, whole, partition, info), 0) << c.name;
        EXPECT_EQ(whole, c.found) << c.name;
        EXPECT_EQ(partition, c.found + "s2") << c.name;
        // The matching disk's information comes back with it.
        EXPECT_EQ(info["Size"].asUInt64(), 8192u) << c.name;
        EXPECT_EQ(callsOf(diskutil, kListDisks), static_cast<int>(c.rounds.size())) << c.name;
        EXPECT_EQ(callsOf(diskutil, {"info", "-plist", "disk0"}), c.disk0Queries) << c.name;
        // In the fourth row the listing never changes, yet disk1 is asked twice: its first answer,
        // another media name of the same form, does not settle it. In the fifth row an empty name
        // is asked in each of three rounds.
        EXPECT_EQ(callsOf(diskutil, {"info", "-plist", "disk1"}), c.disk1Queries) << c.name;
    }
}

TEST_F(CmdRunnerTest, RawAttachTakesTheFirstEntityWithoutAContentHint) {
    FakeTool hdiutil(m_root.path(), "/usr/bin/hdiutil");
    // The raw attach arguments: image key, no mounting and plist output, with the image path kept
    // as one word despite its space.
    const Args attach = {"attach",
                         "-imagekey",
                         "diskimage-class=CRawDiskImage",
                         "-nomount",
                         "/Volumes/Cache/vane img",
                         "-plist"};
    // The first answer holds a hinted whole disk, an entity with neither key, and an unhinted
    // /dev/disk7s1. The second holds only an unhinted /dev/disk8.
    hdiutil
        .on(attach, {attachAnswer({entity("/dev/disk7", "GUID_partition_scheme"), entity("", ""),
                                   entity("/dev/disk7s1", "")}),
                     "", 0})
        .on(attach, {attachAnswer({entity("/dev/disk8", "")}), "", 0});
    hdiutil.on({"detach", "disk7"}, {"\"disk7\" ejected.\n", "", 0});
    CmdRunner runner;
    std::string disk;
    // With retry: the answer with a content hint is detached and attached again.
    EXPECT_EQ(runner.hdiutilAttachAndGetDiskName("/Volumes/Cache/vane img", disk, true), 0);
    // With retry, the first answer is detached by its whole disk, disk7, and attach runs again;
    // disk8 comes from the second answer.
    EXPECT_EQ(disk, "disk8");
    EXPECT_EQ(hdiutil.calls(), (std::vector<Args>{attach, {"detach", "disk7"}, attach}));

    FakeTool once(m_root.path(), "/usr/bin/hdiutil");
    once.on(attach, {attachAnswer({entity("/dev/disk7", "GUID_partition_scheme"),
                                   entity("/dev/disk7s1", "")}),
                     "", 0});
    // Without retry the one answer stands: its unhinted /dev/disk7s1 entity gives disk7, with a
    // single attach call.
    EXPECT_EQ(runner.hdiutilAttachAndGetDiskName("/Volumes/Cache/vane img", disk, false), 0);
    EXPECT_EQ(disk, "disk7");
    EXPECT_EQ(once.calls(), (std::vector<Args>{attach}));
}

TEST_F(CmdRunnerTest, RawAttachFailures) {
    struct Case {
        ToolAnswer answer;
        const char *why;
    };
    // Each row fails with -1 after one attach call, even with retry true, and leaves disk
    // unchanged.
    const Case cases[] = {
        {{"", "hdiutil: attach failed\n", 1}, "tool failed"},
        {{"not a plist", "", 0}, "unreadable answer"},
        {{attachAnswer({entity("/dev/disk7", "Apple_APFS")}), "", 0}, "only hinted entities"},
        {{attachAnswer({}), "", 0}, "no entity"},
        // A text without digits would read as disk0, the Mac's own disk.
        {{attachAnswer({entity("/dev/rdisk", "")}), "", 0}, "no identifier"},
        {{attachAnswer({entity("/dev/disk7;x", "")}), "", 0}, "not an identifier"},
    };
    for (const Case &c : cases) {
        FakeTool hdiutil(m_root.path(), "/usr/bin/hdiutil");
        // otherwise answers every call alike, so any second attach would show in the call count.
        hdiutil.otherwise(c.answer);
        CmdRunner runner;
        std::string disk = "unchanged";
        EXPECT_EQ(runner.hdiutilAttachAndGetDiskName("/img", disk, true), -1) << c.why;
        EXPECT_EQ(disk, "unchanged") << c.why;
        EXPECT_EQ(hdiutil.calls().size(), 1u) << c.why;
    }
}

TEST_F(CmdRunnerTest, NewVolumeTakesTheLastReportedIdentifier) {
    struct Case {
        const char *output;
        int status;
        int result;
        const char *identifier;
    };
    // The identifier comes from the last "Disk from APFS operation:" line, disk5s4 when two are
    // present. Without such a line the call still succeeds with an empty identifier, and a failed
    // tool gives -1.
    const Case cases[] = {
        {"Will export new APFS (Case-insensitive) Volume \"Vane\" from APFS Container "
         "Reference disk5\nPreparing to add APFS Volume to APFS Container disk5\n"
         "Disk from APFS operation: disk5s3\nFinished APFS operation\n",
         0, 0, "disk5s3"},
        {"Disk from APFS operation: disk5s3\nDisk from APFS operation: disk5s4", 0, 0, "disk5s4"},
        {"Finished APFS operation\n", 0, 0, ""},
        {"", 1, -1, ""},
    };
    for (const Case &c : cases) {
        FakeTool diskutil(m_root.path(), "/usr/sbin/diskutil");
        diskutil.otherwise({c.output, c.status ? "failed\n" : "", c.status});
        macsim::ScopedFakeClock clock;
        CmdRunner runner;
        // Starts non-empty so that each row proves the identifier is overwritten, with empty when
        // none is reported.
        std::string identifier = "old";
        // The volume name, with its space and semicolon, reaches addVolume as one argument, and
        // every case waits 500 ms once.
        EXPECT_EQ(runner.createAPFSVolume("disk5", "Vane temp; x", identifier), c.result)
            << c.output;
        EXPECT_EQ(identifier, c.identifier) << c.output;
        EXPECT_EQ(diskutil.calls(),
                  (std::vector<Args>{{"apfs", "addVolume", "disk5", "APFS", "Vane temp; x"}}));
        EXPECT_EQ(clock->slept(), std::chrono::milliseconds(500));
    }
}

TEST_F(CmdRunnerTest, UnmountDiskEscalatesAfterListingWhoHoldsEachPartition) {
    FakeTool lsof(m_root.path(), "/usr/sbin/lsof");
    // Every lsof query answers with one holder line, and the escalation still goes on to the
    // forced unmount.
    lsof.otherwise({"COMMAND PID USER\nmds 91 root\n", "", 0});
    m_diskutil.on({"unmountDisk", "disk6"}, {"", "Unmount of disk6 failed: busy\n", 1});
    m_diskutil.on({"list", "-plist", "disk6"},
                  {diskListing({"disk6"}, {"disk6", "disk6s1", "disk6s2", "x; y"}), "", 0});
    m_diskutil.on({"unmountDisk", "force", "disk6"}, {"Forced unmount of disk6\n", "", 0});
    CmdRunner runner;
    EXPECT_EQ(runner.unmountDisk("disk6"), 0);
    // lsof runs once per partition from AllDisks; the whole disk disk6 and the non-identifier "x;
    // y" are left out.
    EXPECT_EQ(lsof.calls(),
              (std::vector<Args>{{"+f", "--", "/dev/disk6s1"}, {"+f", "--", "/dev/disk6s2"}}));
    EXPECT_EQ(m_diskutil.calls(), (std::vector<Args>{{"unmountDisk", "disk6"},
                                                     {"list", "-plist", "disk6"},
                                                     {"unmountDisk", "force", "disk6"}}));

    // A listing that fails goes straight to the forced unmount, whose result stands.
    FakeTool diskutil(m_root.path(), "/usr/sbin/diskutil");
    // Here the partition listing fails, so no lsof runs, and the forced unmount is tried ten times
    // before -1 stands.
    diskutil.on({"unmountDisk", "disk6"}, {"", "busy\n", 1});
    diskutil.on({"list", "-plist", "disk6"}, {"", "no\n", 1});
    diskutil.on({"unmountDisk", "force", "disk6"}, {"", "still busy\n", 1});
    lsof.clearCalls();
    EXPECT_EQ(runner.unmountDisk("disk6"), -1);
    EXPECT_TRUE(lsof.calls().empty());
    EXPECT_EQ(callsOf(diskutil, {"unmountDisk", "force", "disk6"}), 10);

    // A polite unmount that works is all.
    FakeTool polite(m_root.path(), "/usr/sbin/diskutil");
    // Once the polite unmount succeeds nothing else runs: one call.
    polite.on({"unmountDisk", "disk6"},
              {"Unmount of all volumes on disk6 was successful\n", "", 0});
    EXPECT_EQ(runner.unmountDisk("disk6"), 0);
    EXPECT_EQ(polite.calls().size(), 1u);
}

TEST_F(CmdRunnerTest, DetachEscalatesThroughTheImagesContainer) {
    FakeTool hdiutil(m_root.path(), "/usr/bin/hdiutil");
    FakeTool lsof(m_root.path(), "/usr/sbin/lsof");
    lsof.otherwise({"", "", 0});
    hdiutil.on({"detach", "disk7"}, {"", "resource busy\n", 16});
    hdiutil.on({"detach", "-force", "disk7"}, {"\"disk7\" ejected.\n", "", 0});
    m_diskutil.on({"apfs", "list", "-plist"},
                  {plistOf("<dict><key>Containers</key><array><dict>"
                           "<key>ContainerReference</key><string>disk8</string>"
                           "<key>PhysicalStores</key><array><dict><key>DeviceIdentifier</key>"
                           "<string>disk7</string></dict></array></dict></array></dict>"),
                   "", 0});
    m_diskutil.on({"list", "-plist", "disk8"},
                  {diskListing({"disk8"}, {"disk8", "disk8s1"}), "", 0});
    CmdRunner runner;
    // Detach fails with status 16. The runner finds disk7 as a physical store of container disk8,
    // asks lsof about disk8's partition, then forces the detach of disk7.
    EXPECT_EQ(runner.hdiutildetach("disk7"), 0);
    EXPECT_EQ(hdiutil.calls(),
              (std::vector<Args>{{"detach", "disk7"}, {"detach", "-force", "disk7"}}));
    EXPECT_EQ(lsof.calls(), (std::vector<Args>{{"+f", "--", "/dev/disk8s1"}}));
}

TEST_F(CmdRunnerTest, OnlyDiskIdentifiersReachTheDiskTools) {
    m_diskutil.otherwise({"", "", 0});
    FakeTool hdiutil(m_root.path(), "/usr/bin/hdiutil");
    hdiutil.otherwise({"", "", 0});
    CmdRunner runner;
    std::string identifier = "old";
    // Each of these values is rejected: empty, no number, a device path, two words, an option, and
    // a slice suffix without its number.
    for (const std::string bad : {"", "disk", "/dev/disk3", "disk3 disk4", "-all", "disk3s"}) {
        EXPECT_EQ(runner.unmountDisk(bad), -1) << bad;
        EXPECT_EQ(runner.forceUnmountDisk(bad), -1) << bad;
        EXPECT_EQ(runner.hdiutildetach(bad), -1) << bad;
        EXPECT_EQ(runner.forceHdiutildetach(bad), -1) << bad;
        EXPECT_EQ(runner.formatDiskAPFS(bad), -1) << bad;
        EXPECT_EQ(runner.deleteAPFSVolume(bad), -1) << bad;
        EXPECT_EQ(runner.partitionDisk(bad, {}), -1) << bad;
        EXPECT_EQ(runner.createAPFSVolume(bad, "Vane", identifier), -1) << bad;
        // createAPFSVolume clears the identifier even when it rejects the disk, so the old value
        // never survives.
        EXPECT_EQ(identifier, "") << bad;
    }
    EXPECT_TRUE(m_diskutil.calls().empty());
    EXPECT_TRUE(hdiutil.calls().empty());

    // A container reference that is no identifier is not handed out.
    m_diskutil.on({"apfs", "list", "-plist"},
                  {plistOf("<dict><key>Containers</key><array><dict>"
                           "<key>ContainerReference</key><string>disk8 -force</string>"
                           "<key>PhysicalStores</key><array><dict><key>DeviceIdentifier</key>"
                           "<string>disk7</string></dict></array></dict></array></dict>"),
                   "", 0});
    std::string container = "unchanged";
    // The container reference "disk8 -force" is refused as an identifier, so the look-up fails and
    // container keeps its value.
    EXPECT_EQ(runner.getContainerDiskName("disk7", container), -1);
    EXPECT_EQ(container, "unchanged");
}

TEST_F(CmdRunnerTest, RenameVolumeHasATemplateOfItsOwn) {
    m_diskutil.on({"rename", "disk5s2", "Vane Cache"}, {"Volume on disk5s2 renamed\n", "", 0});
    CmdRunner runner;
    EXPECT_EQ(runner.renameVolume("disk5s2", "Vane Cache"), 0);
    // disk5s3 has no scripted rename answer, so the rename fails; it is tried ten times before -1.
    EXPECT_EQ(runner.renameVolume("disk5s3", "x"), -1);
    EXPECT_EQ(callsOf(m_diskutil, {"rename", "disk5s3", "x"}), 10);
}

TEST_F(CmdRunnerTest, DiskPropertyReadsOneTextKey) {
    m_diskutil.on({"info", "-plist", "disk3s5"},
                  {plistOf("<dict><key>RecoveryDeviceIdentifier</key><string>disk3s3</string>"
                           "</dict>"),
                   "", 0});
    m_diskutil.on({"info", "-plist", "disk9"}, {"", "Could not find disk: disk9\n", 1});
    CmdRunner runner;
    std::string value = "old";
    EXPECT_EQ(runner.getDiskProperty("disk3s5", "RecoveryDeviceIdentifier", value, 1), 0);
    EXPECT_EQ(value, "disk3s3");
    // A key missing from a readable answer is a success with an empty value. A failed query
    // instead leaves value untouched.
    EXPECT_EQ(runner.getDiskProperty("disk3s5", "MediaName", value, 1), 0);
    EXPECT_EQ(value, "");
    value = "old";
    // The last argument is the attempt count: the failing disk9 is queried exactly three times.
    EXPECT_EQ(runner.getDiskProperty("disk9", "MediaName", value, 3), -1);
    EXPECT_EQ(value, "old");
    EXPECT_EQ(callsOf(m_diskutil, {"info", "-plist", "disk9"}), 3);
}

TEST_F(CmdRunnerTest, BootAndRecoveryLookUps) {
    FakeTool bless(m_root.path(), "/usr/sbin/bless");
    // bless answers with the boot device node, and the recovery look-up reads
    // RecoveryDeviceIdentifier from diskutil info on that node.
    bless.otherwise({"/dev/disk3s1\n", "", 0});
    m_diskutil.on({"info", "-plist", "/dev/disk3s1"},
                  {plistOf("<dict><key>RecoveryDeviceIdentifier</key><string>disk3s3</string>"
                           "</dict>"),
                   "", 0});
    CmdRunner runner;
    std::string boot;
    EXPECT_EQ(runner.getBootByBless(boot), 0);
    EXPECT_EQ(boot, "/dev/disk3s1");
    std::string recovery;
    EXPECT_EQ(runner.getRecoveryIdentifier(recovery), 0);
    EXPECT_EQ(recovery, "disk3s3");

    FakeTool wrapped(m_root.path(), "/usr/sbin/bless");
    // Output broken across lines is joined back: the line break inside /dev/disk3 and s1 is
    // dropped, giving /dev/disk3s1.
    wrapped.otherwise({"/dev/disk3\ns1\n", "", 0});
    EXPECT_EQ(runner.getBootByBless(boot), 0);
    EXPECT_EQ(boot, "/dev/disk3s1");

    // No recovery on the boot device: the first disk that names one.
    FakeTool diskutil(m_root.path(), "/usr/sbin/diskutil");
    diskutil.on({"info", "-plist", "/dev/disk3s1"}, {plistOf("<dict/>"), "", 0});
    diskutil.on(kListDisks, {diskListing({"disk0"}, {"disk0", "disk0s1", "disk0s2"}), "", 0});
    // disk0's failing query is passed over here, unlike in the media-name look-up; disk0s1 has no
    // key and disk0s2 supplies disk2s3.
    diskutil.on({"info", "-plist", "disk0"}, {"", "no\n", 1});
    diskutil.on({"info", "-plist", "disk0s1"}, {plistOf("<dict/>"), "", 0});
    diskutil.on({"info", "-plist", "disk0s2"},
                {plistOf("<dict><key>RecoveryDeviceIdentifier</key><string>disk2s3</string>"
                         "</dict>"),
                 "", 0});
    recovery.clear();
    // getRecoveryByBoot alone fails because the boot device's info lacks the key;
    // getRecoveryIdentifier then walks AllDisks.
    EXPECT_EQ(runner.getRecoveryByBoot(recovery), -1);
    EXPECT_EQ(runner.getRecoveryIdentifier(recovery), 0);
    EXPECT_EQ(recovery, "disk2s3");

    FakeTool failing(m_root.path(), "/usr/sbin/bless");
    failing.otherwise({"", "bless: no boot\n", 1});
    // A failed bless gives -1 and leaves boot at its previous value.
    EXPECT_EQ(runner.getBootByBless(boot), -1);
    EXPECT_EQ(boot, "/dev/disk3s1");
}

TEST_F(CmdRunnerTest, SnapshotNameAndUuidFromTheListing) {
    const std::string listing =
        plistOf("<dict><key>Snapshots</key><array>"
                "<dict><key>SnapshotName</key><string>com.norvane.a</string>"
                "<key>SnapshotUUID</key><string>U-1</string></dict>"
                "<dict><key>SnapshotName</key><string>com.norvane.b</string>"
                "<key>SnapshotUUID</key><string>U-2</string></dict>"
                "</array></dict>");
    m_diskutil.on({"apfs", "listSnapshots", "-plist", "disk3s5"}, {listing, "", 0});
    m_diskutil.on({"apfs", "listSnapshots", "-plist", "disk3s6"},
                  {plistOf("<dict><key>Snapshots</key><array/></dict>"), "", 0});
    CmdRunner runner;
    std::string out = "old";
    // By UUID the listing yields the snapshot name, by name the UUID.
    EXPECT_EQ(runner.getSnapshotIDbySnapshotUuid("disk3s5", "U-2", out), 0);
    EXPECT_EQ(out, "com.norvane.b");
    EXPECT_EQ(runner.getSnapshotUuidbySnapshotID("disk3s5", "com.norvane.a", out), 0);
    EXPECT_EQ(out, "U-1");

    out = "old";
    EXPECT_EQ(runner.getSnapshotIDbySnapshotUuid("disk3s5", "U-3", out), -1);
    // An empty Snapshots array and an unscripted disk both give -1 and leave out as it was.
    EXPECT_EQ(runner.getSnapshotUuidbySnapshotID("disk3s6", "com.norvane.a", out), -1);
    EXPECT_EQ(runner.getSnapshotUuidbySnapshotID("disk3s7", "com.norvane.a", out), -1);
    EXPECT_EQ(out, "old");

    // An empty search value runs nothing.
    m_diskutil.clearCalls();
    EXPECT_EQ(runner.getSnapshotIDbySnapshotUuid("disk3s5", "", out), -1);
    EXPECT_EQ(runner.getSnapshotUuidbySnapshotID("disk3s5", "", out), -1);
    EXPECT_TRUE(m_diskutil.calls().empty());
}

TEST_F(CmdRunnerTest, VolumeByNameAndDeletionByUuid) {
    const std::string listing =
        plistOf("<dict><key>Containers</key><array>"
                "<dict><key>ContainerReference</key><string>disk3</string><key>Volumes</key><array>"
                "<dict><key>Name</key><string>Cache</string><key>DeviceIdentifier</key>"
                "<string>disk3s7</string><key>APFSVolumeUUID</key><string>V-1</string></dict>"
                "</array></dict>"
                "<dict><key>ContainerReference</key><string>disk5</string><key>Volumes</key><array>"
                "<dict><key>Name</key><string>Cache</string><key>DeviceIdentifier</key>"
                "<string>disk5s2</string><key>APFSVolumeUUID</key><string>V-2</string></dict>"
                "</array></dict></array></dict>");
    m_diskutil.on({"apfs", "list", "-plist"}, {listing, "", 0});
    m_diskutil.on({"apfs", "deleteVolume", "disk5s2"}, {"", "", 0});
    CmdRunner runner;
    std::string identifier;
    // Only the named container counts: disk3 also holds a Cache volume, but disk5's gives disk5s2.
    EXPECT_EQ(runner.getAPFSVolumeName("disk5", "Cache", identifier), 0);
    EXPECT_EQ(identifier, "disk5s2");
    EXPECT_EQ(runner.getAPFSVolumeName("disk5", "Other", identifier), -1);
    // The failed name look-up retries with waits, and the clock has counted eleven waits across
    // both calls.
    EXPECT_EQ(m_clock->sleepCount(), 11);

    // Deletion by UUID finds V-2's device in the listing and deletes disk5s2 once; an unknown UUID
    // gives -1.
    EXPECT_EQ(runner.deleteAPFSVolumeFromUuid("V-2"), 0);
    EXPECT_EQ(callsOf(m_diskutil, {"apfs", "deleteVolume", "disk5s2"}), 1);
    EXPECT_EQ(runner.deleteAPFSVolumeFromUuid("V-9"), -1);
}

TEST_F(CmdRunnerTest, SystemContainerOfTheRootFileSystem) {
    // The identifier is the whole disk listed for /, here disk3.
    m_diskutil.on({"list", "-plist", "/"}, {diskListing({"disk3"}, {"disk3", "disk3s1"}), "", 0});
    std::string identifier = "old";
    EXPECT_EQ(getSystemContainerIdentifier(identifier), 0);
    EXPECT_EQ(identifier, "disk3");

    LogCapture log;
    // An empty listing and a failing tool both give -1 and leave identifier alone; they also log
    // the errors checked below.
    for (const ToolAnswer &answer :
         {ToolAnswer{diskListing({}, {}), "", 0}, ToolAnswer{"", "failed\n", 1}}) {
        FakeTool diskutil(m_root.path(), "/usr/sbin/diskutil");
        diskutil.otherwise(answer);
        identifier = "old";
        EXPECT_EQ(getSystemContainerIdentifier(identifier), -1);
        EXPECT_EQ(identifier, "old");
    }
    EXPECT_NE(log.text().find("[ERROR] cmd-utils ("), std::string::npos);
    EXPECT_NE(log.text().find("get partition '/' disk name failed, create cache volume failed"),
              std::string::npos);
    EXPECT_NE(log.text().find("failed to list disk on '/'"), std::string::npos);
}

TEST_F(CmdRunnerTest, FreeSpaceThresholds) {
    const uint64_t GiB = 1073741824ull;
    struct Case {
        const char *why;
        uint64_t total;
        uint64_t free;
        int result;
    };
    // The threshold is 1 % of the total below 500 GiB and 5 GiB from there on. Just under the
    // limit, (500 × 1073741824 − 100) / 100 = 5368709119, one byte under 5 GiB, so 5 GiB − 2 free
    // fails and 5 GiB − 1 passes. Zero free or zero total counts as unreadable and passes.
    const Case cases[] = {
        {"1 % of 400 GiB is 4 GiB", 400 * GiB, 4 * GiB - 1, -1},
        {"equal passes", 400 * GiB, 4 * GiB, 0},
        {"5 GiB above 500 GiB", 1000 * GiB, 5 * GiB - 1, -1},
        {"5 GiB, equal", 1000 * GiB, 5 * GiB, 0},
        {"just below 500 GiB keeps 1 %", 500 * GiB - 100, 5 * GiB - 2, -1},
        {"just below 500 GiB keeps 1 %, passing", 500 * GiB - 100, 5 * GiB - 1, 0},
        {"zero free is unreadable", 400 * GiB, 0, 0},
        {"zero total is unreadable", 0, 1, 0},
    };
    for (const Case &c : cases) {
        FakeTool diskutil(m_root.path(), "/usr/sbin/diskutil");
        // Capacity is read from CapacityCeiling and CapacityFree of the container entry that apfs
        // list -plist returns for the disk.
        diskutil.on(
            {"apfs", "list", "-plist", "disk3"},
            {plistOf("<dict><key>Containers</key><array><dict>"
                     "<key>CapacityCeiling</key><integer>" +
                     std::to_string(c.total) + "</integer><key>CapacityFree</key><integer>" +
                     std::to_string(c.free) + "</integer></dict></array></dict>"),
             "", 0});
        EXPECT_EQ(doFreeSpaceCheck("disk3"), c.result) << c.why;
    }
    // An unreadable container passes.
    FakeTool diskutil(m_root.path(), "/usr/sbin/diskutil");
    diskutil.otherwise({"", "Could not find disk\n", 1});
    EXPECT_EQ(doFreeSpaceCheck("disk3"), 0);
}

// The Mac's tools in a sandbox: what the tool client prints through the real
// executor, read back with the product's property-list reader.
#include "macsim/tests/sim_support.h"
#include "testing/sandbox/mac_sim_test.h"

#include "macsim/host_root.h"

#include <sstream>
#include <sys/stat.h>

using simtest::plistOf;
using simtest::run;

namespace {

class AppleSiliconTools : public vanetest::MacSimTest {};

// Loads the "with-external" fixture, which the tests below read for the external disk6, the
// container disk7 and the disk image disk5.
class ExternalDiskTools : public vanetest::MacSimTest {
protected:
    std::string fixtureName() const override { return "with-external"; }
};

// True only when the path exists and is a directory, following symlinks as stat does.
bool isFolder(const std::string &path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

} // namespace

TEST_F(ExternalDiskTools, ApfsListHoldsEveryContainerAndVolumeOfTheFixture) {
    // The listing is checked against the simulator's state, not fixed values, container by
    // container and volume by volume in the same order.
    const Json::Value mac = simtest::state();
    const PropertyList list = plistOf("diskutil apfs list -plist");
    const PropertyList containers = list["Containers"];
    ASSERT_EQ(containers.getSize(), mac["containers"].size());
    for (Json::ArrayIndex c = 0; c < mac["containers"].size(); ++c) {
        const Json::Value &expected = mac["containers"][c];
        const PropertyList container = containers[c];
        EXPECT_EQ(container["ContainerReference"].asString(), expected["id"].asString());
        EXPECT_EQ(container["APFSContainerUUID"].asString(), expected["uuid"].asString());
        EXPECT_EQ(container["CapacityCeiling"].asUInt64(), expected["capacityCeiling"].asUInt64());
        EXPECT_EQ(container["CapacityFree"].asUInt64(), expected["capacityFree"].asUInt64());
        EXPECT_EQ(container["PhysicalStores"][0ul]["DeviceIdentifier"].asString(),
                  expected["physicalStores"][0].asString());
        ASSERT_EQ(container["Volumes"].getSize(), expected["volumes"].size());
        for (Json::ArrayIndex v = 0; v < expected["volumes"].size(); ++v) {
            const Json::Value &volume = expected["volumes"][v];
            const PropertyList entry = container["Volumes"][v];
            EXPECT_EQ(entry["DeviceIdentifier"].asString(), volume["id"].asString());
            EXPECT_EQ(entry["Name"].asString(), volume["name"].asString());
            EXPECT_EQ(entry["APFSVolumeUUID"].asString(), volume["uuid"].asString());
            EXPECT_EQ(entry["CapacityInUse"].asUInt64(), volume["used"].asUInt64());
            // Roles must match in count and in order.
            ASSERT_EQ(entry["Role"].getSize(), volume["roles"].size());
            for (Json::ArrayIndex r = 0; r < volume["roles"].size(); ++r) {
                EXPECT_EQ(entry["Role"][r].asString(), volume["roles"][r].asString());
            }
        }
    }
    // One container alone, by its reference or by a volume in it.
    for (const char *name : {"disk7", "disk7s2", "disk6s2"}) {
        const PropertyList one = plistOf(std::string("diskutil apfs list -plist '") + name + "'");
        ASSERT_EQ(one["Containers"].getSize(), 1u) << name;
        EXPECT_EQ(one["Containers"][0ul]["ContainerReference"].asString(), "disk7") << name;
    }
}

TEST_F(ExternalDiskTools, InfoGivesTheKeysOfEachKindOfDevice) {
    struct Case {
        const char *device;
        const char *key;
        const char *expected;
    };
    // An empty expected value still requires the key to be present, since hasKey is checked for
    // every case.
    const Case cases[] = {
        {"disk3s5", "MountPoint", "/System/Volumes/Data"},
        {"disk3s5", "MediaName", ""},
        {"disk3s5", "DeviceIdentifier", "disk3s5"},
        {"disk3s5", "VolumeName", "Macintosh HD - Data"},
        {"disk3s5", "RecoveryDeviceIdentifier", "disk3s3"},
        {"/dev/disk3s5", "DeviceIdentifier", "disk3s5"},
        {"/System/Volumes/Data", "DeviceIdentifier", "disk3s5"},
        // "/" is mounted from the sealed system snapshot.
        {"/", "DeviceIdentifier", "disk3s1s1"},
        {"/", "MountPoint", "/"},
        {"disk3s1", "DeviceIdentifier", "disk3s1"},
        {"disk3s1", "MountPoint", "/"},
        {"disk3s3", "MountPoint", ""},
        {"disk3", "MediaName", "AppleAPFSMedia"},
        {"disk3", "BusProtocol", "Apple Fabric"},
        {"disk0", "MediaName", "APPLE SSD AP0512Z"},
        {"disk6", "MediaName", "SanDisk Extreme 55AE"},
        {"disk7", "BusProtocol", "USB"},
        {"disk5", "BusProtocol", "Disk Image"},
        {"disk7s1", "MountPoint", "/Volumes/Work"},
        {"disk7s2", "MountPoint", ""},
    };
    for (const Case &c : cases) {
        const PropertyList info = plistOf(std::string("diskutil info -plist '") + c.device + "'");
        EXPECT_TRUE(info.hasKey(c.key)) << c.device << " " << c.key;
        EXPECT_EQ(info[c.key].asString(), c.expected) << c.device << " " << c.key;
    }
    const Json::Value mac = simtest::state();
    const PropertyList data = plistOf("diskutil info -plist disk3s5");
    // Data's UUIDs tie disk3 to the second container of the state and to its first volume group.
    EXPECT_EQ(data["VolumeUUID"].asString(), mac["containers"][1]["volumes"][4]["uuid"].asString());
    EXPECT_EQ(data["APFSVolumeGroupID"].asString(),
              mac["containers"][1]["volumeGroups"][0]["uuid"].asString());
    EXPECT_EQ(plistOf("diskutil info -plist disk3")["DeviceBlockSize"].asInt32(), 4096);
    // disk7s3 is the locked volume that MountAndUnmountChangeTheMountTable fails to mount.
    EXPECT_TRUE(plistOf("diskutil info -plist disk7s3")["Locked"].asBool());

    // An unknown disk ends with exit code 1 and an error that names it.
    const ExecuteResult missing = run("diskutil info -plist disk99");
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.errorOutput.find("disk99"), std::string::npos);
}

TEST_F(ExternalDiskTools, VolumeGroupsAndDiskListings) {
    const PropertyList groups = plistOf("diskutil apfs listvolumegroups -plist");
    // Every container is named, with or without groups, so that discovery
    // finds the volumes of containers without groups too.
    ASSERT_EQ(groups["Containers"].getSize(), 4u);
    // Container 1 is disk3; its one group lists the system volume disk3s1 before the data volume
    // disk3s5.
    const PropertyList boot = groups["Containers"][1ul];
    EXPECT_EQ(boot["ContainerReference"].asString(), "disk3");
    ASSERT_EQ(boot["VolumeGroups"].getSize(), 1u);
    const PropertyList members = boot["VolumeGroups"][0ul]["Volumes"];
    ASSERT_EQ(members.getSize(), 2u);
    EXPECT_EQ(members[0ul]["DeviceIdentifier"].asString(), "disk3s1");
    EXPECT_EQ(members[1ul]["DeviceIdentifier"].asString(), "disk3s5");
    // The fourth container is listed with an empty group list, not left out.
    EXPECT_EQ(groups["Containers"][3ul]["VolumeGroups"].getSize(), 0u);

    const PropertyList all = plistOf("diskutil list -plist");
    std::vector<std::string> wholes;
    for (unsigned long i = 0; i < all["WholeDisks"].getSize(); ++i) {
        wholes.push_back(all["WholeDisks"][i].asString());
    }
    // The whole disks come in order, with no disk2 among them.
    EXPECT_EQ(wholes, (std::vector<std::string>{"disk0", "disk1", "disk3", "disk4", "disk5",
                                                "disk6", "disk7"}));

    // The listing of "/" is the container that holds it, with its volumes.
    const PropertyList root = plistOf("diskutil list -plist '/'");
    ASSERT_EQ(root["WholeDisks"].getSize(), 1u);
    EXPECT_EQ(root["WholeDisks"][0ul].asString(), "disk3");
    const PropertyList volumes = root["AllDisksAndPartitions"][0ul]["APFSVolumes"];
    // Six volumes of disk3, with the data volume fifth, at index 4, and a non-empty UUID.
    ASSERT_EQ(volumes.getSize(), 6u);
    EXPECT_EQ(volumes[4ul]["VolumeName"].asString(), "Macintosh HD - Data");
    EXPECT_EQ(volumes[4ul]["DeviceIdentifier"].asString(), "disk3s5");
    EXPECT_FALSE(volumes[4ul]["VolumeUUID"].asString().empty());
    const PropertyList usb = plistOf("diskutil list -plist disk6");
    // disk6's listing has three entries, ending with its partition disk6s2.
    EXPECT_EQ(usb["AllDisks"].getSize(), 3u);
    EXPECT_EQ(usb["AllDisks"][2ul].asString(), "disk6s2");
}

TEST_F(ExternalDiskTools, MountAndUnmountChangeTheMountTable) {
    // Mounting without a mount point uses /Volumes plus the volume name, creates that folder under
    // the sandbox's root and adds a line to the mount output.
    const ExecuteResult mounted = run("diskutil mount disk7s2");
    ASSERT_EQ(mounted.exitCode, 0) << mounted.errorOutput;
    EXPECT_EQ(mounted.output, "Volume Photos on disk7s2 mounted\n");
    EXPECT_EQ(plistOf("diskutil info -plist 'disk7s2'")["MountPoint"].asString(),
              "/Volumes/Photos");
    EXPECT_TRUE(isFolder(macsim::hostPath("/Volumes/Photos")));
    EXPECT_NE(run("mount").output.find("/dev/disk7s2 on /Volumes/Photos (apfs"), std::string::npos);

    // Unmounting removes the mount point, the folder and the mount line again.
    ASSERT_EQ(run("diskutil unmount 'disk7s2'").exitCode, 0);
    EXPECT_EQ(plistOf("diskutil info -plist 'disk7s2'")["MountPoint"].asString(), "");
    EXPECT_FALSE(isFolder(macsim::hostPath("/Volumes/Photos")));
    EXPECT_EQ(run("mount").output.find("disk7s2"), std::string::npos);
    // Unmounted already, forced or not: a failure in macOS's words.
    for (const char *again :
         {"diskutil unmount 'disk7s2'", "diskutil unmount force '/dev/disk7s2'"}) {
        // Exit code 1 and the same error text, whether force is given or not and whether the disk
        // is named by identifier or by device path.
        const ExecuteResult unmounted = run(again);
        EXPECT_EQ(unmounted.exitCode, 1) << again;
        EXPECT_EQ(unmounted.errorOutput, "disk7s2 was already unmounted or it has a partitioning "
                                         "scheme so use \"diskutil unmountDisk\" instead\n")
            << again;
    }

    // An explicit -mountPoint is used as given and reported by info; a forced unmount then
    // succeeds.
    ASSERT_EQ(run("diskutil mount -mountPoint '/Library/Norvane/Halcyra/Halcyra_target' disk7s2")
                  .exitCode,
              0);
    EXPECT_EQ(plistOf("diskutil info -plist disk7s2")["MountPoint"].asString(),
              "/Library/Norvane/Halcyra/Halcyra_target");
    EXPECT_EQ(run("diskutil unmount force 'disk7s2'").exitCode, 0);

    // A locked volume names the unlock command; the system volumes stay.
    const ExecuteResult locked = run("diskutil mount disk7s3");
    EXPECT_EQ(locked.exitCode, 1);
    EXPECT_NE(locked.errorOutput.find("diskutil apfs unlockVolume"), std::string::npos);
    EXPECT_TRUE(plistOf("diskutil info -plist disk7s3")["Locked"].asBool());
    // Unmounting "/" or the data volume is refused.
    EXPECT_EQ(run("diskutil unmount '/'").exitCode, 1);
    EXPECT_EQ(run("diskutil unmount 'disk3s5'").exitCode, 1);

    // Unmounting the external whole disk disk6 also unmounts disk7s1, a volume of the container on
    // it.
    ASSERT_EQ(run("diskutil unmountDisk 'disk6'").exitCode, 0);
    EXPECT_EQ(plistOf("diskutil info -plist disk7s1")["MountPoint"].asString(), "");
}

TEST_F(AppleSiliconTools, MountDfAndBlessPrintTheMacsTexts) {
    const std::string table = run("mount").output;
    // The table starts with the sealed snapshot on "/", with sealed and read-only among its flags.
    EXPECT_EQ(table.find("/dev/disk3s1s1 on / (apfs, sealed, local, read-only, journaled)\n"), 0u);
    EXPECT_NE(table.find("/dev/disk3s5 on /System/Volumes/Data (apfs, local, journaled)\n"),
              std::string::npos);
    // The volume itself is not in the table: "/" shows its snapshot.
    EXPECT_EQ(table.find("/dev/disk3s1 on"), std::string::npos);

    const ExecuteResult df = run("df");
    ASSERT_EQ(df.exitCode, 0);
    std::istringstream lines(df.output);
    std::string header;
    std::getline(lines, header);
    // Sizes in df's default output are counts of 512-byte blocks.
    EXPECT_EQ(header.find("Filesystem     512-blocks      Used Available"), 0u);
    bool sawDevfs = false;
    bool sawData = false;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string device;
        long long blocks = 0;
        long long used = 0;
        // Only the first three words are read: the device, the total blocks and the used blocks.
        words >> device >> blocks >> used;
        sawDevfs |= device == "devfs";
        if (device == "/dev/disk3s5") {
            sawData = true;
            // 170238234624 is a multiple of 512, so the data volume must show exactly 332496552
            // used blocks.
            EXPECT_EQ(used * 512, 170238234624LL / 512 * 512);
        }
    }
    EXPECT_TRUE(sawDevfs);
    EXPECT_TRUE(sawData);

    // Sizes for people, for a path of the Mac or the same path under the
    // sandbox's root, as the log export asks.
    for (const std::string &path :
         {std::string("/System/Volumes/Data"), macsim::hostPath("/System/Volumes/Data")}) {
        // The Mac's path and its form under the sandbox's root both select the data volume.
        const ExecuteResult human = run("df -h " + path);
        ASSERT_EQ(human.exitCode, 0) << path << ": " << human.errorOutput;
        // rfind from position 0 checks that the output starts with the header.
        EXPECT_EQ(human.output.rfind("Filesystem        Size    Used   Avail Capacity", 0), 0u)
            << human.output;
        EXPECT_NE(human.output.find("\n/dev/disk3s5 "), std::string::npos) << human.output;
        // Sizes carry a binary-unit suffix such as Gi.
        EXPECT_NE(human.output.find("Gi "), std::string::npos) << human.output;
        EXPECT_NE(human.output.find("   /System/Volumes/Data\n"), std::string::npos);
    }
    // An option the simulation does not cover fails with exit code 1 and says so, instead of
    // printing output.
    const ExecuteResult unknown = run("df -T apfs");
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_EQ(unknown.errorOutput, "df: -T is not simulated\n");

    // The boot volume is the system volume disk3s1, not the snapshot mounted on "/".
    EXPECT_EQ(run("bless --getBoot").output, "/dev/disk3s1\n");
    // An unknown diskutil verb fails, also when diskutil is given by its full path.
    EXPECT_EQ(run("/usr/sbin/diskutil apfs frobnicate").exitCode, 1);
}

// The unified log as the daemon reads it: the Mac logged nothing these
// queries look for, so each shows an empty window, and a grep behind it
// finds nothing, as on a quiet Mac.
TEST_F(AppleSiliconTools, LogShowGivesTheWindowsTheDaemonAsksForAndRefusesWhatItCannotRead) {
    // The column header that every non-empty answer must contain.
    const std::string header = "Timestamp                       Thread     Type        Activity    "
                               "         PID    TTL  \n";
    struct Case {
        const char *command;
        int exitCode;
        const char *outputStart; // empty: no output
    };
    // A query prints a filter line when given a predicate, then the notice about info and debug
    // messages. A grep behind it exits 1 because it finds nothing. Malformed windows and log
    // stream are refused with 64, the usage error of sysexits.h.
    const Case cases[] = {
        {"log show --predicate 'eventMessage contains \"Previous shutdown cause\"' --last 30m", 0,
         "Filtering the log data using \"eventMessage contains \"Previous shutdown cause\"\"\n"
         "Skipping info and debug messages"},
        {"log show --last 10m", 0, "Skipping info and debug messages"},
        {"log show --start '@1700000000' --end '@1700000065'", 0, "Skipping info and debug"},
        {"log show --last 10m | grep 'crash' | grep 'norvane-backupd'", 1, ""},
        {"log show --start '@1700000000' --end '@1700000065' | grep -v 'diskarbitrationd.*private'"
         "| grep -e 'disk' -e 'kernel'",
         1, ""},
        {"log show --last ten", 64, ""},
        {"log show --start 1700000000", 64, ""},
        {"log show --last", 64, ""},
        {"log stream", 64, ""},
    };
    for (const Case &c : cases) {
        const ExecuteResult result = run(c.command);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.command << ": " << result.errorOutput;
        // Refused commands and empty grep pipelines must print nothing at all.
        if (*c.outputStart == '\0') {
            EXPECT_EQ(result.output, "") << c.command;
            continue;
        }
        // Each answer starts with its expected text and contains the header and a summary line
        // that counts zero default messages.
        EXPECT_EQ(result.output.rfind(c.outputStart, 0), 0u) << c.command << ": " << result.output;
        EXPECT_NE(result.output.find(header), std::string::npos) << c.command;
        EXPECT_NE(result.output.find("\nLog      - Default:          0, Info:"), std::string::npos)
            << c.command << ": " << result.output;
    }
}

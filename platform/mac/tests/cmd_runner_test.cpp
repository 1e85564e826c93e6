#include "lib/mac-utils/property_list.h"
#include "macsim/clock.h"
#include "platform/mac/cmd_runner.h"
#include "testing/support/fake_tools.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using vanetest::FakeTool;
using vanetest::ScopedEnv;
using vanetest::TempDir;
using vanetest::ToolAnswer;

namespace {

std::string plist(const std::string &body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + body +
           "\n</plist>\n";
}

std::string diskInfo(const std::string &mountPoint, const char *locked = nullptr) {
    std::string body = "<dict><key>MountPoint</key><string>" + mountPoint + "</string>";
    if (locked != nullptr)
        body += std::string("<key>Locked</key><") + locked + "/>";
    return plist(body + "</dict>");
}

using Args = std::vector<std::string>;

// A sandbox with scripted disk tools and a clock that only moves when waited on.
class CmdRunnerTest : public ::testing::Test {
protected:
    CmdRunnerTest()
        : m_env("HALCYRA_ROOT", m_root.path()), m_diskutil(m_root.path(), "/usr/sbin/diskutil") {}

    int mountCalls() const {
        int count = 0;
        for (const Args &call : m_diskutil.calls())
            count += !call.empty() && call[0] == "mount";
        return count;
    }

    TempDir m_root;
    ScopedEnv m_env;
    macsim::ScopedFakeClock m_clock;
    FakeTool m_diskutil;
};

} // namespace

TEST_F(CmdRunnerTest, AlreadyMountedDeviceCostsOneQuery) {
    m_diskutil.on({"info", "-plist", "disk3s1"}, {diskInfo("/Volumes/Data"), "", 0});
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
    m_diskutil.on({"info", "-plist", "disk3s1"}, {diskInfo(""), "", 0})
        .on({"info", "-plist", "disk3s1"}, {diskInfo("/Volumes/Data"), "", 0});
    m_diskutil.on({"mount", "disk3s1"}, {"mounted\n", "", 0});
    CmdRunner runner;
    std::string path;
    bool mountedNow = false;
    std::string errorText = "old";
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
    const Case cases[] = {
        {"could not mount\n", nullptr, 10},
        {"failed: kDAReturnUnsupported\n", nullptr, 1},
        {"run diskutil apfs unlockVolume first\n", "true", 1},
        {"run diskutil apfs unlockVolume first\n", "false", 10},
        {"run diskutil apfs unlockVolume first\n", nullptr, 10},
    };
    for (const Case &c : cases) {
        FakeTool diskutil(m_root.path(), "/usr/sbin/diskutil");
        diskutil.clearCalls();
        diskutil.on({"info", "-plist", "disk4s2"}, {diskInfo("", c.locked), "", 0});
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
        EXPECT_EQ(clock->sleepCount(), c.attempts);
    }
}

TEST_F(CmdRunnerTest, TargetRootMountAndAbort) {
    const std::string target = m_root.path() + "/Library/Norvane/Halcyra/Halcyra_target";
    m_diskutil.on({"info", "-plist", "disk5s1"}, {diskInfo(""), "", 0})
        .on({"info", "-plist", "disk5s1"}, {diskInfo(target), "", 0});
    m_diskutil.on({"mount", "-mountPoint", target, "disk5s1"}, {"", "", 0});
    CmdRunner runner;
    std::string path;
    bool mountedNow = false;
    std::string errorText;
    EXPECT_EQ(runner.getMountPathAndMount("disk5s1", path, mountedNow, errorText, true), 0);
    EXPECT_EQ(path, target);
    EXPECT_EQ(mountCalls(), 1);

    m_diskutil.clearCalls();
    m_diskutil.on({"info", "-plist", "disk6s1"}, {diskInfo(""), "", 0});
    runner.setAbort(true);
    EXPECT_EQ(runner.getMountPathAndMount("disk6s1", path), -1);
    EXPECT_EQ(mountCalls(), 0);
    runner.init();
}

TEST_F(CmdRunnerTest, UnmountVolumeLooksForTheExactDevice) {
    FakeTool mount(m_root.path(), "/sbin/mount");
    mount.otherwise({"/dev/disk3s10 on /Volumes/Ten (apfs, local)\n", "", 0});
    m_diskutil.otherwise({"", "", 0});
    CmdRunner runner;
    EXPECT_EQ(runner.unmountVolume("disk3s1"), 0);
    EXPECT_TRUE(m_diskutil.calls().empty());

    // Listed: the polite unmount fails, lsof shows the holders, force wins.
    FakeTool lsof(m_root.path(), "/usr/sbin/lsof");
    lsof.otherwise({"", "", 0});
    m_diskutil.on({"unmount", "disk3s10"}, {"", "busy\n", 1});
    m_diskutil.on({"unmount", "force", "disk3s10"}, {"", "", 0});
    EXPECT_EQ(runner.unmountVolume("disk3s10"), 0);
    EXPECT_EQ(m_diskutil.calls(),
              (std::vector<Args>{{"unmount", "disk3s10"}, {"unmount", "force", "disk3s10"}}));
    EXPECT_EQ(lsof.calls(), (std::vector<Args>{{"+f", "--", "/dev/disk3s10"}}));
}

TEST_F(CmdRunnerTest, ContainerOfAPhysicalStore) {
    const std::string listing =
        plist("<dict><key>Containers</key><array>"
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
    EXPECT_EQ(m_diskutil.calls().size(), 11u);

    m_diskutil.clearCalls();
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
    partitions[0] = {"Data; rm -rf x", "APFS", 1000};
    partitions[1] = {"Other", "JHFS+", 2048};
    EXPECT_EQ(runner.partitionDisk("disk9", partitions), 0);
    EXPECT_EQ(runner.partitionDisk("disk9", {}), 0);
    EXPECT_EQ(runner.formatDiskAPFS("disk9"), 0);
    EXPECT_EQ(runner.deleteAPFSVolume("disk9s3"), 0);
    EXPECT_EQ(m_diskutil.calls(), (std::vector<Args>{
                                      {"partitionDisk", "disk9", "GPT", "APFS", "Data; rm -rf x",
                                       "1000B", "JHFS+", "Other", "2048B"},
                                      {"partitionDisk", "disk9", "GPT"},
                                      {"apfs", "createContainer", "disk9"},
                                      {"apfs", "deleteVolume", "disk9s3"},
                                  }));

    FakeTool failing(m_root.path(), "/usr/sbin/diskutil");
    failing.otherwise({"", "no\n", 1});
    EXPECT_EQ(runner.forceUnmountDisk("disk9"), -1);
    EXPECT_EQ(failing.calls().size(), 10u) << "forced unmounts try ten times";
    failing.clearCalls();
    EXPECT_EQ(runner.formatDiskAPFS("disk9"), -1);
    EXPECT_EQ(failing.calls().size(), 5u);

    FakeTool mdutil(m_root.path(), "/usr/bin/mdutil");
    mdutil.otherwise({"", "", 0});
    EXPECT_EQ(runner.disableSpotlightIndexing("/Volumes/My Disk"), 0);
    EXPECT_EQ(mdutil.calls(), (std::vector<Args>{{"-i", "off", "-d", "/Volumes/My Disk"}}));
}

TEST_F(CmdRunnerTest, PropertyListQueries) {
    m_diskutil.on({"info", "-plist", "disk1"}, {"not a plist", "", 0});
    m_diskutil.on({"info", "-plist", "disk2"}, {"", "no such disk\n", 1});
    m_diskutil.on({"info", "-plist", "disk3"}, {diskInfo("/"), "", 0});
    CmdRunner runner;
    PropertyList info;
    EXPECT_EQ(runner.getDiskInfo("disk1", info), -1);
    EXPECT_EQ(runner.getDiskInfo("disk2", info), -1);
    EXPECT_EQ(runner.getDiskInfo("disk3", info), 0);
    EXPECT_EQ(info["MountPoint"].asString(), "/");
}

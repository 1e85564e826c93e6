// The simulated Mac's storage stack end to end: the kernel extension loaded
// into macsimd and driven over its socket by the daemon's controller, a
// layout template replayed into a server image that a consumer of the
// virtual disk's requests answers from, and the disk tools and asr of the
// image task working through that disk.
#include "kext/io_controller.h"
#include "macsim/clock.h"
#include "macsim/file_flags.h"
#include "macsim/host_root.h"
#include "macsim/sim_disk_layout.h"
#include "macsim/sim_link.h"
#include "macsim/tests/sim_support.h"
#include "platform/mac/asr_cmd_runner.h"
#include "platform/mac/cmd_runner.h"
#include "platform/mac/command_utils.h"
#include "testing/sandbox/mac_sim_test.h"
#include "testing/support/disk_request_consumer.h"
#include "testing/support/quick_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

const uint64_t kStackGiB = 1073741824ull;
const uint64_t kStackDiskSize = 153 * kStackGiB;
const uint64_t kContainerSize = 128 * kStackGiB;
const uint64_t kStackImageOffset = 209735680ull;

using Consumer = vanetest::DiskRequestConsumer;

// Real time, with the tools' retry pauses cut short.
class StorageStackTest : public vanetest::MacSimTest {
protected:
    std::string fixtureName() const override { return "storage"; }

    void SetUp() override {
        macsim::setClock(&clock);
        vanetest::MacSimTest::SetUp();
        serverImage = root() + "/server.img";
        logDir = root() + "/daemon";
        ASSERT_EQ(0, ::mkdir(logDir.c_str(), 0700));
        ASSERT_EQ(0, ::mkdir((logDir + "/log").c_str(), 0700));
        // The bundle tool is found beside the daemon's resource folder.
        std::error_code failure;
        std::filesystem::create_directories(
            macsim::hostPath("/Applications/Norvane Halcyra Agent.app/Contents/"
                             "Norvane Halcyra Daemon.app/Contents/Resources"),
            failure);
        ASSERT_FALSE(failure);
    }

    void TearDown() override {
        if (consumer) {
            consumer->stop();
        }
        controller.close();
        consumer.reset();
        vanetest::MacSimTest::TearDown();
        macsim::setClock(nullptr);
    }

    // Lays the template of the disk size class into the server image, as the
    // backup's template step does: one byte at its end, then every record.
    void replayTemplate() {
        std::string error;
        ASSERT_TRUE(vanetest::DiskRequestConsumer::fillWithTemplate(
            kStackDiskSize, serverImage, root() + "/128_replay_file", error))
            << error;
    }

    std::string serverBytes(uint64_t offset, size_t length) {
        std::string out(length, '\0');
        const int image = ::open(serverImage.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(ssize_t(length), ::pread(image, &out[0], length, off_t(offset)));
        ::close(image);
        return out;
    }

    static void takeSnapshot(const std::string &path, const std::string &name) {
        Json::Value request;
        request["op"] = "call";
        request["call"] = "fs_snapshot_create";
        request["path"] = path;
        request["name"] = name;
        Json::Value reply;
        std::string error;
        ASSERT_TRUE(macsim::simRequest(request, reply, error)) << error;
        ASSERT_EQ(reply["result"].asInt(), 0) << reply.toStyledString();
    }

    static void changeBlocks(const std::string &volume, std::vector<int> blocks, int seed) {
        Json::Value request;
        request["op"] = "call";
        request["call"] = "sim_volume_write";
        request["volume"] = volume;
        request["seed"] = seed;
        for (int block : blocks) {
            request["blocks"].append(block);
        }
        Json::Value reply;
        std::string error;
        ASSERT_TRUE(macsim::simRequest(request, reply, error)) << error;
        ASSERT_EQ(reply["result"].asInt(), 0);
    }

    // The state macsimd keeps of a volume of the target container.
    static Json::Value targetVolume(const std::string &container, const std::string &role) {
        const Json::Value mac = simtest::state();
        for (const Json::Value &c : mac["containers"]) {
            if (c["id"].asString() != container) {
                continue;
            }
            for (const Json::Value &volume : c["volumes"]) {
                if (!volume["roles"].empty() && volume["roles"][0].asString() == role) {
                    return volume;
                }
            }
        }
        return Json::Value();
    }

    vanetest::QuickClock clock{20};
    std::string serverImage;
    std::string logDir;
    IOController controller;
    std::unique_ptr<Consumer> consumer;
};

TEST_F(StorageStackTest, LoadAddReplayMountAttachThenFullAndIncrementalCopies) {
    // Load: kextload through the product's controller, kextstat shows it.
    ASSERT_EQ(
        0, controller.prepareKext(IOConnect::kBundleV2, macsim::hostPath("/Library/Norvane/Halcyra/"
                                                                         "HalcyraKextV2.kext")));
    EXPECT_NE(simtest::run("kextstat").output.find("com.norvane.halcyrakext-v2 (1.0.0d1)"),
              std::string::npos);

    replayTemplate();
    ASSERT_EQ(0, controller.init(logDir, false));
    consumer = std::make_unique<Consumer>(controller, serverImage);

    // Add a disk over the socket; it shows once its partitions are probed.
    KextDevice *device =
        controller.addDevice("vol.img", kStackDiskSize, root() + "/cache", false, false);
    ASSERT_NE(device, nullptr);
    CmdRunner tools;
    std::string whole;
    std::string hfs;
    ASSERT_EQ(0, tools.getDiskNameFromMediaName("VaneDisk " + device->getMediaName() + " Media",
                                                whole, hfs));
    PropertyList info = simtest::plistOf("diskutil info -plist " + hfs);
    EXPECT_EQ(info["Content"].asString(), "Apple_HFS");
    EXPECT_EQ(info["Size"].asUInt64(), kStackDiskSize - kStackImageOffset - 20480);

    // Mount the image file's volume: a folder with the sparse file. Spotlight
    // is kept off it, as off any volume.
    std::string mountPath;
    ASSERT_EQ(0, tools.getMountPathAndMount(hfs, mountPath));
    EXPECT_EQ(0, tools.disableSpotlightIndexing(mountPath));
    PropertyList listed = simtest::plistOf("diskutil list -plist " + whole);
    PropertyList partitions = listed["AllDisksAndPartitions"][0ul]["Partitions"];
    ASSERT_EQ(partitions.getSize(), 2u);
    EXPECT_EQ(partitions[0ul]["Content"].asString(), "EFI");
    EXPECT_EQ(partitions[1ul]["VolumeName"].asString(), "VaneImage");
    EXPECT_EQ(partitions[1ul]["MountPoint"].asString(), mountPath);
    EXPECT_EQ(simtest::plistOf("diskutil info -plist " + whole)["MediaName"].asString(),
              "VaneDisk " + device->getMediaName() + " Media");
    const std::string file = macsim::hostPath(mountPath + "/vane_img");
    struct stat st {};
    ASSERT_EQ(0, ::stat(file.c_str(), &st));
    EXPECT_EQ(uint64_t(st.st_size), kStackDiskSize - 343973888ull);
    EXPECT_EQ(st.st_blocks, 0);
    ASSERT_EQ(0, ::truncate(file.c_str(), off_t(kContainerSize)));
    ExtentList extents;
    ASSERT_EQ(0, getImageFileExtent(whole, extents));
    ASSERT_EQ(extents.size(), 1u);
    EXPECT_EQ(extents[0].first, kStackImageOffset);
    EXPECT_EQ(extents[0].second, kContainerSize);

    // Attach the file raw, make a container on it: its superblock reaches the
    // server image at the file's place on the virtual disk.
    std::string imageDisk;
    ASSERT_EQ(0, tools.hdiutilAttachAndGetDiskName(mountPath + "/vane_img", imageDisk, true));
    ASSERT_EQ(0, tools.formatDiskAPFS(imageDisk));
    std::string container;
    ASSERT_EQ(0, tools.getContainerDiskName(imageDisk, container));
    // A write completes once the driver queued it; the daemon stores it a
    // moment later.
    EXPECT_TRUE(
        simtest::eventually([&] { return serverBytes(kStackImageOffset, 8) == "VNSAPFS1"; }));
    std::string temporary;
    ASSERT_EQ(0, tools.createAPFSVolume(container, "Vane_nvq_temp_volume", temporary));
    ASSERT_FALSE(temporary.empty());

    // A full copy of the System/Data group at snapshot A.
    takeSnapshot("/System/Volumes/Data", "A");
    ASRCmdRunner group({VolumeData("Macintosh HD", "disk1s5", "/"),
                        VolumeData("Macintosh HD - Data", "disk1s1", "/System/Volumes/Data")},
                       true);
    ASSERT_EQ(0, group.executeASRTo("disk1s5", temporary, "A").code) << group.getLogStr();
    // Each volume of the group reported its copy in progress lines.
    EXPECT_EQ(group.getDoneVolumeCount(), 2);
    EXPECT_EQ(group.getStatus(), kASRSucceeded);
    const Json::Value data = targetVolume(container, "Data");
    ASSERT_FALSE(data.isNull());
    ASSERT_EQ(data["snapshots"].size(), 1u);
    EXPECT_EQ(data["snapshots"][0]["name"].asString(), "A");
    EXPECT_EQ(data["used"].asUInt64(), 3145728u);
    EXPECT_FALSE(targetVolume(container, "System").isNull());

    // An incremental copy to B: the target must hold A, and only the changed
    // blocks are written, a run of adjacent ones in one request.
    changeBlocks("disk1s1", {5, 6, 7, 9, 11, 12}, 1);
    takeSnapshot("/System/Volumes/Data", "B");
    ASRCmdRunner lone(VolumeData("Macintosh HD - Data", "disk1s1", "/System/Volumes/Data"));
    const std::string target = data["id"].asString();
    const uint64_t dataStart = kStackImageOffset + data["region"][0].asUInt64();
    const auto dataWrites = [&](size_t from) {
        std::vector<std::pair<uint64_t, uint64_t>> inside;
        const auto all = consumer->writes();
        for (size_t i = from; i < all.size(); ++i) {
            if (all[i].first >= dataStart &&
                all[i].first < dataStart + data["region"][1].asUInt64()) {
                inside.emplace_back(all[i].first - dataStart, all[i].second);
            }
        }
        std::sort(inside.begin(), inside.end());
        return inside;
    };
    // The full copy's writes may still wait in the disk's queue.
    const auto bytesOf = [](const std::vector<std::pair<uint64_t, uint64_t>> &writes) {
        uint64_t sum = 0;
        for (const auto &w : writes) {
            sum += w.second;
        }
        return sum;
    };
    ASSERT_TRUE(
        simtest::eventually([&] { return bytesOf(dataWrites(0)) >= data["used"].asUInt64(); }));
    const size_t beforeB = consumer->writes().size();
    ASSERT_EQ(0, lone.executeASRFromTo("disk1s1", target, "A", "B").code) << lone.getLogStr();
    const std::vector<std::pair<uint64_t, uint64_t>> runs = {
        {5 * 4096, 3 * 4096}, {9 * 4096, 4096}, {11 * 4096, 2 * 4096}};
    EXPECT_TRUE(simtest::eventually([&] { return dataWrites(beforeB).size() >= runs.size(); }));
    EXPECT_EQ(dataWrites(beforeB), runs);
    Json::Value after = targetVolume(container, "Data");
    ASSERT_EQ(after["snapshots"].size(), 1u) << "A is deleted on the target";
    EXPECT_EQ(after["snapshots"][0]["name"].asString(), "B");

    // Blocks of the image that the server holds differently from what was
    // copied (ones the last copy neither wrote nor read back, so no cache
    // on the way has them): the next incremental copy reads them back and
    // refuses.
    changeBlocks("disk1s1", {14}, 2);
    takeSnapshot("/System/Volumes/Data", "C");
    const uint64_t region = after["region"][0].asUInt64();
    const int image = ::open(serverImage.c_str(), O_RDWR | O_CLOEXEC);
    const std::string junk(10 * 4096, 'x');
    ASSERT_EQ(ssize_t(junk.size()), ::pwrite(image, junk.data(), junk.size(),
                                             off_t(kStackImageOffset + region + 20 * 4096)));
    ::close(image);
    const size_t beforeC = consumer->writes().size();
    const ASRResult refused = lone.executeASRFromTo("disk1s1", target, "B", "C");
    EXPECT_EQ(refused.code, ASRResultCode::kError49244) << lone.getLogStr();
    EXPECT_NE(lone.getLogStr().find("49244"), std::string::npos);
    // The check comes before the copy: the refused one wrote nothing. The
    // disk's queue keeps its order, so once a later write of the container's
    // superblock is served, any of the copy's would have been too.
    std::string marker;
    ASSERT_EQ(0, tools.createAPFSVolume(container, "Vane_marker", marker));
    EXPECT_TRUE(simtest::eventually([&] {
        const auto all = consumer->writes();
        return std::any_of(all.begin() + long(beforeC), all.end(),
                           [](const auto &w) { return w.first == kStackImageOffset; });
    }));
    EXPECT_TRUE(dataWrites(beforeC).empty());

    EXPECT_EQ(consumer->failures.load(), 0);
}

// The disk goes with its driver's removal, and what hung on it with it.
TEST_F(StorageStackTest, RemovingTheDiskTakesItsImageAndContainerAlong) {
    ASSERT_EQ(
        0, controller.prepareKext(IOConnect::kBundleV2, macsim::hostPath("/Library/Norvane/Halcyra/"
                                                                         "HalcyraKextV2.kext")));
    replayTemplate();
    ASSERT_EQ(0, controller.init(logDir, false));
    consumer = std::make_unique<Consumer>(controller, serverImage);
    KextDevice *device =
        controller.addDevice("gone.img", kStackDiskSize, root() + "/cache2", false, false);
    ASSERT_NE(device, nullptr);
    const int id = device->getDeviceId();
    CmdRunner tools;
    std::string whole;
    std::string hfs;
    ASSERT_EQ(0, tools.getDiskNameFromMediaName("VaneDisk " + device->getMediaName() + " Media",
                                                whole, hfs));
    std::string mountPath;
    ASSERT_EQ(0, tools.getMountPathAndMount(hfs, mountPath));
    std::string imageDisk;
    ASSERT_EQ(0, tools.hdiutilAttachAndGetDiskName(mountPath + "/vane_img", imageDisk, false));
    ASSERT_EQ(0, tools.formatDiskAPFS(imageDisk));

    ASSERT_EQ(0, controller.removeDevice(id));
    EXPECT_TRUE(simtest::eventually([&] {
        const Json::Value mac = simtest::state();
        for (const Json::Value &disk : mac["disks"]) {
            if (disk["id"].asString() == whole || disk["id"].asString() == imageDisk) {
                return false;
            }
        }
        for (const Json::Value &c : mac["containers"]) {
            if (c["physicalStores"][0].asString() == imageDisk) {
                return false;
            }
        }
        return true;
    }));
    struct stat st {};
    EXPECT_NE(0, ::stat(macsim::hostPath(mountPath).c_str(), &st));
}

TEST_F(StorageStackTest, UnknownBundlesDoNotLoad) {
    const ExecuteResult refused = simtest::run("kextload /Library/Extensions/Other.kext");
    EXPECT_EQ(refused.exitCode, 71);
    EXPECT_EQ(simtest::run("kextstat").output.find("halcyrakext"), std::string::npos);
}

} // namespace

namespace {

class FileFlagsTest : public vanetest::MacSimTest {};

TEST_F(FileFlagsTest, FlagsOfAnExistingPathAreRecorded) {
    const std::string folder = macsim::hostPath("/System/Volumes/Data/.Spotlight-V100");
    ASSERT_TRUE(std::filesystem::create_directories(folder));
    ASSERT_EQ(0, chflags(folder.c_str(), UF_IMMUTABLE | SF_IMMUTABLE));
    EXPECT_EQ(simtest::state()["fileFlags"]["/System/Volumes/Data/.Spotlight-V100"].asUInt(),
              0x20002u);
    errno = 0;
    EXPECT_EQ(-1, chflags("/System/Volumes/Data/none", UF_IMMUTABLE));
    EXPECT_EQ(errno, ENOENT);
}

} // namespace

namespace {

class AsrFaultTest : public vanetest::MacSimTest {
protected:
    std::string fixtureName() const override { return "storage"; }
};

// A hanging asr ends when the runner aborts it, and macsimd drops the copy.
TEST_F(AsrFaultTest, AHangingCopyEndsWithTheAbort) {
    simtest::inject(macsim::hangForever("asr restore"));
    ASRCmdRunner runner(VolumeData("Macintosh HD - Data", "disk1s1", "/System/Volumes/Data"));
    std::thread abort([&] {
        simtest::eventually([] {
            int held = 0;
            std::string error;
            return macsim::heldOperations(held, error) && held > 0;
        });
        runner.setAbort(true);
    });
    const ASRResult result = runner.executeASRTo("disk1s1", "disk9s1", "A");
    abort.join();
    EXPECT_EQ(result.code, ASRResultCode::kAborted);
    EXPECT_TRUE(simtest::eventually([] {
        Json::Value journal;
        std::string error;
        if (!macsim::readJournal(journal, error)) {
            return false;
        }
        for (const Json::Value &entry : journal) {
            if (entry["what"].asString().compare(0, 11, "asr restore") == 0) {
                return entry["outcome"].asString() == "abandoned";
            }
        }
        return false;
    }));
}

} // namespace

namespace {

class KextSocketTest : public vanetest::MacSimTest {};

// The driver's user client is held by one process at a time; a process that
// dies holding it lets it go, as a dying task does, and the next one opens.
TEST_F(KextSocketTest, AProcessThatDiesHoldingTheDriverLetsItGo) {
    ASSERT_EQ(0, simtest::run("kextload /Library/Norvane/Halcyra/HalcyraKextV2.kext").exitCode);
    IOConnect holder;
    ASSERT_EQ(0, holder.open(IOConnect::kBundleV2));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        IOConnect other;
        // Held by the parent: refused; then opened and left open at exit.
        const int refused = other.open(IOConnect::kBundleV2);
        std::_Exit(refused == IOConnect::kExclusive ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(0, holder.close());

    const pid_t dying = ::fork();
    ASSERT_GE(dying, 0);
    if (dying == 0) {
        IOConnect other;
        std::_Exit(other.open(IOConnect::kBundleV2) == 0 ? 0 : 1);
    }
    ASSERT_EQ(dying, ::waitpid(dying, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    IOConnect next;
    EXPECT_TRUE(simtest::eventually([&] { return next.open(IOConnect::kBundleV2) == 0; }));
}

} // namespace

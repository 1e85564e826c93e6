// A copy of asr held inside its run, as the daemon's pause holds it (the
// kernel extension's write blocking on), holds up none of the Mac's other
// calls and tools; let go, it ends with its image equal to its source. A
// second copy into the same container waits for the first, so the two
// never share a region.
#include "kext/io_controller.h"
#include "macsim/host_root.h"
#include "macsim/sim_disk_layout.h"
#include "macsim/sim_link.h"
#include "macsim/tests/sim_support.h"
#include "testing/sandbox/mac_sim_test.h"
#include "testing/support/disk_request_consumer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

const uint64_t kGiB = 1ull << 30;
const uint64_t kDiskSize = 153 * kGiB;
const uint64_t kContainerSize = 128 * kGiB;
const char kSource[] = "disk1s1";
// A request the copy held up would wait for its end; these answer in
// milliseconds, and the bound leaves room for a loaded machine.
const int kAnswerSeconds = 2;
// A copy of a few MiB, once let go.
const int kCopySeconds = 60;

// One request to macsimd on a connection of its own, whose answers are
// waited for a bounded time.
class Request {
public:
    Request(const Json::Value &request, int seconds) {
        std::string error;
        m_fd = macsim::simConnect(error);
        EXPECT_GE(m_fd, 0) << error;
        setDeadline(seconds);
        m_sent = m_fd >= 0 && macsim::writeFrame(m_fd, request);
    }
    ~Request() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;

    void setDeadline(int seconds) {
        timeval deadline{seconds, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
    }
    // The next answer (or piece of a tool's output); false when none came
    // in time.
    bool next(Json::Value &reply) {
        return m_sent && macsim::readFrame(m_fd, reply) && !reply.isMember("refused");
    }
    // Whether something waits to be read now.
    bool readable() const {
        pollfd fds{m_fd, POLLIN, 0};
        return ::poll(&fds, 1, 0) > 0;
    }

private:
    int m_fd = -1;
    bool m_sent = false;
};

// The Mac's disks or containers as macsimd lists them now.
Json::Value listed(const char *what) {
    return simtest::state()[what];
}

// The reply of a request answered within kAnswerSeconds; null otherwise.
Json::Value answer(const Json::Value &request) {
    Request pending(request, kAnswerSeconds);
    Json::Value reply;
    return pending.next(reply) ? reply : Json::Value();
}

bool succeeded(const Json::Value &reply) {
    return reply.isMember("result") && reply["result"].asInt() == 0;
}

Json::Value call(const std::string &name) {
    Json::Value request;
    request["op"] = "call";
    request["call"] = name;
    return request;
}

// A full copy of the source's snapshot A onto `target`, its progress
// lines sent as they come.
Json::Value asrRequest(const std::string &target) {
    Json::Value request;
    request["op"] = "run";
    request["tool"] = "asr";
    const std::vector<std::string> args = {"restore",
                                           "--source",
                                           std::string("/dev/") + kSource,
                                           "--target",
                                           "/dev/" + target,
                                           "--toSnapshot",
                                           "A",
                                           "--erase",
                                           "--noprompt",
                                           "--puppetstrings"};
    for (const std::string &arg : args) {
        request["args"].append(arg);
    }
    request["stream"] = true;
    return request;
}

// Reads a streaming tool's output up to a line that starts with `marker`;
// false when it ended or stalled before.
bool readUpTo(Request &tool, const std::string &marker, std::string &out) {
    Json::Value piece;
    while (tool.next(piece)) {
        out += piece["stdout"].asString() + piece["stderr"].asString();
        if (!piece["partial"].asBool()) {
            return false;
        }
        if (out.find("\n" + marker) != std::string::npos ||
            out.compare(0, marker.size(), marker) == 0) {
            return true;
        }
    }
    return false;
}

// The tool's end: its exit status, -1 when it did not end in time.
int finish(Request &tool, std::string &out) {
    tool.setDeadline(kCopySeconds);
    Json::Value piece;
    while (tool.next(piece)) {
        out += piece["stdout"].asString() + piece["stderr"].asString();
        if (!piece["partial"].asBool()) {
            return piece["status"].asInt();
        }
    }
    return -1;
}

class HeldCopyTest : public vanetest::MacSimTest {
protected:
    std::string fixtureName() const override { return "storage"; }

    void SetUp() override {
        vanetest::MacSimTest::SetUp();
        serverImage = root() + "/server.img";
        const std::string logDir = root() + "/daemon";
        ASSERT_EQ(0, ::mkdir(logDir.c_str(), 0700));
        ASSERT_EQ(0, ::mkdir((logDir + "/log").c_str(), 0700));
        ASSERT_EQ(0, controller.prepareKext(
                         IOConnect::kBundleV2,
                         macsim::hostPath("/Library/Norvane/Halcyra/HalcyraKextV2.kext")));
        std::string error;
        ASSERT_TRUE(vanetest::DiskRequestConsumer::fillWithTemplate(kDiskSize, serverImage,
                                                                    root() + "/replay", error))
            << error;
        ASSERT_EQ(0, controller.init(logDir, false));
        consumer = std::make_unique<vanetest::DiskRequestConsumer>(controller, serverImage);
        layOutContainer();
    }

    void TearDown() override {
        // A copy still held ends, and with it whatever waited for it.
        controller.setWriteBlocking(false);
        if (consumer) {
            consumer->stop();
        }
        controller.close();
        consumer.reset();
        vanetest::MacSimTest::TearDown();
    }

    // A virtual disk of the kernel extension, its image file attached raw
    // and a container of the APFS stand-in on it, as the backup lays them
    // out: `imageDisk` and `container`.
    void layOutContainer() {
        KextDevice *device =
            controller.addDevice("held.img", kDiskSize, root() + "/cache", false, false);
        ASSERT_NE(device, nullptr);
        const std::string media = "VaneDisk " + device->getMediaName() + " Media";
        std::string partition;
        ASSERT_TRUE(simtest::eventually([&] {
            for (const Json::Value &disk : listed("disks")) {
                for (const Json::Value &slice : disk["partitions"]) {
                    if (disk["mediaName"].asString() == media && slice.isMember("volume")) {
                        partition = slice["id"].asString();
                    }
                }
            }
            return !partition.empty();
        }));
        ASSERT_EQ(0, simtest::run("diskutil mount " + partition).exitCode);
        std::string file;
        for (const Json::Value &disk : listed("disks")) {
            for (const Json::Value &slice : disk["partitions"]) {
                if (slice["id"].asString() == partition) {
                    file = slice["mountPoint"].asString() + "/" +
                           slice["volume"]["fileName"].asString();
                }
            }
        }
        ASSERT_EQ(0, ::truncate(macsim::hostPath(file).c_str(), off_t(kContainerSize)));
        const ExecuteResult attached =
            simtest::run("hdiutil attach -imagekey diskimage-class=CRawDiskImage -nomount '" +
                         file + "' -plist");
        ASSERT_EQ(0, attached.exitCode) << attached.errorOutput;
        for (const Json::Value &disk : listed("disks")) {
            if (disk["rawImage"]["path"].asString() == file) {
                imageDisk = disk["id"].asString();
                imageOffset = disk["rawImage"]["offset"].asUInt64();
            }
        }
        ASSERT_FALSE(imageDisk.empty());
        ASSERT_EQ(0, simtest::run("diskutil apfs createContainer " + imageDisk).exitCode);
        for (const Json::Value &c : listed("containers")) {
            if (c["physicalStores"][0].asString() == imageDisk) {
                container = c["id"].asString();
            }
        }
        ASSERT_FALSE(container.empty());
        Json::Value snapshot = call("fs_snapshot_create");
        snapshot["path"] = "/System/Volumes/Data";
        snapshot["name"] = "A";
        ASSERT_TRUE(succeeded(answer(snapshot)));
    }

    // Adds a volume to the container for a copy to erase, unmounted as a
    // copy wants it: its id.
    std::string addTarget(const std::string &name) {
        EXPECT_EQ(0,
                  simtest::run("diskutil apfs addVolume " + container + " APFS " + name).exitCode);
        const std::string id =
            volumeOfContainer([&](const Json::Value &v) { return v["name"] == name; })["id"]
                .asString();
        EXPECT_EQ(0, simtest::run("diskutil unmount " + id).exitCode);
        return id;
    }

    template <typename Match> Json::Value volumeOfContainer(Match match) {
        for (const Json::Value &c : listed("containers")) {
            for (const Json::Value &volume : c["volumes"]) {
                if (c["id"].asString() == container && match(volume)) {
                    return volume;
                }
            }
        }
        return Json::Value();
    }

    // The bytes of the source's snapshot A, as macsimd keeps them.
    std::string sourceBytes() {
        for (const Json::Value &c : listed("containers")) {
            for (const Json::Value &volume : c["volumes"]) {
                if (volume["id"].asString() == kSource) {
                    return vanetest::readFile(macsim::simFolder() + "/state/data/" +
                                              volume["uuid"].asString() + "/" +
                                              volume["snapshots"][0]["uuid"].asString());
                }
            }
        }
        return std::string();
    }

    // What the server image holds of a copied volume's region.
    std::string imageBytes(const Json::Value &volume) {
        std::string out(volume["used"].asUInt64(), '\0');
        const int image = ::open(serverImage.c_str(), O_RDONLY | O_CLOEXEC);
        const ssize_t got = ::pread(image, &out[0], out.size(),
                                    off_t(imageOffset + volume["region"][0].asUInt64()));
        ::close(image);
        return got == ssize_t(out.size()) ? out : std::string();
    }

    // The copies of the source in the container.
    std::vector<Json::Value> dataCopies() {
        std::vector<Json::Value> found;
        for (const Json::Value &c : listed("containers")) {
            for (const Json::Value &volume : c["volumes"]) {
                if (c["id"].asString() == container && volume["roles"][0] == "Data") {
                    found.push_back(volume);
                }
            }
        }
        return found;
    }

    // What the container's superblock on the server image lists: its
    // volumes' UUIDs.
    std::vector<std::string> storedVolumes() {
        const int image = ::open(serverImage.c_str(), O_RDONLY | O_CLOEXEC);
        std::string block(macsim::layout::kBlockSize, '\0');
        const bool read =
            ::pread(image, &block[0], block.size(), off_t(imageOffset)) == ssize_t(block.size());
        ::close(image);
        Json::Value stored;
        std::vector<std::string> uuids;
        if (read && macsim::layout::decodeSuperblock(block, stored)) {
            for (const Json::Value &volume : stored["volumes"]) {
                uuids.push_back(volume["uuid"].asString());
            }
        }
        return uuids;
    }

    IOController controller;
    std::unique_ptr<vanetest::DiskRequestConsumer> consumer;
    std::string serverImage;
    std::string imageDisk;
    uint64_t imageOffset = 0;
    std::string container;
};

TEST_F(HeldCopyTest, CallsAndToolsAnswerWhileACopyIsHeldAndItThenEndsEqualToItsSource) {
    const std::string target = addTarget("Vane_held");
    ASSERT_EQ(0, controller.setWriteBlocking(true));
    Request copy(asrRequest(target), kCopySeconds);
    std::string progress;
    // Its first blocks go out now, and stay in the driver.
    ASSERT_TRUE(readUpTo(copy, "PSTT", progress)) << progress;

    Json::Value assertion = call("IOPMAssertionCreateWithName");
    assertion["pid"] = int(::getpid());
    assertion["id"] = 1;
    assertion["type"] = "PreventUserIdleSystemSleep";
    assertion["name"] = "held copy";
    EXPECT_TRUE(succeeded(answer(assertion))) << "a power assertion waited";
    const ExecuteResult version = simtest::run("sysctl -n kern.osproductversion", kAnswerSeconds);
    EXPECT_EQ(version.exitCode, 0) << "sysctl waited";
    EXPECT_FALSE(version.output.empty());
    const ExecuteResult info = simtest::run("diskutil info -plist " + target, kAnswerSeconds);
    EXPECT_EQ(info.exitCode, 0) << "diskutil info waited";
    bool blocking = false;
    EXPECT_EQ(0, controller.getWriteBlocking(blocking));
    EXPECT_TRUE(blocking);
    Json::Value query;
    query["op"] = "state";
    const Json::Value state = answer(query)["state"];
    EXPECT_FALSE(state.isNull()) << "the state query waited";
    // The Mac shows the target as it was until the copy ends.
    for (const Json::Value &c : state["containers"]) {
        for (const Json::Value &volume : c["volumes"]) {
            if (volume["id"].asString() == target) {
                EXPECT_EQ(volume["name"].asString(), "Vane_held");
                EXPECT_TRUE(volume["snapshots"].empty());
            }
        }
    }
    // A disk that appears meanwhile is listed at once: the Mac's lists of
    // disks and containers are made anew under the copy.
    KextDevice *other =
        controller.addDevice("other.img", kDiskSize, root() + "/other", false, false);
    ASSERT_NE(other, nullptr);
    const std::string otherMedia = "VaneDisk " + other->getMediaName() + " Media";
    query["op"] = "state";
    EXPECT_TRUE(simtest::eventually([&] {
        const Json::Value now = answer(query);
        for (const Json::Value &disk : now["state"]["disks"]) {
            if (disk["mediaName"].asString() == otherMedia) {
                return true;
            }
        }
        return false;
    })) << "the new disk waited";
    query["op"] = "journal";
    EXPECT_EQ(answer(query)["active"].asInt(), 1) << "the copy is under way";
    EXPECT_FALSE(copy.readable()) << "the copy went on while held";

    ASSERT_EQ(0, controller.setWriteBlocking(false));
    EXPECT_EQ(finish(copy, progress), 0) << progress;
    const std::vector<Json::Value> copied = dataCopies();
    ASSERT_EQ(copied.size(), 1u);
    ASSERT_EQ(copied[0]["snapshots"].size(), 1u);
    EXPECT_EQ(copied[0]["snapshots"][0]["name"].asString(), "A");
    const std::string source = sourceBytes();
    ASSERT_FALSE(source.empty());
    // The disk's daemon stores a queued write a moment after the copy ended.
    EXPECT_TRUE(simtest::eventually([&] { return imageBytes(copied[0]) == source; }));
    EXPECT_EQ(consumer->failures.load(), 0);
}

TEST_F(HeldCopyTest, ASecondCopyIntoTheSameContainerWaitsForTheFirstAndTakesARegionOfItsOwn) {
    const std::string first = addTarget("Vane_first");
    const std::string second = addTarget("Vane_second");
    ASSERT_EQ(0, controller.setWriteBlocking(true));
    Request one(asrRequest(first), kCopySeconds);
    std::string progressOne;
    ASSERT_TRUE(readUpTo(one, "PSTT", progressOne)) << progressOne;
    Request two(asrRequest(second), kCopySeconds);
    Json::Value journal;
    journal["op"] = "journal";
    ASSERT_TRUE(simtest::eventually([&] { return answer(journal)["active"].asInt() == 2; }));
    // Left to run, it would have started at once.
    EXPECT_FALSE(simtest::eventually([&] { return two.readable(); }, std::chrono::seconds(1)))
        << "the second copy started beside the first";

    ASSERT_EQ(0, controller.setWriteBlocking(false));
    std::string progressTwo;
    EXPECT_EQ(finish(one, progressOne), 0) << progressOne;
    EXPECT_EQ(finish(two, progressTwo), 0) << progressTwo;
    const std::vector<Json::Value> copied = dataCopies();
    ASSERT_EQ(copied.size(), 2u);
    const auto end = [](const Json::Value &v) {
        return v["region"][0].asUInt64() + v["region"][1].asUInt64();
    };
    EXPECT_TRUE(end(copied[0]) <= copied[1]["region"][0].asUInt64() ||
                end(copied[1]) <= copied[0]["region"][0].asUInt64())
        << copied[0]["region"].toStyledString() << copied[1]["region"].toStyledString();
    const std::string source = sourceBytes();
    ASSERT_FALSE(source.empty());
    for (const Json::Value &volume : copied) {
        EXPECT_TRUE(simtest::eventually([&] { return imageBytes(volume) == source; }))
            << volume["id"].asString();
    }
    // The superblock that landed last is the one of the Mac as it is now.
    std::vector<std::string> kept;
    for (const Json::Value &c : listed("containers")) {
        for (const Json::Value &volume : c["volumes"]) {
            if (c["id"].asString() == container) {
                kept.push_back(volume["uuid"].asString());
            }
        }
    }
    EXPECT_TRUE(simtest::eventually([&] { return storedVolumes() == kept; }));
    EXPECT_EQ(consumer->failures.load(), 0);
}

} // namespace

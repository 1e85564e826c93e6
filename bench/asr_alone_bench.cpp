// The simulated asr alone, beside a plain copy of the same bytes: macsimd
// with the kernel extension loaded copies a volume through the block path
// (storage stack, driver, the IOKit stand-in's transport) to the least a
// daemon can do with it (the tests' request consumer: pop, keep in the
// disk's caches, write into a sparse file), in full and after every 20th
// block changed. What the road bench's asr span takes beyond this is the
// daemon's; what this takes beyond the plain copy is the stand-in's.
//
//   vane_asr_alone_bench [--size MiB[,MiB...]]

#include "event-handlers/running-task/tests/storage_fixture.h"
#include "kext/io_controller.h"
#include "macsim/host_root.h"
#include "macsim/sim_link.h"
#include "platform/mac/asr_cmd_runner.h"
#include "platform/mac/cmd_runner.h"
#include "testing/sandbox/mac_sandbox.h"
#include "testing/support/disk_request_consumer.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/json.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kBlock = 4096;
constexpr uint64_t kGiB = 1024 * kMiB;
// The disk size class and the container file the road's backups use.
constexpr uint64_t kDiskSize = 153 * kGiB;
constexpr uint64_t kContainerSize = 128 * kGiB;
const char kDataUuid[] = "CF6C57FE-05CA-514E-93CA-0671E07A4365";
// The data volume's disk name; the incremental copy and the block changes both name it.
const char kDataVolume[] = "disk1s1";

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Random and zero extents, as the road bench's volume (its text extents
// are random here: the copy does not look at the bytes).
bool writeVolume(const std::string &path, uint64_t size) {
    // A fixed seed gives the same volume, and so the same copy work, on every run and at every
    // size.
    std::mt19937_64 rng(0x5eed);
    FILE *out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) {
        return false;
    }
    std::vector<uint64_t> extent;
    bool ok = true;
    for (uint64_t written = 0; ok && written < size;) {
        // Each extent is 1 to 256 blocks, cut to what is left; since measure passes whole MiB, the
        // length stays a multiple of 8 and the word vector covers it exactly.
        const uint64_t length = std::min((1 + rng() % 256) * kBlock, size - written);
        extent.assign(length / 8, 0);
        // About 60 in 100 extents get random words; the rest stay zero.
        if (rng() % 100 >= 40) {
            for (uint64_t &word : extent) {
                word = rng();
            }
        }
        ok = std::fwrite(extent.data(), 1, length, out) == length;
        written += length;
    }
    return std::fclose(out) == 0 && ok;
}

double plainCopySeconds(const std::string &from, const std::string &to) {
    const auto start = Clock::now();
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = in >= 0 && out >= 0;
    std::vector<char> buffer(kMiB);
    for (ssize_t n; ok && (n = ::read(in, buffer.data(), buffer.size())) > 0;) {
        ok = ::write(out, buffer.data(), static_cast<size_t>(n)) == n;
    }
    // The time is taken before the descriptors are closed and the copy unlinked, so only the read
    // and write loop is counted.
    const double seconds = secondsSince(start);
    for (int fd : {in, out}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    ::unlink(to.c_str());
    // A failed open, read or write gives -1 instead of a time.
    return ok ? seconds : -1;
}

bool simCall(Json::Value request, std::string &why) {
    request["op"] = "call";
    Json::Value reply;
    // A call succeeds only when macsimd answers and its result is 0; otherwise the styled reply is
    // appended to the reason.
    if (!macsim::simRequest(request, reply, why) || reply["result"].asInt() != 0) {
        why += " " + reply.toStyledString();
        return false;
    }
    return true;
}

bool takeSnapshot(const std::string &name, std::string &why) {
    Json::Value request;
    request["call"] = "fs_snapshot_create";
    request["path"] = "/System/Volumes/Data";
    request["name"] = name;
    return simCall(request, why);
}

struct Result {
    std::string why;
    double plain = 0;
    double full = 0;
    double incremental = 0;
    uint64_t fullBytes = 0;
    uint64_t incrementalBytes = 0;
};

// The id of the target container's volume of `role`, as macsimd keeps it.
std::string targetVolume(const std::string &container, const std::string &role) {
    Json::Value request;
    request["op"] = "state";
    Json::Value reply;
    std::string error;
    // An unreachable macsimd, like a container or role that is not found, gives an empty id, which
    // measure treats as a failure.
    if (!macsim::simRequest(request, reply, error)) {
        return "";
    }
    const Json::Value &mac = reply["state"];
    for (const Json::Value &c : mac["containers"]) {
        for (const Json::Value &volume : c["volumes"]) {
            // Only the first role of each volume is compared, and only within the container whose
            // id matches.
            if (c["id"].asString() == container && !volume["roles"].empty() &&
                volume["roles"][0].asString() == role) {
                return volume["id"].asString();
            }
        }
    }
    return "";
}

Result measure(uint64_t sizeMiB) {
    Result result;
    vanetest::TempDir dir;
    const uint64_t size = sizeMiB * kMiB;
    const std::string volume = dir.file("volume.img");
    if (!writeVolume(volume, size)) {
        result.why = "cannot write the volume";
        return result;
    }
    // The plain copy is timed before the sandbox starts, on the same temporary volume file.
    result.plain = plainCopySeconds(volume, dir.file("copy.img"));

    vanetest::TempDir root;
    // The second temporary folder is the daemon's root for the sandbox, the kernel extension and
    // the consumer's server image.
    vanetest::ScopedEnv env("HALCYRA_ROOT", root.path());
    vanetest::MacSandbox sandbox(root.path());
    std::string error;
    if (!sandbox.start(
            vanetest::writeStorageFixture(dir.file("storage.json"), kDataUuid, size, true),
            error)) {
        result.why = "sandbox: " + error;
        return result;
    }
    // Declared right after a successful start, this guard stops the sandbox on every later return;
    // being destroyed last, it stops it after the controller has closed.
    struct Stop {
        vanetest::MacSandbox &sandbox;
        ~Stop() {
            std::string ignored;
            sandbox.stop(ignored);
        }
    } stop{sandbox};
    // The volume's bytes become the live contents of the simulated data volume, kept under
    // macsimd's state folder by the same id the storage fixture was written with.
    const std::string data = macsim::simFolder() + "/state/data/" + kDataUuid;
    fs::create_directories(data);
    fs::copy_file(volume, data + "/live");
    const std::string logDir = root.path() + "/daemon";
    fs::create_directories(logDir + "/log");
    fs::create_directories(macsim::hostPath("/Library/Norvane/Halcyra/HalcyraKextV2.kext"));
    fs::create_directories(macsim::hostPath("/Applications/Norvane Halcyra Agent.app/Contents/"
                                            "Norvane Halcyra Daemon.app/Contents/Resources"));

    IOController controller;
    const std::string serverImage = root.path() + "/server.img";
    if (controller.prepareKext(IOConnect::kBundleV2,
                               macsim::hostPath("/Library/Norvane/Halcyra/HalcyraKextV2.kext")) !=
            0 ||
        !vanetest::DiskRequestConsumer::fillWithTemplate(kDiskSize, serverImage,
                                                         root.path() + "/replay", error) ||
        controller.init(logDir, false) != 0) {
        // Only the template fill writes into error, so after a failed prepareKext or init the
        // reason may carry no detail.
        result.why = "the kernel extension did not start: " + error;
        return result;
    }
    vanetest::DiskRequestConsumer consumer(controller, serverImage);
    // Locals are destroyed in reverse order, so this guard runs before the consumer and controller
    // go: the consumer stops popping first, then the controller closes.
    struct Close {
        IOController &controller;
        vanetest::DiskRequestConsumer &consumer;
        ~Close() {
            consumer.stop();
            controller.close();
        }
    } close{controller, consumer};
    // The virtual disk takes the road's size class, with its local cache in the daemon root.
    KextDevice *device =
        controller.addDevice("vol.img", kDiskSize, root.path() + "/cache", false, false);
    CmdRunner tools;
    std::string whole;
    std::string hfs;
    std::string mountPath;
    std::string imageDisk;
    std::string container;
    std::string temporary;
    // The target is laid out as the daemon lays it out: find the virtual disk by its media name,
    // mount it, make a sparse container file of kContainerSize, attach it, format it APFS and make
    // a temporary volume that the full copy writes into.
    if (device == nullptr ||
        tools.getDiskNameFromMediaName("VaneDisk " + device->getMediaName() + " Media", whole,
                                       hfs) != 0 ||
        tools.getMountPathAndMount(hfs, mountPath) != 0 ||
        ::truncate(macsim::hostPath(mountPath + "/vane_img").c_str(), off_t(kContainerSize)) != 0 ||
        tools.hdiutilAttachAndGetDiskName(mountPath + "/vane_img", imageDisk, true) != 0 ||
        tools.formatDiskAPFS(imageDisk) != 0 || tools.getContainerDiskName(imageDisk, container) ||
        tools.createAPFSVolume(container, "Vane_nvq_temp_volume", temporary) != 0) {
        result.why = "the target disk was not laid out";
        return result;
    }
    if (!takeSnapshot("A", error)) {
        result.why = "no snapshot: " + error;
        return result;
    }
    // The copy ends for asr once the driver queued its last write; it ends
    // here once the consumer has served it too.
    const auto copied = [&](uint64_t from, uint64_t bytes) {
        return vanetest::waitUntil([&] { return consumer.writtenBytes >= from + bytes; }, 600s);
    };
    // The full copy takes the whole boot group, as the daemon's does.
    ASRCmdRunner group({VolumeData("Macintosh HD", "disk1s5", "/"),
                        VolumeData("Macintosh HD - Data", kDataVolume, "/System/Volumes/Data")},
                       true);
    // The counter is taken just before the copy so the layout's own writes are left out of
    // fullBytes.
    uint64_t before = consumer.writtenBytes;
    auto start = Clock::now();
    // The full copy goes from the boot volume to the temporary volume as of snapshot A, and counts
    // as done only once the consumer has written a volume's worth.
    if (group.executeASRTo("disk1s5", temporary, "A").code != 0 || !copied(before, size)) {
        result.why = "the full copy failed: " + group.getLogStr();
        return result;
    }
    result.full = secondsSince(start);
    result.fullBytes = consumer.writtenBytes - before;

    Json::Value change;
    change["call"] = "sim_volume_write";
    change["volume"] = kDataVolume;
    change["seed"] = 7;
    // Every 20th block from 0 is changed, with seed 7 for the new content.
    for (uint64_t block = 0; block < size / kBlock; block += 20) {
        change["blocks"].append(Json::UInt64(block));
    }
    // The target data volume is looked up in the container before the change.
    const std::string target = targetVolume(container, "Data");
    if (target.empty() || !simCall(change, error) || !takeSnapshot("B", error)) {
        result.why = "the volume was not changed: " + error;
        return result;
    }
    // The changed bytes are the number of listed blocks times the block size: for 64 MiB, 16384
    // blocks give (16384 + 19) / 20 = 820 blocks, that is 3358720 bytes.
    const uint64_t changedBytes = (size / kBlock + 19) / 20 * kBlock;
    ASRCmdRunner lone(VolumeData("Macintosh HD - Data", kDataVolume, "/System/Volumes/Data"));
    before = consumer.writtenBytes;
    start = Clock::now();
    // The incremental copy sends only what changed between snapshots A and B into the target data
    // volume.
    if (lone.executeASRFromTo(kDataVolume, target, "A", "B").code != 0 ||
        !copied(before, changedBytes)) {
        result.why = "the incremental copy failed: " + lone.getLogStr();
        return result;
    }
    result.incremental = secondsSince(start);
    result.incrementalBytes = consumer.writtenBytes - before;
    // The times are kept, but a consumer failure still sets a reason, so main prints the row as
    // not measured.
    if (consumer.failures != 0) {
        result.why = "the consumer failed";
    }
    return result;
}

int usage(const char *program) {
    std::fprintf(stderr, "usage: %s [--size MiB[,MiB...]]\n", program);
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    std::vector<uint64_t> sizes;
    // Only the exact form --size followed by a comma list is taken; any item that does not read as
    // a positive number prints the usage.
    if (argc == 3 && std::string(argv[1]) == "--size") {
        std::istringstream list(argv[2]);
        for (std::string item; std::getline(list, item, ',');) {
            if (std::atol(item.c_str()) <= 0) {
                return usage(argv[0]);
            }
            sizes.push_back(static_cast<uint64_t>(std::atol(item.c_str())));
        }
    } else if (argc != 1) {
        return usage(argv[0]);
    }
    if (sizes.empty()) {
        // Without --size, one 64 MiB volume is measured.
        sizes.push_back(64);
    }
    ::setenv("VANE_BUILD_DIR", VANE_BUILD_DIR, 0);
    if (::geteuid() != 0) {
        std::fprintf(stderr, "needs root to run the simulated Mac\n");
        return 1;
    }
    bool ok = true;
    // The doubled percent sign prints one; 5 % matches one block in every 20.
    std::printf("| volume | plain file copy | asr alone, full | asr alone, 5 %% incremental |\n"
                "|---|---|---|---|\n");
    for (uint64_t mib : sizes) {
        const Result r = measure(mib);
        // A failed size gets its own row with the reason and makes the exit status 1, while the
        // other sizes are still measured.
        if (!r.why.empty()) {
            std::printf("| %llu MiB | not measured: %s | | |\n",
                        static_cast<unsigned long long>(mib), r.why.c_str());
            ok = false;
            continue;
        }
        // Rates divide the volume's MiB by the seconds; the factor is the full copy's time over
        // the plain copy's.
        const double m = static_cast<double>(mib);
        std::printf("| %llu MiB | %.2f s (%.0f MiB/s) | %.2f s (%.0f MiB/s, %.1f × the plain "
                    "copy) | %.2f s (%.1f MiB written) |\n",
                    static_cast<unsigned long long>(mib), r.plain, m / r.plain, r.full, m / r.full,
                    r.full / r.plain, r.incremental,
                    static_cast<double>(r.incrementalBytes) / kMiB);
        // Each row is flushed as soon as it is done.
        std::fflush(stdout);
    }
    return ok ? 0 : 1;
}

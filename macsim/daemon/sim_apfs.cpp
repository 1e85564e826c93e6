// The APFS stand-in on disks of the storage stack: a container keeps its
// volumes in one superblock at its offset 0, read and written through the
// block path, and each volume's blocks in a region of the container. asr
// copies the source volumes' data (kept per snapshot in the state folder)
// into those regions.
#include "macsim/daemon/command_table.h"
#include "macsim/daemon/mac_lock.h"
#include "macsim/daemon/sim_mac.h"
#include "macsim/daemon/storage_sim.h"

#include "core/lib/log/logger.h"
#include "macsim/host_root.h"
#include "macsim/kernel/storage_stack.h"
#include "macsim/sim_disk_layout.h"
#include "macsim/sim_link.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace macsimd {

namespace {

namespace layout = macsim::layout;

const uint64_t kMiB = 1u << 20;
const uint64_t kBlock = layout::kBlockSize;
// Unchanged blocks an incremental copy reads back at most.
const size_t kReadBackSample = 64;

ToolResult fail(const std::string &text, int status = 1) {
    ToolResult result;
    result.status = status;
    result.err = text;
    return result;
}

std::string stripDev(const std::string &name) {
    return name.compare(0, 5, "/dev/") == 0 ? name.substr(5) : name;
}

uint64_t roundUp(uint64_t value, uint64_t unit) {
    return (value + unit - 1) / unit * unit;
}

uint64_t nextXid(SimMac &mac) {
    Json::Value &description = mac.description();
    const uint64_t xid = description.get("nextXid", 1000).asUInt64();
    description["nextXid"] = Json::UInt64(xid + 1);
    return xid;
}

Json::Value *findDisk(SimMac &mac, const std::string &id) {
    for (Json::Value &disk : mac.description()["disks"]) {
        if (disk["id"].asString() == id) {
            return &disk;
        }
    }
    return nullptr;
}

Json::Value *containerOnDisk(SimMac &mac, const std::string &disk) {
    for (Json::Value *container : mac.containers()) {
        if ((*container)["physicalStores"].get(0u, "").asString() == disk) {
            return container;
        }
    }
    return nullptr;
}

int partitionOf(const std::string &id) {
    const size_t s = id.find('s', 4);
    return s == std::string::npos ? 0 : std::atoi(id.c_str() + s + 1);
}

void removeContainer(SimMac &mac, const std::string &id) {
    Json::Value kept = Json::arrayValue;
    for (const Json::Value &container : mac.description()["containers"]) {
        if (container["id"].asString() != id) {
            kept.append(container);
        }
    }
    mac.description()["containers"] = kept;
    macsim::kernel::StorageStack::instance().releaseDiskNumber(std::atoi(id.c_str() + 4));
}

Json::Value superblockOf(const Json::Value &container) {
    Json::Value block;
    block["uuid"] = container["uuid"];
    block["volumes"] = Json::arrayValue;
    for (const Json::Value &volume : container["volumes"]) {
        Json::Value entry;
        entry["partition"] = partitionOf(volume["id"].asString());
        entry["name"] = volume["name"];
        entry["roles"] = volume["roles"];
        entry["uuid"] = volume["uuid"];
        entry["region"] = volume["region"];
        entry["used"] = volume["used"];
        entry["snapshots"] = Json::arrayValue;
        for (const Json::Value &snapshot : volume["snapshots"]) {
            Json::Value kept;
            kept["name"] = snapshot["name"];
            kept["uuid"] = snapshot["uuid"];
            kept["xid"] = snapshot["xid"];
            entry["snapshots"].append(kept);
        }
        block["volumes"].append(entry);
    }
    return block;
}

Json::Value newVolume(const std::string &id, const std::string &name) {
    Json::Value volume;
    volume["id"] = id;
    volume["name"] = name;
    volume["uuid"] = SimMac::newUuid();
    volume["roles"] = Json::arrayValue;
    volume["used"] = 0;
    volume["quota"] = 0;
    volume["reserve"] = 0;
    volume["mountPoint"] = "";
    volume["snapshots"] = Json::arrayValue;
    volume["region"].append(0);
    volume["region"].append(0);
    return volume;
}

// ---- source volume data ----------------------------------------------------

std::string dataFolder(const Json::Value &volume) {
    return macsim::simFolder() + "/state/data/" + volume["uuid"].asString();
}

uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

uint64_t seedOf(const std::string &text) {
    uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : text) {
        hash = (hash ^ c) * 1099511628211ull;
    }
    return hash;
}

void fillBlock(char *block, uint64_t seed) {
    for (uint64_t i = 0; i < kBlock; i += 8) {
        const uint64_t word = mix(seed + i);
        std::memcpy(block + i, &word, 8);
    }
}

bool readFileBytes(const std::string &path, std::string &out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return true;
}

bool writeFileBytes(const std::string &path, const std::string &bytes) {
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            return false;
        }
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

// The content of a volume as it is now: what was written to it, else what a
// fixture volume of its "dataSize" holds from the start.
std::string liveContent(const Json::Value &volume) {
    std::string bytes;
    if (readFileBytes(dataFolder(volume) + "/live", bytes)) {
        return bytes;
    }
    const uint64_t size = roundUp(volume.get("dataSize", 0).asUInt64(), kBlock);
    bytes.assign(size, '\0');
    const uint64_t seed = seedOf(volume["uuid"].asString());
    for (uint64_t at = 0; at < size; at += kBlock) {
        fillBlock(&bytes[at], seed + at);
    }
    return bytes;
}

const Json::Value *snapshotNamed(const Json::Value &volume, const std::string &name) {
    for (const Json::Value &snapshot : volume["snapshots"]) {
        if (snapshot["name"].asString() == name) {
            return &snapshot;
        }
    }
    return nullptr;
}

// Writes blocks of a source volume, as the Mac's users do: {"volume",
// "blocks": [index, ...], "seed"}.
Json::Value volumeWrite(SimMac &mac, const Json::Value &request, bool &) {
    SimMac::Target t = mac.resolve(request["volume"].asString());
    if (t.kind != SimMac::Kind::Volume) {
        return callError("ENOENT");
    }
    // In place: a large volume is not read whole for a few blocks.
    const std::string live = dataFolder(*t.volume) + "/live";
    if (!std::filesystem::exists(live) && !writeFileBytes(live, liveContent(*t.volume))) {
        return callError("EIO");
    }
    const int fd = ::open(live.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return callError("EIO");
    }
    std::string block(kBlock, '\0');
    bool written = true;
    for (const Json::Value &index : request["blocks"]) {
        const uint64_t at = index.asUInt64() * kBlock;
        fillBlock(&block[0], request["seed"].asUInt64() * 7919 + at);
        written = written && ::pwrite(fd, block.data(), kBlock, off_t(at)) == ssize_t(kBlock);
    }
    if (::close(fd) != 0 || !written) {
        return callError("EIO");
    }
    Json::Value reply;
    reply["result"] = 0;
    return reply;
}

// The next free byte of a container after its superblock and its volumes'
// regions, skipping `except`.
uint64_t nextRegion(const Json::Value &container, const std::string &except) {
    uint64_t next = kMiB;
    for (const Json::Value &volume : container["volumes"]) {
        if (volume["id"].asString() == except) {
            continue;
        }
        next = std::max(next, volume["region"][0].asUInt64() + volume["region"][1].asUInt64());
    }
    return next;
}

int nextPartition(const Json::Value &container) {
    int next = 1;
    for (const Json::Value &volume : container["volumes"]) {
        next = std::max(next, partitionOf(volume["id"].asString()) + 1);
    }
    return next;
}

// Progress lines reach asr's caller as the copy goes; false when the caller
// went away, and the copy stops.
bool say(ToolResult &result, const std::string &text) {
    const StreamResult streamed = streamToolOutput(text);
    if (streamed == kNotStreaming) {
        result.out += text;
    }
    return streamed != kCallerGone;
}

ToolResult abandoned() {
    ToolResult result;
    result.status = 1;
    result.err = "asr: interrupted\n";
    return result;
}

// Set by a test: asr reads back each request it wrote to the target at once
// and fails when the target returns other bytes. The reads follow their
// writes closely, so they often share a batch of the virtual disk's queue.
const char kReadBackKey[] = "asrReadsBack";

// A copy keeps this many requests on the target at once, as asr keeps a
// disk's queue busy; each request is one run of adjacent blocks, at most
// what a pop of the daemon always holds.
const size_t kInFlight = macsim::kernel::StorageStack::kIoThreads;
const uint64_t kRequestMax = kMiB;

// A volume's bytes at one time (the file kept for it, else what a fixture
// volume of its "dataSize" holds from the start), read a request at a time
// so that a copy holds no more of them than its requests in flight. Reads
// of whole blocks from several threads at once; past the end reads zeros.
class VolumeReader {
public:
    VolumeReader(const Json::Value &volume, const std::string &file)
        : m_fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {
        struct stat st {};
        if (m_fd >= 0 && ::fstat(m_fd, &st) == 0) {
            m_size = static_cast<uint64_t>(st.st_size);
            return;
        }
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
        m_size = roundUp(volume.get("dataSize", 0).asUInt64(), kBlock);
        m_seed = seedOf(volume["uuid"].asString());
    }
    ~VolumeReader() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    VolumeReader(const VolumeReader &) = delete;
    VolumeReader &operator=(const VolumeReader &) = delete;

    uint64_t size() const { return m_size; }

    // `length` bytes from `at` (a block boundary) into `out`.
    bool read(uint64_t at, uint64_t length, std::string &out) const {
        out.assign(length, '\0');
        const uint64_t held = at < m_size ? std::min(length, m_size - at) : 0;
        if (m_fd < 0) {
            for (uint64_t done = 0; done < held; done += kBlock) {
                fillBlock(&out[done], m_seed + at + done);
            }
            return true;
        }
        for (uint64_t done = 0; done < held;) {
            const ssize_t n = ::pread(m_fd, &out[done], held - done, off_t(at + done));
            if (n <= 0) {
                return false;
            }
            done += static_cast<uint64_t>(n);
        }
        return true;
    }

private:
    int m_fd = -1;
    uint64_t m_size = 0;
    uint64_t m_seed = 0;
};

std::string keptFile(const Json::Value &volume, const Json::Value *snapshot) {
    return dataFolder(volume) + "/" +
           (snapshot != nullptr ? (*snapshot)["uuid"].asString() : "live");
}

// Adjacent blocks of a volume, sent to the target in one request.
struct Run {
    uint64_t at = 0;
    uint64_t length = 0;
};

// Appends the block at `at` to the last run when it continues it and the
// run has room, else starts a run.
void addBlock(std::vector<Run> &runs, uint64_t at) {
    if (!runs.empty() && runs.back().at + runs.back().length == at &&
        runs.back().length + kBlock <= kRequestMax) {
        runs.back().length += kBlock;
        return;
    }
    runs.push_back({at, kBlock});
}

// Runs request(i) for i in [0, count) on up to kInFlight threads, handing
// the indexes out in order; after the first that fails no more start, and
// its error is the one returned. Each thread keeps its own scratch buffers.
bool runInFlight(
    size_t count,
    const std::function<bool(size_t, std::string &, std::string &, std::string &)> &request,
    std::string &error) {
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex firstLock;
    const auto work = [&] {
        std::string bytes;
        std::string back;
        std::string own;
        for (size_t i; !failed && (i = next++) < count;) {
            if (!request(i, bytes, back, own)) {
                std::lock_guard<std::mutex> lock(firstLock);
                if (!failed) {
                    error = own;
                    failed = true;
                }
            }
        }
    };
    std::vector<std::thread> helpers;
    for (size_t i = 1; i < std::min(kInFlight, count); ++i) {
        helpers.emplace_back(work);
    }
    work();
    for (std::thread &helper : helpers) {
        helper.join();
    }
    return !failed;
}

// The target of a copy: the storage-stack medium under a volume's region.
struct Target {
    std::string disk;
    std::string medium;
    uint64_t base = 0;   // the region's start on the medium
    uint64_t region = 0; // the region's start on the disk
    bool readsBack = false;

    bool place(SimMac &mac, const std::string &store, uint64_t start, uint64_t length,
               std::string &error) {
        disk = store;
        region = start;
        readsBack = mac.description().get(kReadBackKey, false).asBool();
        return blockPlace(mac, store, start, length, medium, base, error);
    }

    IOReturn read(uint64_t at, std::string &out, uint64_t length) const {
        out.assign(length, '\0');
        return macsim::kernel::StorageStack::instance().read(medium, base + at, &out[0], length);
    }

    // Sends the volume's run to the same place of the region (and reads it
    // back when the Mac asks for it).
    bool copy(const VolumeReader &source, const Run &run, std::string &bytes, std::string &back,
              std::string &error) const {
        if (!source.read(run.at, run.length, bytes)) {
            error = "cannot read the source at " + std::to_string(run.at);
            return false;
        }
        IOReturn status = macsim::kernel::StorageStack::instance().write(medium, base + run.at,
                                                                         bytes.data(), run.length);
        if (status != kIOReturnSuccess) {
            error = "I/O error " + std::to_string(status) + " writing " + disk;
            return false;
        }
        if (!readsBack) {
            return true;
        }
        status = read(run.at, back, run.length);
        if (status != kIOReturnSuccess) {
            error = "I/O error " + std::to_string(status) + " reading " + disk;
            return false;
        }
        if (back != bytes) {
            error = "the target read back other bytes than were written at " +
                    std::to_string(region + run.at);
            return false;
        }
        return true;
    }
};

// The requests of a full copy of [from, to): runs of up to kRequestMax.
std::vector<Run> wholeRuns(uint64_t from, uint64_t to) {
    std::vector<Run> runs;
    for (uint64_t at = from; at < to; at += kRequestMax) {
        runs.push_back({at, std::min(kRequestMax, to - at)});
    }
    return runs;
}

// {"on": true|false}: whether asr reads back what it writes; kept with the Mac.
Json::Value setAsrReadBack(SimMac &mac, const Json::Value &request, bool &changed) {
    mac.description()[kReadBackKey] = request["on"].asBool();
    changed = true;
    Json::Value reply;
    reply["result"] = 0;
    return reply;
}

struct AsrArgs {
    std::string source;
    std::string target;
    std::string fromSnapshot;
    std::string toSnapshot;
};

bool parseAsr(const std::vector<std::string> &args, AsrArgs &out) {
    if (args.empty() || args[0] != "restore") {
        return false;
    }
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string &arg = args[i];
        const bool valued = arg == "--source" || arg == "--target" || arg == "--fromSnapshot" ||
                            arg == "--toSnapshot";
        if (valued && i + 1 >= args.size()) {
            return false;
        }
        if (arg == "--source") {
            out.source = stripDev(args[++i]);
        } else if (arg == "--target") {
            out.target = stripDev(args[++i]);
        } else if (arg == "--fromSnapshot") {
            out.fromSnapshot = args[++i];
        } else if (arg == "--toSnapshot") {
            out.toSnapshot = args[++i];
        }
    }
    return !out.source.empty() && !out.target.empty();
}

// A source volume as a copy takes it, apart from the Mac, which goes on
// while the copy runs: its name and roles, and its bytes.
struct SourceVolume {
    std::string name;
    Json::Value roles;
    std::unique_ptr<VolumeReader> bytes;
};

ToolResult asrFull(SimMac &mac, const AsrArgs &a, SimMac::Target source, SimMac::Target target,
                   bool &changed) {
    std::vector<const Json::Value *> members;
    if (const Json::Value *group = mac.groupOfVolume(*source.container, a.source)) {
        for (const Json::Value &member : (*group)["volumes"]) {
            SimMac::Target t = mac.resolve(member.asString());
            if (t.volume != nullptr) {
                members.push_back(t.volume);
            }
        }
    } else {
        members.push_back(source.volume);
    }
    bool found = a.toSnapshot.empty();
    for (const Json::Value *member : members) {
        found = found || snapshotNamed(*member, a.toSnapshot) != nullptr;
    }
    if (!found) {
        return fail("asr: Couldn't find snapshot \"" + a.toSnapshot + "\" on " + a.source + "\n");
    }
    std::vector<SourceVolume> sources;
    for (const Json::Value *member : members) {
        const Json::Value *snapshot =
            a.toSnapshot.empty() ? nullptr : snapshotNamed(*member, a.toSnapshot);
        // A snapshot older than macsimd holds the fixture's start.
        sources.push_back({(*member)["name"].asString(), (*member)["roles"],
                           std::make_unique<VolumeReader>(*member, keptFile(*member, snapshot))});
    }
    const Json::Value &container = *target.container;
    const std::string store = container["physicalStores"][0].asString();
    const std::string containerId = container["id"].asString();
    const std::string containerUuid = container["uuid"].asString();
    const std::string erased = (*target.volume)["id"].asString();
    uint64_t region = nextRegion(container, erased);
    const uint64_t capacity = container["capacityCeiling"].asUInt64();
    int partition = nextPartition(container);
    ToolResult result;
    if (!say(result, "XSTA\tstart\n")) {
        return abandoned();
    }
    Json::Value copies = Json::arrayValue;
    for (size_t i = 0; i < sources.size(); ++i) {
        const VolumeReader &bytes = *sources[i].bytes;
        const uint64_t size = bytes.size();
        // Room to grow for the incremental copies after this one.
        const uint64_t length = std::max<uint64_t>(4 * kMiB, roundUp(size * 2, kMiB));
        if (region + length > capacity) {
            return fail("asr: target container " + containerId + " is too small\n");
        }
        std::string error;
        if (!say(result, "PSTT\t0\t100\tRestoring\n")) {
            return abandoned();
        }
        Target to;
        if (!to.place(mac, store, region, roundUp(size, kBlock), error)) {
            result.status = 1;
            say(result, "asr: Restore failed: " + error + "\n");
            return result;
        }
        // In quarters, each reported as it lands.
        const uint64_t quarter = roundUp((size + 3) / 4, kBlock);
        for (uint64_t at = 0; at < size; at += quarter) {
            // The Mac goes on while the blocks go out.
            const MacUnlocked unlocked;
            const uint64_t end = std::min(at + quarter, size);
            const std::vector<Run> runs = wholeRuns(at, roundUp(end, kBlock));
            const bool copied = runInFlight(
                runs.size(),
                [&](size_t r, std::string &scratch, std::string &back, std::string &why) {
                    return to.copy(bytes, runs[r], scratch, back, why);
                },
                error);
            if (!copied) {
                result.status = 1;
                say(result, "asr: Restore failed: " + error + "\n");
                return result;
            }
            if (!say(result, "PINF\t" + std::to_string(end * 100 / size) + "\t100\tcopying\n")) {
                return abandoned();
            }
        }
        Json::Value copy = newVolume(
            i == 0 ? erased : containerId + "s" + std::to_string(partition++), sources[i].name);
        copy["roles"] = sources[i].roles;
        copy["used"] = Json::UInt64(size);
        copy["region"][0] = Json::UInt64(region);
        copy["region"][1] = Json::UInt64(length);
        if (!a.toSnapshot.empty()) {
            Json::Value taken;
            taken["name"] = a.toSnapshot;
            taken["uuid"] = SimMac::newUuid();
            taken["xid"] = Json::UInt64(nextXid(mac));
            taken["created"] = Json::Int64(std::time(nullptr));
            copy["snapshots"].append(taken);
        }
        copies.append(copy);
        region += length;
        if (!say(result, "PSTP\t100\t100\tRestoring\n")) {
            return abandoned();
        }
    }
    // The container as it is now: a disk that went took it along.
    Json::Value *now = mac.resolve(containerUuid).container;
    if (now == nullptr) {
        result.status = 1;
        say(result, "asr: Restore failed: the target container " + containerId + " went away\n");
        return result;
    }
    Json::Value kept = Json::arrayValue;
    for (const Json::Value &volume : (*now)["volumes"]) {
        if (volume["id"].asString() != erased) {
            kept.append(volume);
        }
    }
    for (const Json::Value &copy : copies) {
        kept.append(copy);
    }
    (*now)["volumes"] = kept;
    changed = true;
    std::string error;
    if (!writeSuperblock(mac, *now, error)) {
        result.status = 1;
        say(result, "asr: Restore failed: " + error + "\n");
    }
    return result;
}

// What an incremental copy does: the changed blocks in runs, and a sample of
// the unchanged ones to read back from the target first.
struct Difference {
    std::vector<Run> changed;
    std::vector<uint64_t> unchangedSample;
};

bool differenceOf(const VolumeReader &before, const VolumeReader &after, Difference &out) {
    std::vector<uint64_t> unchanged;
    std::string was;
    std::string now;
    for (uint64_t window = 0; window < after.size(); window += kRequestMax) {
        const uint64_t length = std::min(kRequestMax, roundUp(after.size() - window, kBlock));
        if (!before.read(window, length, was) || !after.read(window, length, now)) {
            return false;
        }
        for (uint64_t at = 0; at < length; at += kBlock) {
            if (window + at + kBlock <= before.size() &&
                std::memcmp(&was[at], &now[at], kBlock) == 0) {
                unchanged.push_back(window + at);
            } else {
                addBlock(out.changed, window + at);
            }
        }
    }
    const size_t stride =
        std::max<size_t>(1, (unchanged.size() + kReadBackSample - 1) / kReadBackSample);
    for (size_t i = 0; i < unchanged.size(); i += stride) {
        out.unchangedSample.push_back(unchanged[i]);
    }
    return true;
}

ToolResult asrIncremental(SimMac &mac, const AsrArgs &a, SimMac::Target source,
                          SimMac::Target target, bool &changed) {
    const Json::Value *from = snapshotNamed(*source.volume, a.fromSnapshot);
    const Json::Value *to = snapshotNamed(*source.volume, a.toSnapshot);
    if (from == nullptr || to == nullptr) {
        return fail("asr: Couldn't find the snapshots on " + a.source + "\n");
    }
    Json::Value &volume = *target.volume;
    if (snapshotNamed(volume, a.fromSnapshot) == nullptr) {
        return fail("asr: target " + a.target + " does not hold snapshot \"" + a.fromSnapshot +
                    "\"\n");
    }
    const VolumeReader before(*source.volume, keptFile(*source.volume, from));
    const VolumeReader after(*source.volume, keptFile(*source.volume, to));
    const std::string store = (*target.container)["physicalStores"][0].asString();
    const std::string volumeUuid = volume["uuid"].asString();
    const uint64_t region = volume["region"][0].asUInt64();
    if (after.size() > volume["region"][1].asUInt64()) {
        return fail("asr: target " + a.target + " is too small\n");
    }
    Difference difference;
    bool compared = false;
    {
        // Both snapshots are read whole: the Mac goes on meanwhile.
        const MacUnlocked unlocked;
        compared = differenceOf(before, after, difference);
    }
    if (!compared) {
        return fail("asr: Restore failed: cannot read the snapshots of " + a.source + "\n");
    }
    ToolResult result;
    if (!say(result, "XSTA\tstart\nPSTT\t0\t100\tRestoring\n")) {
        return abandoned();
    }
    std::string error;
    Target copyTo;
    if (!copyTo.place(mac, store, region, roundUp(std::max<uint64_t>(after.size(), kBlock), kBlock),
                      error)) {
        result.status = 1;
        say(result, "asr: Restore failed: " + error + "\n");
        return result;
    }
    // The Mac goes on while the blocks go out.
    std::optional<MacUnlocked> unlocked(std::in_place);
    // What the target holds of the unchanged blocks must be the base: a
    // stale copy there would spoil the new one. All of them are checked
    // before the first changed block goes out.
    const std::vector<uint64_t> &sample = difference.unchangedSample;
    std::atomic<bool> stale{false};
    const bool readBack = runInFlight(
        sample.size(),
        [&](size_t i, std::string &held, std::string &base, std::string &why) {
            const IOReturn status = copyTo.read(sample[i], held, kBlock);
            if (status != kIOReturnSuccess) {
                why = "I/O error " + std::to_string(status) + " reading " + store;
                return false;
            }
            if (!before.read(sample[i], kBlock, base)) {
                why = "cannot read the source at " + std::to_string(sample[i]);
                return false;
            }
            if (held != base) {
                stale = true;
                return false;
            }
            return true;
        },
        error);
    if (!readBack) {
        result.status = 1;
        say(result,
            stale ? "ERROR: Restore failed: the target does not match the source snapshot \"" +
                        a.fromSnapshot + "\" (49244)\n"
                  : "asr: Restore failed: " + error + "\n");
        return result;
    }
    const std::vector<Run> &runs = difference.changed;
    const bool copied = runInFlight(
        runs.size(),
        [&](size_t r, std::string &scratch, std::string &back, std::string &why) {
            return copyTo.copy(after, runs[r], scratch, back, why);
        },
        error);
    if (!copied) {
        result.status = 1;
        say(result, "asr: Restore failed: " + error + "\n");
        return result;
    }
    if (!say(result, "PINF\t50\t100\tcopying\n")) {
        return abandoned();
    }
    unlocked.reset();
    // The volume as it is now: a disk that went took it along.
    const SimMac::Target now = mac.resolve(volumeUuid);
    if (now.kind != SimMac::Kind::Volume) {
        result.status = 1;
        say(result, "asr: Restore failed: the target " + a.target + " went away\n");
        return result;
    }
    Json::Value taken;
    taken["name"] = a.toSnapshot;
    taken["uuid"] = SimMac::newUuid();
    taken["xid"] = Json::UInt64(nextXid(mac));
    taken["created"] = Json::Int64(std::time(nullptr));
    (*now.volume)["snapshots"].append(taken);
    (*now.volume)["used"] = Json::UInt64(after.size());
    changed = true;
    if (!writeSuperblock(mac, *now.container, error)) {
        result.status = 1;
        say(result, "asr: Restore failed: " + error + "\n");
        return result;
    }
    say(result, "PINF\t100\t100\tcopying\nPSTP\t100\t100\tRestoring\n");
    return result;
}

ToolResult asr(SimMac &mac, const std::vector<std::string> &args, bool &changed) {
    AsrArgs a;
    if (!parseAsr(args, a)) {
        return fail("Usage: asr restore --source <source> --target <target> [options]\n", 2);
    }
    // One copy at a time into a container, and no other change of its disk
    // meanwhile: the copy picks its region and rewrites the volumes at its end.
    const SimMac::Target named = mac.resolve(a.target);
    const std::string store = named.container != nullptr
                                  ? (*named.container)["physicalStores"].get(0u, "").asString()
                                  : std::string();
    const StoreClaim claim(store);
    if (!claim.held()) {
        return abandoned();
    }
    SimMac::Target source = mac.resolve(a.source);
    if (source.kind != SimMac::Kind::Volume || source.container->get("simApfs", false).asBool()) {
        return fail("asr: Couldn't find source " + a.source + "\n");
    }
    SimMac::Target target = mac.resolve(a.target);
    if (target.kind != SimMac::Kind::Volume || !target.container->get("simApfs", false).asBool() ||
        (*target.container)["physicalStores"][0].asString() != store) {
        return fail("asr: Couldn't set up partitions on target device - " + a.target + "\n");
    }
    if (!(*target.volume)["mountPoint"].asString().empty()) {
        return fail("asr: Couldn't set up partitions on target device - operation "
                    "UnmountPartition\n");
    }
    return a.fromSnapshot.empty() ? asrFull(mac, a, source, target, changed)
                                  : asrIncremental(mac, a, source, target, changed);
}

} // namespace

bool writeSuperblock(SimMac &mac, const Json::Value &container, std::string &error) {
    bool fits = false;
    const std::string block = layout::encodeSuperblock(superblockOf(container), fits);
    if (!fits) {
        error = "too many volumes and snapshots for the container's superblock";
        return false;
    }
    return writeDisk(mac, container["physicalStores"][0].asString(), 0, block, error);
}

bool loadContainer(SimMac &mac, const std::string &disk, std::string &error) {
    std::string block;
    if (!readDisk(mac, disk, 0, kBlock, block, error)) {
        return false;
    }
    Json::Value stored;
    if (!layout::decodeSuperblock(block, stored)) {
        return false;
    }
    // Found after the read, which lets go of the Mac: the disk may have gone.
    const Json::Value *store = findDisk(mac, disk);
    if (store == nullptr) {
        error = disk + " went away";
        return false;
    }
    const int number = macsim::kernel::StorageStack::instance().reserveDiskNumber();
    Json::Value container;
    container["id"] = "disk" + std::to_string(number);
    container["uuid"] = stored["uuid"];
    container["physicalStores"].append(disk);
    container["capacityCeiling"] = (*store)["size"];
    container["volumeGroups"] = Json::arrayValue;
    container["volumes"] = Json::arrayValue;
    container["simApfs"] = true;
    uint64_t used = 0;
    for (const Json::Value &entry : stored["volumes"]) {
        Json::Value volume =
            newVolume(container["id"].asString() + "s" + std::to_string(entry["partition"].asInt()),
                      entry["name"].asString());
        volume["uuid"] = entry["uuid"];
        volume["roles"] = entry["roles"];
        volume["region"] = entry["region"];
        volume["used"] = entry["used"];
        volume["snapshots"] = entry["snapshots"];
        used += entry["used"].asUInt64();
        container["volumes"].append(volume);
    }
    container["capacityFree"] = Json::UInt64((*store)["size"].asUInt64() - used);
    mac.description()["containers"].append(container);
    return true;
}

void containerChanged(SimMac &mac, const Json::Value &container) {
    if (!container["simApfs"].asBool()) {
        return;
    }
    const std::string id = container["id"].asString();
    const std::string uuid = container["uuid"].asString();
    const StoreClaim claim(container["physicalStores"][0].asString());
    // Made once the claim is held, so the last superblock to land holds
    // every change before it.
    const Json::Value *now = mac.resolve(uuid).container;
    if (!claim.held() || now == nullptr) {
        return;
    }
    std::string error;
    if (!writeSuperblock(mac, *now, error)) {
        VANE_LOG(ERROR, "macsimd", "cannot keep container %s: %s", id.c_str(), error.c_str());
    }
}

void snapshotTaken(const Json::Value &volume, const Json::Value &snapshot) {
    if (!volume.isMember("dataSize") && !std::filesystem::exists(dataFolder(volume) + "/live")) {
        return;
    }
    const std::string kept = dataFolder(volume) + "/" + snapshot["uuid"].asString();
    const std::string live = dataFolder(volume) + "/live";
    std::error_code failure;
    if (!std::filesystem::exists(live)) {
        writeFileBytes(kept, liveContent(volume));
    } else if (!std::filesystem::copy_file(live, kept + ".tmp",
                                           std::filesystem::copy_options::overwrite_existing,
                                           failure) ||
               std::rename((kept + ".tmp").c_str(), kept.c_str()) != 0) {
        VANE_LOG(ERROR, "macsimd", "cannot keep snapshot %s of %s",
                 snapshot["uuid"].asString().c_str(), volume["uuid"].asString().c_str());
    }
}

ToolResult apfsCreateContainer(SimMac &mac, const std::vector<std::string> &args, bool &changed) {
    if (args.size() != 1) {
        return fail("Usage:  diskutil apfs createContainer MediaDevice\n");
    }
    const std::string disk = stripDev(args[0]);
    const StoreClaim claim(disk);
    const Json::Value *store = findDisk(mac, disk);
    if (!claim.held() || store == nullptr || !store->isMember("rawImage")) {
        return fail("Error: -69808: Unable to create a new APFS Container on " + disk + "\n");
    }
    if (Json::Value *old = containerOnDisk(mac, disk)) {
        removeContainer(mac, (*old)["id"].asString());
    }
    const int number = macsim::kernel::StorageStack::instance().reserveDiskNumber();
    Json::Value container;
    container["id"] = "disk" + std::to_string(number);
    container["uuid"] = SimMac::newUuid();
    container["physicalStores"].append(disk);
    container["capacityCeiling"] = (*store)["size"];
    container["capacityFree"] = (*store)["size"];
    container["volumeGroups"] = Json::arrayValue;
    container["volumes"] = Json::arrayValue;
    container["simApfs"] = true;
    std::string error;
    if (!writeSuperblock(mac, container, error) || findDisk(mac, disk) == nullptr) {
        macsim::kernel::StorageStack::instance().releaseDiskNumber(number);
        return fail("Error: -69808: " + (error.empty() ? disk + " went away" : error) + "\n");
    }
    mac.description()["containers"].append(container);
    for (Json::Value &listed : mac.description()["disks"]) {
        if (listed["id"].asString() == disk) {
            listed["content"] = "Apple_APFS";
        }
    }
    changed = true;
    const std::string id = container["id"].asString();
    ToolResult result;
    result.out = "Started APFS operation on " + disk + "\nCreating a new empty APFS Container\n" +
                 "Unmounting Volumes\nSwitching " + disk + " to APFS\nCreating APFS Container\n" +
                 "Created new APFS Container " + id + "\nDisk from APFS operation: " + id +
                 "\nFinished APFS operation on " + disk + "\n";
    return result;
}

ToolResult apfsAddVolume(SimMac &mac, const std::vector<std::string> &args, bool &changed) {
    if (args.size() != 3 || args[1] != "APFS") {
        return fail("Usage:  diskutil apfs addVolume ContainerReference APFS VolumeName\n");
    }
    SimMac::Target t = mac.resolve(args[0]);
    if (t.kind != SimMac::Kind::Container) {
        return fail("Error: Could not find disk: " + args[0] + "\n");
    }
    if (!t.container->get("simApfs", false).asBool()) {
        return addApfsVolume(mac, args, changed);
    }
    const std::string uuid = (*t.container)["uuid"].asString();
    const StoreClaim claim((*t.container)["physicalStores"][0].asString());
    // Found again: waiting for the claim lets go of the Mac.
    t = mac.resolve(uuid);
    if (!claim.held() || t.kind != SimMac::Kind::Container) {
        return fail("Error: Could not find disk: " + args[0] + "\n");
    }
    const std::string containerId = (*t.container)["id"].asString();
    const std::string id = containerId + "s" + std::to_string(nextPartition(*t.container));
    (*t.container)["volumes"].append(newVolume(id, args[2]));
    std::string error;
    const bool written = writeSuperblock(mac, *t.container, error);
    // So is the write's.
    t = mac.resolve(uuid);
    if (!written || t.kind != SimMac::Kind::Container) {
        if (t.container != nullptr) {
            (*t.container)["volumes"].removeIndex((*t.container)["volumes"].size() - 1, nullptr);
        }
        return fail("Error: -69624: " + (error.empty() ? containerId + " went away" : error) +
                    "\n");
    }
    mac.mount((*t.container)["volumes"][(*t.container)["volumes"].size() - 1], "");
    changed = true;
    ToolResult result;
    result.out = "Will export new APFS Volume \"" + args[2] + "\" from APFS Container Reference " +
                 containerId + "\nStarted APFS operation on " + containerId +
                 "\nPreparing to add APFS Volume to APFS Container " + containerId +
                 "\nCreating APFS Volume\nCreated new APFS Volume " + id +
                 "\nMounting APFS Volume\nSetting volume permissions\nDisk from APFS "
                 "operation: " +
                 id + "\nFinished APFS operation on " + containerId + "\n";
    return result;
}

// Linux keeps no file flags: the Mac records them per path.
Json::Value recordFlags(SimMac &mac, const Json::Value &request, bool &changed) {
    const std::string path = request["path"].asString();
    if (path.empty() || path.front() != '/' || !std::filesystem::exists(macsim::hostPath(path))) {
        return callError("ENOENT");
    }
    mac.description()["fileFlags"][path] = request["flags"].asUInt();
    changed = true;
    Json::Value reply;
    reply["result"] = 0;
    return reply;
}

void registerAsr(CommandTable &table) {
    table.tools["asr"] = asr;
    table.calls["chflags"] = recordFlags;
    table.calls["sim_volume_write"] = volumeWrite;
    table.calls["sim_asr_read_back"] = setAsrReadBack;
}

} // namespace macsimd

// The APFS stand-in on disks of the storage stack: a container keeps its
// volumes in one superblock at its offset 0, read and written through the
// block path, and each volume's blocks in a region of the container. asr
// copies the source volumes' data (kept per snapshot in the state folder)
// into those regions.
#include "macsim/daemon/command_table.h"
#include "macsim/daemon/sim_mac.h"
#include "macsim/daemon/storage_sim.h"

#include "core/lib/log/logger.h"
#include "macsim/host_root.h"
#include "macsim/kernel/storage_stack.h"
#include "macsim/sim_disk_layout.h"
#include "macsim/sim_link.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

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

// A snapshot's content: kept when it was taken, or the fixture's content
// for snapshots older than macsimd.
std::string snapshotContent(const Json::Value &volume, const Json::Value &snapshot) {
    std::string bytes;
    if (readFileBytes(dataFolder(volume) + "/" + snapshot["uuid"].asString(), bytes)) {
        return bytes;
    }
    std::string base;
    // Only the generated start, not what was written since.
    const uint64_t size = roundUp(volume.get("dataSize", 0).asUInt64(), kBlock);
    base.assign(size, '\0');
    const uint64_t seed = seedOf(volume["uuid"].asString());
    for (uint64_t at = 0; at < size; at += kBlock) {
        fillBlock(&base[at], seed + at);
    }
    return base;
}

// Writes blocks of a source volume, as the Mac's users do: {"volume",
// "blocks": [index, ...], "seed"}.
Json::Value volumeWrite(SimMac &mac, const Json::Value &request, bool &) {
    SimMac::Target t = mac.resolve(request["volume"].asString());
    if (t.kind != SimMac::Kind::Volume) {
        return callError("ENOENT");
    }
    std::string bytes = liveContent(*t.volume);
    for (const Json::Value &index : request["blocks"]) {
        const uint64_t at = index.asUInt64() * kBlock;
        if (at + kBlock > bytes.size()) {
            bytes.resize(at + kBlock, '\0');
        }
        fillBlock(&bytes[at], request["seed"].asUInt64() * 7919 + at);
    }
    if (!writeFileBytes(dataFolder(*t.volume) + "/live", bytes)) {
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

// Set by a test: asr reads back each piece it wrote to the target at once
// and fails when the target returns other bytes. The reads follow their
// writes closely, so they often share a batch of the virtual disk's queue.
const char kReadBackKey[] = "asrReadsBack";
const uint64_t kReadBackPiece = kMiB;

bool copyPiece(SimMac &mac, const std::string &store, uint64_t at, const std::string &bytes,
               std::string &error) {
    if (!mac.description().get(kReadBackKey, false).asBool()) {
        return writeDisk(mac, store, at, bytes, error);
    }
    for (uint64_t done = 0; done < bytes.size(); done += kReadBackPiece) {
        const std::string piece = bytes.substr(done, kReadBackPiece);
        std::string back;
        if (!writeDisk(mac, store, at + done, piece, error) ||
            !readDisk(mac, store, at + done, piece.size(), back, error)) {
            return false;
        }
        if (back != piece) {
            error = "the target read back other bytes than were written at " +
                    std::to_string(at + done);
            return false;
        }
    }
    return true;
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
    Json::Value &container = *target.container;
    const std::string store = container["physicalStores"][0].asString();
    const std::string erased = (*target.volume)["id"].asString();
    uint64_t region = nextRegion(container, erased);
    const uint64_t capacity = container["capacityCeiling"].asUInt64();
    ToolResult result;
    if (!say(result, "XSTA\tstart\n")) {
        return abandoned();
    }
    Json::Value copies = Json::arrayValue;
    int partition = nextPartition(container);
    for (size_t i = 0; i < members.size(); ++i) {
        const Json::Value &member = *members[i];
        const Json::Value *snapshot =
            a.toSnapshot.empty() ? nullptr : snapshotNamed(member, a.toSnapshot);
        const std::string bytes =
            snapshot != nullptr ? snapshotContent(member, *snapshot) : liveContent(member);
        // Room to grow for the incremental copies after this one.
        const uint64_t length = std::max<uint64_t>(4 * kMiB, roundUp(bytes.size() * 2, kMiB));
        if (region + length > capacity) {
            return fail("asr: target container " + container["id"].asString() + " is too small\n");
        }
        std::string error;
        if (!say(result, "PSTT\t0\t100\tRestoring\n")) {
            return abandoned();
        }
        // In quarters, each reported as it lands.
        const uint64_t quarter = roundUp((bytes.size() + 3) / 4, kBlock);
        for (uint64_t at = 0; at < bytes.size(); at += quarter) {
            const uint64_t piece = std::min<uint64_t>(quarter, bytes.size() - at);
            if (!copyPiece(mac, store, region + at, bytes.substr(at, piece), error)) {
                result.status = 1;
                say(result, "asr: Restore failed: " + error + "\n");
                return result;
            }
            if (!say(result, "PINF\t" + std::to_string((at + piece) * 100 / bytes.size()) +
                                 "\t100\tcopying\n")) {
                return abandoned();
            }
        }
        Json::Value copy = newVolume(
            i == 0 ? erased : container["id"].asString() + "s" + std::to_string(partition++),
            member["name"].asString());
        copy["roles"] = member["roles"];
        copy["used"] = Json::UInt64(bytes.size());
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
    Json::Value kept = Json::arrayValue;
    for (const Json::Value &volume : container["volumes"]) {
        if (volume["id"].asString() != erased) {
            kept.append(volume);
        }
    }
    for (const Json::Value &copy : copies) {
        kept.append(copy);
    }
    container["volumes"] = kept;
    changed = true;
    std::string error;
    if (!writeSuperblock(mac, container, error)) {
        result.status = 1;
        say(result, "asr: Restore failed: " + error + "\n");
    }
    return result;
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
    const std::string before = snapshotContent(*source.volume, *from);
    const std::string after = snapshotContent(*source.volume, *to);
    const std::string store = (*target.container)["physicalStores"][0].asString();
    const uint64_t region = volume["region"][0].asUInt64();
    if (after.size() > volume["region"][1].asUInt64()) {
        return fail("asr: target " + a.target + " is too small\n");
    }
    std::vector<uint64_t> unchanged;
    std::vector<uint64_t> changedBlocks;
    for (uint64_t at = 0; at < after.size(); at += kBlock) {
        if (at + kBlock <= before.size() && before.compare(at, kBlock, after, at, kBlock) == 0) {
            unchanged.push_back(at);
        } else {
            changedBlocks.push_back(at);
        }
    }
    ToolResult result;
    if (!say(result, "XSTA\tstart\nPSTT\t0\t100\tRestoring\n")) {
        return abandoned();
    }
    // What the target holds of the unchanged blocks must be the base: a
    // stale copy there would spoil the new one.
    const size_t stride =
        std::max<size_t>(1, (unchanged.size() + kReadBackSample - 1) / kReadBackSample);
    for (size_t i = 0; i < unchanged.size(); i += stride) {
        std::string block;
        std::string error;
        if (!readDisk(mac, store, region + unchanged[i], kBlock, block, error)) {
            result.status = 1;
            say(result, "asr: Restore failed: " + error + "\n");
            return result;
        }
        if (block.compare(0, kBlock, before, unchanged[i], kBlock) != 0) {
            result.status = 1;
            say(result, "ERROR: Restore failed: the target does not match the source snapshot \"" +
                            a.fromSnapshot + "\" (49244)\n");
            return result;
        }
    }
    for (uint64_t at : changedBlocks) {
        std::string error;
        if (!copyPiece(mac, store, region + at, after.substr(at, kBlock), error)) {
            result.status = 1;
            say(result, "asr: Restore failed: " + error + "\n");
            return result;
        }
    }
    if (!say(result, "PINF\t50\t100\tcopying\n")) {
        return abandoned();
    }
    Json::Value taken;
    taken["name"] = a.toSnapshot;
    taken["uuid"] = SimMac::newUuid();
    taken["xid"] = Json::UInt64(nextXid(mac));
    taken["created"] = Json::Int64(std::time(nullptr));
    volume["snapshots"].append(taken);
    volume["used"] = Json::UInt64(after.size());
    changed = true;
    std::string error;
    if (!writeSuperblock(mac, *target.container, error)) {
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
    SimMac::Target source = mac.resolve(a.source);
    if (source.kind != SimMac::Kind::Volume || source.container->get("simApfs", false).asBool()) {
        return fail("asr: Couldn't find source " + a.source + "\n");
    }
    SimMac::Target target = mac.resolve(a.target);
    if (target.kind != SimMac::Kind::Volume || !target.container->get("simApfs", false).asBool()) {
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
    const Json::Value *store = findDisk(mac, disk);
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
    std::string error;
    if (!writeSuperblock(mac, container, error)) {
        VANE_LOG(ERROR, "macsimd", "cannot keep container %s: %s",
                 container["id"].asString().c_str(), error.c_str());
    }
}

void snapshotTaken(const Json::Value &volume, const Json::Value &snapshot) {
    if (!volume.isMember("dataSize") && !std::filesystem::exists(dataFolder(volume) + "/live")) {
        return;
    }
    writeFileBytes(dataFolder(volume) + "/" + snapshot["uuid"].asString(), liveContent(volume));
}

ToolResult apfsCreateContainer(SimMac &mac, const std::vector<std::string> &args, bool &changed) {
    if (args.size() != 1) {
        return fail("Usage:  diskutil apfs createContainer MediaDevice\n");
    }
    const std::string disk = stripDev(args[0]);
    const Json::Value *store = findDisk(mac, disk);
    if (store == nullptr || !store->isMember("rawImage")) {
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
    if (!writeSuperblock(mac, container, error)) {
        macsim::kernel::StorageStack::instance().releaseDiskNumber(number);
        return fail("Error: -69808: " + error + "\n");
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
    Json::Value &container = *t.container;
    if (!container.get("simApfs", false).asBool()) {
        return addApfsVolume(mac, args, changed);
    }
    const std::string id =
        container["id"].asString() + "s" + std::to_string(nextPartition(container));
    container["volumes"].append(newVolume(id, args[2]));
    Json::Value &added = container["volumes"][container["volumes"].size() - 1];
    std::string error;
    if (!writeSuperblock(mac, container, error)) {
        container["volumes"].removeIndex(container["volumes"].size() - 1, nullptr);
        return fail("Error: -69624: " + error + "\n");
    }
    mac.mount(added, "");
    changed = true;
    ToolResult result;
    result.out = "Will export new APFS Volume \"" + args[2] + "\" from APFS Container Reference " +
                 container["id"].asString() + "\nStarted APFS operation on " +
                 container["id"].asString() + "\nPreparing to add APFS Volume to APFS Container " +
                 container["id"].asString() + "\nCreating APFS Volume\nCreated new APFS Volume " +
                 id +
                 "\nMounting APFS Volume\nSetting volume permissions\nDisk from APFS "
                 "operation: " +
                 id + "\nFinished APFS operation on " + container["id"].asString() + "\n";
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

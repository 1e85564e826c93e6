/*
 * Holds the simulated Mac as one JSON document, loaded from the state file or seeded once from a
 * fixture, and written back whole by save() through a temporary file and rename. resolve() and
 * volumeForPath() turn device names and paths into Target pointers into that document, and the
 * container and disk helpers build on resolve(). mounts(), mount() and unmount() read and edit
 * each volume's mountPoint and snapshotMounted fields, and mirror mount folders below the host
 * root.
 */
#include "macsim/daemon/sim_mac.h"

#include "macsim/host_root.h"

#include <json/reader.h>
#include <json/writer.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <unistd.h>

namespace macsimd {

namespace {

// Fails with error set when the file cannot be opened, does not parse, or parses to something
// other than an object.
bool readJson(const std::string &path, Json::Value &value, std::string &error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    Json::CharReaderBuilder builder;
    std::string errors;
    if (!Json::parseFromStream(builder, in, &value, &errors) || !value.isObject()) {
        error = "bad JSON in " + path + ": " + errors;
        return false;
    }
    return true;
}

// fsyncs the parent folder of path, so that a rename into it reaches the disk and not just the
// file's data; false if the folder cannot be opened or synced.
bool syncFolderOf(const std::string &path) {
    const std::string folder = std::filesystem::path(path).parent_path().string();
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// "/dev/disk3s1" becomes "disk3s1"; any other text is returned unchanged.
std::string stripDev(const std::string &name) {
    return name.compare(0, 5, "/dev/") == 0 ? name.substr(5) : name;
}

} // namespace

// An existing state file wins, so changes saved by earlier runs survive a restart. The fixture is
// read only when there is no state file, and it is saved at once so later opens use the state
// file. m_statePath is set first because save() writes there.
bool SimMac::open(const std::string &statePath, const std::string &fixturePath,
                  std::string &error) {
    m_statePath = statePath;
    if (::access(statePath.c_str(), F_OK) == 0) {
        return readJson(statePath, m_mac, error);
    }
    if (fixturePath.empty()) {
        error = "no state in " + statePath + " and no fixture given";
        return false;
    }
    return readJson(fixturePath, m_mac, error) && save(error);
}

// Writes "<state>.tmp" with mode 0600, fsyncs it, renames it over the state file and fsyncs the
// folder, so the state path holds either the old or the new document. Each failing step returns
// false with error set.
bool SimMac::save(std::string &error) const {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    const std::string text = Json::writeString(builder, m_mac) + "\n";
    const std::string temporary = m_statePath + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot write " + temporary + ": " + std::strerror(errno);
        return false;
    }
    // write() may take fewer bytes than asked, so done advances by each count; EINTR retries, and
    // a zero return counts as failure so the loop cannot spin.
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            error = "cannot write " + temporary + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    // Short-circuiting keeps the order: no rename before the data is synced, and no folder sync
    // before the rename.
    if (!synced || std::rename(temporary.c_str(), m_statePath.c_str()) != 0 ||
        !syncFolderOf(m_statePath)) {
        error = "cannot save " + m_statePath + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

std::vector<Json::Value *> SimMac::containers() {
    std::vector<Json::Value *> result;
    for (Json::Value &container : m_mac["containers"]) {
        result.push_back(&container);
    }
    return result;
}

std::vector<Json::Value *> SimMac::wholeDisks() {
    std::vector<Json::Value *> result;
    for (Json::Value &disk : m_mac["disks"]) {
        result.push_back(&disk);
    }
    return result;
}

// Only stores[0] is compared: a container with stores ["disk0s2", "disk1s2"] matches "disk0s2" but
// not "disk1s2".
Json::Value *SimMac::containerOnPartition(const std::string &partitionId) {
    for (Json::Value *container : containers()) {
        const Json::Value &stores = (*container)["physicalStores"];
        if (!stores.empty() && stores[0].asString() == partitionId) {
            return container;
        }
    }
    return nullptr;
}

// resolve() sets Target::disk only for a disk or a partition, so null means either no stores or a
// first store that names neither.
Json::Value *SimMac::diskOfContainer(const Json::Value &container) {
    const Json::Value &stores = container["physicalStores"];
    if (stores.empty()) {
        return nullptr;
    }
    Target store = resolve(stores[0].asString());
    return store.disk;
}

const Json::Value *SimMac::groupOfVolume(const Json::Value &container,
                                         const std::string &volumeId) const {
    for (const Json::Value &group : container["volumeGroups"]) {
        for (const Json::Value &member : group["volumes"]) {
            if (member.asString() == volumeId) {
                return &group;
            }
        }
    }
    return nullptr;
}

// Searches in a fixed order and the first hit wins: each disk by id or uuid followed by its
// partitions, then containers, then volumes by id, uuid, snapshot device or mount point. A disk
// and a volume sharing a name therefore resolve to the disk. An empty name, including a bare
// "/dev/", gives Kind::None.
SimMac::Target SimMac::resolve(const std::string &rawName) {
    Target target;
    const std::string name = stripDev(rawName);
    if (name.empty()) {
        return target;
    }
    for (Json::Value &disk : m_mac["disks"]) {
        if (disk["id"].asString() == name || disk["uuid"].asString() == name) {
            target.kind = Kind::Disk;
            target.disk = &disk;
            return target;
        }
        for (Json::Value &partition : disk["partitions"]) {
            if (partition["id"].asString() == name || partition["uuid"].asString() == name) {
                target.kind = Kind::Partition;
                target.disk = &disk;
                target.partition = &partition;
                return target;
            }
        }
    }
    // A name starting with "/" but not "/dev/" is a mount point and can match only a volume's
    // mountPoint, never a container or volume id: "/Volumes/Data" is a path, "/dev/disk3s1" is
    // not.
    const bool isPath = rawName.front() == '/' && rawName.compare(0, 5, "/dev/") != 0;
    for (Json::Value &container : m_mac["containers"]) {
        if (!isPath &&
            (container["id"].asString() == name || container["uuid"].asString() == name)) {
            target.kind = Kind::Container;
            target.container = &container;
            return target;
        }
        for (Json::Value &volume : container["volumes"]) {
            const bool mounted = !volume["mountPoint"].asString().empty();
            const bool byName =
                !isPath && (volume["id"].asString() == name || volume["uuid"].asString() == name);
            // The snapshot device is the volume's device plus "s1", as mountDevice() builds it, so
            // "disk3s1s1" finds volume disk3s1 only while its snapshot is mounted.
            const bool bySnapshot = !isPath && mounted && volume["snapshotMounted"].asBool() &&
                                    mountDevice(volume) == "/dev/" + name;
            const bool byMountPoint =
                isPath && mounted && volume["mountPoint"].asString() == rawName;
            if (byName || bySnapshot || byMountPoint) {
                target.kind = Kind::Volume;
                target.container = &container;
                target.volume = &volume;
                // Reaching a volume through its mount point also counts as via the snapshot while
                // the snapshot is mounted, since the snapshot is what is mounted there.
                target.viaSnapshot =
                    bySnapshot || (byMountPoint && volume["snapshotMounted"].asBool());
                return target;
            }
        }
    }
    return target;
}

// Takes the longest mount point that equals macPath or prefixes it up to a "/"; "/" holds every
// path. For "/Volumes/Data/x" with mounts "/" and "/Volumes/Data", the second wins (13 characters
// against 1), while "/Volumes/Database" is not inside "/Volumes/Data". Ties keep the first found.
SimMac::Target SimMac::volumeForPath(const std::string &macPath) {
    Target best;
    size_t bestLength = 0;
    for (Json::Value &container : m_mac["containers"]) {
        for (Json::Value &volume : container["volumes"]) {
            const std::string point = volume["mountPoint"].asString();
            if (point.empty()) {
                continue;
            }
            const bool inside =
                point == "/" || macPath == point ||
                (macPath.compare(0, point.size(), point) == 0 && macPath[point.size()] == '/');
            if (inside && (best.volume == nullptr || point.size() > bestLength)) {
                best.kind = Kind::Volume;
                best.container = &container;
                best.volume = &volume;
                bestLength = point.size();
            }
        }
    }
    return best;
}

std::string SimMac::mountDevice(const Json::Value &volume) {
    return "/dev/" + volume["id"].asString() + (volume["snapshotMounted"].asBool() ? "s1" : "");
}

bool SimMac::isBootVolume(const Json::Value &volume) const {
    return volume["id"].asString() == m_mac["bootVolume"].asString();
}

// Order: the root volume, devfs, the other mounted volumes, then partitions with a mount point.
// Volume sizes come from the container, so volumes sharing a container report the same blocks and
// freeBlocks.
Json::Value SimMac::mounts() {
    Json::Value list = Json::arrayValue;
    auto add = [&](const Json::Value &volume, const Json::Value &container) {
        // With fragmentSize 4096 (the default), capacityCeiling 409600, capacityFree 40960 and
        // used 65536: blocks 100, freeBlocks 10, freeFiles 10, and files 10 + 65536 / 32768 = 12.
        const uint64_t blockSize = volume.get("fragmentSize", 4096).asUInt64();
        const uint64_t ceiling = container["capacityCeiling"].asUInt64();
        const uint64_t free = container["capacityFree"].asUInt64();
        Json::Value mount;
        mount["device"] = mountDevice(volume);
        mount["mountPoint"] = volume["mountPoint"];
        mount["fsType"] = volume.get("fileSystem", "apfs");
        // A sealed system snapshot, or a system volume mounted read-only
        // itself (macOS 10.15).
        const bool readOnly = volume["snapshotMounted"].asBool() || volume["readOnly"].asBool();
        mount["readOnly"] = readOnly;
        mount["blockSize"] = Json::UInt64(blockSize);
        mount["blocks"] = Json::UInt64(ceiling / blockSize);
        mount["freeBlocks"] = Json::UInt64(free / blockSize);
        mount["usedBytes"] = volume["used"];
        mount["files"] = Json::UInt64(free / blockSize + volume["used"].asUInt64() / 32768);
        mount["freeFiles"] = Json::UInt64(free / blockSize);
        // An unset fileSystem gives "apfs, local, journaled"; a mounted snapshot gives "apfs,
        // sealed, local, read-only, journaled".
        std::string options = mount["fsType"].asString();
        if (volume["snapshotMounted"].asBool()) {
            options += ", sealed";
        }
        options += ", local";
        if (readOnly) {
            options += ", read-only";
        }
        options += ", journaled";
        mount["options"] = options;
        mount["volume"] = volume["id"];
        list.append(mount);
    };
    for (const Json::Value *container : containers()) {
        for (const Json::Value &volume : (*container)["volumes"]) {
            if (volume["mountPoint"].asString() == "/") {
                add(volume, *container);
            }
        }
    }
    Json::Value devfs;
    devfs["device"] = "devfs";
    devfs["mountPoint"] = "/dev";
    devfs["fsType"] = "devfs";
    devfs["readOnly"] = false;
    devfs["blockSize"] = 512;
    devfs["blocks"] = 401;
    devfs["freeBlocks"] = 0;
    devfs["usedBytes"] = 401 * 512;
    devfs["files"] = 694;
    devfs["freeFiles"] = 0;
    devfs["options"] = "devfs, local, nobrowse";
    list.append(devfs);
    for (const Json::Value *container : containers()) {
        for (const Json::Value &volume : (*container)["volumes"]) {
            const std::string point = volume["mountPoint"].asString();
            if (!point.empty() && point != "/") {
                add(volume, *container);
            }
        }
    }
    // The image-file volumes of the storage stack's disks.
    for (const Json::Value &disk : m_mac["disks"]) {
        for (const Json::Value &partition : disk["partitions"]) {
            const std::string point = partition["mountPoint"].asString();
            if (point.empty()) {
                continue;
            }
            // Reported half full: an 8388608-byte partition gives 2048 blocks, 1024 free blocks
            // and 4194304 used bytes.
            const uint64_t size = partition["size"].asUInt64();
            Json::Value mount;
            mount["device"] = "/dev/" + partition["id"].asString();
            mount["mountPoint"] = point;
            mount["fsType"] = "hfs";
            mount["readOnly"] = false;
            mount["blockSize"] = 4096;
            mount["blocks"] = Json::UInt64(size / 4096);
            mount["freeBlocks"] = Json::UInt64(size / 4096 / 2);
            mount["usedBytes"] = Json::UInt64(size / 2);
            mount["files"] = 1024;
            mount["freeFiles"] = 1000;
            mount["options"] = "hfs, local, journaled";
            mount["volume"] = partition["id"];
            list.append(mount);
        }
    }
    return list;
}

// With no requested point, the volume goes to "/Volumes/<name>", numbered while another volume is
// mounted exactly there: with "/Volumes/Data" and "/Volumes/Data 1" taken, it gets "/Volumes/Data
// 2". A requested point is used without that check. A failure to create the folder is ignored, and
// the point is still recorded and returned.
std::string SimMac::mount(Json::Value &volume, const std::string &requested) {
    std::string point = requested;
    if (point.empty()) {
        const std::string base = "/Volumes/" + volume["name"].asString();
        point = base;
        for (int n = 1; volumeForPath(point).volume != nullptr &&
                        volumeForPath(point).volume->get("mountPoint", "").asString() == point;
             ++n) {
            point = base + " " + std::to_string(n);
        }
    }
    volume["mountPoint"] = point;
    std::error_code ignored;
    std::filesystem::create_directories(macsim::hostPath(point), ignored);
    return point;
}

// Clearing snapshotMounted along with the mount point means a later mount shows the live volume's
// device. Only folders under /Volumes are removed, and rmdir leaves a non-empty one in place.
void SimMac::unmount(Json::Value &volume) {
    const std::string point = volume["mountPoint"].asString();
    volume["mountPoint"] = "";
    volume["snapshotMounted"] = false;
    if (point.compare(0, 9, "/Volumes/") == 0) {
        // Only an empty folder goes, as the Mac does with its mount points.
        ::rmdir(macsim::hostPath(point).c_str());
    }
}

// Covers volumes only, not partitions' mount points; creation errors are ignored.
void SimMac::createMountFolders() {
    for (const Json::Value *container : containers()) {
        for (const Json::Value &volume : (*container)["volumes"]) {
            const std::string point = volume["mountPoint"].asString();
            if (!point.empty()) {
                std::error_code ignored;
                std::filesystem::create_directories(macsim::hostPath(point), ignored);
            }
        }
    }
}

// Creates the file empty with mode 0644 only if it is missing; an existing file is not truncated.
// O_NOFOLLOW makes the open fail when the last component is a symbolic link. Errors are ignored.
void SimMac::createPrivacyDatabase() {
    if (!m_mac["host"]["fullDiskAccess"].asBool()) {
        return;
    }
    const std::string path = macsim::hostPath("/Library/Application Support/com.apple.TCC/TCC.db");
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ::close(fd);
    }
}

// Formats 128 bits from a generator seeded once per process as 8-4-4-4-12 upper-case hex. The
// third group is forced to 4xxx, and the top bits of the fourth are forced to 10, so it starts
// with 8, 9, A or B.
std::string SimMac::newUuid() {
    static std::mt19937_64 generator{std::random_device{}()};
    const uint64_t high = generator();
    const uint64_t low = generator();
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%012llX",
                  static_cast<unsigned>(high >> 32), static_cast<unsigned>((high >> 16) & 0xFFFF),
                  static_cast<unsigned>(0x4000 | (high & 0x0FFF)),
                  static_cast<unsigned>(0x8000 | ((low >> 48) & 0x3FFF)),
                  static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFULL));
    return text;
}

} // namespace macsimd

/*
 * Keeps the simulated Mac's disk list in step with the media the storage stack reports, and serves
 * block I/O, image-file mounts and the hfsdump and hdiutil tools on top of that list. startStorage
 * must run first: it stores the Mac and its lock in globals, drops virtual and image disks left
 * from a previous run, sets the first free disk number and installs a listener that starts a probe
 * or gone thread for each media event. Those threads take the lock themselves and check that the
 * medium is still the same before they change the description, while tool handlers run with the
 * lock already held. Block reads and writes resolve a disk to a medium and an offset under the
 * lock, then let go of it with MacUnlocked for the transfer.
 */
#include "macsim/daemon/storage_sim.h"

#include "macsim/daemon/mac_lock.h"
#include "macsim/daemon/plist_text.h"
#include "macsim/daemon/sim_mac.h"

#include "core/lib/log/logger.h"
#include "macsim/host_root.h"
#include "macsim/kernel/storage_stack.h"
#include "macsim/sim_disk_layout.h"

#include <algorithm>
#include <cctype>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace macsimd {

namespace {

namespace layout = macsim::layout;
using macsim::kernel::StorageStack;

// Set by startStorage; probe and gone run on detached threads with no caller, and reach the Mac
// and its lock only through these.
SimMac *g_mac = nullptr;
std::mutex *g_lock = nullptr;

// Block requests go down in pieces that a pop of the daemon always holds.
const uint64_t kChunk = 1u << 20;

// Reads the first run of digits in an id: "disk4s2" gives 4 and "disk12" gives 12, while an id
// with no digits gives 0.
int diskNumber(const std::string &id) {
    size_t i = 0;
    while (i < id.size() && !std::isdigit(static_cast<unsigned char>(id[i]))) {
        ++i;
    }
    int number = 0;
    while (i < id.size() && std::isdigit(static_cast<unsigned char>(id[i]))) {
        number = number * 10 + (id[i++] - '0');
    }
    return number;
}

// Tool failure with the text on stderr; status defaults to 1, and usage errors pass 64.
ToolResult fail(const std::string &text, int status = 1) {
    ToolResult result;
    result.status = status;
    result.err = text;
    return result;
}

// A failed save is only logged, so the change stays in memory even when it is not written.
void saveLocked(SimMac &mac) {
    std::string error;
    if (!mac.save(error)) {
        VANE_LOG(ERROR, "macsimd", "%s", error.c_str());
    }
}

// Removes disks by id, with the containers whose store is one of them.
void forgetDisks(SimMac &mac, std::vector<std::string> ids) {
    Json::Value &description = mac.description();
    // Images attached from a disk that goes go with it.
    for (size_t i = 0; i < ids.size(); ++i) {
        for (const Json::Value &disk : description["disks"]) {
            if (disk["rawImage"]["disk"].asString() == ids[i]) {
                ids.push_back(disk["id"].asString());
            }
        }
    }
    auto listed = [&ids](const std::string &id) {
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    };
    Json::Value keptContainers = Json::arrayValue;
    for (const Json::Value &container : description["containers"]) {
        // A container goes with its disk when its first physical store is listed; its folders
        // under /Volumes/ are removed and its disk number is handed back.
        const std::string store = container["physicalStores"].get(0u, "").asString();
        if (listed(store)) {
            for (const Json::Value &volume : container["volumes"]) {
                const std::string point = volume["mountPoint"].asString();
                if (point.compare(0, 9, "/Volumes/") == 0) {
                    ::rmdir(macsim::hostPath(point).c_str());
                }
            }
            StorageStack::instance().releaseDiskNumber(diskNumber(container["id"].asString()));
        } else {
            keptContainers.append(container);
        }
    }
    description["containers"] = keptContainers;
    Json::Value keptDisks = Json::arrayValue;
    for (Json::Value &disk : description["disks"]) {
        if (!listed(disk["id"].asString())) {
            keptDisks.append(disk);
            continue;
        }
        // Each partition of a dropped disk is unmounted first, which records its file length and
        // removes its mount folder.
        for (Json::Value &partition : disk["partitions"]) {
            unmountPartition(partition);
        }
        // Only image disks hand their number back here; the number of a virtual disk is not
        // released.
        if (disk.isMember("rawImage")) {
            StorageStack::instance().releaseDiskNumber(diskNumber(disk["id"].asString()));
        }
    }
    description["disks"] = keptDisks;
}

// True when the stack still has a medium under that BSD name with the same media name and size;
// probe and gone use it to drop events that a later attach or detach has overtaken.
bool sameMedia(const StorageStack::Media &media) {
    StorageStack::Media now;
    return StorageStack::instance().findMedia(media.bsdName, &now) &&
           now.mediaName == media.mediaName && now.size == media.size;
}

// Reads the partition table of a new medium, and the volume of its image
// file, then lists the disk.
void probe(StorageStack::Media media) {
    Json::Value disk;
    disk["id"] = media.bsdName;
    disk["mediaName"] = media.mediaName;
    disk["bus"] = "Virtual Interface";
    disk["internal"] = false;
    disk["removable"] = false;
    disk["solidState"] = false;
    disk["size"] = Json::UInt64(media.size);
    disk["blockSize"] = Json::UInt64(media.blockSize);
    disk["partitions"] = Json::arrayValue;
    disk["virtual"] = true;
    std::string table(layout::kTableBytes, '\0');
    std::vector<layout::Partition> partitions;
    // The table is read only from a medium at least kTableBytes long; a short, unreadable or
    // unparsable table lists the disk with empty content and no partitions.
    if (media.size >= layout::kTableBytes &&
        StorageStack::instance().read(media.bsdName, 0, table.data(), table.size()) ==
            kIOReturnSuccess &&
        layout::parsePartitionTable(table, partitions)) {
        disk["content"] = "GUID_partition_scheme";
        int index = 0;
        for (const layout::Partition &found : partitions) {
            Json::Value partition;
            // Partitions are numbered from 1 in table order, so the first one on disk3 is disk3s1.
            partition["id"] = media.bsdName + "s" + std::to_string(++index);
            partition["uuid"] = found.uuid;
            partition["offset"] = Json::UInt64(found.offset);
            partition["size"] = Json::UInt64(found.size);
            // EFI and HFS types get their macOS content names, and any other type is shown as its
            // raw type string.
            partition["content"] = found.type == layout::kEfiType   ? "EFI"
                                   : found.type == layout::kHfsType ? "Apple_HFS"
                                                                    : found.type;
            const uint64_t at = layout::markerOffset(found);
            std::string block(layout::kBlockSize, '\0');
            Json::Value marker;
            // Only an HFS partition whose marker block fits on the medium and parses gets a
            // volume; its empty mountPoint marks it as probed but not mounted.
            if (found.type == layout::kHfsType && at + block.size() <= media.size &&
                StorageStack::instance().read(media.bsdName, at, block.data(), block.size()) ==
                    kIOReturnSuccess &&
                layout::parseMarker(block, marker)) {
                partition["volume"] = marker;
                partition["mountPoint"] = "";
            }
            disk["partitions"].append(partition);
        }
    } else {
        disk["content"] = "";
    }
    // The reads above run without the lock. The lock is taken only to publish, and a medium that
    // changed in the meantime leaves the description alone.
    std::lock_guard<std::mutex> lock(*g_lock);
    if (!sameMedia(media)) {
        return;
    }
    // An older entry with the same id, and any images attached from it, are removed before the new
    // entry is appended.
    forgetDisks(*g_mac, {media.bsdName});
    g_mac->description()["disks"].append(disk);
    saveLocked(*g_mac);
}

// Forgets a virtual disk only when the stack no longer has the same medium under that id, so a
// detach that is followed by a fresh attach under the same name does not remove the new disk.
void gone(StorageStack::Media media) {
    std::lock_guard<std::mutex> lock(*g_lock);
    for (const Json::Value &disk : g_mac->description()["disks"]) {
        if (disk["id"].asString() == media.bsdName && disk["virtual"].asBool() &&
            !sameMedia(media)) {
            forgetDisks(*g_mac, {media.bsdName});
            saveLocked(*g_mac);
            return;
        }
    }
}

Json::Value *findDiskEntry(SimMac &mac, const std::string &id) {
    for (Json::Value &disk : mac.description()["disks"]) {
        if (disk["id"].asString() == id) {
            return &disk;
        }
    }
    return nullptr;
}

// Where a disk's bytes live: the virtual disk and the offset on it.
bool blockTarget(SimMac &mac, const std::string &rawId, uint64_t offset, uint64_t length,
                 std::string &medium, uint64_t &at, std::string &error) {
    // Accepts both "/dev/disk4" and "disk4"; only virtual disks and attached images qualify.
    const std::string id = rawId.compare(0, 5, "/dev/") == 0 ? rawId.substr(5) : rawId;
    const Json::Value *disk = findDiskEntry(mac, id);
    if (disk == nullptr || !((*disk)["virtual"].asBool() || disk->isMember("rawImage"))) {
        error = id + " is not a disk of the storage stack";
        return false;
    }
    const uint64_t size = (*disk)["size"].asUInt64();
    // Written as length > size - offset so that offset plus length cannot wrap; both must be whole
    // sectors. On a disk of 8 sectors, offset 7 sectors with length 1 passes, while length 2
    // fails.
    if (offset > size || length > size - offset || offset % layout::kSectorSize != 0 ||
        length % layout::kSectorSize != 0) {
        error = "bad range on " + id;
        return false;
    }
    if ((*disk)["virtual"].asBool()) {
        medium = id;
        at = offset;
        return true;
    }
    // An image disk maps onto the disk that holds its file, shifted by the file's offset: offset
    // 4096 on an image at fileOffset 1048576 goes to byte 1052672 of that disk.
    medium = (*disk)["rawImage"]["disk"].asString();
    at = (*disk)["rawImage"]["offset"].asUInt64() + offset;
    return true;
}

// The volume of a partition mounted at the folder that holds `path`.
Json::Value *partitionHolding(SimMac &mac, const std::string &path, std::string &file) {
    for (Json::Value &disk : mac.description()["disks"]) {
        for (Json::Value &partition : disk["partitions"]) {
            const std::string point = partition["mountPoint"].asString();
            if (!point.empty() && path.size() > point.size() + 1 &&
                path.compare(0, point.size(), point) == 0 && path[point.size()] == '/') {
                file = path.substr(point.size() + 1);
                return &partition;
            }
        }
    }
    return nullptr;
}

// hfsdump <device> read /<file>: the file's extents on the whole disk.
ToolResult hfsdump(SimMac &mac, const std::vector<std::string> &args, bool &) {
    if (args.size() != 3 || args[1] != "read") {
        return fail("usage: hfsdump <device> read <path>\n", 64);
    }
    std::string id = args[0].compare(0, 5, "/dev/") == 0 ? args[0].substr(5) : args[0];
    // The slice suffix is searched for from index 4, past the "disk" prefix. disk4s2 gives the
    // whole disk disk4 and matches only partition disk4s2, while plain disk4 looks at every
    // partition with a volume, and the first one decides.
    const size_t slice = id.find('s', 4);
    const std::string whole = slice == std::string::npos ? id : id.substr(0, slice);
    Json::Value *disk = findDiskEntry(mac, whole);
    if (disk == nullptr) {
        return fail("hfsdump: " + args[0] + ": No such file or directory\n");
    }
    for (Json::Value &partition : (*disk)["partitions"]) {
        if (!partition.isMember("volume") ||
            (slice != std::string::npos && partition["id"].asString() != id)) {
            continue;
        }
        const std::string wanted = "/" + partition["volume"]["fileName"].asString();
        if (args[2] != wanted) {
            return fail("hfsdump: " + args[2] + ": file not found\n");
        }
        // Length is the live file size when the volume is mounted, otherwise the recorded
        // fileSize, otherwise fileLength. It is rounded up to whole blocks, so one block plus one
        // byte reports two blocks.
        uint64_t length =
            partition["volume"].get("fileSize", partition["volume"]["fileLength"]).asUInt64();
        const std::string point = partition["mountPoint"].asString();
        struct stat info {};
        if (!point.empty() && ::stat(macsim::hostPath(point + wanted).c_str(), &info) == 0) {
            length = static_cast<uint64_t>(info.st_size);
        }
        const uint64_t rounded =
            (length + layout::kBlockSize - 1) / layout::kBlockSize * layout::kBlockSize;
        ToolResult result;
        result.out = "file: " + wanted +
                     "\nin_extents[0]: " + partition["volume"]["fileOffset"].asString() + " " +
                     std::to_string(rounded) + "\n";
        return result;
    }
    return fail("hfsdump: " + args[0] + ": no HFS+ volume\n");
}

ToolResult rawAttach(SimMac &mac, const std::string &rawPath, bool &changed) {
    const std::string path = macPathOf(rawPath);
    std::string file;
    Json::Value *partition = partitionHolding(mac, path, file);
    struct stat info {};
    if (partition == nullptr || file != (*partition)["volume"]["fileName"].asString() ||
        ::stat(macsim::hostPath(path).c_str(), &info) != 0) {
        return fail("hdiutil: attach failed - No such file or directory\n");
    }
    // The file size is cut down to whole sectors, and it must be nonzero and at most the extent's
    // fileLength plus one block.
    const uint64_t size =
        static_cast<uint64_t>(info.st_size) / layout::kSectorSize * layout::kSectorSize;
    const uint64_t room = (*partition)["volume"]["fileLength"].asUInt64() + layout::kBlockSize;
    if (size == 0 || size > room) {
        return fail("hdiutil: attach failed - image larger than its extent\n");
    }
    const std::string medium = (*partition)["id"].asString();
    // rawImage names the whole disk that carries the partition (disk4, not disk4s2), together with
    // the file's offset on it.
    const std::string whole = medium.substr(0, medium.find('s', 4));
    // Reserved before the claim; the failure paths after this release it, either directly or
    // through forgetDisks.
    const int number = StorageStack::instance().reserveDiskNumber();
    Json::Value disk;
    disk["id"] = "disk" + std::to_string(number);
    disk["mediaName"] = "Disk Image";
    disk["bus"] = "Disk Image";
    disk["internal"] = false;
    disk["removable"] = false;
    disk["size"] = Json::UInt64(size);
    disk["blockSize"] = 512;
    disk["content"] = "";
    disk["partitions"] = Json::arrayValue;
    disk["rawImage"]["disk"] = whole;
    disk["rawImage"]["offset"] = (*partition)["volume"]["fileOffset"];
    disk["rawImage"]["path"] = path;
    // No tool makes a container on the disk while its superblock is read.
    const StoreClaim claim(disk["id"].asString());
    if (!claim.held()) {
        StorageStack::instance().releaseDiskNumber(number);
        return fail("hdiutil: attach failed - interrupted\n");
    }
    // Listed before its container is read. A load error removes the disk again, while finding no
    // container (false with an empty error) keeps it as a plain raw disk.
    mac.description()["disks"].append(disk);
    changed = true;
    std::string error;
    if (loadContainer(mac, disk["id"].asString(), error)) {
        for (Json::Value &listed : mac.description()["disks"]) {
            if (listed["id"] == disk["id"]) {
                listed["content"] = "Apple_APFS";
            }
        }
    } else if (!error.empty()) {
        forgetDisks(mac, {disk["id"].asString()});
        return fail("hdiutil: attach failed - " + error + "\n");
    }
    // Plist reply with a single system entity that gives the dev entry and is marked as not
    // mountable.
    Json::Value entity;
    entity["dev-entry"] = "/dev/" + disk["id"].asString();
    entity["potentially-mountable"] = false;
    Json::Value answer;
    answer["system-entities"].append(entity);
    ToolResult result;
    result.out = toPlistXml(answer);
    return result;
}

ToolResult rawDetach(SimMac &mac, const std::vector<std::string> &args, bool &changed) {
    // The device is the last argument, both in "detach disk5" and in "detach -force disk5".
    const std::string id =
        args.back().compare(0, 5, "/dev/") == 0 ? args.back().substr(5) : args.back();
    // A copy or a superblock going to the disk ends first.
    const StoreClaim claim(id);
    if (!claim.held()) {
        return fail("hdiutil: detach failed - interrupted\n");
    }
    const Json::Value *disk = findDiskEntry(mac, id);
    // Only attached images detach; a virtual or internal disk is reported as missing.
    if (disk == nullptr || !disk->isMember("rawImage")) {
        return fail("hdiutil: detach failed - No such file or directory\n");
    }
    forgetDisks(mac, {id});
    changed = true;
    ToolResult result;
    result.out = "\"" + id + "\" ejected.\n";
    return result;
}

// Only two exact argument forms are simulated: the raw-image attach with -nomount and -plist, and
// detach with an optional -force before the device.
ToolResult hdiutil(SimMac &mac, const std::vector<std::string> &args, bool &changed) {
    if (args.size() == 6 && args[0] == "attach" && args[1] == "-imagekey" &&
        args[2] == "diskimage-class=CRawDiskImage" && args[3] == "-nomount" &&
        args[5] == "-plist") {
        return rawAttach(mac, args[4], changed);
    }
    if ((args.size() == 2 || (args.size() == 3 && args[1] == "-force")) && args[0] == "detach") {
        return rawDetach(mac, args, changed);
    }
    return fail("hdiutil: this use is not simulated\n");
}

} // namespace

// Strips the sandbox root only at a path-component boundary: with root /sb, /sb/Volumes/X becomes
// /Volumes/X, while /sbx/a and /sb itself stay as given. With root / nothing changes.
std::string macPathOf(const std::string &path) {
    const std::string root = macsim::hostRoot();
    if (root != "/" && path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
        path[root.size()] == '/') {
        return path.substr(root.size());
    }
    return path;
}

void startStorage(SimMac &mac, std::mutex &lock) {
    g_mac = &mac;
    g_lock = &lock;
    std::vector<std::string> stale;
    int first = 0;
    // Virtual and image disks from a previous run are dropped, and every other disk pushes the
    // first free number past its own, so disk0 and disk1 leave it at 2.
    for (const Json::Value &disk : mac.description()["disks"]) {
        if (disk["virtual"].asBool() || disk.isMember("rawImage")) {
            stale.push_back(disk["id"].asString());
        } else {
            first = std::max(first, diskNumber(disk["id"].asString()) + 1);
        }
    }
    forgetDisks(mac, stale);
    for (const Json::Value &container : mac.description()["containers"]) {
        first = std::max(first, diskNumber(container["id"].asString()) + 1);
    }
    // Each attached image adds one more number on top, without its id being read.
    for (const Json::Value &image : mac.description()["attachedImages"]) {
        (void)image;
        ++first;
    }
    if (!stale.empty()) {
        saveLocked(mac);
    }
    StorageStack::instance().setFirstDiskNumber(first);
    StorageStack::instance().setMediaListener([](const StorageStack::Media &media, bool appeared) {
        // Never wait here: the kernel extension's daemon may be the caller.
        if (appeared) {
            std::thread(probe, media).detach();
        } else {
            std::thread(gone, media).detach();
        }
    });
}

// Only resolves the range under the lock; the caller does its own I/O.
bool blockPlace(SimMac &mac, const std::string &disk, uint64_t offset, uint64_t length,
                std::string &medium, uint64_t &at, std::string &error) {
    return blockTarget(mac, disk, offset, length, medium, at, error);
}

bool readDisk(SimMac &mac, const std::string &disk, uint64_t offset, uint64_t length,
              std::string &out, std::string &error) {
    std::string medium;
    uint64_t at = 0;
    if (!blockTarget(mac, disk, offset, length, medium, at, error)) {
        return false;
    }
    // The buffer is sized while the lock is still held; after MacUnlocked only the copied medium
    // and offset are used, never the description.
    out.assign(length, '\0');
    const MacUnlocked unlocked;
    // Goes in kChunk pieces. A failing piece ends the read and leaves out partly filled.
    for (uint64_t done = 0; done < length; done += kChunk) {
        const uint64_t piece = std::min(kChunk, length - done);
        const IOReturn status = StorageStack::instance().read(medium, at + done, &out[done], piece);
        if (status != kIOReturnSuccess) {
            error = "I/O error " + std::to_string(status) + " reading " + disk;
            return false;
        }
    }
    return true;
}

bool writeDisk(SimMac &mac, const std::string &disk, uint64_t offset, const std::string &data,
               std::string &error) {
    std::string medium;
    uint64_t at = 0;
    if (!blockTarget(mac, disk, offset, data.size(), medium, at, error)) {
        return false;
    }
    const MacUnlocked unlocked;
    // Pieces that were written before a failing one stay written on the medium.
    for (uint64_t done = 0; done < data.size(); done += kChunk) {
        const uint64_t piece = std::min<uint64_t>(kChunk, data.size() - done);
        const IOReturn status =
            StorageStack::instance().write(medium, at + done, data.data() + done, piece);
        if (status != kIOReturnSuccess) {
            error = "I/O error " + std::to_string(status) + " writing " + disk;
            return false;
        }
    }
    return true;
}

std::string mountPartition(SimMac &mac, Json::Value &partition, const std::string &requested) {
    // An empty requested point picks /Volumes/<volumeName>, then "<volumeName> 1", "<volumeName>
    // 2" and so on while that folder exists under the host root.
    std::string point = macPathOf(requested);
    if (point.empty()) {
        const std::string base = "/Volumes/" + partition["volume"]["volumeName"].asString();
        point = base;
        for (int n = 1; std::filesystem::exists(macsim::hostPath(point)); ++n) {
            point = base + " " + std::to_string(n);
        }
    }
    (void)mac;
    std::error_code ignored;
    std::filesystem::create_directories(macsim::hostPath(point), ignored);
    const std::string file =
        macsim::hostPath(point + "/" + partition["volume"]["fileName"].asString());
    // O_NOFOLLOW refuses a symlink in the file's place, and a file that already holds data keeps
    // its length; only an empty file is extended.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
        // Sparse: the file holds nothing, its blocks live on the disk.
        struct stat info {};
        if (::fstat(fd, &info) == 0 && info.st_size == 0) {
            const uint64_t size =
                partition["volume"].get("fileSize", partition["volume"]["fileLength"]).asUInt64();
            [[maybe_unused]] int ignoredResult = ::ftruncate(fd, static_cast<off_t>(size));
        }
        ::close(fd);
    }
    // Recorded even when the folder or the file could not be created.
    partition["mountPoint"] = point;
    return point;
}

void unmountPartition(Json::Value &partition) {
    const std::string point = partition["mountPoint"].asString();
    if (point.empty()) {
        return;
    }
    const std::string file =
        macsim::hostPath(point + "/" + partition["volume"]["fileName"].asString());
    struct stat info {};
    if (::stat(file.c_str(), &info) == 0) {
        // The volume keeps the file's length while it is not mounted.
        partition["volume"]["fileSize"] = Json::UInt64(info.st_size);
    }
    ::unlink(file.c_str());
    ::rmdir(macsim::hostPath(point).c_str());
    partition["mountPoint"] = "";
}

// kextload and kextstat are declared with this file's tools, and are registered here along with
// hfsdump and hdiutil.
void registerStorageTools(CommandTable &table) {
    table.tools["kextload"] = kextload;
    table.tools["kextstat"] = kextstat;
    table.tools["hfsdump"] = hfsdump;
    table.tools["hdiutil"] = hdiutil;
}

} // namespace macsimd

// diskutil, mount, df and bless of the simulated Mac, printing the
// property lists and texts that the daemon reads from the real ones.
#include "macsim/daemon/command_table.h"
#include "macsim/daemon/plist_text.h"
#include "macsim/daemon/sim_mac.h"
#include "macsim/daemon/storage_sim.h"
#include "macsim/host_root.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace macsimd {

namespace {

// The Content value that diskInfo and its callers give an APFS container; the constant after it is
// the Content of an APFS volume.
const char kApfsContainerContent[] = "EF57347C-0000-11AA-AA11-00306543ECAC";
const char kApfsVolumeContent[] = "41504653-0000-11AA-AA11-00306543ECAC";

// Shortens the comparisons against SimMac::Target::kind used throughout the tools.
typedef SimMac::Kind Kind;

// A failed tool run: only standard error is set, and the exit status is 1 unless the caller passes
// another one.
ToolResult fail(const std::string &text, int status = 1) {
    ToolResult result;
    result.status = status;
    result.err = text;
    return result;
}

// The same Json tree becomes either a property list in XML, when -plist was given, or the text
// form from toText; the result always exits with status 0.
ToolResult print(const Json::Value &value, bool plist) {
    ToolResult result;
    result.out = plist ? toPlistXml(value) : toText(value);
    return result;
}

// Skips everything before the first digit, then reads the first run of digits. For example,
// "disk12s3" skips "disk", reads 1 and then 2 to give 12, and stops at 's'. An identifier without
// digits gives 0.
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

// Common facts of anything on a physical disk.
void addMedia(Json::Value &info, const Json::Value *disk) {
    // An empty Json value lets each get() below fall back to its default when disk is null:
    // internal, not removable, solid state, no bus protocol.
    const Json::Value none;
    const Json::Value &d = disk != nullptr ? *disk : none;
    const bool internal = d.get("internal", true).asBool();
    info["BusProtocol"] = d.get("bus", "");
    info["Internal"] = internal;
    info["Removable"] = d.get("removable", false).asBool();
    // Only external disks are reported as ejectable; Removable is read separately from the disk's
    // own flag.
    info["Ejectable"] = !internal;
    info["SolidState"] = d.get("solidState", true).asBool();
    info["OSInternalMedia"] = false;
}

// Wraps each store identifier in a dictionary of its own. For example, ["disk0s2"] becomes
// [{"APFSPhysicalStore": "disk0s2"}], which is the shape diskutil info uses.
Json::Value physicalStores(const Json::Value &container) {
    Json::Value stores = Json::arrayValue;
    for (const Json::Value &store : container["physicalStores"]) {
        Json::Value entry;
        entry["APFSPhysicalStore"] = store;
        stores.append(entry);
    }
    return stores;
}

// Builds the dictionary of diskutil info for a resolved target. The keys set before the branches
// are defaults that a branch may overwrite. A target of a kind that no branch handles keeps only
// these defaults and an empty identifier.
Json::Value diskInfo(SimMac &mac, const SimMac::Target &t) {
    Json::Value info;
    info["MountPoint"] = "";
    info["VolumeName"] = "";
    info["MediaName"] = "";
    info["Writable"] = true;
    // A physical whole disk is its own parent. Its block size defaults to 512 and its content
    // defaults to a GUID partition scheme.
    if (t.kind == Kind::Disk) {
        const Json::Value &disk = *t.disk;
        info["DeviceIdentifier"] = disk["id"];
        info["WholeDisk"] = true;
        info["ParentWholeDisk"] = disk["id"];
        info["MediaName"] = disk["mediaName"];
        info["DeviceBlockSize"] = disk.get("blockSize", 512);
        info["Size"] = disk["size"];
        info["TotalSize"] = disk["size"];
        info["Content"] = disk.get("content", "GUID_partition_scheme");
        addMedia(info, &disk);
    } else if (t.kind == Kind::Partition) {
        const Json::Value &partition = *t.partition;
        info["DeviceIdentifier"] = partition["id"];
        info["WholeDisk"] = false;
        // A partition takes its parent identifier, block size and media facts from the disk that
        // holds it, which resolve put in t.disk.
        info["ParentWholeDisk"] = (*t.disk)["id"];
        info["DeviceBlockSize"] = t.disk->get("blockSize", 512);
        info["Size"] = partition["size"];
        info["TotalSize"] = partition["size"];
        info["Content"] = partition["content"];
        info["DiskUUID"] = partition["uuid"];
        // Only a partition that backs an APFS container gets a container reference.
        if (const Json::Value *container = mac.containerOnPartition(partition["id"].asString())) {
            info["APFSContainerReference"] = (*container)["id"];
        }
        // A partition with a "volume" member is shown as an HFS+ volume. Its name comes from
        // volume.volumeName, while its mount point is kept on the partition itself, where
        // mountPartition and unmountPartition manage it.
        if (partition.isMember("volume")) {
            info["MountPoint"] = partition["mountPoint"];
            info["VolumeName"] = partition["volume"]["volumeName"];
            info["FilesystemType"] = "hfs";
            info["FilesystemName"] = "Journaled HFS+";
            info["FilesystemUserVisibleName"] = "Mac OS Extended (Journaled)";
        }
        addMedia(info, t.disk);
    } else if (t.kind == Kind::Container) {
        const Json::Value &container = *t.container;
        info["DeviceIdentifier"] = container["id"];
        // An APFS container is shown as a whole disk that is its own parent, sized by its capacity
        // ceiling. Its media facts come from the physical disk found by diskOfContainer; a null
        // result there gives addMedia's defaults.
        info["WholeDisk"] = true;
        info["ParentWholeDisk"] = container["id"];
        info["MediaName"] = "AppleAPFSMedia";
        info["DeviceBlockSize"] = 4096;
        info["Size"] = container["capacityCeiling"];
        info["TotalSize"] = container["capacityCeiling"];
        info["Content"] = kApfsContainerContent;
        info["APFSContainerFree"] = container["capacityFree"];
        info["APFSContainerSize"] = container["capacityCeiling"];
        info["APFSPhysicalStores"] = physicalStores(container);
        addMedia(info, mac.diskOfContainer(container));
    } else if (t.kind == Kind::Volume) {
        const Json::Value &container = *t.container;
        const Json::Value &volume = *t.volume;
        const std::string id = volume["id"].asString();
        // When the target was reached through a mounted snapshot, the identifier is the snapshot's
        // mount device minus its first five characters (the length of "/dev/"), so that the
        // DeviceNode built at the end gets the prefix back.
        info["DeviceIdentifier"] = t.viaSnapshot ? SimMac::mountDevice(volume).substr(5) : id;
        info["WholeDisk"] = false;
        info["ParentWholeDisk"] = container["id"];
        info["DeviceBlockSize"] = 4096;
        // Volumes share their container's space, so Size is the container's ceiling; the volume's
        // own use goes into CapacityInUse.
        info["Size"] = container["capacityCeiling"];
        info["TotalSize"] = container["capacityCeiling"];
        info["CapacityInUse"] = volume["used"];
        info["Content"] = kApfsVolumeContent;
        info["MountPoint"] = volume["mountPoint"];
        info["VolumeName"] = volume["name"];
        info["VolumeUUID"] = volume["uuid"];
        info["DiskUUID"] = volume["uuid"];
        info["FilesystemType"] = "apfs";
        info["FilesystemName"] = "APFS";
        info["FilesystemUserVisibleName"] = "APFS";
        info["Locked"] = volume["locked"].asBool();
        info["Encryption"] = volume["encrypted"].asBool();
        info["FileVault"] = volume["fileVault"].asBool();
        // A volume whose snapshot is mounted counts as not writable, just as one marked read-only
        // does.
        info["Writable"] = !volume["snapshotMounted"].asBool() && !volume["readOnly"].asBool();
        info["APFSContainerReference"] = container["id"];
        info["APFSContainerFree"] = container["capacityFree"];
        info["APFSContainerSize"] = container["capacityCeiling"];
        info["APFSPhysicalStores"] = physicalStores(container);
        // The group ID is added only when the volume belongs to one of the container's volume
        // groups.
        if (const Json::Value *group = mac.groupOfVolume(container, id)) {
            info["APFSVolumeGroupID"] = (*group)["uuid"];
        }
        if (volume.isMember("recovery")) {
            info["RecoveryDeviceIdentifier"] = volume["recovery"];
        }
        // Every volume reports APFSSnapshot. The snapshot name, taken from blessedSnapshot, is
        // added only when the target came through the snapshot.
        info["APFSSnapshot"] = t.viaSnapshot;
        if (t.viaSnapshot) {
            info["APFSSnapshotName"] = volume["blessedSnapshot"];
        }
        addMedia(info, mac.diskOfContainer(container));
    }
    // Derived for every kind from the final identifier, so a snapshot target gets the snapshot's
    // device node.
    info["DeviceNode"] = "/dev/" + info["DeviceIdentifier"].asString();
    return info;
}

// One volume's entry in diskutil apfs list. Quota and reserve default to 0, and Role becomes an
// empty array when the volume has no roles, so every key is always present.
Json::Value apfsVolumeEntry(const Json::Value &volume) {
    Json::Value entry;
    entry["APFSVolumeUUID"] = volume["uuid"];
    entry["CapacityInUse"] = volume["used"];
    entry["CapacityQuota"] = volume.get("quota", 0);
    entry["CapacityReserve"] = volume.get("reserve", 0);
    entry["CryptoMigrationOn"] = false;
    entry["DeviceIdentifier"] = volume["id"];
    entry["Encryption"] = volume["encrypted"].asBool();
    entry["FileVault"] = volume["fileVault"].asBool();
    entry["Locked"] = volume["locked"].asBool();
    entry["Name"] = volume["name"];
    entry["Role"] = volume.isMember("roles") ? volume["roles"] : Json::Value(Json::arrayValue);
    return entry;
}

// Each physical store is resolved again to report its details. A partition store gives that
// partition's UUID and size. A whole-disk store gives the disk's size and an empty UUID. A store
// that resolves to nothing gives size 0.
Json::Value apfsContainerEntry(SimMac &mac, const Json::Value &container) {
    Json::Value entry;
    entry["APFSContainerUUID"] = container["uuid"];
    entry["CapacityCeiling"] = container["capacityCeiling"];
    entry["CapacityFree"] = container["capacityFree"];
    entry["ContainerReference"] = container["id"];
    entry["Fusion"] = false;
    entry["PhysicalStores"] = Json::arrayValue;
    for (const Json::Value &store : container["physicalStores"]) {
        SimMac::Target t = mac.resolve(store.asString());
        Json::Value item;
        item["DeviceIdentifier"] = store;
        item["DiskUUID"] = t.partition != nullptr ? (*t.partition)["uuid"] : Json::Value("");
        item["Size"] = t.partition != nullptr ? (*t.partition)["size"]
                       : t.disk != nullptr    ? (*t.disk)["size"]
                                              : Json::Value(0);
        entry["PhysicalStores"].append(item);
    }
    // The first physical store is the designated one; a container without stores reports an empty
    // string.
    entry["DesignatedPhysicalStore"] = container["physicalStores"].get(0u, "");
    entry["Volumes"] = Json::arrayValue;
    for (const Json::Value &volume : container["volumes"]) {
        entry["Volumes"].append(apfsVolumeEntry(volume));
    }
    return entry;
}

// The containers that a device argument selects: all of them without one.
bool selectContainers(SimMac &mac, const std::string *name, std::vector<Json::Value *> &out) {
    // Without a device argument every container is selected, and the call never fails.
    if (name == nullptr) {
        out = mac.containers();
        return true;
    }
    SimMac::Target t = mac.resolve(*name);
    // Volume and container targets both carry a container pointer, so a volume selects the
    // container that holds it.
    if (t.container != nullptr) {
        out.push_back(t.container);
    } else if (t.kind == Kind::Partition) {
        if (Json::Value *c = mac.containerOnPartition((*t.partition)["id"].asString())) {
            out.push_back(c);
        }
    } else if (t.kind == Kind::Disk) {
        for (const Json::Value &partition : (*t.disk)["partitions"]) {
            if (Json::Value *c = mac.containerOnPartition(partition["id"].asString())) {
                out.push_back(c);
            }
        }
    } else {
        return false;
    }
    return true;
}

// diskutil apfs list: with no argument it lists every container, otherwise only the containers the
// argument selects.
ToolResult apfsList(SimMac &mac, const std::vector<std::string> &args, bool plist) {
    std::vector<Json::Value *> chosen;
    if (!selectContainers(mac, args.empty() ? nullptr : &args[0], chosen)) {
        return fail("Error: Could not find disk: " + args[0] + "\n");
    }
    Json::Value out;
    out["Containers"] = Json::arrayValue;
    for (Json::Value *container : chosen) {
        out["Containers"].append(apfsContainerEntry(mac, *container));
    }
    return print(out, plist);
}

ToolResult apfsListVolumeGroups(SimMac &mac, const std::vector<std::string> &args, bool plist) {
    std::string groupUuid;
    std::vector<Json::Value *> chosen;
    // The argument is first tried as a volume group UUID across all containers. When one matches,
    // only that group is printed, and only from the containers that hold it.
    if (!args.empty()) {
        // A volume group is named by its UUID.
        for (Json::Value *container : mac.containers()) {
            for (const Json::Value &group : (*container)["volumeGroups"]) {
                if (group["uuid"].asString() == args[0]) {
                    groupUuid = args[0];
                    chosen.push_back(container);
                }
            }
        }
    }
    // Without a match, or without any argument, groupUuid stays empty and the argument is read as
    // a device, as in apfs list.
    if (groupUuid.empty() && !selectContainers(mac, args.empty() ? nullptr : &args[0], chosen)) {
        return fail("Error: Could not find disk: " + args[0] + "\n");
    }
    Json::Value out;
    out["Containers"] = Json::arrayValue;
    for (Json::Value *container : chosen) {
        Json::Value entry;
        entry["APFSContainerUUID"] = (*container)["uuid"];
        entry["ContainerReference"] = (*container)["id"];
        entry["VolumeGroups"] = Json::arrayValue;
        for (const Json::Value &group : (*container)["volumeGroups"]) {
            // Filters groups only when a UUID was matched; a device selection prints every group
            // of each chosen container.
            if (!groupUuid.empty() && group["uuid"].asString() != groupUuid) {
                continue;
            }
            Json::Value item;
            item["APFSVolumeGroupUUID"] = group["uuid"];
            item["Volumes"] = Json::arrayValue;
            for (const Json::Value &member : group["volumes"]) {
                SimMac::Target t = mac.resolve(member.asString());
                Json::Value volume;
                volume["DeviceIdentifier"] = member;
                // A group member that does not resolve to a volume is still listed, but with its
                // identifier only.
                if (t.volume != nullptr) {
                    volume["APFSVolumeUUID"] = (*t.volume)["uuid"];
                    volume["Name"] = (*t.volume)["name"];
                    volume["Role"] = (*t.volume)["roles"];
                }
                item["Volumes"].append(volume);
            }
            entry["VolumeGroups"].append(item);
        }
        out["Containers"].append(entry);
    }
    return print(out, plist);
}

// Snapshots are listed only for a target that resolves to a volume. A container or disk argument
// fails with the not-found message, not the usage text.
ToolResult apfsListSnapshots(SimMac &mac, const std::vector<std::string> &args, bool plist) {
    if (args.empty()) {
        return fail("Usage:  diskutil apfs listSnapshots [-plist] MountPoint|DiskIdentifier\n");
    }
    SimMac::Target t = mac.resolve(args[0]);
    if (t.kind != Kind::Volume) {
        return fail("Error: Could not find disk: " + args[0] + "\n");
    }
    Json::Value out;
    out["Snapshots"] = Json::arrayValue;
    for (const Json::Value &snapshot : (*t.volume)["snapshots"]) {
        Json::Value item;
        item["SnapshotName"] = snapshot["name"];
        item["SnapshotUUID"] = snapshot["uuid"];
        item["SnapshotXID"] = snapshot["xid"];
        // Snapshots without a purgeable flag count as not purgeable; no snapshot is reported as
        // limiting a container shrink.
        item["Purgeable"] = snapshot.get("purgeable", false).asBool();
        item["LimitingContainerShrink"] = false;
        out["Snapshots"].append(item);
    }
    return print(out, plist);
}

// The whole disks of the Mac, physical and APFS containers, by number.
Json::Value diskList(SimMac &mac, const std::string *name) {
    // A name narrows the listing to the physical disk or container that the target carries. A
    // partition lists its disk and a volume lists its container. A name that resolves to neither
    // returns null, which the caller turns into "Could not find disk".
    std::vector<std::pair<int, Json::Value>> wholes;
    std::vector<std::string> only;
    if (name != nullptr) {
        SimMac::Target t = mac.resolve(*name);
        if (t.disk != nullptr) {
            only.push_back((*t.disk)["id"].asString());
        } else if (t.container != nullptr) {
            only.push_back((*t.container)["id"].asString());
        } else {
            return Json::nullValue;
        }
    }
    // An empty filter lets every whole disk and container through.
    auto wanted = [&](const std::string &id) {
        return only.empty() || std::find(only.begin(), only.end(), id) != only.end();
    };
    // Collects the names of mounted APFS volumes only; mounted HFS+ partitions are not added.
    Json::Value volumesFromDisks = Json::arrayValue;
    for (Json::Value *disk : mac.wholeDisks()) {
        const std::string id = (*disk)["id"].asString();
        if (!wanted(id)) {
            continue;
        }
        Json::Value entry;
        entry["DeviceIdentifier"] = id;
        entry["Content"] = disk->get("content", "GUID_partition_scheme");
        entry["OSInternal"] = false;
        entry["Size"] = (*disk)["size"];
        entry["Partitions"] = Json::arrayValue;
        for (const Json::Value &partition : (*disk)["partitions"]) {
            Json::Value item;
            item["DeviceIdentifier"] = partition["id"];
            item["Content"] = partition["content"];
            item["DiskUUID"] = partition["uuid"];
            item["Size"] = partition["size"];
            item["OSInternal"] = false;
            if (partition.isMember("volume")) {
                item["VolumeName"] = partition["volume"]["volumeName"];
                // MountPoint is set only for a mounted partition, so an unmounted one has no key
                // rather than an empty string.
                if (!partition["mountPoint"].asString().empty()) {
                    item["MountPoint"] = partition["mountPoint"];
                }
            }
            entry["Partitions"].append(item);
        }
        // Each entry is paired with its disk number so the list can be ordered numerically.
        wholes.emplace_back(diskNumber(id), entry);
    }
    for (Json::Value *container : mac.containers()) {
        const std::string id = (*container)["id"].asString();
        if (!wanted(id)) {
            continue;
        }
        Json::Value entry;
        entry["DeviceIdentifier"] = id;
        entry["Content"] = "";
        entry["OSInternal"] = false;
        entry["Size"] = (*container)["capacityCeiling"];
        entry["APFSPhysicalStores"] = Json::arrayValue;
        for (const Json::Value &store : (*container)["physicalStores"]) {
            Json::Value item;
            item["DeviceIdentifier"] = store;
            entry["APFSPhysicalStores"].append(item);
        }
        entry["APFSVolumes"] = Json::arrayValue;
        for (const Json::Value &volume : (*container)["volumes"]) {
            Json::Value item;
            item["DeviceIdentifier"] = volume["id"];
            item["DiskUUID"] = volume["uuid"];
            item["VolumeUUID"] = volume["uuid"];
            item["VolumeName"] = volume["name"];
            item["Size"] = (*container)["capacityCeiling"];
            item["CapacityInUse"] = volume["used"];
            item["OSInternal"] = false;
            if (!volume["mountPoint"].asString().empty()) {
                item["MountPoint"] = volume["mountPoint"];
                volumesFromDisks.append(volume["name"]);
            }
            entry["APFSVolumes"].append(item);
        }
        wholes.emplace_back(diskNumber(id), entry);
    }
    // Sorts by number so that disk2 comes before disk10, which a string order would reverse. Being
    // stable, it keeps the order of insertion for equal numbers, with physical disks before
    // containers.
    std::stable_sort(wholes.begin(), wholes.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    Json::Value out;
    out["AllDisks"] = Json::arrayValue;
    out["AllDisksAndPartitions"] = Json::arrayValue;
    out["WholeDisks"] = Json::arrayValue;
    // AllDisks lists each whole disk followed by its partitions and then its APFS volumes. For
    // example, disk0, disk0s1, disk0s2, disk3, disk3s1.
    for (const auto &whole : wholes) {
        const Json::Value &entry = whole.second;
        out["WholeDisks"].append(entry["DeviceIdentifier"]);
        out["AllDisks"].append(entry["DeviceIdentifier"]);
        for (const char *inner : {"Partitions", "APFSVolumes"}) {
            for (const Json::Value &item : entry[inner]) {
                out["AllDisks"].append(item["DeviceIdentifier"]);
            }
        }
        out["AllDisksAndPartitions"].append(entry);
    }
    out["VolumesFromDisks"] = volumesFromDisks;
    return out;
}

// For example, a volume named Data with id disk3s5 gives "Data on disk3s5".
std::string volumeLabel(const Json::Value &volume) {
    return volume["name"].asString() + " on " + volume["id"].asString();
}

// Whether the Mac keeps this volume mounted: its boot volume group.
bool pinned(SimMac &mac, const SimMac::Target &t) {
    // Expects t.volume to be set and reads only that field, so callers may pass a Target that has
    // only the volume filled in.
    const std::string point = (*t.volume)["mountPoint"].asString();
    return mac.isBootVolume(*t.volume) || point == "/" || point == "/System/Volumes/Data";
}

ToolResult mountVolume(SimMac &mac, const std::vector<std::string> &args, bool &changed) {
    std::string mountPoint;
    std::vector<std::string> rest = args;
    // -mountPoint is recognised only as the first two arguments; the device is then the first
    // argument left.
    if (rest.size() >= 2 && rest[0] == "-mountPoint") {
        mountPoint = rest[1];
        rest.erase(rest.begin(), rest.begin() + 2);
    }
    if (rest.empty()) {
        return fail(
            "Usage:  diskutil mount [readOnly] [-mountPoint Path] DiskIdentifier|DeviceNode\n");
    }
    // A mount point under the sandbox's root is the Mac's folder of that name.
    mountPoint = macPathOf(mountPoint);
    SimMac::Target t = mac.resolve(rest[0]);
    // HFS+ partitions are handled before volumes. A partition that is already mounted is reported
    // as mounted without any change.
    if (t.kind == Kind::Partition && t.partition->isMember("volume")) {
        Json::Value &partition = *t.partition;
        if (partition["mountPoint"].asString().empty()) {
            mountPartition(mac, partition, mountPoint);
            changed = true;
        }
        ToolResult result;
        result.out = "Volume " + partition["volume"]["volumeName"].asString() + " on " +
                     partition["id"].asString() + " mounted\n";
        return result;
    }
    if (t.kind != Kind::Volume) {
        return fail("Could not find disk: " + rest[0] + "\n");
    }
    Json::Value &volume = *t.volume;
    // A locked volume is refused before any mount, with the hint to unlock it first.
    if (volume["locked"].asBool()) {
        return fail("Volume on " + volume["id"].asString() +
                    " failed to mount\nThis is an encrypted and locked APFS volume; use "
                    "\"diskutil apfs unlockVolume\" to unlock it\n");
    }
    ToolResult result;
    // Mounting a volume that is already mounted succeeds with the same message, but changed stays
    // false.
    if (volume["mountPoint"].asString().empty()) {
        mac.mount(volume, mountPoint);
        changed = true;
    }
    result.out = "Volume " + volumeLabel(volume) + " mounted\n";
    return result;
}

// diskutil's answer to unmounting, forced or not, a volume that is not
// mounted: a failure, in the words macOS uses for it.
ToolResult notMounted(const std::string &identifier) {
    // The message begins with the identifier, not the volume name, and the tool exits with status
    // 1.
    return fail(identifier + " was already unmounted or it has a partitioning scheme so use "
                             "\"diskutil unmountDisk\" instead\n");
}

ToolResult unmountVolume(SimMac &mac, const std::vector<std::string> &args, bool &changed) {
    std::vector<std::string> rest = args;
    // "force" is recognised only as the first argument and changes only the wording of the
    // message; pinned volumes are still refused.
    const bool force = !rest.empty() && rest[0] == "force";
    if (force) {
        rest.erase(rest.begin());
    }
    if (rest.empty()) {
        return fail("Usage:  diskutil unmount [force] MountPoint|DiskIdentifier|DeviceNode\n");
    }
    // The argument is mapped from the sandbox path before it is resolved, but error messages quote
    // it exactly as given.
    SimMac::Target t = mac.resolve(macPathOf(rest[0]));
    if (t.kind == Kind::Partition && t.partition->isMember("volume")) {
        Json::Value &partition = *t.partition;
        const std::string label =
            partition["volume"]["volumeName"].asString() + " on " + partition["id"].asString();
        if (partition["mountPoint"].asString().empty()) {
            return notMounted(partition["id"].asString());
        }
        unmountPartition(partition);
        changed = true;
        ToolResult result;
        result.out = "Volume " + label + (force ? " force-unmounted\n" : " unmounted\n");
        return result;
    }
    if (t.kind != Kind::Volume) {
        return fail("Could not find disk: " + rest[0] + "\n");
    }
    Json::Value &volume = *t.volume;
    if (volume["mountPoint"].asString().empty()) {
        return notMounted(volume["id"].asString());
    }
    // Refuses the boot volume group and the / and Data mount points, with diskutil's failure
    // message, before anything is unmounted.
    if (pinned(mac, t)) {
        return fail("Unmount of " + volume["id"].asString() +
                    " failed: at least one volume could not be unmounted\n");
    }
    mac.unmount(volume);
    changed = true;
    ToolResult result;
    result.out = "Volume " + volumeLabel(volume) + (force ? " force-unmounted\n" : " unmounted\n");
    return result;
}

// Unmounts every volume of the APFS containers on a disk or container, then the mounted partitions
// of a physical disk. "force" is accepted but has no effect.
ToolResult unmountDisk(SimMac &mac, const std::vector<std::string> &args, bool &changed) {
    std::vector<std::string> rest = args;
    if (!rest.empty() && rest[0] == "force") {
        rest.erase(rest.begin());
    }
    if (rest.empty()) {
        return fail("Usage:  diskutil unmountDisk [force] DiskIdentifier|DeviceNode\n");
    }
    SimMac::Target t = mac.resolve(rest[0]);
    std::vector<Json::Value *> chosen;
    // Only whole disks and containers are accepted, even though selectContainers would also take a
    // partition or a volume.
    if ((t.kind != Kind::Disk && t.kind != Kind::Container) ||
        !selectContainers(mac, &rest[0], chosen)) {
        return fail("Could not find disk: " + rest[0] + "\n");
    }
    for (Json::Value *container : chosen) {
        for (Json::Value &volume : (*container)["volumes"]) {
            // A Target with only the volume set is enough for pinned, which reads nothing else.
            SimMac::Target vt;
            vt.volume = &volume;
            // The first pass only checks, so when any mounted volume is pinned the call fails
            // before a single volume is unmounted.
            if (!volume["mountPoint"].asString().empty() && pinned(mac, vt)) {
                return fail("Unmount of " + rest[0] +
                            " failed: at least one volume could not be unmounted\n");
            }
        }
    }
    // The second pass unmounts; it runs only after the check above has passed for all chosen
    // containers.
    for (Json::Value *container : chosen) {
        for (Json::Value &volume : (*container)["volumes"]) {
            if (!volume["mountPoint"].asString().empty()) {
                mac.unmount(volume);
                changed = true;
            }
        }
    }
    // Mounted HFS+ partitions are unmounted only when a physical disk was named; a container
    // target has no partitions of its own.
    if (t.kind == Kind::Disk) {
        for (Json::Value &partition : (*t.disk)["partitions"]) {
            if (!partition["mountPoint"].asString().empty()) {
                unmountPartition(partition);
                changed = true;
            }
        }
    }
    ToolResult result;
    result.out = "Unmount of all volumes on " + rest[0] + " was successful\n";
    return result;
}

// -plist may appear anywhere and is removed before the verb is read. The remaining arguments go to
// the verb's handler, and some verbs also accept lowercase or "umount" spellings.
ToolResult diskutil(SimMac &mac, const std::vector<std::string> &allArgs, bool &changed) {
    std::vector<std::string> args;
    bool plist = false;
    for (const std::string &arg : allArgs) {
        if (arg == "-plist") {
            plist = true;
        } else {
            args.push_back(arg);
        }
    }
    if (args.empty()) {
        return fail("Usage:  diskutil [quiet] <verb> <options>\n");
    }
    const std::string verb = args[0];
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (verb == "list") {
        // With no argument every disk is listed; an argument that resolves to nothing yields null
        // and the not-found failure.
        Json::Value list = diskList(mac, rest.empty() ? nullptr : &rest[0]);
        if (list.isNull()) {
            return fail("Could not find disk: " + rest[0] + "\n");
        }
        return print(list, plist);
    }
    if (verb == "info") {
        if (rest.empty()) {
            return fail(
                "Usage:  diskutil info[rmation] [-plist] MountPoint|DiskIdentifier|DeviceNode\n");
        }
        SimMac::Target t = mac.resolve(rest[0]);
        if (t.kind == Kind::None) {
            return fail("Could not find disk: " + rest[0] + "\n");
        }
        return print(diskInfo(mac, t), plist);
    }
    if (verb == "mount") {
        return mountVolume(mac, rest, changed);
    }
    if (verb == "unmount" || verb == "umount") {
        return unmountVolume(mac, rest, changed);
    }
    if (verb == "unmountDisk" || verb == "umountDisk") {
        return unmountDisk(mac, rest, changed);
    }
    // "apfs" with no subverb falls through to the unrecognised-verb failure below.
    if (verb == "apfs" && !rest.empty()) {
        const std::string sub = rest[0];
        const std::vector<std::string> subArgs(rest.begin() + 1, rest.end());
        if (sub == "list") {
            return apfsList(mac, subArgs, plist);
        }
        if (sub == "listVolumeGroups" || sub == "listvolumegroups") {
            return apfsListVolumeGroups(mac, subArgs, plist);
        }
        if (sub == "listSnapshots" || sub == "listsnapshots") {
            return apfsListSnapshots(mac, subArgs, plist);
        }
        if (sub == "createContainer") {
            return apfsCreateContainer(mac, subArgs, changed);
        }
        if (sub == "addVolume" || sub == "addvolume") {
            // Containers of the simulated APFS keep their superblock current;
            // any other container only lists the new volume.
            return apfsAddVolume(mac, subArgs, changed);
        }
        return fail("diskutil: did not recognize APFS verb \"" + sub + "\"\n");
    }
    return fail("diskutil: did not recognize verb \"" + verb +
                "\"; type \"diskutil\" for a list\n");
}

// Prints one line per mount, "device on mountPoint (options)". Any argument is refused, since only
// the listing is played.
ToolResult mountTool(SimMac &mac, const std::vector<std::string> &args, bool &) {
    if (!args.empty()) {
        return fail("mount: only the listing of mounted file systems is simulated\n");
    }
    ToolResult result;
    for (const Json::Value &mount : mac.mounts()) {
        result.out += mount["device"].asString() + " on " + mount["mountPoint"].asString() + " (" +
                      mount["options"].asString() + ")\n";
    }
    return result;
}

// A figure as df -h prints it: three digits at most, one decimal below ten
// once scaled.
std::string scaledFigure(double value, double step, const char *const *units, size_t count) {
    size_t unit = 0;
    // Divides by step while the value is still 1000 or more, stopping at the last unit. For
    // example, 1000 bytes becomes 0.977 in unit 1 and prints "1.0Ki", while 999 stays "999Bi".
    while (value >= 1000.0 && unit + 1 < count) {
        value /= step;
        ++unit;
    }
    char text[32];
    // The first unit always prints without a decimal; 1536 bytes becomes 1.5 in unit 1 and prints
    // "1.5Ki".
    if (unit > 0 && value < 10.0) {
        std::snprintf(text, sizeof text, "%.1f%s", value, units[unit]);
    } else {
        std::snprintf(text, sizeof text, "%.0f%s", value, units[unit]);
    }
    return text;
}

// Sizes in powers of 1024 with the Mac's unit letters.
std::string humanSize(uint64_t bytes) {
    // Unit 0 is plain bytes; each next entry is 1024 times the one before.
    static const char *const kUnits[] = {"Bi", "Ki", "Mi", "Gi", "Ti", "Pi"};
    return scaledFigure(static_cast<double>(bytes), 1024.0, kUnits,
                        sizeof kUnits / sizeof kUnits[0]);
}

// Inode counts in decimal units.
std::string humanCount(uint64_t count) {
    // The first entry is empty, so counts below 1000 print as bare numbers, for example "742".
    static const char *const kUnits[] = {"", "k", "M", "G", "T"};
    return scaledFigure(static_cast<double>(count), 1000.0, kUnits,
                        sizeof kUnits / sizeof kUnits[0]);
}

// A path under the sandbox's root names the Mac's path it stands for: callers
// take every absolute path of the Mac under the root, also the ones they hand
// to a tool.
std::string macPathOf(const std::string &path) {
    // For example, with a root of /r, "/r/Volumes/X" gives "/Volumes/X" and "/r" gives "/". "/rx"
    // is unchanged because the character after the root is not '/'. With a root of "/", every path
    // is unchanged.
    const std::string root = macsim::hostRoot();
    if (root == "/" || path.compare(0, root.size(), root) != 0) {
        return path;
    }
    if (path.size() == root.size()) {
        return "/";
    }
    return path[root.size()] == '/' ? path.substr(root.size()) : path;
}

// Prints one line per mount in 512-byte blocks, or scaled figures with -h. Without path arguments
// it shows every mount.
ToolResult df(SimMac &mac, const std::vector<std::string> &arguments, bool &) {
    ToolResult result;
    // Of the options only -h (sizes for people) is played.
    bool human = false;
    std::vector<std::string> args;
    for (const std::string &arg : arguments) {
        if (arg == "-h") {
            human = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return fail("df: " + arg + " is not simulated\n");
        } else {
            args.push_back(arg);
        }
    }
    result.out = human ? "Filesystem        Size    Used   Avail Capacity iused ifree %iused  "
                         "Mounted on\n"
                       : "Filesystem     512-blocks      Used Available Capacity iused      ifree "
                         "%iused  Mounted on\n";
    const Json::Value mounts = mac.mounts();
    std::vector<const Json::Value *> chosen;
    // Each path is mapped to the volume that holds it and then to that volume's entry in mounts;
    // if several entries match, the last one wins.
    for (const std::string &path : args) {
        SimMac::Target t = mac.volumeForPath(macPathOf(path));
        const Json::Value *found = nullptr;
        for (const Json::Value &mount : mounts) {
            if (t.volume != nullptr && mount["volume"] == (*t.volume)["id"]) {
                found = &mount;
            }
        }
        // A path on no mounted volume adds an error line and exit status 1, but the other paths
        // are still printed.
        if (found == nullptr) {
            result.err += "df: " + path + ": No such file or directory\n";
            result.status = 1;
        } else {
            chosen.push_back(found);
        }
    }
    if (args.empty()) {
        for (const Json::Value &mount : mounts) {
            chosen.push_back(&mount);
        }
    }
    for (const Json::Value *mount : chosen) {
        const uint64_t blockSize = (*mount)["blockSize"].asUInt64();
        // Blocks are converted to 512-byte units. For example, 1000 blocks of 4096 bytes give
        // 8000.
        const uint64_t blocks = (*mount)["blocks"].asUInt64() * blockSize / 512;
        const uint64_t used = (*mount)["usedBytes"].asUInt64() / 512;
        const uint64_t available = (*mount)["freeBlocks"].asUInt64() * blockSize / 512;
        // Capacity is used over used plus available, rounded up. For example, used 1 and available
        // 2 give (100 + 1 + 2 - 1) / 3 = 34. A mount with no space at all shows 100.
        const uint64_t capacity =
            used + available == 0 ? 100 : (used * 100 + used + available - 1) / (used + available);
        const uint64_t files = (*mount)["files"].asUInt64();
        const uint64_t freeFiles = (*mount)["freeFiles"].asUInt64();
        // Clamped so that more free than total files gives 0 used instead of wrapping. The
        // percentage is rounded down, and 100 when there are no files.
        const uint64_t usedFiles = files - std::min(files, freeFiles);
        const uint64_t filePercent = files == 0 ? 100 : usedFiles * 100 / files;
        char line[2048];
        // The scaled form multiplies the 512-byte figures back to bytes for humanSize, and scales
        // inode counts in thousands.
        if (human) {
            std::snprintf(line, sizeof line, "%-14s %7s %7s %7s %7llu%% %5s %5s %5llu%%   %s\n",
                          (*mount)["device"].asString().c_str(), humanSize(blocks * 512).c_str(),
                          humanSize(used * 512).c_str(), humanSize(available * 512).c_str(),
                          static_cast<unsigned long long>(capacity), humanCount(usedFiles).c_str(),
                          humanCount(freeFiles).c_str(),
                          static_cast<unsigned long long>(filePercent),
                          (*mount)["mountPoint"].asString().c_str());
            result.out += line;
            continue;
        }
        std::snprintf(
            line, sizeof line, "%-14s %10llu %9llu %9llu %7llu%% %5llu %10llu %5llu%%   %s\n",
            (*mount)["device"].asString().c_str(), static_cast<unsigned long long>(blocks),
            static_cast<unsigned long long>(used), static_cast<unsigned long long>(available),
            static_cast<unsigned long long>(capacity), static_cast<unsigned long long>(usedFiles),
            static_cast<unsigned long long>(freeFiles),
            static_cast<unsigned long long>(filePercent),
            (*mount)["mountPoint"].asString().c_str());
        result.out += line;
    }
    return result;
}

// Only --getBoot, given alone, is played: it prints "/dev/" followed by the description's
// bootVolume.
ToolResult bless(SimMac &mac, const std::vector<std::string> &args, bool &) {
    if (args.size() == 1 && args[0] == "--getBoot") {
        ToolResult result;
        result.out = "/dev/" + mac.description()["bootVolume"].asString() + "\n";
        return result;
    }
    return fail("bless: only --getBoot is simulated\n");
}

} // namespace

// Maps each client argv[0] to its handler. Assignment through operator[] replaces any handler
// already registered under that name, so the order of registration decides which one runs.
void registerDiskTools(CommandTable &table) {
    table.tools["diskutil"] = diskutil;
    table.tools["mount"] = mountTool;
    table.tools["df"] = df;
    table.tools["bless"] = bless;
}

} // namespace macsimd

// Administration of volumes: a new APFS volume in a container of the Mac's
// own disks, and the two exclusions of a volume (Spotlight indexing, the
// system's own backups), which the Mac records on the volume.
#include "macsim/daemon/command_table.h"
#include "macsim/daemon/sim_mac.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace macsimd {

namespace {

ToolResult fail(const std::string &text) {
    ToolResult result;
    result.status = 1;
    result.err = text;
    return result;
}

// Where the Mac records what it keeps for the volume mounted exactly at the
// path: an APFS volume, or the volume of a partition (a disk image's HFS
// volume); null when nothing is mounted there.
Json::Value *volumeMountedAt(SimMac &mac, const std::string &path) {
    SimMac::Target t = mac.volumeForPath(path);
    if (t.volume != nullptr && (*t.volume)["mountPoint"].asString() == path) {
        return t.volume;
    }
    for (Json::Value &disk : mac.description()["disks"]) {
        for (Json::Value &partition : disk["partitions"]) {
            if (partition.isMember("volume") && !path.empty() &&
                partition["mountPoint"].asString() == path) {
                return &partition["volume"];
            }
        }
    }
    return nullptr;
}

// mdutil -i off [-d] <mount point>
ToolResult mdutil(SimMac &mac, const std::vector<std::string> &args, bool &changed) {
    if (args.size() < 3 || args[0] != "-i" || (args[1] != "off" && args[1] != "on")) {
        return fail("mdutil: only -i on|off [-d] path is simulated\n");
    }
    const std::string path = args.back();
    Json::Value *volume = volumeMountedAt(mac, path);
    if (volume == nullptr) {
        return fail(path + ":\n\tError: unknown volume.\n");
    }
    (*volume)["indexing"] = args[1] == "on";
    changed = true;
    ToolResult result;
    result.out = path + ":\n\tIndexing " + (args[1] == "on" ? "enabled" : "disabled") + ".\n";
    return result;
}

// tmutil addexclusion -v <mount point>
ToolResult tmutil(SimMac &mac, const std::vector<std::string> &args, bool &changed) {
    if (args.size() != 3 || args[0] != "addexclusion" || args[1] != "-v") {
        return fail("tmutil: only addexclusion -v path is simulated\n");
    }
    Json::Value *volume = volumeMountedAt(mac, args[2]);
    if (volume == nullptr) {
        return fail(args[2] + ": The operation couldn't be completed. Invalid argument\n");
    }
    (*volume)["timeMachineExcluded"] = true;
    changed = true;
    return ToolResult();
}

int nextVolumeNumber(const Json::Value &container) {
    const std::string prefix = container["id"].asString() + "s";
    int next = 1;
    for (const Json::Value &volume : container["volumes"]) {
        const std::string id = volume["id"].asString();
        if (id.compare(0, prefix.size(), prefix) == 0) {
            next = std::max(next, std::atoi(id.c_str() + prefix.size()) + 1);
        }
    }
    return next;
}

} // namespace

ToolResult addApfsVolume(SimMac &mac, const std::vector<std::string> &args, bool &changed) {
    if (args.size() != 3 || args[1] != "APFS" || args[2].empty()) {
        return fail("Usage:  diskutil apfs addVolume ContainerReference APFS VolumeName\n");
    }
    SimMac::Target t = mac.resolve(args[0]);
    if (t.kind != SimMac::Kind::Container) {
        return fail("Error: Could not find disk: " + args[0] + "\n");
    }
    Json::Value &container = *t.container;
    const std::string id =
        container["id"].asString() + "s" + std::to_string(nextVolumeNumber(container));
    Json::Value volume;
    volume["id"] = id;
    volume["name"] = args[2];
    volume["uuid"] = SimMac::newUuid();
    volume["roles"] = Json::arrayValue;
    volume["used"] = 0;
    volume["quota"] = 0;
    volume["reserve"] = 0;
    volume["mountPoint"] = "";
    volume["snapshots"] = Json::arrayValue;
    container["volumes"].append(volume);
    mac.mount(container["volumes"][container["volumes"].size() - 1], "");
    changed = true;
    const std::string ref = container["id"].asString();
    ToolResult result;
    result.out =
        "Will export new APFS Volume \"" + args[2] + "\" from APFS Container Reference " + ref +
        "\nStarted APFS operation on " + ref + "\nPreparing to add APFS Volume to APFS Container " +
        ref + "\nCreating APFS Volume\nCreated new APFS Volume " + id +
        "\nMounting APFS Volume\nSetting volume permissions\nDisk from APFS operation: " + id +
        "\nFinished APFS operation on " + ref + "\n";
    return result;
}

void registerVolumeAdminTools(CommandTable &table) {
    table.tools["mdutil"] = mdutil;
    table.tools["tmutil"] = tmutil;
}

} // namespace macsimd

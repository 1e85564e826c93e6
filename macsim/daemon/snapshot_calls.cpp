// The APFS snapshot calls, the blessed-snapshot look-up and the mount-table
// views, answered from the simulated Mac's volumes.
#include "macsim/daemon/command_table.h"
#include "macsim/daemon/sim_mac.h"
#include "macsim/daemon/storage_sim.h"

#include "macsim/host_root.h"

#include <ctime>
#include <unistd.h>

namespace macsimd {

namespace {

// Longest snapshot name that create and rename accept; a 256-byte name gets ENAMETOOLONG, while a
// 255-byte one passes.
const size_t kMaxSnapshotName = 255;

// Success reply shared by every call here; list, lookupBlessed, mounts and statfs add their own
// fields to it.
Json::Value ok() {
    Json::Value reply;
    reply["result"] = 0;
    return reply;
}

// The mounted volume that holds the request's path; null when the path does
// not exist on the Mac.
Json::Value *volumeOf(SimMac &mac, const Json::Value &request) {
    const std::string path = request["path"].asString();
    // An empty or relative path, or one that access() cannot find through the host root, counts as
    // missing; only an existing absolute path is looked up by volume.
    if (path.empty() || path.front() != '/' ||
        ::access(macsim::hostPath(path).c_str(), F_OK) != 0) {
        return nullptr;
    }
    return mac.volumeForPath(path).volume;
}

// A container of the APFS stand-in keeps its snapshots on its disk.
void keepOnDisk(SimMac &mac, const Json::Value &request) {
    // Only a volume that belongs to a container gets its superblock rewritten; any other volume
    // changes in the description alone.
    SimMac::Target t = mac.volumeForPath(request["path"].asString());
    if (t.container != nullptr) {
        containerChanged(mac, *t.container);
    }
}

// Returns the first snapshot with that exact name; create and rename refuse a name that is already
// present.
Json::Value *findSnapshot(Json::Value &volume, const std::string &name) {
    for (Json::Value &snapshot : volume["snapshots"]) {
        if (snapshot["name"].asString() == name) {
            return &snapshot;
        }
    }
    return nullptr;
}

// Returns the errno name for an unusable snapshot name, or null when it passes; only emptiness and
// length are checked.
const char *checkName(const std::string &name) {
    if (name.empty()) {
        return "EINVAL";
    }
    if (name.size() > kMaxSnapshotName) {
        return "ENAMETOOLONG";
    }
    return nullptr;
}

Json::Value create(SimMac &mac, const Json::Value &request, bool &changed) {
    Json::Value *volume = volumeOf(mac, request);
    const std::string name = request["name"].asString();
    if (volume == nullptr) {
        return callError("ENOENT");
    }
    if (const char *bad = checkName(name)) {
        return callError(bad);
    }
    // A sealed system volume takes no new snapshots.
    if ((*volume)["snapshotsRefused"].asBool()) {
        return callError("EPERM");
    }
    if (findSnapshot(*volume, name) != nullptr) {
        return callError("EEXIST");
    }
    Json::Value &mac_ = mac.description();
    // The transaction id comes from one counter in the Mac's description, which starts at 1000
    // when absent: the first snapshot gets xid 1000 and leaves nextXid at 1001, so ids rise by one
    // per snapshot across all volumes.
    const uint64_t xid = mac_.get("nextXid", 1000).asUInt64();
    mac_["nextXid"] = Json::UInt64(xid + 1);
    Json::Value snapshot;
    snapshot["name"] = name;
    snapshot["uuid"] = SimMac::newUuid();
    snapshot["xid"] = Json::UInt64(xid);
    snapshot["created"] = Json::Int64(std::time(nullptr));
    (*volume)["snapshots"].append(snapshot);
    // snapshotTaken and the superblock write both come after the append, so the container written
    // to disk already lists the new snapshot.
    snapshotTaken(*volume, snapshot);
    changed = true;
    keepOnDisk(mac, request);
    return ok();
}

// Rebuilds the list without the first entry of that name, so with duplicate names only one is
// removed. The name is not validated, so an empty or over-long name simply gives ENOENT.
Json::Value remove(SimMac &mac, const Json::Value &request, bool &changed) {
    Json::Value *volume = volumeOf(mac, request);
    if (volume == nullptr) {
        return callError("ENOENT");
    }
    if ((*volume)["snapshotsRefused"].asBool()) {
        return callError("EPERM");
    }
    Json::Value kept = Json::arrayValue;
    bool found = false;
    for (const Json::Value &snapshot : (*volume)["snapshots"]) {
        if (!found && snapshot["name"].asString() == request["name"].asString()) {
            found = true;
        } else {
            kept.append(snapshot);
        }
    }
    if (!found) {
        return callError("ENOENT");
    }
    (*volume)["snapshots"] = kept;
    changed = true;
    keepOnDisk(mac, request);
    return ok();
}

Json::Value rename(SimMac &mac, const Json::Value &request, bool &changed) {
    Json::Value *volume = volumeOf(mac, request);
    const std::string newName = request["newName"].asString();
    if (volume == nullptr) {
        return callError("ENOENT");
    }
    if (const char *bad = checkName(newName)) {
        return callError(bad);
    }
    if ((*volume)["snapshotsRefused"].asBool()) {
        return callError("EPERM");
    }
    Json::Value *snapshot = findSnapshot(*volume, request["name"].asString());
    if (snapshot == nullptr) {
        return callError("ENOENT");
    }
    // Renaming a snapshot to its own name finds that snapshot here and gets EEXIST.
    if (findSnapshot(*volume, newName) != nullptr) {
        return callError("EEXIST");
    }
    (*snapshot)["name"] = newName;
    changed = true;
    keepOnDisk(mac, request);
    return ok();
}

// Entries as the listing returns them; "listError" and "listName" of a
// snapshot in the description make it come back with an error or nameless.
Json::Value list(SimMac &mac, const Json::Value &request, bool &) {
    Json::Value *volume = volumeOf(mac, request);
    if (volume == nullptr) {
        return callError("ENOENT");
    }
    Json::Value reply = ok();
    reply["snapshots"] = Json::arrayValue;
    for (const Json::Value &snapshot : (*volume)["snapshots"]) {
        Json::Value entry;
        entry["name"] = snapshot["name"];
        // hasName defaults to true; a snapshot with listName false keeps its name in the entry but
        // reports that it has none.
        entry["hasName"] = snapshot.get("listName", true).asBool();
        if (snapshot.isMember("listError")) {
            entry["error"] = snapshot["listError"];
        }
        reply["snapshots"].append(entry);
    }
    return reply;
}

// An empty or absent blessedSnapshot gives a bare success reply; a blessed name with no matching
// snapshot still comes back, but without an xid.
Json::Value lookupBlessed(SimMac &mac, const Json::Value &request, bool &) {
    Json::Value *volume = volumeOf(mac, request);
    if (volume == nullptr) {
        return callError("ENOENT");
    }
    Json::Value reply = ok();
    const std::string name = (*volume)["blessedSnapshot"].asString();
    if (!name.empty()) {
        reply["name"] = name;
        if (Json::Value *snapshot = findSnapshot(*volume, name)) {
            reply["xid"] = (*snapshot)["xid"];
        }
    }
    return reply;
}

Json::Value mounts(SimMac &mac, const Json::Value &, bool &) {
    Json::Value reply = ok();
    reply["mounts"] = mac.mounts();
    return reply;
}

// Matches the mount-table entry whose volume equals the volume's id; a volume that exists but is
// not mounted gives ENOENT.
Json::Value statfs(SimMac &mac, const Json::Value &request, bool &) {
    Json::Value *volume = volumeOf(mac, request);
    if (volume == nullptr) {
        return callError("ENOENT");
    }
    for (const Json::Value &mount : mac.mounts()) {
        if (mount["volume"] == (*volume)["id"]) {
            Json::Value reply = ok();
            reply["mount"] = mount;
            return reply;
        }
    }
    return callError("ENOENT");
}

// Opening a folder of a volume: refused (EPERM) on a volume whose description
// says "accessRefused", as macOS refuses a process without access to it.
Json::Value openFolder(SimMac &mac, const Json::Value &request, bool &) {
    Json::Value *volume = volumeOf(mac, request);
    if (volume == nullptr) {
        return callError("ENOENT");
    }
    if ((*volume)["accessRefused"].asBool()) {
        return callError("EPERM");
    }
    return ok();
}

} // namespace

// Failure reply of every call: result -1 and the errno as a name string, for example
// {"result":-1,"errno":"EEXIST"}.
Json::Value callError(const char *errnoName) {
    Json::Value reply;
    reply["result"] = -1;
    reply["errno"] = errnoName;
    return reply;
}

// Binds request names to the handlers above; only create, delete and rename ever set the changed
// flag they are given.
void registerSnapshotCalls(CommandTable &table) {
    table.calls["fs_snapshot_create"] = create;
    table.calls["fs_snapshot_delete"] = remove;
    table.calls["fs_snapshot_rename"] = rename;
    table.calls["fs_snapshot_list"] = list;
    table.calls["fsctl_snap_lookup"] = lookupBlessed;
    table.calls["mounts"] = mounts;
    table.calls["statfs"] = statfs;
    table.calls["open"] = openFolder;
}

} // namespace macsimd

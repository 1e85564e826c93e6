/*
 * Creates and deletes APFS snapshots for the daemon. SnapshotController forwards each call to a
 * private SnapshotControllerImpl, which opens each entry's mount folder, calls fs_snapshot_create,
 * retries only on EBUSY, and writes the outcome into the entry. Deletion first checks that the
 * name has the agent's own form, then mounts the volume when needed, deletes through
 * deleteSnapshot and unmounts only what it mounted itself. Snapshot records also get a reset and a
 * text dump for the log here.
 */
#include "platform/mac/snapshot/snapshot_controller.h"

#include "core/lib/log/logger.h"
#include "core/lib/tmpname/tmp_name_gen.h"
#include "macsim/apfs_snapshot.h"
#include "macsim/clock.h"
#include "macsim/volume_access.h"
#include "platform/mac/cmd_runner.h"
#include "platform/mac/disk_command_utils.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <unistd.h>

// Log lines of this unit carry the source name "snapshot-controller".
#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "snapshot-controller"

namespace Snapshot {

namespace {

const char kComponent[] = "default_component";
// Together with kBusyPause these bound the wait for a busy volume at 5 × 3 s = 15 s.
const int kCreateTries = 5;
const std::chrono::seconds kBusyPause(3);
const size_t kTmpNameLength = 8;

// The only bytes accepted after the prefix are ASCII digits and letters, '-' and '_'; any other
// byte, including a non-ASCII one, rejects the name.
bool isTmpNameCharacter(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
           c == '_';
}

} // namespace

const char kAgentSnapshotPrefix[] = "com.norvane.halcyra.";

std::string newAgentSnapshotName() {
    return kAgentSnapshotPrefix + TmpNameGen::getInstance().getTmpName();
}

bool isAgentSnapshotName(const std::string &name) {
    // The prefix is 20 characters long, so only names of exactly 28 characters that start with it
    // reach the character loop.
    const size_t prefix = std::strlen(kAgentSnapshotPrefix);
    if (name.size() != prefix + kTmpNameLength ||
        name.compare(0, prefix, kAgentSnapshotPrefix) != 0) {
        return false;
    }
    for (size_t i = prefix; i < name.size(); ++i) {
        if (!isTmpNameCharacter(name[i])) {
            return false;
        }
    }
    return true;
}

void Snapshot::Clear() {
    id.clear();
    base_id.clear();
    set_id.clear();
    source.clear();
    device_name.clear();
    shadow_path.clear();
    mount_path.clear();
    provider_id.clear();
    error_code = 0;
    create_time = 0;
    attribute = 0;
}

std::string Snapshot::ToString() const {
    std::string text = "Snapshot: {\n";
    // Each label ends in an opening quote and each line closes it, so the lines read like "- id:
    // 'abc'".
    auto line = [&text](const char *label, const std::string &value) {
        text += label;
        text += value;
        text += "'\n";
    };
    line("- id: '", id);
    line("- base_id: '", base_id);
    line("- set_id: '", set_id);
    line("- source: '", source);
    line("- device_name: '", device_name);
    line("- shadow path: '", shadow_path);
    line("- mount_path: '", mount_path);
    line("- provider_id: '", provider_id);
    line("- create_time: '", std::to_string(create_time));
    line("- attribute: '", std::to_string(attribute));
    line("- error_code: '", std::to_string(error_code));
    line("- error_reason: '", error_reason);
    text += " }";
    return text;
}

class SnapshotControllerImpl {
public:
    bool TakeSnapshot(SnapshotMap &snapshots);
    bool DeleteSnapshot(const std::string &name, const std::string &volume);

private:
    bool takeOne(Snapshot &snapshot);
};

// A failed entry does not stop the loop, so every later entry is still tried and gets its own
// outcome.
bool SnapshotControllerImpl::TakeSnapshot(SnapshotMap &snapshots) {
    std::string mounts;
    for (const auto &entry : snapshots) {
        mounts += "\t" + entry.second.mount_path + "\n";
    }
    VANE_LOG(INFO, kComponent, "Create snapshot for \n%s", mounts.c_str());
    bool result = true;
    for (auto &entry : snapshots) {
        if (!takeOne(entry.second)) {
            result = false;
        }
    }
    return result;
}

bool SnapshotControllerImpl::takeOne(Snapshot &snapshot) {
    // A non-empty id is used exactly as given, while an empty id gets a bare temporary name
    // without kAgentSnapshotPrefix.
    const std::string name =
        snapshot.id.empty() ? TmpNameGen::getInstance().getTmpName() : snapshot.id;
    const int fd = macsim::openVolumeFolder(snapshot.mount_path);
    // Resetting error_code here keeps an earlier value from surviving; error_reason is left alone
    // and is cleared only on success.
    snapshot.error_code = 0;
    if (fd < 0) {
        // errno is saved before logging, because the logging call could overwrite it.
        const int error = errno;
        VANE_LOG(ERROR, kComponent, "open '%s' failed with error %s", snapshot.mount_path.c_str(),
                 std::strerror(error));
        snapshot.error_reason = "opendir";
        snapshot.error_code = error;
        return false;
    }
    bool created = false;
    for (int attempt = 1; attempt <= kCreateTries; ++attempt) {
        if (fs_snapshot_create(fd, name.c_str(), 0) == 0) {
            created = true;
            break;
        }
        const int error = errno;
        VANE_LOG(ERROR, kComponent,
                 "fs_snapshot_create failed(%s). mount_path: '%s', snapshot name: '%s'",
                 std::strerror(error), snapshot.mount_path.c_str(), name.c_str());
        snapshot.error_reason = "create";
        snapshot.error_code = error;
        // Only EBUSY is retried; any other error ends the loop with that error already recorded.
        if (error != EBUSY) {
            break;
        }
        // A volume that stays busy costs the pause after its last try too.
        macsim::sleepFor(kBusyPause);
    }
    ::close(fd);
    if (!created) {
        return false;
    }
    // On success the name goes into both shadow_path and id, create_time is in seconds since the
    // epoch, and any failure fields left by earlier busy tries are cleared.
    snapshot.shadow_path = name;
    snapshot.id = name;
    snapshot.create_time = static_cast<int64_t>(std::time(nullptr));
    snapshot.error_code = 0;
    snapshot.error_reason.clear();
    return true;
}

bool SnapshotControllerImpl::DeleteSnapshot(const std::string &name, const std::string &volume) {
    // Snapshots of macOS or of other programs live on the same volumes.
    if (!isAgentSnapshotName(name)) {
        VANE_LOG(ERROR, kComponent, "Refuse to delete snapshot '%s' on %s: not one of ours",
                 name.c_str(), volume.c_str());
        return false;
    }
    CmdRunner runner;
    std::string mountPath;
    bool mountedNow = false;
    // Gives the mount path and sets mountedNow only when it mounted the volume itself, which
    // decides the unmount below.
    if (runner.getMountPathAndMount(volume, mountPath, mountedNow) != 0) {
        VANE_LOG(ERROR, kComponent, "Mount failed with '%s'", volume.c_str());
        return false;
    }
    VANE_LOG(INFO, kComponent, "Deleting snapshot %s on device %s with uuid %s", name.c_str(),
             mountPath.c_str(), volume.c_str());
    // The outcome is fixed before the unmount, so an unmount failure, which is only logged, cannot
    // change the returned result.
    const bool deleted = deleteSnapshot(mountPath, name) == 0;
    // Leave the volume as it was found. The unmount wants the device, the
    // caller gives the volume's UUID.
    if (mountedNow) {
        std::string device;
        // The device is looked up from the volume identifier; a failed lookup, an empty answer or
        // a failed unmount each leave the volume mounted and are only logged.
        if (runner.getDiskProperty(volume, "DeviceIdentifier", device, 1) != 0 || device.empty() ||
            runner.unmountVolume(device) != 0) {
            VANE_LOG(ERROR, kComponent, "cannot unmount volume mounted on %s", mountPath.c_str());
        }
    }
    return deleted;
}

SnapshotController::SnapshotController() : m_impl(new SnapshotControllerImpl) {}

// A copy gets its own new impl instead of sharing the pointer, so each destructor deletes only its
// own.
SnapshotController::SnapshotController(const SnapshotController &)
    : m_impl(new SnapshotControllerImpl) {}

SnapshotController::~SnapshotController() {
    delete m_impl;
}

bool SnapshotController::TakeSnapshot(SnapshotMap &snapshots) {
    return m_impl->TakeSnapshot(snapshots);
}

bool SnapshotController::DeleteSnapshot(const std::string &name, const std::string &volume) {
    return m_impl->DeleteSnapshot(name, volume);
}

// On this platform these three do nothing: the path comes back unchanged, the transition always
// reports success and the attributes are ignored.
std::string SnapshotController::GetSnapshotPath(const std::string &path) {
    return path;
}

bool SnapshotController::TransitionSnapshot(const std::string &) {
    return true;
}

void SnapshotController::SetSnapshotAttr(bool, bool) {}

} // namespace Snapshot

#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace Snapshot {

// One snapshot request and its outcome. A plain value.
struct Snapshot {
    // The name to create (a fresh one when empty); after success the name used.
    std::string id;
    // The same volume's snapshot in the base version.
    std::string base_id;
    std::string set_id;
    // What the snapshot is of: the volume UUID.
    std::string source;
    std::string device_name;
    // After success, the name under which the snapshot exists.
    std::string shadow_path;
    // The snapshot is created through this mount point.
    std::string mount_path;
    std::string provider_id;
    // "opendir" or "create": which call failed.
    std::string error_reason;
    // 0, or the errno of the failed call.
    int64_t error_code = 0;
    int64_t create_time = 0;
    int64_t attribute = 0;

    // Everything but error_reason back to empty or 0.
    void Clear();
    // Labelled lines, values unquoted, for the log.
    std::string ToString() const;
};

typedef std::map<std::string, Snapshot> SnapshotMap;

// Names of the agent's own snapshots: this prefix and eight characters of the
// temporary-name alphabet. Nothing else is ever deleted by the agent.
extern const char kAgentSnapshotPrefix[];
std::string newAgentSnapshotName();
bool isAgentSnapshotName(const std::string &name);

class SnapshotControllerImpl;

// The daemon's one entry to creating and deleting APFS snapshots. No state;
// several controllers may work at once. Creation blocks up to 15 s per busy
// volume (waits through the clock seam).
class SnapshotController {
public:
    SnapshotController();
    SnapshotController(const SnapshotController &other);
    SnapshotController &operator=(const SnapshotController &) = delete;
    ~SnapshotController();

    // One snapshot per entry, in key order, each record filled with its
    // outcome; true when every entry succeeded.
    bool TakeSnapshot(SnapshotMap &snapshots);
    // Deletes the named snapshot of the volume (a UUID or identifier the disk
    // tools accept). Refuses names not of the agent's own form. A volume
    // mounted for the deletion is unmounted again.
    bool DeleteSnapshot(const std::string &name, const std::string &volume);
    std::string GetSnapshotPath(const std::string &path);
    bool TransitionSnapshot(const std::string &snapshot);
    void SetSnapshotAttr(bool appAware, bool other);

private:
    SnapshotControllerImpl *m_impl;
};

} // namespace Snapshot

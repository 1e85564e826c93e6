#pragma once

#include "platform/mac/disk_identifier.h"

#include <cstdint>
#include <string>
#include <vector>

// Disk helpers that need no disk tool: size classes, the APFS snapshot calls,
// emptying a folder and the full-disk-access probe. No state; any thread.

// The size of the virtual disk that backs up an APFS container of `size`
// bytes: eight classes of about 1.2 times their limit, the last 39321 GiB for
// every container above 8 TiB. A container larger than that last class fits
// no virtual disk: 0, logged, and the caller must refuse it.
uint64_t containerSizeToDiskSize(uint64_t size);

// Snapshots of the volume mounted at mountPath (a path of the Mac).
// renameSnapshot: 0; -2 when no snapshot of the old name exists; -1 on any
// other failure. deleteSnapshot: 0 or -1.
int renameSnapshot(const std::string &oldName, const std::string &newName,
                   const std::string &mountPath);
int deleteSnapshot(const std::string &mountPath, const std::string &name);
// The name of the volume's blessed (boot) snapshot: up to five look-ups, each
// fruitless one followed by a 10 s wait. volumeLabel only names the volume in
// log lines.
bool getBlessedSnapshotName(const std::string &volumeLabel, const std::string &mountPath,
                            std::string &name);

// One entry of an fs_snapshot_list batch: its name ("" when it came without
// one) and its per-entry error (0 none).
struct SnapshotListEntry {
    std::string name;
    uint32_t error = 0;
};
// Reads the `count` entries that one fs_snapshot_list call put into the
// first `size` bytes of buffer. Every entry must lie inside those bytes and
// every field and name inside its entry; a name ends at its NUL, its
// reference's length or its entry, whichever comes first. False at the first
// entry that does not fit, with the entries before it appended.
bool readSnapshotListBatch(const unsigned char *buffer, size_t size, int count,
                           std::vector<SnapshotListEntry> &entries);

// Removes everything inside the folder, keeping the folder: 0, or -1 at the
// first error (entries removed before it stay removed).
int rmDirContents(const std::string &path);

// Whether the daemon may read the system's privacy database, which only a
// process with full disk access can. Without the database nothing can be
// told: unknown, never granted.
enum class FullDiskAccess { Denied, Granted, Unknown };
FullDiskAccess probeFullDiskAccess();
// True only when the database was read.
bool checkFullDiskAccess();
// True when a volume backup on this macOS generation (DeviceInfo's index: 4
// and 5 are macOS 13 and 14) needs full disk access and reading the database
// was refused. An unknown state does not stop a backup.
bool needAllowFullDiskAccess();
bool needAllowFullDiskAccess(uint32_t majorVersion);

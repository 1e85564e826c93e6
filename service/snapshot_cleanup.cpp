/*
 * Removes what one backup version left on the Mac, in the order CleanupResource gives.
 * CleanupSnapshotResource first deletes the agent's own snapshots. Only when isMountedCacheVolume
 * accepts the stored cache mount path does it then remove the per-image cache folders and hand
 * their rows to SystemDB::removeMacCacheFolder. Next go the cached files and the version's row,
 * and CleanupCbtFile drops the changed-block rows before their files. The script files are reached
 * through generateScriptPath, only after isPlainComponent accepts the server-supplied uuid. File
 * and folder removal works on macsim::hostPath of each path and refuses to follow a link.
 */
#include "service/snapshot_cleanup.h"

#include "cache/cached_manager.h"
#include "core/lib/log/logger.h"
#include "macsim/host_root.h"
#include "macsim/mount_table.h"
#include "platform/mac/cmd_runner.h"
#include "platform/mac/paths.h"
#include "platform/mac/snapshot/snapshot_runner_base.h"
#include "system-db/system-db-data.h"
#include "system-db/system-db.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

// Log lines of this unit carry the source name "cleanup".
#undef VANE_LOG_SOURCE
// Redefined after the includes so that only this unit's log lines take this source name.
#define VANE_LOG_SOURCE "cleanup"

namespace {

// Component tag passed with every log line of this unit.
const char kComponent[] = "default_component";
// Intervals whose snapshot the agent took itself.
const int kIntervalSnapshot = 1;
// Image names end in a 4-character extension (".img").
const size_t kImageExtensionLength = 4;
// The volume name the disk behind the mount point must report before anything on it is removed.
const char kCacheVolumeName[] = "Halcyra_Reserved";

// Explicit ASCII ranges, so the result does not depend on the locale; any other byte, such as "."
// or a space, rejects the name.
bool isNameCharacter(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
           c == '_';
}

// Server-supplied names that become one path component: never a separator,
// never "." or "..".
bool isPlainComponent(const std::string &name) {
    // A std::string can hold an embedded NUL that would cut the path short once it is passed on as
    // c_str, so such a name is refused as well.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// The cache folder's name of an image, or "" when the image name is not of
// the form the backup gives it (letters, digits, "-" and "_", then ".xxx").
std::string cacheFolderName(const std::string &imageName, uint64_t id) {
    // Rejects names too short to hold a stem and an extension. Rejects any name whose
    // fourth-from-last character is not the dot: "ab.img" passes this check and "abimg" does not.
    if (imageName.size() <= kImageExtensionLength ||
        imageName[imageName.size() - kImageExtensionLength] != '.') {
        return {};
    }
    // The stem is at least one character, because a name of four or fewer characters was already
    // rejected.
    const std::string stem = imageName.substr(0, imageName.size() - kImageExtensionLength);
    for (char c : stem) {
        if (!isNameCharacter(c)) {
            return {};
        }
    }
    // Checks the three extension characters after the dot with the same character set as the stem.
    for (size_t i = imageName.size() - kImageExtensionLength + 1; i < imageName.size(); ++i) {
        if (!isNameCharacter(imageName[i])) {
            return {};
        }
    }
    // Example: "disk-1.img" with id 42 gives "disk-1_42". The extension is dropped and the version
    // id is appended.
    return stem + "_" + std::to_string(id);
}

bool isSymlink(const std::string &hostPath) {
    struct stat info;
    // lstat looks at the link itself, not its target. A missing path reads as no link here and is
    // caught later by the statfs check.
    return ::lstat(hostPath.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// Whether the path is where the agent's cache volume is mounted: the mount
// point itself (not a folder inside another volume, not a link) of the volume
// named as the cache volume, and, when the cache volume's device is recorded,
// mounted from that device.
bool isMountedCacheVolume(const std::string &mountPath) {
    // An empty path, a relative path or "/" itself is never taken as the cache volume, whatever
    // the database holds.
    if (mountPath.empty() || mountPath.front() != '/' || mountPath == "/") {
        VANE_LOG(ERROR, kComponent, "cache mount path '%s' is no cache volume, nothing removed",
                 mountPath.c_str());
        return false;
    }
    if (isSymlink(macsim::hostPath(mountPath))) {
        VANE_LOG(ERROR, kComponent, "cache mount path '%s' is a symbolic link, nothing removed",
                 mountPath.c_str());
        return false;
    }
    struct macsim::statfs mount;
    const std::string devicePrefix = "/dev/";
    // statfs reports the mount point of the volume that holds the path. Requiring it to equal the
    // path refuses a folder that sits inside another volume. Requiring the source to start with
    // "/dev/" refuses mounts not backed by a device node.
    if (macsim::statfs(mountPath.c_str(), &mount) != 0 || mountPath != mount.f_mntonname ||
        std::string(mount.f_mntfromname).compare(0, devicePrefix.size(), devicePrefix) != 0) {
        VANE_LOG(ERROR, kComponent, "cache mount path '%s' is not mounted, nothing removed",
                 mountPath.c_str());
        return false;
    }
    // Example: an f_mntfromname of "/dev/disk3s2" gives the device "disk3s2", the form the
    // recorded id and getDiskProperty are compared against.
    const std::string device = std::string(mount.f_mntfromname).substr(devicePrefix.size());
    std::string recorded;
    // The recorded device is checked only when it can be read and is non-empty; otherwise the
    // volume-name check alone decides.
    if (SystemDB::getConfig("mac_cache_volume_id", recorded) == 0 && !recorded.empty() &&
        recorded != device) {
        VANE_LOG(ERROR, kComponent,
                 "cache mount path '%s' holds %s, not the cache volume %s, nothing removed",
                 mountPath.c_str(), device.c_str(), recorded.c_str());
        return false;
    }
    CmdRunner runner;
    std::string volumeName;
    // A failed lookup and a volume with another name both refuse the path; volumeName is logged as
    // whatever the lookup left in it.
    if (runner.getDiskProperty(device, "VolumeName", volumeName, 1) != 0 ||
        volumeName != kCacheVolumeName) {
        VANE_LOG(ERROR, kComponent,
                 "cache mount path '%s' holds volume '%s', not the cache volume, nothing removed",
                 mountPath.c_str(), volumeName.c_str());
        return false;
    }
    return true;
}

// Removes a cache folder: 0 when gone or never there, else -1. A link or
// anything but a folder is left alone.
int removeCacheFolder(const std::string &folder) {
    // All later checks and the removal act on this host path, so what is checked is what is
    // removed.
    const std::string host = macsim::hostPath(folder);
    struct stat info;
    // Any lstat failure other than a missing path, for example a permission error, counts as a
    // failure.
    if (::lstat(host.c_str(), &info) != 0) {
        return errno == ENOENT ? 0 : -1;
    }
    // Refuses a link at the top level here; links deeper in the tree are handled by remove_all.
    if (!S_ISDIR(info.st_mode)) {
        VANE_LOG(ERROR, kComponent, "cache path '%s' is not a folder, left alone", folder.c_str());
        return -1;
    }
    // remove_all takes links inside the tree away without following them.
    std::error_code error;
    // The error_code overload reports failure through error instead of throwing, so one bad folder
    // cannot abort the loop in CleanupSnapshotResource.
    std::filesystem::remove_all(host, error);
    return error ? -1 : 0;
}

// unlink never follows a link and leaves folders alone; a missing file counts
// as removed.
int removeFile(const std::string &path) {
    if (::unlink(macsim::hostPath(path).c_str()) == 0 || errno == ENOENT) {
        return 0;
    }
    return -1;
}

} // namespace

// With an empty sub the result has no trailing slash, which generateScriptPath relies on when it
// appends "/" itself.
std::string getScriptWorkingDirectory(const std::string &sub) {
    std::string folder = Paths::getInstance()->getWorkingSpacePath() + "/script";
    if (!sub.empty()) {
        folder += "/" + sub;
    }
    return folder;
}

// Example: uuid "u1", pre, suffix ".sh" gives <working space>/script/u1/pre.sh. The suffix is
// glued to "pre" or "post" with no separator.
std::string generateScriptPath(const std::string &taskUuid, bool pre, const std::string &suffix) {
    return getScriptWorkingDirectory("") + "/" + taskUuid + "/" + (pre ? "pre" : "post") + suffix;
}

// The snapshots are deleted before the cache volume is checked, so they go even when the cache
// folders are left alone.
void CleanupSnapshotResource(const SnapshotInfo &info) {
    std::vector<std::pair<std::string, std::string>> snapshots;
    for (const DiskImage &image : info.disk_images) {
        for (const DiskInterval &interval : image.intervals) {
            // Intervals of any other type are skipped, so snapshots the agent did not take itself
            // are never deleted here.
            if (interval.type == kIntervalSnapshot) {
                snapshots.emplace_back(interval.snapshot_id, interval.volume_name);
            }
        }
    }
    // The pairs are the snapshot id and the volume name of each interval, in image and interval
    // order.
    SnapshotRunnerBase::deleteSnapshots(snapshots);

    std::string mountPath;
    // With no stored mount path nothing on the cache volume is touched, and the folder rows stay
    // too.
    if (SystemDB::getConfig("mac_cache_mount_path", mountPath) != 0) {
        VANE_LOG(ERROR, kComponent, "cache volume id cannot be found in db");
        return;
    }
    // The check runs once for the whole version, and every image's folder is judged against the
    // same mount point.
    if (!isMountedCacheVolume(mountPath)) {
        return;
    }
    std::vector<std::string> folders;
    for (const DiskImage &image : info.disk_images) {
        // The image name is checked before it becomes a path component, so a name such as
        // "../x.img" never reaches removeCacheFolder.
        const std::string name = cacheFolderName(image.image_name, info.id);
        if (name.empty()) {
            VANE_LOG(ERROR, kComponent, "image name '%s' is no cache folder name, skipped",
                     image.image_name.c_str());
            continue;
        }
        // The folder lies directly under the mount point, one level deep.
        const std::string folder = mountPath + "/" + name;
        VANE_LOG(INFO, kComponent, "remove cache path if exist '%s'", folder.c_str());
        const int result = removeCacheFolder(folder);
        if (result != 0) {
            VANE_LOG(ERROR, kComponent, "removing cache folder '%s' failed, return %d",
                     folder.c_str(), result);
        }
        // Both strings go to the database for each accepted image, whatever removeCacheFolder
        // returned.
        folders.push_back(folder);
        // The image job records its files under the folder's own name.
        folders.push_back(name);
    }
    // Skipped images add nothing to the list. When every image was skipped, the call gets an empty
    // list.
    if (SystemDB::removeMacCacheFolder(folders) != 0) {
        VANE_LOG(ERROR, kComponent, "remove cache folder failed");
    }
}

void CleanupResource(const SnapshotInfo &info) {
    // Copied into unsigned long long so it matches the %llu format on every platform.
    const unsigned long long id = info.id;
    VANE_LOG(INFO, kComponent, "Cleanup Snapshot %llu", id);
    CleanupSnapshotResource(info);
    VANE_LOG(INFO, kComponent,
             "Remove snapshot record in DB and file resource with snapshot id '%llu'", id);
    // The cached files are found through the version's row: they go first.
    CachedManager::getInstance().removeCachedFile(info.id);
    SystemDB::removeSnapshot(info.id);
    VANE_LOG(INFO, kComponent,
             "Remove task '%s' CBT bitmap file produced by backup cache write job",
             info.task_uuid.c_str());
    // This runs last, after the version's row is gone; it looks up the task's changed-block rows
    // by snapshot id and task uuid.
    CleanupCbtFile(info.id, info.task_uuid);
}

// The uuid is taken by value and only passed on to the database and the log.
void CleanupCbtFile(uint64_t snapshotId, std::string taskUuid) {
    const unsigned long long id = snapshotId;
    std::vector<CbtInfo> rows;
    // Failing to read the rows stops the cleanup before anything is removed.
    if (SystemDB::getCbtFile(0, snapshotId, taskUuid, "", rows) != 0) {
        VANE_LOG(ERROR, kComponent, "Failed to get CBT file by snapshot id '%llu', task uuid '%s'",
                 id, taskUuid.c_str());
        return;
    }
    // Returns early, so removeCbtFile is never called with an empty list.
    if (rows.empty()) {
        return;
    }
    // If the rows cannot be removed, the files are kept as well.
    if (SystemDB::removeCbtFile(rows) != 0) {
        VANE_LOG(ERROR, kComponent,
                 "Failed to remove CBT file queried by SystemDB::getCbtFile with snapshot id "
                 "'%llu', task uuid '%s'",
                 id, taskUuid.c_str());
        return;
    }
    // Only the files of rows that were just removed are unlinked.
    for (const CbtInfo &row : rows) {
        // The result is not checked: a file already gone counts as removed, and other failures are
        // dropped silently.
        removeFile(row.path);
    }
}

// Example: id 12 removes pre12.log.tmp, post12.log.tmp, pre12.log and post12.log under
// script/<uuid>/. Each failure is logged and the next file is still tried.
void CleanupScriptOutputFile(uint64_t id, uint64_t taskId, const std::string &taskUuid) {
    const unsigned long long task = taskId;
    // The uuid becomes a folder name; without the check, ".." or a "/" could point the removal
    // outside the script folder.
    if (!isPlainComponent(taskUuid)) {
        VANE_LOG(ERROR, kComponent, "task uuid of task %llu is no folder name, nothing removed",
                 task);
        return;
    }
    // The temporary outputs are the final names with ".tmp" appended.
    const std::string log = std::to_string(id) + ".log";
    if (removeFile(generateScriptPath(taskUuid, true, log + ".tmp")) != 0) {
        VANE_LOG(WARNING, kComponent, "Failed remove temp pre-script output of task %llu", task);
    }
    if (removeFile(generateScriptPath(taskUuid, false, log + ".tmp")) != 0) {
        VANE_LOG(WARNING, kComponent, "Failed remove temp post-script output of task %llu", task);
    }
    if (removeFile(generateScriptPath(taskUuid, true, log)) != 0) {
        VANE_LOG(WARNING, kComponent, "Failed remove pre-script output of task %llu", task);
    }
    if (removeFile(generateScriptPath(taskUuid, false, log)) != 0) {
        VANE_LOG(WARNING, kComponent, "Failed remove post-script output of task %llu", task);
    }
}

void cleanScript(bool pre, const TaskInfo &task) {
    const std::string &extension = pre ? task.pre_script_extension : task.post_script_extension;
    // The extension only needs to be free of "/", because it is glued to "pre" or "post" and so
    // can never form "." or ".." by itself.
    if (!isPlainComponent(task.task_uuid) || extension.find('/') != std::string::npos) {
        VANE_LOG(ERROR, kComponent, "script of task %llu is no file name, nothing removed",
                 static_cast<unsigned long long>(task.id));
        return;
    }
    // An empty extension removes the bare "pre" or "post" file of the task.
    const std::string path = generateScriptPath(task.task_uuid, pre, extension);
    if (removeFile(path) != 0) {
        VANE_LOG(ERROR, kComponent, "Fail to remove script: is pre=%d, task=%llu", pre,
                 static_cast<unsigned long long>(task.id));
    }
}

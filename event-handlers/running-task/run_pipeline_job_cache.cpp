// Whether an image can be backed up incrementally, and its local cache folder.
#include "event-handlers/running-task/run_pipeline_job.h"

#include "core/lib/encoding/encoding.h"
#include "core/lib/log/logger.h"
#include "kext/cache/lru_cache.h"
#include "lib/file-op/file_op.h"
#include "log/activity_log.h"
#include "macsim/host_root.h"
#include "platform/mac/cmd_runner.h"
#include "platform/mac/command_utils.h"
#include "platform/mac/disk_command_utils.h"
#include "service/kext_startup.h"
#include "shared-struct/log_type.h"
#include "system-db/backup_context.h"
#include "system-db/system-db-data.h"
#include "system-db/system-db.h"

#include <fcntl.h>
#include <json/value.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "backup-job-mac"

namespace {

// The configuration key read by loadCacheMountPath.
const char kCacheMountKey[] = "mac_cache_mount_path";
// A snapshot name with this prefix marks an OS update. In that case system volumes are not
// compared, and the data volume snapshot name may be restored.
const char kOsUpdatePrefix[] = "com.apple.os.update-";
// These files are recorded and hashed for every cache folder, in addition to the LRU data files.
const char *const kFixedCacheFiles[] = {"lru_index", "interval_data", "interval_index"};

// lstat does not follow a final link, so a link to a folder is not counted as a folder. Every path
// goes through macsim::hostPath before the system call.
bool isFolder(const std::string &path) {
    struct stat info;
    return ::lstat(macsim::hostPath(path).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Because lstat does not follow links, a dangling link also counts as existing.
bool pathExists(const std::string &path) {
    struct stat info;
    return ::lstat(macsim::hostPath(path).c_str(), &info) == 0;
}

// Removes the folder with everything in it, never following a link inside;
// true also when there is nothing to remove.
bool removeTree(const std::string &path) {
    // For example, "/cache/a_1" gives parent "/cache" and name "a_1", and "/a" gives parent "/"
    // and name "a". A path with no slash gives parent "."; because npos + 1 wraps to 0, the name
    // is then the whole path.
    const std::string hostPath = macsim::hostPath(path);
    const size_t slash = hostPath.rfind('/');
    const std::string parentPath =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : hostPath.substr(0, slash));
    const int parent = ::open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) {
        // A missing parent means the folder is missing too, which counts as removed.
        return errno == ENOENT || errno == ENOTDIR;
    }
    // The tree is removed by its name relative to the opened parent descriptor, which is closed
    // whatever the result.
    const int result = FSRemoveTreeAt(parent, hostPath.substr(slash + 1), FS_ANY_DEPTH);
    ::close(parent);
    return result == 0;
}

bool startsWith(const std::string &text, const char *prefix) {
    // std::string::compare clamps the count to the text's length, so a text shorter than the
    // prefix simply does not match.
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// Writes one running-task log entry whose parameters hold a single key and value.
void logTaskEntry(BackupContext *ctx, vanenvk::LogType type, const char *key,
                  const std::string &value) {
    Json::Value params(Json::objectValue);
    params[key] = value;
    InsertRunningTaskLog(type, params, ctx->getEventInfo(), true);
}

} // namespace

// Every cache folder path below is built on m_cache_mount_path, so this must succeed before the
// other cache steps run. A missing or empty setting fails the call.
int RunPipelineJob::loadCacheMountPath() {
    std::string path;
    if (SystemDB::getConfig(kCacheMountKey, path) != 0 || path.empty()) {
        VANE_LOG(ERROR, kBackupJobComponent, "cache volume id cannot be get from db");
        return -1;
    }
    m_cache_mount_path = path;
    return 0;
}

// For each container, checks every volume group and standalone volume that has a snapshot and is
// not yet in the full-backup set. It adds the image to the full-backup set when its cache folder
// fails or its base snapshot is gone. Entries missing from the base, or without a base snapshot,
// are skipped, not added. Nothing happens when there is no base or the controller is running.
int RunPipelineJob::prepareForceFullBackupList(BackupContext *ctx) {
    SnapshotInfo current = ctx->getSnapshotInfo();
    BackupControllerLink &controller = backupControllerLink();
    // A base_snapshot_id of 0 means there is no base snapshot.
    if (current.base_snapshot_id == 0 || controller.isRunning()) {
        return 0;
    }
    SnapshotInfo base;
    if (SystemDB::getSnapshotByID(current.base_snapshot_id, base) != 0) {
        VANE_LOG(ERROR, kBackupJobComponent, "Failed to get snapshot info by id '%llu'\n",
                 static_cast<unsigned long long>(current.base_snapshot_id));
        return -1;
    }
    for (auto &entry : current.device_spec.disk_layout.apfs_containers) {
        APFSContainer &container = entry.second;
        for (APFSVolumeGroup &group : container.apfs_volume_groups) {
            // Images already in the set are skipped, so each image is checked and logged at most
            // once.
            if (group.snapshot_id.empty() || controller.isInFullBackupSet(group.image_name)) {
                continue;
            }
            APFSVolumeGroup baseGroup;
            if (!base.getAPFSVolumeGroupByUuid(group.uuid, baseGroup)) {
                VANE_LOG(INFO, kBackupJobComponent,
                         "cannot find apfs volume group uuid '%s' in base", group.uuid.c_str());
                continue;
            }
            if (baseGroup.snapshot_id.empty()) {
                VANE_LOG(INFO, kBackupJobComponent,
                         "there is no snapshot in base volume group '%s'", group.uuid.c_str());
                continue;
            }
            // The snapshot check runs only when the cache is intact, so each image gets at most
            // one log entry.
            if (!checkCacheBase(container, group.uuid, base)) {
                logTaskEntry(ctx, vanenvk::LOG_PC_CACHE_NOT_FOUND, "image_name", group.image_name);
                controller.addToFullBackupSet(group.image_name);
            } else if (!checkVolumeGroupBase(baseGroup, container, group)) {
                logTaskEntry(ctx, vanenvk::LOG_PC_MAC_BASE_SNAPSHOT_NOT_FOUND, "volume_name",
                             getVolumeNameList(group));
                controller.addToFullBackupSet(group.image_name);
            }
        }
        for (const VolumeInfo &volume : container.apfs_volumes) {
            if (volume.snapshot_id.empty() || controller.isInFullBackupSet(volume.image_name)) {
                continue;
            }
            VolumeInfo baseVolume;
            // Standalone volumes are matched by volume_name, which also names their cache folders
            // in checkCacheBase.
            if (!base.getAPFSVolumeByUuid(volume.volume_name, baseVolume)) {
                VANE_LOG(INFO, kBackupJobComponent, "cannot find apfs volume uuid '%s' in base",
                         volume.volume_name.c_str());
                continue;
            }
            if (baseVolume.snapshot_id.empty()) {
                VANE_LOG(INFO, kBackupJobComponent, "there is no snapshot in base volume '%s'",
                         baseVolume.volume_name.c_str());
                continue;
            }
            if (!checkCacheBase(container, volume.volume_name, base)) {
                logTaskEntry(ctx, vanenvk::LOG_PC_CACHE_NOT_FOUND, "image_name", volume.image_name);
                controller.addToFullBackupSet(volume.image_name);
            } else if (!checkVolumeBase(baseVolume, container, volume)) {
                logTaskEntry(ctx, vanenvk::LOG_PC_MAC_BASE_SNAPSHOT_NOT_FOUND, "volume_name",
                             volume.alias_name);
                controller.addToFullBackupSet(volume.image_name);
            }
        }
    }
    return 0;
}

// The folder name joins the container uuid, the identifier and the base id with underscores, for
// example "C_V_7". The cache is intact only when the folder exists, the database holds at least
// one record for it, and every recorded file's MD5 matches. A folder failing the record or hash
// test is removed; a failed database lookup returns false and leaves the folder in place.
bool RunPipelineJob::checkCacheBase(APFSContainer const &container, std::string const &identifier,
                                    SnapshotInfo const &base) {
    const std::string folderName =
        container.uuid + "_" + identifier + "_" + std::to_string(base.id);
    const std::string folder = m_cache_mount_path + "/" + folderName;
    if (!isFolder(folder)) {
        VANE_LOG(INFO, kBackupJobComponent, "base cache folder %s not exist, do full backup",
                 folderName.c_str());
        return false;
    }
    std::vector<MacCacheInfo> records;
    if (SystemDB::getMacCacheFile(base.id, folderName, "", records) != 0) {
        VANE_LOG(ERROR, kBackupJobComponent, "cannot get file in mac cache table, folder name '%s'",
                 folderName.c_str());
        return false;
    }
    bool intact = true;
    if (records.empty()) {
        // Records are written only once an image has ended well: a folder
        // without them is what an attempt left that never reached its end.
        VANE_LOG(WARNING, kBackupJobComponent, "cache folder %s has no file records",
                 folderName.c_str());
        intact = false;
    }
    for (const MacCacheInfo &record : records) {
        const std::string path = folder + "/" + record.file_path;
        const std::string hash = HashFileMD5(macsim::hostPath(path));
        if (hash == record.md5) {
            continue;
        }
        // File info only chooses the log message, telling a changed file from a missing one.
        FILE_INFO info;
        if (GetFileInfo(macsim::hostPath(path), info) == 0 && info.exists) {
            VANE_LOG(WARNING, kBackupJobComponent,
                     "file '%s' hash of cur '%s' mismatch to db '%s', mtime: %d", path.c_str(),
                     hash.c_str(), record.md5.c_str(), info.mtime);
        } else {
            VANE_LOG(WARNING, kBackupJobComponent, "file '%s' hash of cur '%s' mismatch to db '%s'",
                     path.c_str(), hash.c_str(), record.md5.c_str());
        }
        intact = false;
        // The check stops at the first mismatch; the remaining files are not hashed.
        break;
    }
    if (intact) {
        return true;
    }
    VANE_LOG(INFO, kBackupJobComponent, "cache folder %s mismatch, do full backup",
             folderName.c_str());
    // A failed removal is only logged; the result is false either way.
    if (!removeTree(folder)) {
        VANE_LOG(WARNING, kBackupJobComponent, "remove base cache folder %s failed",
                 folderName.c_str());
    }
    return false;
}

// Volumes are compared pairwise by index, so both groups must list them in the same order. During
// an OS update, pairs of system-role volumes are skipped. Every other pair must match in role and
// volume_name, and the volume must still hold its base snapshot.
bool RunPipelineJob::checkVolumeGroupBase(APFSVolumeGroup const &base, APFSContainer const &,
                                          APFSVolumeGroup &current) {
    if (base.apfs_volumes.size() != current.apfs_volumes.size()) {
        VANE_LOG(INFO, kBackupJobComponent, "base vg volume %d != cur vg volume %d",
                 static_cast<int>(base.apfs_volumes.size()),
                 static_cast<int>(current.apfs_volumes.size()));
        return false;
    }
    CmdRunner runner;
    const bool updating = startsWith(current.snapshot_id, kOsUpdatePrefix);
    for (size_t i = 0; i < current.apfs_volumes.size(); ++i) {
        const VolumeInfo &baseVolume = base.apfs_volumes[i];
        const VolumeInfo &volume = current.apfs_volumes[i];
        VANE_LOG(INFO, kBackupJobComponent, "=vg '%s' volume '%s'", current.uuid.c_str(),
                 volume.alias_name.c_str());
        VANE_LOG(INFO, kBackupJobComponent, "=base volume '%s', cur_volume '%s'",
                 baseVolume.volume_name.c_str(), volume.volume_name.c_str());
        VANE_LOG(INFO, kBackupJobComponent, "=base role '%d', cur_volume '%d'", baseVolume.role,
                 volume.role);
        if (updating && baseVolume.role == VOLUME_ROLE_SYSTEM &&
            volume.role == VOLUME_ROLE_SYSTEM) {
            continue;
        }
        if (baseVolume.role != volume.role || baseVolume.volume_name != volume.volume_name) {
            return false;
        }
        // A base volume without its own snapshot id uses the group's snapshot id instead.
        const std::string &name =
            baseVolume.snapshot_id.empty() ? base.snapshot_id : baseVolume.snapshot_id;
        if (!runner.isVolumeHasSnapshot(volume.volume_name, name)) {
            VANE_LOG(WARNING, kBackupJobComponent,
                     "cannot find volume '%s' base snapshot, will perform full backup",
                     volume.alias_name.c_str());
            return false;
        }
    }
    return true;
}

// Only checks that the current volume still holds the base snapshot by name; the container is not
// used.
bool RunPipelineJob::checkVolumeBase(VolumeInfo const &base, APFSContainer const &,
                                     VolumeInfo const &current) {
    CmdRunner runner;
    if (runner.isVolumeHasSnapshot(current.volume_name, base.snapshot_id)) {
        return true;
    }
    VANE_LOG(WARNING, kBackupJobComponent,
             "cannot find volume '%s' base snapshot, will perform full backup",
             current.alias_name.c_str());
    return false;
}

// The identifier is first matched against group uuids, then against standalone volume names; it is
// false when neither matches. Within a group, volumes without a snapshot id are skipped. The first
// volume missing its snapshot fails the check, unless the group is an OS update, in which case the
// rename result decides.
bool RunPipelineJob::checkCurrentSnapshot(APFSContainer const &container,
                                          std::string const &identifier) {
    CmdRunner runner;
    for (const APFSVolumeGroup &group : container.apfs_volume_groups) {
        if (group.uuid != identifier) {
            continue;
        }
        for (const VolumeInfo &volume : group.apfs_volumes) {
            if (volume.snapshot_id.empty() ||
                runner.isVolumeHasSnapshot(volume.volume_name, volume.snapshot_id)) {
                continue;
            }
            if (startsWith(group.snapshot_id, kOsUpdatePrefix)) {
                return renameDataVolumeSnapshot(container, group) == 0;
            }
            return false;
        }
        // A matched group whose snapshots are all present is true; only the first group with that
        // uuid is looked at.
        return true;
    }
    for (const VolumeInfo &volume : container.apfs_volumes) {
        if (volume.volume_name == identifier) {
            return runner.isVolumeHasSnapshot(volume.volume_name, volume.snapshot_id);
        }
    }
    return false;
}

// Finds the data volume by data_volume_idx and mounts it. It then looks up the current name of its
// snapshot by uuid and renames it back to data.snapshot_id when the names differ. Returns 0 when
// the name already matched or the rename worked.
int RunPipelineJob::renameDataVolumeSnapshot(APFSContainer const &, APFSVolumeGroup const &group) {
    if (group.data_volume_idx < 0 ||
        static_cast<size_t>(group.data_volume_idx) >= group.apfs_volumes.size()) {
        VANE_LOG(INFO, kBackupJobComponent, "VG %s has no data_volume.", group.uuid.c_str());
        return -1;
    }
    const VolumeInfo &data = group.apfs_volumes[static_cast<size_t>(group.data_volume_idx)];
    CmdRunner runner;
    std::string mountPath;
    if (runner.getMountPathAndMount(data.device_name, mountPath) != 0) {
        VANE_LOG(ERROR, kBackupJobComponent, "cannot get mount path of volume '%s'",
                 data.device_name.c_str());
        return -1;
    }
    // The lookup can succeed yet give an empty path, which is treated as not mounted.
    if (mountPath.empty()) {
        VANE_LOG(ERROR, kBackupJobComponent, "Data volume %s not mounted, skip rename Snapshot.",
                 data.device_name.c_str());
        return -1;
    }
    std::string present;
    if (runner.getSnapshotIDbySnapshotUuid(data.device_name, data.snapshot_uuid, present) != 0) {
        VANE_LOG(ERROR, kBackupJobComponent, "Failed to get Snapshot ID for %s",
                 data.device_name.c_str());
        return -1;
    }
    if (present == data.snapshot_id) {
        VANE_LOG(INFO, kBackupJobComponent, "No need to resume snapshot name of '%s'",
                 data.device_name.c_str());
        return 0;
    }
    if (renameSnapshot(present, data.snapshot_id, mountPath) < 0) {
        VANE_LOG(ERROR, kBackupJobComponent,
                 "cannot rename source volume '%s' snapshot back com.vane....",
                 data.device_name.c_str());
        return -1;
    }
    return 0;
}

// The current folder is named imageBase_currentId and the base folder imageBase_baseId. Any
// leftover current folder and its records are always cleared first. With no base, or when forced,
// it returns 0 without creating a folder. Otherwise it clones the base folder when one exists,
// else creates an empty folder. For example, imageBase "C_V" with base 7 and current 9 clones
// "C_V_7" into "C_V_9".
int RunPipelineJob::prepareCacheFolder(std::string const &imageBase, SnapshotInfo const &current,
                                       bool forced, bool &cloned) {
    const std::string base =
        m_cache_mount_path + "/" + imageBase + "_" + std::to_string(current.base_snapshot_id);
    const std::string currentName = imageBase + "_" + std::to_string(current.id);
    const std::string folder = m_cache_mount_path + "/" + currentName;
    cloned = false;
    if (pathExists(folder)) {
        // An earlier attempt of this version ended without its records: what
        // it left is never resumed, the image starts again from the base.
        VANE_LOG(INFO, kBackupJobComponent, "remove cache folder: %s", folder.c_str());
        if (!removeTree(folder)) {
            VANE_LOG(ERROR, kBackupJobComponent, "error removing existing cache folder '%s'",
                     folder.c_str());
        }
    }
    // Records of an earlier attempt describe files that are gone now.
    if (SystemDB::removeMacCacheFolder({currentName}) != 0) {
        VANE_LOG(WARNING, kBackupJobComponent, "cannot drop the records of cache folder '%s'",
                 currentName.c_str());
    }
    if (current.base_snapshot_id == 0 || forced) {
        return 0;
    }
    if (isFolder(base)) {
        if (copyFile(macsim::hostPath(base), macsim::hostPath(folder), false) != 0) {
            VANE_LOG(INFO, kBackupJobComponent, "cannot do fscopy from '%s' to '%s', errno %d",
                     base.c_str(), folder.c_str(), errno);
            return -1;
        }
        VANE_LOG(INFO, kBackupJobComponent, "clone from '%s' to '%s' succ", base.c_str(),
                 folder.c_str());
        // cloned tells the caller the folder starts with the base's cache content rather than
        // empty.
        cloned = true;
        return 0;
    }
    VANE_LOG(INFO, kBackupJobComponent, "create new cache folder: %s", folder.c_str());
    if (FSMKDirP(macsim::hostPath(folder)) != 0) {
        VANE_LOG(ERROR, kBackupJobComponent, "cannot create cache folder '%s'", folder.c_str());
        return -1;
    }
    return 0;
}

// Lists the LRU data files plus the fixed files, hashes each one, and writes all records in a
// single call. Any file that cannot be hashed returns -1 before anything is written. A folder
// therefore gets records only when every file hashed, and checkCacheBase treats a folder without
// records as unfinished.
int RunPipelineJob::updateCacheDB(std::string const &imageBase, unsigned long long snapshotId) {
    VANE_LOG(INFO, kBackupJobComponent, "updateCacheDB uuid: '%s', snapshot id: '%lld'",
             imageBase.c_str(), static_cast<long long>(snapshotId));
    const std::string folderName = imageBase + "_" + std::to_string(snapshotId);
    const std::string folder = m_cache_mount_path + "/" + folderName;
    const std::string hostFolder = macsim::hostPath(folder);
    std::vector<std::string> files;
    // The LRU cache is opened only to list its data files, using host paths for the index and the
    // data folder.
    LRUCache lru(hostFolder + "/lru_index", hostFolder + "/lru_data_folder");
    lru.listDataFile(files);
    for (const char *fixed : kFixedCacheFiles) {
        files.emplace_back(fixed);
    }
    std::vector<MacCacheInfo> records;
    for (const std::string &file : files) {
        const std::string path = folder + "/" + file;
        MacCacheInfo record;
        record.snapshot_id = snapshotId;
        record.folder = folderName;
        record.file_path = file;
        record.md5 = HashFileMD5(macsim::hostPath(path));
        // An empty hash marks a file that could not be read.
        if (record.md5.empty()) {
            VANE_LOG(ERROR, kBackupJobComponent, "cache md5 calculate failed in file '%s'",
                     path.c_str());
            return -1;
        }
        records.push_back(record);
    }
    if (SystemDB::addMacCacheFile(records) != 0) {
        VANE_LOG(ERROR, kBackupJobComponent,
                 "add db error in target folder '%s', next backup might be full backup",
                 folderName.c_str());
        return -1;
    }
    return 0;
}

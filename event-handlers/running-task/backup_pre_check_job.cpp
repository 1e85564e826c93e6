/*
 * Makes sure a cache volume exists and is mounted before a backup. The uuid stored in the system
 * database is looked up first. Failing that, a volume with the reserved name is searched for on
 * the root container and taken over after its own mount point is emptied. Only when neither is
 * found is a new APFS volume created on the root container. The identifier and mount path are
 * stored on every run, the uuid only when it changes, and Spotlight and Time Machine are switched
 * off on the volume with warnings only. Any database, listing, creation or mount failure returns a
 * local error and stops the chain.
 */
#include "event-handlers/running-task/backup_pre_check_job.h"

#include "core/lib/log/logger.h"
#include "lib/mac-utils/command_template.h"
#include "lib/mac-utils/property_list.h"
#include "log/activity_log.h"
#include "macsim/clock.h"
#include "macsim/host_root.h"
#include "macsim/mount_table.h"
#include "platform/mac/cmd_runner.h"
#include "platform/mac/disk_command_utils.h"
#include "system-db/backup_context.h"
#include "system-db/system-db-data.h"
#include "system-db/system-db.h"

#include <json/value.h>

#include <chrono>
#include <string>
#include <sys/stat.h>

namespace {

// The name both the search and the creation use for the cache volume.
const char kCacheVolumeName[] = "Halcyra_Reserved";
// Keys of the system database config for the volume's uuid, device identifier and mount path.
const char kKeyVolumeUuid[] = "mac_cache_volume_uuid";
const char kKeyVolumeId[] = "mac_cache_volume_id";
const char kKeyMountPath[] = "mac_cache_mount_path";
// Each search makes up to five listings, one second apart after each miss.
constexpr int kSearchAttempts = 5;
constexpr std::chrono::seconds kSearchPause{1};

// Lists the disk holding '/' as a property list into listing; a nonzero result from the runner is
// logged and becomes false.
bool listRootContainer(CmdRunner &runner, PropertyList &listing) {
    if (runner.executeAndGetPropertyList(
            CommandTemplate::getInstance().getFilledCommand("list-one-disk", "/"), listing, 1, 0,
            true) != 0) {
        VANE_LOG(ERROR, kBackupJobComponent, "failed to list disk for cache volume");
        return false;
    }
    return true;
}

// The first volume of the listing whose `key` equals `value`; false if none.
bool findVolume(const PropertyList &listing, const char *key, const std::string &value,
                std::string &identifier, std::string &uuid) {
    // Only the first whole disk of the listing is searched, and only its APFS volumes.
    const PropertyList volumes = listing["AllDisksAndPartitions"][0]["APFSVolumes"];
    for (unsigned long i = 0; i < volumes.getSize(); ++i) {
        const PropertyList volume = volumes[i];
        if (volume[key].asString() == value) {
            identifier = volume["DeviceIdentifier"].asString();
            uuid = volume["VolumeUUID"].asString();
            return true;
        }
    }
    return false;
}

// Folders of the system that no volume found by a name may stand for.
bool isSystemFolder(const std::string &path) {
    // Exact matches only, plus anything under /System/; e.g. /Volumes is refused, but
    // /Volumes/Cache passes this test.
    static const char *const kSystem[] = {
        "/System", "/Library", "/Users", "/Applications", "/private", "/usr", "/bin",    "/sbin",
        "/etc",    "/var",     "/tmp",   "/cores",        "/opt",     "/dev", "/Volumes"};
    for (const char *folder : kSystem) {
        if (path == folder)
            return true;
    }
    return path.compare(0, 8, "/System/") == 0;
}

// Whether the volume of that device is mounted at exactly this path: the
// mount point itself, not a folder inside another volume, not a link, and
// never the root or a folder of the system.
bool isOwnMountPoint(const std::string &mountPath, const std::string &device) {
    // Empty and relative paths, the root, system folders and any path containing /../ are refused
    // before the file system is touched; e.g. /Volumes/x/../Users fails here.
    if (mountPath.empty() || mountPath.front() != '/' || mountPath == "/" ||
        isSystemFolder(mountPath) || mountPath.find("/../") != std::string::npos)
        return false;
    struct stat info;
    // lstat does not follow links, so a symbolic link at the path fails the directory test.
    if (::lstat(macsim::hostPath(mountPath).c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return false;
    struct macsim::statfs mount;
    // statfs must report this very path as the mount point and /dev/<device> as its source; e.g.
    // device disk3s7 needs the source /dev/disk3s7.
    return macsim::statfs(mountPath.c_str(), &mount) == 0 && mountPath == mount.f_mntonname &&
           std::string(mount.f_mntfromname) == "/dev/" + device;
}

} // namespace

JobResponse BackupPreCheckJob::handle(BackupContext *context) {
    VANE_LOG(INFO, kBackupJobComponent, "BackupPreCheckJob: Checking cache volume");
    std::string uuid;
    // A failed read is fatal; an empty stored uuid skips the lookup by uuid.
    if (SystemDB::getConfig(kKeyVolumeUuid, uuid) != 0) {
        VANE_LOG(ERROR, kBackupJobComponent, "cache volume info cannot be get from db");
        return JOB_RESPONSE_LOCAL_ERROR;
    }
    CmdRunner runner;
    PropertyList plist;
    std::string identifier;
    std::string mountPath;

    // The stored uuid counts only if the disk info read for it has a DeviceIdentifier.
    if (!uuid.empty() && runner.getDiskInfo(uuid, plist) == 0 && plist.hasKey("DeviceIdentifier"))
        identifier = plist["DeviceIdentifier"].asString();
    // The volume's information as just read, while nothing has changed it.
    const bool infoRead = !identifier.empty();
    // Copied before plist is reused for listings, so the mount call at the end can be given this
    // info.
    const PropertyList volumeInfo = plist;

    if (identifier.empty()) {
        bool found = false;
        // A failed listing ends the job at once; a miss pauses and tries again.
        for (int attempt = 0; attempt < kSearchAttempts && !found; ++attempt) {
            if (!listRootContainer(runner, plist))
                return JOB_RESPONSE_LOCAL_ERROR;
            found = findVolume(plist, "VolumeName", kCacheVolumeName, identifier, uuid);
            if (!found) {
                macsim::sleepFor(kSearchPause);
                VANE_LOG(INFO, kBackupJobComponent,
                         "cannot get cache volume in round %d, try again", attempt);
            }
        }
        if (found) {
            // When the found volume cannot be mounted, the identifier is cleared, so the creation
            // branch below runs.
            if (runner.getMountPathAndMount(identifier, mountPath) != 0) {
                VANE_LOG(WARNING, kBackupJobComponent,
                         "cannot get mount path of cache_volume_id '%s', create new volume",
                         identifier.c_str());
                identifier.clear();
            } else if (!isOwnMountPoint(mountPath, identifier) || rmDirContents(mountPath) != 0) {
                // Emptying a folder that is not this volume's own mount
                // point would remove what belongs to another volume.
                VANE_LOG(WARNING, kBackupJobComponent, "remove cache folder content failed");
                return JOB_RESPONSE_LOCAL_ERROR;
            }
            VANE_LOG(INFO, kBackupJobComponent, "Taking over cache volume with uuid '%s', id '%s'",
                     uuid.c_str(), identifier.c_str());
            // The taken-over volume's uuid and identifier replace the stored ones.
            if (SystemDB::setConfig(kKeyVolumeUuid, uuid) != 0 ||
                SystemDB::setConfig(kKeyVolumeId, identifier) != 0) {
                VANE_LOG(ERROR, kBackupJobComponent, "cache volume info cannot be set to db");
                return JOB_RESPONSE_LOCAL_ERROR;
            }
        }
    }

    // Reached when neither the stored uuid nor the name search gave a usable volume.
    if (identifier.empty()) {
        InsertRunningTaskLog(vanenvk::LOG_PC_CREATE_CACHE_VOLUME, Json::Value(Json::objectValue),
                             context->getEventInfo(), false);
        if (!listRootContainer(runner, plist))
            return JOB_RESPONSE_LOCAL_ERROR;
        // The first whole disk of the listing is the container the new volume is added to.
        const std::string container = plist["WholeDisks"][0].asString();
        if (container.empty()) {
            VANE_LOG(ERROR, kBackupJobComponent,
                     "get partition '/' disk name failed, create cache volume failed");
            return JOB_RESPONSE_LOCAL_ERROR;
        }
        // createAPFSVolume fills identifier; the uuid is then found by listing again.
        if (runner.createAPFSVolume(container, kCacheVolumeName, identifier) != 0) {
            VANE_LOG(ERROR, kBackupJobComponent, "create cache volume on disk '/' failed");
            return JOB_RESPONSE_LOCAL_ERROR;
        }
        uuid.clear();
        // The new volume is looked up by its identifier until a uuid is found or the attempts run
        // out.
        for (int attempt = 0; attempt < kSearchAttempts && uuid.empty(); ++attempt) {
            if (!listRootContainer(runner, plist))
                return JOB_RESPONSE_LOCAL_ERROR;
            std::string ignored;
            // An empty identifier names no volume.
            if (identifier.empty() ||
                !findVolume(plist, "DeviceIdentifier", identifier, ignored, uuid)) {
                uuid.clear();
                macsim::sleepFor(kSearchPause);
                VANE_LOG(INFO, kBackupJobComponent,
                         "cannot get cache volume in round %d, try again", attempt);
            }
        }
        if (uuid.empty()) {
            VANE_LOG(ERROR, kBackupJobComponent, "cache volume not found, stop backup");
            return JOB_RESPONSE_LOCAL_ERROR;
        }
        VANE_LOG(INFO, kBackupJobComponent, "Created cache volume with uuid '%s'", uuid.c_str());
        // Only the uuid is stored here; the identifier is stored along with the mount path below.
        if (SystemDB::setConfig(kKeyVolumeUuid, uuid) != 0) {
            VANE_LOG(ERROR, kBackupJobComponent, "cache volume id cannot be set to db");
            return JOB_RESPONSE_LOCAL_ERROR;
        }
    }

    // When the volume came from the stored uuid, the info read at the start is passed in;
    // otherwise only the identifier is.
    const int mounted = infoRead ? runner.getMountPathAndMount(identifier, volumeInfo, mountPath)
                                 : runner.getMountPathAndMount(identifier, mountPath);
    if (mounted != 0) {
        VANE_LOG(ERROR, kBackupJobComponent, "cannot mount cache volume '%s'", identifier.c_str());
        return JOB_RESPONSE_LOCAL_ERROR;
    }
    VANE_LOG(INFO, kBackupJobComponent, "Cache volume mount path: '%s'", mountPath.c_str());
    // These failures only warn; the backup goes on.
    if (runner.disableSpotlightIndexing(mountPath) != 0)
        VANE_LOG(WARNING, kBackupJobComponent, "fail to disable spotlight indexing");
    if (runner.disableTimeMachineBackup(mountPath) != 0)
        VANE_LOG(WARNING, kBackupJobComponent, "fail to disable timechine backup");
    // The identifier is stored on every run, since the volume may come from any of the three paths
    // above.
    if (SystemDB::setConfig(kKeyVolumeId, identifier) != 0) {
        VANE_LOG(ERROR, kBackupJobComponent, "cache volume id cannot be insert into db");
        return JOB_RESPONSE_LOCAL_ERROR;
    }
    if (SystemDB::setConfig(kKeyMountPath, mountPath) != 0) {
        VANE_LOG(ERROR, kBackupJobComponent, "cache volume mount path cannot be insert into db");
        return JOB_RESPONSE_LOCAL_ERROR;
    }
    return doNext(context);
}

/*
 * Backs up one disk image per snapshotted APFS volume group or standalone volume. For each image
 * it adds a device through the IOController, finds that device's disk, mounts it, attaches the
 * image file on it, prepares an APFS container there, and copies each volume with an ASRCmdRunner.
 * init builds one runner and one progress entry per group or volume from the backup context's
 * snapshot layout. backupImageCmd then runs startBackup on its own thread, which checks for a stop
 * between steps and always ends through finishImage. An incremental image (cache_cbt) reuses the
 * container already in the image and copies from the base snapshot onward when every volume
 * matches its earlier target partition; otherwise it hands the image to the fallback handler.
 * m_mutex guards the snapshot record, the progress maps and the error codes that other threads
 * read; waitBackupCmdDone and close stop a running copy.
 */
#include "platform/mac/backup_cmd_runner.h"

#include "core/lib/json/bounded_json.h"
#include "core/lib/log/logger.h"
#include "kext/io_connect.h"
#include "kext/io_controller.h"
#include "kext/kext_device.h"
#include "lib/file-op/file_op.h"
#include "lib/mac-utils/command_template.h"
#include "lib/mac-utils/property_list.h"
#include "lib/protocol/pobject.h"
#include "log/activity_log.h"
#include "macsim/clock.h"
#include "macsim/file_flags.h"
#include "macsim/host_root.h"
#include "platform/bitmap/bitmap_utils.h"
#include "platform/mac/command_utils.h"
#include "platform/mac/disk_command_utils.h"
#include "platform/mac/paths.h"
#include "system-db/backup_context.h"
#include "system-db/system-db.h"

#include <json/value.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *const kComponent = "running_task_backup";
// The name of the image file inside the volume mounted from the added device.
const char *const kImageFile = "vane_img";
// The name given to each APFS volume created for a full copy before asr fills it.
const char *const kTempVolume = "Vane_nvq_temp_volume";
// The configuration key whose value is the directory holding each device's cache folder.
const char *const kCacheMountKey = "mac_cache_mount_path";
// The user's data snapshot while it carries the group's name: kept until it
// has its own name back, so that a start-up after a crash can give it back.
const char *const kRenameJournalKey = "mac_data_snapshot_rename";
// A base group snapshot whose name starts with this prefix is accepted on a system-role volume
// without its snapshot or role being checked on the target.
const char *const kOsUpdatePrefix = "com.apple.os.update-";
// The number of bytes at the start of the used bitmap before its bits begin; a bitmap no longer
// than this counts as empty.
const uint64_t kBitmapHeader = 4108;
const std::chrono::seconds kSettleBeforeRemove(5);
const std::chrono::seconds kSettleBeforeDummy(3);
const std::chrono::seconds kDonePoll(1);
// What an image's end (a copy stopped or failed included) gives the disk tools
// that put the Mac's disks back: the stop of the daemon waits for that end,
// and the forced unmounts and detaches have no time-out of their own.
const std::chrono::minutes kCleanupDeadline(5);
// IOController::init's answer when another client holds the driver.
const int kControllerExclusive = -2;

// Reads the size through the host path that macsim::hostPath gives; exists and rc report whether
// the file is there and whether the query worked.
uint64_t fileSize(const std::string &path, bool &exists, int &rc) {
    FILE_INFO info;
    rc = GetFileInfo(macsim::hostPath(path), info);
    exists = info.exists;
    return info.size;
}

// Returns null for a negative index or one past the list, so callers never index outside
// apfs_volumes.
const VolumeInfo *systemVolumeOf(const APFSVolumeGroup &group) {
    if (group.system_volume_idx < 0 ||
        size_t(group.system_volume_idx) >= group.apfs_volumes.size()) {
        return nullptr;
    }
    return &group.apfs_volumes[size_t(group.system_volume_idx)];
}

// A path that cannot be stat'ed is skipped silently. Otherwise the mode is set to 0 and both
// immutable flags are set, and a failure of either step is only logged.
void protectFolder(const std::string &path, const char *what) {
    const std::string host = macsim::hostPath(path);
    struct stat st {};
    if (::stat(host.c_str(), &st) != 0) {
        return;
    }
    if (::chmod(host.c_str(), 0) != 0) {
        VANE_LOG(WARNING, kComponent, "chmod %s on '%s' failed with '%s'", what, path.c_str(),
                 strerror(errno));
    }
    if (chflags(path.c_str(), UF_IMMUTABLE | SF_IMMUTABLE) != 0) {
        VANE_LOG(WARNING, kComponent, "chflags %s on '%s' failed with '%s'", what, path.c_str(),
                 strerror(errno));
    }
}

} // namespace

// A null controller means the shared IOController instance.
BackupCmdRunner::BackupCmdRunner(IOController *controller)
    : m_controller(controller ? controller : IOController::getInstance()) {}

// A backup thread still running is told to stop, through m_running and every abort flag, and is
// waited for before clear() destroys the runners it uses.
BackupCmdRunner::~BackupCmdRunner() {
    if (m_backup_future.valid()) {
        m_running = false;
        m_cmd_runner.setAbort(true);
        for (auto &runner : m_asr_runners) {
            runner.second->setAbort(true);
        }
        m_backup_future.wait();
    }
    clear();
}

// Leaves m_snapshot_info, m_device and the cache mount path as they are; init sets the first and
// the last again.
void BackupCmdRunner::clear() {
    m_asr_runners.clear();
    setStatus(BackupCmdStatus::kNone);
    m_cmd_runner.init();
    m_image_progress.clear();
    m_last_total_progress = 0;
    m_volume_data.clear();
    m_asr_error_codes.clear();
    m_container_disk.clear();
    m_image_disk.clear();
    m_kext_disk.clear();
}

void BackupCmdRunner::setFallbackHandler(std::function<void(const std::string &)> handler) {
    m_fallback = std::move(handler);
}

// Drops the last four characters, the ".img" suffix, and splits at the first '_'. For example,
// "AAA_BBB.img" gives containerUuid "AAA" and key "BBB". Without a '_', both receive the whole cut
// name, and a name shorter than four characters gives two empty strings.
void BackupCmdRunner::splitImageName(const std::string &imageName, std::string &containerUuid,
                                     std::string &key) {
    const std::string cut = imageName.size() >= 4 ? imageName.substr(0, imageName.size() - 4) : "";
    const size_t sep = cut.find('_');
    if (sep == std::string::npos) {
        containerUuid = cut;
        key = cut;
        return;
    }
    containerUuid = cut.substr(0, sep);
    key = cut.substr(sep + 1);
}

bool BackupCmdRunner::isSnapshotedVolume(const VolumeInfo &volume) {
    return !volume.snapshot_id.empty();
}

bool BackupCmdRunner::isSnapshotedVolumeGroup(const APFSVolumeGroup &group) {
    return !group.snapshot_id.empty();
}

// True when any volume group of the container has a group snapshot.
bool BackupCmdRunner::hasSystem(const APFSContainer &container) {
    for (const APFSVolumeGroup &group : container.apfs_volume_groups) {
        if (!group.snapshot_id.empty()) {
            return true;
        }
    }
    return false;
}

// Builds one ASR runner for each snapshotted group, keyed by group uuid, listing the system volume
// first and then every non-system volume. It also builds one runner for each snapshotted
// standalone volume, keyed by volume_name. m_volume_data is keyed by device_name, and emplace
// keeps the first entry for a repeated name.
int BackupCmdRunner::init(BackupContext *ctx) {
    clear();
    m_snapshot_info = ctx->getSnapshotInfo();
    m_event = ctx->getEventInfo();
    for (auto &entry : m_snapshot_info.device_spec.disk_layout.apfs_containers) {
        APFSContainer &container = entry.second;
        for (const APFSVolumeGroup &group : container.apfs_volume_groups) {
            if (group.snapshot_id.empty()) {
                continue;
            }
            const VolumeInfo *system = systemVolumeOf(group);
            if (!system) {
                // A group without its system volume cannot be copied; its
                // image then fails at its start instead of reading past the
                // list here.
                VANE_LOG(ERROR, kComponent, "volume group '%s' has no system volume at index %d",
                         group.uuid.c_str(), group.system_volume_idx);
                continue;
            }
            const VolumeInfo &s = *system;
            std::vector<VolumeData> list;
            list.emplace_back(s.alias_name, s.device_name, s.mount_path);
            m_volume_data.emplace(s.device_name, list.back());
            // A group image's size starts at the system volume's size, then adds each non-system
            // volume and every preboot and recovery volume of the container.
            ImageProgress &image = m_image_progress[group.image_name];
            image.devices.push_back(s.device_name);
            image.used_size = s.used_size;
            // A system volume without its own snapshot is marked -1 both here and in the runner,
            // whose second argument is then false, so progress reporting skips it.
            if (s.snapshot_id.empty()) {
                m_volume_data[s.device_name].progress = -1;
            }
            for (const VolumeInfo &v : group.apfs_volumes) {
                if (v.role == VOLUME_ROLE_SYSTEM) {
                    continue;
                }
                list.emplace_back(v.alias_name, v.device_name, v.mount_path);
                m_volume_data.emplace(v.device_name, list.back());
                image.devices.push_back(v.device_name);
                image.used_size += v.used_size;
            }
            for (const VolumeInfo &w : container.apfs_volumes) {
                if (w.role == VOLUME_ROLE_PREBOOT || w.role == VOLUME_ROLE_RECOVERY) {
                    image.used_size += w.used_size;
                }
            }
            // Assignment replaces any runner already stored under the same uuid.
            m_asr_runners[group.uuid] =
                std::make_unique<ASRCmdRunner>(list, !s.snapshot_id.empty());
        }
        for (const VolumeInfo &v : container.apfs_volumes) {
            if (v.snapshot_id.empty()) {
                continue;
            }
            VolumeData data(v.alias_name, v.device_name, v.mount_path);
            m_volume_data.emplace(v.device_name, data);
            m_asr_runners[v.volume_name] = std::make_unique<ASRCmdRunner>(data);
            ImageProgress &image = m_image_progress[v.image_name];
            image.devices.push_back(v.device_name);
            // actual_used_size is used only when both it and reserve are nonzero.
            image.used_size =
                v.reserve != 0 && v.actual_used_size != 0 ? v.actual_used_size : v.used_size;
        }
    }
    // Read after the runners are built; on failure they stay in place and -1 is returned.
    if (SystemDB::getConfig(kCacheMountKey, m_cache_mount_path) != 0) {
        VANE_LOG(ERROR, kComponent, "cache volume id cannot be get from db");
        return -1;
    }
    // rc -2 records the driver-held-by-another-client log entry; any other nonzero rc records the
    // log entry asking for the driver to be allowed.
    const int rc = m_controller->init(Paths::getInstance()->getWorkingSpacePath(), true);
    if (rc != 0) {
        VANE_LOG(ERROR, kComponent, "cannot init iocontroller");
        InsertRunningTaskLog(rc == kControllerExclusive ? vanenvk::LOG_PC_KEXT_EXCLUSIVE
                                                        : vanenvk::LOG_PC_UPLOAD_NEED_KEXT_ALLOW,
                             Json::Value(), m_event, true);
        return -1;
    }
    return 0;
}

ASRCmdRunner *BackupCmdRunner::asrRunner(const std::string &key) {
    auto found = m_asr_runners.find(key);
    return found == m_asr_runners.end() ? nullptr : found->second.get();
}

// Prepares the image under m_mutex: it resets the command runner, marks the status running, lifts
// write blocking and clears the abort flag of this image's runner, so that a stop left by an
// earlier image does not end this one at once.
void BackupCmdRunner::backupImageCmd(const std::string &imageName, bool cache_cbt,
                                     BitmapInfo &usedBitmap) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cmd_runner.init();
    setStatus(BackupCmdStatus::kRunning);
    bool blocked = false;
    if (m_controller->getWriteBlocking(blocked) == 0 && blocked) {
        m_controller->setWriteBlocking(false);
    }
    std::string containerUuid;
    std::string key;
    splitImageName(imageName, containerUuid, key);
    if (ASRCmdRunner *runner = asrRunner(key)) {
        runner->setAbort(false);
    }
    // Set before the thread starts, so cancelled() in startBackup reads false until a stop clears
    // the flag.
    m_running = true;
    BitmapInfo copy = usedBitmap;
    // The lambda holds its own copy of the BitmapInfo, so the caller's object is not used by the
    // thread.
    m_backup_future = std::async(std::launch::async, [this, imageName, cache_cbt, copy] {
        return startBackup(imageName, cache_cbt, copy);
    });
}

// True means stopped: waitBackupCmdDone or the destructor cleared m_running. Each call that finds
// it cleared logs the cancellation.
bool BackupCmdRunner::cancelled() {
    if (!m_running) {
        VANE_LOG(INFO, kComponent, "backup is canceled");
        return true;
    }
    return false;
}

// Runs on the backup thread. It returns 0 on success, -2 for a failure worth retrying and -1
// otherwise, and every path past the checks goes through finishImage, which maps -2 to kRetry.
int BackupCmdRunner::startBackup(const std::string &imageName, bool cache_cbt,
                                 BitmapInfo usedBitmap) {
    // The name must be at least four characters long and contain ".img"; splitImageName relies on
    // both.
    if (imageName.size() < 4 || imageName.find(".img") == std::string::npos) {
        VANE_LOG(ERROR, kComponent, "image name '%s' format wrong, stop backup...",
                 imageName.c_str());
        setStatus(BackupCmdStatus::kFailed);
        return -1;
    }
    std::string containerUuid;
    std::string key;
    splitImageName(imageName, containerUuid, key);
    APFSContainer container;
    bool found = false;
    // There is no break, so the last container with a matching uuid wins; the copy taken here is
    // the one worked on.
    for (const auto &entry : m_snapshot_info.device_spec.disk_layout.apfs_containers) {
        if (entry.second.uuid == containerUuid) {
            container = entry.second;
            found = true;
        }
    }
    if (!found) {
        VANE_LOG(ERROR, kComponent, "cannot get correct container");
        setStatus(BackupCmdStatus::kFailed);
        return -1;
    }
    // The bitmap must hold bits past its header, since initBitMapAndFullBackupCache writes after
    // it.
    if (!usedBitmap.buffer || usedBitmap.total <= kBitmapHeader) {
        VANE_LOG(ERROR, kComponent, "used bitmap should not be empty");
        setStatus(BackupCmdStatus::kFailed);
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto image = m_image_progress.find(imageName);
        if (image == m_image_progress.end() || !asrRunner(key)) {
            // A name that init did not register belongs to no image of this
            // backup version.
            VANE_LOG(ERROR, kComponent, "image '%s' is not part of this backup", imageName.c_str());
            setStatus(BackupCmdStatus::kFailed);
            return -1;
        }
        VANE_LOG(INFO, kComponent, "start process image '%s'", imageName.c_str());
        // Stored for getBackupProgress, which reports copy percentages for incremental images and
        // transferred bytes for full ones.
        image->second.cache_cbt = cache_cbt;
        image->second.transferred = 0;
    }

    // Devices whose mount state finishImage restores; the list is filled only once copies begin.
    std::vector<std::string> mounted;
    if (cancelled()) {
        return finishImage(-1, mounted);
    }
    if (addDevice(imageName, container.total_size, cache_cbt) != 0) {
        VANE_LOG(ERROR, kComponent, "cancel or addDevice with kext failed, stop backup\n");
        return finishImage(-1, mounted);
    }
    VANE_LOG(INFO, kComponent, "add device succ, device: %s, id %d",
             m_device->getMediaName().c_str(), m_device->getDeviceId());

    if (cancelled()) {
        return finishImage(-1, mounted);
    }
    // The disk tools find the added device's disk by this media name.
    const std::string mediaName = "VaneDisk " + m_device->getMediaName() + " Media";
    std::string hfsVolume;
    PropertyList kextDiskInfo;
    if (m_cmd_runner.getDiskNameFromMediaName(mediaName, m_kext_disk, hfsVolume, kextDiskInfo) !=
        0) {
        VANE_LOG(ERROR, kComponent, "get disk name from media name '%s' failed, try rollback",
                 mediaName.c_str());
        return finishImage(-2, mounted);
    }
    VANE_LOG(INFO, kComponent, "kext container '%s', hfs volume '%s'", m_kext_disk.c_str(),
             hfsVolume.c_str());
    if (hfsVolume.empty()) {
        VANE_LOG(ERROR, kComponent, "Cannot get hfs_volume, stop backup");
        return finishImage(-1, mounted);
    }
    {
        // The disk that carries the media name must be the one just added:
        // formatting another disk of the Mac would destroy its data. The
        // look-up has just read that disk's information.
        const uint64_t size = kextDiskInfo["Size"].asUInt64();
        if (size != m_device->getSize()) {
            VANE_LOG(ERROR, kComponent,
                     "disk '%s' has size %llu, not the device's %llu, try rollback",
                     m_kext_disk.c_str(), static_cast<unsigned long long>(size),
                     static_cast<unsigned long long>(m_device->getSize()));
            return finishImage(-2, mounted);
        }
    }

    if (cancelled()) {
        return finishImage(-1, mounted);
    }
    std::string mountPath;
    // Mounts the volume that holds the image file; the failure is returned as -2, a retry.
    if (m_cmd_runner.getMountPathAndMount(hfsVolume, mountPath) != 0) {
        VANE_LOG(ERROR, kComponent, "default jhfs+ cannot be mount '%s', try rollback",
                 mountPath.c_str());
        return finishImage(-2, mounted);
    }
    if (cancelled()) {
        return finishImage(-1, mounted);
    }
    // Indexing failure only warns; the backup goes on.
    if (m_cmd_runner.disableSpotlightIndexing(mountPath) != 0) {
        VANE_LOG(WARNING, kComponent, "fail to disable spotlight indexing");
    }
    if (cancelled()) {
        return finishImage(-1, mounted);
    }
    const std::string file = mountPath + "/" + kImageFile;
    bool has_resize = false;
    // The image file must already exist, and it is resized to the container's total size.
    if (checkAndResizeImageFile(file, container.total_size, has_resize) != 0) {
        VANE_LOG(ERROR, kComponent, "Check and resize image file failed");
        return finishImage(-1, mounted);
    }
    if (cancelled()) {
        return finishImage(-1, mounted);
    }
    if (initBitMapAndFullBackupCache(container.total_size, cache_cbt, usedBitmap) != 0) {
        VANE_LOG(ERROR, kComponent,
                 "initBitMapAndFullBackupCache failed, cache_cbt %d, has_resize %d ",
                 int(cache_cbt), int(has_resize));
        return finishImage(-1, mounted);
    }
    if (cancelled()) {
        return finishImage(-1, mounted);
    }
    if (m_cmd_runner.hdiutilAttachAndGetDiskName(file, m_image_disk, !cache_cbt) != 0) {
        VANE_LOG(
            ERROR, kComponent,
            "Cannot attach image or get diskName, media_path '%s', disk_name '%s', stop backup",
            file.c_str(), m_image_disk.c_str());
        return finishImage(-1, mounted);
    }

    // partition number to target volume; filled only by the incremental path or by a group's
    // mapping after a full copy.
    std::map<int, TargetVolumeInfo> targets;
    std::map<std::string, APFSVolumeGroup> baseGroups;
    std::map<std::string, VolumeInfo> baseVolumes;
    // An incremental image reuses the container already in the attached image. Before any copy,
    // every volume must find its earlier partition with the base snapshot on it.
    if (cache_cbt) {
        if (cancelled()) {
            return finishImage(-1, mounted);
        }
        if (m_cmd_runner.getContainerDiskName(m_image_disk, m_container_disk) != 0) {
            VANE_LOG(ERROR, kComponent, "get apfs container disk failed, try rollback");
            return finishImage(-2, mounted);
        }
        if (cancelled()) {
            return finishImage(-1, mounted);
        }
        if (getBaseContainerInfo(m_snapshot_info.base_snapshot_id, container, key, baseGroups,
                                 baseVolumes) != 0) {
            VANE_LOG(ERROR, kComponent, "failed to get base snapshot info");
            return finishImage(-1, mounted);
        }
        if (cancelled()) {
            return finishImage(-1, mounted);
        }
        if (getTargetDiskVolumeInfo(targets) != 0) {
            VANE_LOG(ERROR, kComponent, "failed to get target disk info with hdiutil disk %s",
                     m_image_disk.c_str());
            return finishImage(-1, mounted);
        }
        // On any mismatch, the fallback handler receives the image name and -2 marks the image for
        // retry.
        if (checkTargetAndBaseContainer(container, targets, key, baseVolumes, baseGroups) != 0) {
            VANE_LOG(WARNING, kComponent,
                     "Image %s fallback to full backup to clear the dirty used bitmap.",
                     imageName.c_str());
            if (m_fallback) {
                m_fallback(imageName);
            }
            return finishImage(-2, mounted);
        }
        if (cancelled()) {
            return finishImage(-1, mounted);
        }
        // The volumes were mounted and listed just now.
        disableTargetVolumeSystemProcesses(targets, true);
        if (cancelled()) {
            return finishImage(-1, mounted);
        }
        // The container is unmounted before the copies; a failure only warns.
        if (m_cmd_runner.unmountDisk(m_container_disk) != 0) {
            VANE_LOG(WARNING, kComponent, "umount disk '%s' before format failed",
                     m_container_disk.c_str());
        }
    } else {
        if (cancelled()) {
            return finishImage(-1, mounted);
        }
        // A full image starts from a freshly formatted APFS disk.
        if (m_cmd_runner.formatDiskAPFS(m_image_disk) != 0) {
            VANE_LOG(ERROR, kComponent, "format disk '%s' to apfs failed, stop backup",
                     m_image_disk.c_str());
            return finishImage(-1, mounted);
        }
        if (cancelled()) {
            return finishImage(-1, mounted);
        }
        if (m_cmd_runner.getContainerDiskName(m_image_disk, m_container_disk) != 0) {
            VANE_LOG(ERROR, kComponent, "get apfs container disk failed, stop backup");
            return finishImage(-1, mounted);
        }
    }

    VANE_LOG(INFO, kComponent, "start asr volume groups");
    int result = -1;
    // Only the group whose uuid is this image's key is copied.
    for (APFSVolumeGroup &group : container.apfs_volume_groups) {
        if (group.uuid != key) {
            continue;
        }
        // Source volumes mounted now are listed so that finishImage mounts them again whatever the
        // outcome of the copy.
        for (const VolumeInfo &v : group.apfs_volumes) {
            if (!v.mount_path.empty()) {
                mounted.push_back(v.device_name);
            }
        }
        VANE_LOG(INFO, kComponent, "backing up volume group '%s'...", group.uuid.c_str());
        // A negative result ends the image; -2 becomes kRetry in finishImage.
        result = doVolumeGroupASR(group, baseGroups, targets);
        if (result < 0) {
            VANE_LOG(ERROR, kComponent, "Volume Group ASR failed, backup error");
            return finishImage(result, mounted);
        }
        for (const VolumeInfo &v : group.apfs_volumes) {
            recordMountMap(v);
        }
        // The record the controller reads back holds the numbers too.
        std::lock_guard<std::mutex> lock(m_mutex);
        // The stored record is matched on both group and container uuid, so a group with the same
        // uuid in another container keeps its numbers.
        for (auto &entry : m_snapshot_info.device_spec.disk_layout.apfs_containers) {
            for (APFSVolumeGroup &stored : entry.second.apfs_volume_groups) {
                if (stored.uuid == group.uuid && entry.second.uuid == container.uuid) {
                    stored.apfs_volumes = group.apfs_volumes;
                }
            }
        }
    }
    VANE_LOG(INFO, kComponent, "start backup volumes");
    // Standalone volumes are matched by volume_name against the key.
    for (VolumeInfo &v : container.apfs_volumes) {
        if (v.volume_name != key) {
            continue;
        }
        if (!v.mount_path.empty()) {
            mounted.push_back(v.device_name);
        }
        VANE_LOG(INFO, kComponent, "backing up volume '%s'...", v.device_name.c_str());
        result = doVolumeASR(v, baseVolumes);
        if (result < 0) {
            VANE_LOG(ERROR, kComponent, "Volume ASR failed, backup error");
            return finishImage(result, mounted);
        }
        recordMountMap(v);
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto &entry : m_snapshot_info.device_spec.disk_layout.apfs_containers) {
            for (VolumeInfo &stored : entry.second.apfs_volumes) {
                if (stored.volume_name == v.volume_name && entry.second.uuid == container.uuid) {
                    stored.target_partition_number = v.target_partition_number;
                }
            }
        }
    }
    if (cancelled()) {
        return finishImage(-1, mounted);
    }
    // Without justListed, each listed target is mounted by its identifier. For a standalone volume
    // copied in full, targets is empty and nothing changes.
    disableTargetVolumeSystemProcesses(targets);
    macsim::sleepFor(kSettleBeforeRemove);
    // The done status is set before finishImage, so finishImage leaves the device alone instead of
    // aborting it.
    if (removeDevice() == 0) {
        setStatus(BackupCmdStatus::kDone);
        return finishImage(0, mounted);
    }
    VANE_LOG(ERROR, kComponent, "error while remove device");
    // result is the last copy's value, or -1 when no group or volume matched the key.
    return finishImage(result, mounted);
}

// -1 means the volume has no target. Volumes absent from mount_map are logged and skipped.
void BackupCmdRunner::recordMountMap(const VolumeInfo &v) {
    if (v.target_partition_number == -1) {
        VANE_LOG(INFO, kComponent, "Discarded volume: %s", v.device_name.c_str());
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    auto &map = m_snapshot_info.device_spec.mount_map;
    auto entry = map.find(v.volume_name);
    if (entry == map.end()) {
        VANE_LOG(INFO, kComponent, "Discarded volume: %s", v.device_name.c_str());
        return;
    }
    entry->second.target_partition_number = v.target_partition_number;
}

// Mounts again through a fresh CmdRunner bounded by kCleanupDeadline, not m_cmd_runner, whose
// abort flag a stop sets. Any status other than done aborts the device and becomes kRetry for -2
// or kFailed otherwise. Returns result unchanged.
int BackupCmdRunner::finishImage(int result, const std::vector<std::string> &mounted) {
    CmdRunner tools;
    tools.setDeadline(macsim::steadyNow() + kCleanupDeadline);
    for (const std::string &device : mounted) {
        std::string mountPath;
        if (tools.getMountPathAndMount(device, mountPath) != 0) {
            VANE_LOG(WARNING, kComponent, "Restoring mount state of '%s' failed", device.c_str());
        }
    }
    if (getBackupStatus() != BackupCmdStatus::kDone) {
        if (abortDevice() != 0) {
            VANE_LOG(ERROR, kComponent, "error while abort device");
        }
        setStatus(result == -2 ? BackupCmdStatus::kRetry : BackupCmdStatus::kFailed);
    }
    VANE_LOG(INFO, kComponent, "startBackup done, BackupCmdStatus=%d", getBackupStatus());
    return result;
}

// Holds m_mutex while m_device is replaced. The cache folder joins the cache mount path, the image
// name without its last four characters, "_" and the snapshot id. For example, "/c", "A_B.img" and
// 7 give "/c/A_B_7".
int BackupCmdRunner::addDevice(const std::string &imageName, const uint64_t &containerSize,
                               bool cache_cbt) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const uint64_t diskSize = containerSizeToDiskSize(containerSize);
    // A converted size of 0 is rejected before the controller is asked.
    if (diskSize == 0) {
        VANE_LOG(ERROR, kComponent, "add device failed");
        return -1;
    }
    const std::string folder = m_cache_mount_path + "/" +
                               imageName.substr(0, imageName.size() - 4) + "_" +
                               std::to_string(m_snapshot_info.id);
    VANE_LOG(INFO, kComponent, "add device, size %llu, cache_folder %s, cache_cbt %d",
             static_cast<unsigned long long>(diskSize), folder.c_str(), int(cache_cbt));
    m_device = m_controller->addDevice(imageName, diskSize, folder, cache_cbt, false);
    if (!m_device) {
        VANE_LOG(ERROR, kComponent, "add device failed");
        return -1;
    }
    return 0;
}

// Only resizes; a file that does not exist is an error. An equal size changes nothing and leaves
// has_resize false. Otherwise truncate shortens or extends the file, and the size is read again
// for the log.
int BackupCmdRunner::checkAndResizeImageFile(const std::string &path, const uint64_t &size,
                                             bool &has_resize) {
    bool exists = false;
    int rc = 0;
    uint64_t current = fileSize(path, exists, rc);
    if (rc != 0) {
        VANE_LOG(ERROR, kComponent, "get file info error");
        return -1;
    }
    if (exists && current == size) {
        return 0;
    }
    if (!exists || ::truncate(macsim::hostPath(path).c_str(), off_t(size)) != 0) {
        // ENOENT is logged when the file was missing, since no truncate was tried.
        VANE_LOG(ERROR, kComponent, "truncate image file failed, errno %d",
                 exists ? errno : ENOENT);
        return -1;
    }
    ::sync();
    current = fileSize(path, exists, rc);
    if (rc != 0) {
        VANE_LOG(ERROR, kComponent, "get file info error");
        return -1;
    }
    VANE_LOG(INFO, kComponent, "after truncate, file size %llu",
             static_cast<unsigned long long>(current));
    has_resize = true;
    return 0;
}

// Reads the image file's extents on the added device's disk. For a full image the controller's
// cache is first set up with every extent. Exactly one extent is then required, and all bytes of
// the device outside it are marked used in the bitmap before it goes to the controller.
int BackupCmdRunner::initBitMapAndFullBackupCache(const uint64_t &containerSize, bool cache_cbt,
                                                  BitmapInfo &usedBitmap) {
    ExtentList extents;
    if (getImageFileExtent(m_kext_disk, extents) != 0) {
        VANE_LOG(ERROR, kComponent, "get image extent failed, cannot init cache");
        return -1;
    }
    std::vector<KextDevice::Extent> pairs;
    for (const auto &extent : extents) {
        VANE_LOG(INFO, kComponent, "====extent offset: %llu, length: %llu", extent.first,
                 extent.second);
        pairs.emplace_back(extent.first, extent.second);
    }
    if (!cache_cbt &&
        m_controller->initializeCache(m_device->getDeviceId(), containerSize, pairs) != 0) {
        VANE_LOG(ERROR, kComponent, "init cache failed");
        return -1;
    }
    if (extents.size() != 1) {
        VANE_LOG(ERROR, kComponent, "extent not match to 1, please check template first");
        return -1;
    }
    const uint64_t o = extents[0].first;
    const uint64_t l = extents[0].second;
    const uint64_t d = m_device->getSize();
    // Keeps d - o - l from wrapping below zero and avoids a zero block size.
    if (o + l > d || usedBitmap.bytesPerBit == 0) {
        VANE_LOG(ERROR, kComponent, "extent %llu + %llu lies outside the device of %llu",
                 static_cast<unsigned long long>(o), static_cast<unsigned long long>(l),
                 static_cast<unsigned long long>(d));
        return -1;
    }
    VANE_LOG(INFO, kComponent,
             "set used bitmap on device id %d, device_size %llu, block_size %d, offset %llu, "
             "length %llu",
             m_device->getDeviceId(), static_cast<unsigned long long>(d),
             int(usedBitmap.bytesPerBit), static_cast<unsigned long long>(o),
             static_cast<unsigned long long>(l));
    VANE_LOG(INFO, kComponent, "set interval %llu, %llu", static_cast<unsigned long long>(o + l),
             static_cast<unsigned long long>(d - o - l));
    const uint64_t bytes = usedBitmap.total - kBitmapHeader;
    char *bitmap = usedBitmap.buffer + kBitmapHeader;
    // Marks the regions before and after the extent. For example, d = 1000, o = 100 and l = 800
    // mark [0, 100) and [900, 1000).
    markIntervalUsed(int(usedBitmap.bytesPerBit), bytes, bitmap, 0, o);
    markIntervalUsed(int(usedBitmap.bytesPerBit), bytes, bitmap, o + l, d - o - l);
    if (m_controller->setUsedBitmap(m_device->getDeviceId(), d, usedBitmap) != 0) {
        VANE_LOG(ERROR, kComponent, "set bitmap failed");
        return -1;
    }
    return 0;
}

int BackupCmdRunner::getBaseContainerInfo(uint64_t baseSnapshotId, const APFSContainer &container,
                                          const std::string &key,
                                          std::map<std::string, APFSVolumeGroup> &baseGroups,
                                          std::map<std::string, VolumeInfo> &baseVolumes) {
    // Base snapshot id 0 means there is no base: the maps stay empty and the call succeeds, so the
    // later match falls back.
    if (baseSnapshotId == 0) {
        return 0;
    }
    SnapshotInfo base;
    if (SystemDB::getSnapshotByID(baseSnapshotId, base) != 0) {
        VANE_LOG(ERROR, kComponent, "Failed to get snapshot info by id '%llu'\n",
                 static_cast<unsigned long long>(baseSnapshotId));
        return -1;
    }
    // Only the group or volume named by the key and carrying a snapshot is looked up; one absent
    // from the base is only logged, and the later match then fails.
    for (const APFSVolumeGroup &group : container.apfs_volume_groups) {
        if (group.uuid != key || group.snapshot_id.empty()) {
            continue;
        }
        APFSVolumeGroup found;
        if (base.getAPFSVolumeGroupByUuid(group.uuid, found)) {
            baseGroups[group.uuid] = found;
        } else {
            VANE_LOG(INFO, kComponent, "cannot find volume_group uuid '%s' in base",
                     group.uuid.c_str());
        }
    }
    for (const VolumeInfo &volume : container.apfs_volumes) {
        if (volume.volume_name != key || volume.snapshot_id.empty()) {
            continue;
        }
        VolumeInfo found;
        if (base.getAPFSVolumeByUuid(volume.volume_name, found)) {
            baseVolumes[volume.volume_name] = found;
        } else {
            VANE_LOG(INFO, kComponent, "cannot find volume uuid '%s' in base",
                     volume.volume_name.c_str());
        }
    }
    return 0;
}

// Lists the first container of m_container_disk and keys each volume by the partition number
// parseIdentifier finds in its identifier, overwriting an entry with the same number. A volume
// without a partition number fails the whole listing.
int BackupCmdRunner::getTargetDiskVolumeInfo(std::map<int, TargetVolumeInfo> &targets) {
    PropertyList list;
    if (m_cmd_runner.executeAndGetPropertyList(
            CommandTemplate::getInstance().getFilledCommand("list-one-apfs-disk", m_container_disk),
            list, 1, 0, true) != 0) {
        VANE_LOG(ERROR, kComponent, "get apfs disk info failed");
        return -1;
    }
    const PropertyList volumes = list["Containers"][0ul]["Volumes"];
    VANE_LOG(INFO, kComponent, "size of server volumes is %d", int(volumes.getSize()));
    for (size_t i = 0; i < volumes.getSize(); ++i) {
        const PropertyList entry = volumes[i];
        TargetVolumeInfo target;
        target.identifier = entry["DeviceIdentifier"].asString();
        target.role = fillVolumeRoles(entry);
        m_cmd_runner.getVolumeSnapshotListAndMountPath(target.identifier, target.snapshots,
                                                       target.mountPath);
        int disk = -1;
        int partition = -1;
        parseIdentifier(target.identifier, disk, partition);
        if (partition == -1) {
            VANE_LOG(ERROR, kComponent, "cannot get partition number with volume_id %s",
                     target.identifier.c_str());
            return -1;
        }
        VANE_LOG(INFO, kComponent, "get target volume '%s', role '%d', snapshot_size '%d'",
                 target.identifier.c_str(), target.role, int(target.snapshots.size()));
        targets[partition] = target;
    }
    return 0;
}

// A volume matches when the base's partition is listed, holds the base snapshot and has the same
// role; its number is then copied onto the current volume and the target is marked matched. Group
// volumes are paired by index with the base group's, so both groups must have the same number of
// volumes.
int BackupCmdRunner::checkTargetAndBaseContainer(
    APFSContainer &container, std::map<int, TargetVolumeInfo> &targets, const std::string &key,
    std::map<std::string, VolumeInfo> &baseVolumes,
    std::map<std::string, APFSVolumeGroup> &baseGroups) {
    for (VolumeInfo &v : container.apfs_volumes) {
        if (v.volume_name != key || v.snapshot_id.empty()) {
            continue;
        }
        auto base = baseVolumes.find(v.volume_name);
        if (base == baseVolumes.end()) {
            VANE_LOG(INFO, kComponent, "volume '%s' not in base snapshot, full backup",
                     v.device_name.c_str());
            return -1;
        }
        const VolumeInfo &b = base->second;
        auto target = targets.find(b.target_partition_number);
        if (target == targets.end()) {
            VANE_LOG(INFO, kComponent, "volume '%s' not in target with partition '%d', full backup",
                     b.device_name.c_str(), b.target_partition_number);
            return -1;
        }
        TargetVolumeInfo &t = target->second;
        if (std::find(t.snapshots.begin(), t.snapshots.end(), b.snapshot_id) == t.snapshots.end() ||
            t.role != b.role) {
            VANE_LOG(INFO, kComponent,
                     "dst role '%d', dst snapshot size '%d', base role '%d', bae snapshot '%s'",
                     t.role, int(t.snapshots.size()), b.role, b.snapshot_id.c_str());
            Json::Value params;
            params["volume_name"] = b.alias_name;
            InsertRunningTaskLog(vanenvk::LOG_PC_MAC_SNAPSHOT_NOT_FOUND, params, m_event, true);
            return -1;
        }
        t.matched = true;
        v.target_partition_number = b.target_partition_number;
    }
    for (APFSVolumeGroup &g : container.apfs_volume_groups) {
        if (g.uuid != key || g.snapshot_id.empty()) {
            continue;
        }
        auto base = baseGroups.find(g.uuid);
        if (base == baseGroups.end()) {
            VANE_LOG(INFO, kComponent, "volume group '%s' not in base snapshot, full backup",
                     g.uuid.c_str());
            return -1;
        }
        const APFSVolumeGroup &bg = base->second;
        if (bg.apfs_volumes.size() != g.apfs_volumes.size()) {
            VANE_LOG(INFO, kComponent,
                     "volume group base has volume size %d, current size %d, do full backup",
                     int(bg.apfs_volumes.size()), int(g.apfs_volumes.size()));
            return -1;
        }
        bool matchedAll = true;
        for (size_t i = 0; i < g.apfs_volumes.size(); ++i) {
            const VolumeInfo &b = bg.apfs_volumes[i];
            VolumeInfo &v = g.apfs_volumes[i];
            auto target = targets.find(b.target_partition_number);
            if (target == targets.end()) {
                VANE_LOG(INFO, kComponent,
                         "volume '%s' not in target with partition '%d', full backup",
                         b.device_name.c_str(), b.target_partition_number);
                matchedAll = false;
                break;
            }
            TargetVolumeInfo &t = target->second;
            // A base volume without its own snapshot is expected to carry the group's snapshot
            // instead.
            const std::string expected = b.snapshot_id.empty() ? bg.snapshot_id : b.snapshot_id;
            const bool osUpdate =
                bg.snapshot_id.compare(0, strlen(kOsUpdatePrefix), kOsUpdatePrefix) == 0 &&
                b.role == VOLUME_ROLE_SYSTEM && t.role == VOLUME_ROLE_SYSTEM;
            if (!osUpdate &&
                (std::find(t.snapshots.begin(), t.snapshots.end(), expected) == t.snapshots.end() ||
                 t.role != b.role)) {
                VANE_LOG(
                    WARNING, kComponent,
                    "dst role '%d', dst snapshot size '%d', base role '%d', base snapshot '%s'",
                    t.role, int(t.snapshots.size()), b.role, expected.c_str());
                matchedAll = false;
                break;
            }
            t.matched = true;
            v.target_partition_number = b.target_partition_number;
        }
        if (!matchedAll) {
            // Every volume of the group goes back to none, so that no number
            // of a half-matched group leads a later copy onto a wrong volume.
            for (VolumeInfo &v : g.apfs_volumes) {
                // Only numbers of 1 or more touch targets; operator[] would otherwise create
                // entries.
                if (v.target_partition_number >= 1) {
                    targets[v.target_partition_number].matched = false;
                }
                v.target_partition_number = -1;
            }
            Json::Value params;
            params["volume_name"] = getVolumeNameList(g);
            InsertRunningTaskLog(vanenvk::LOG_PC_MAC_BASE_SNAPSHOT_NOT_FOUND, params, m_event,
                                 true);
            return -1;
        }
    }
    return 0;
}

// Skips recovery, VM and preboot volumes. justListed reuses a mount path the listing already
// found; otherwise each volume is mounted, with data volumes passing true. Every path gets its
// Spotlight store locked, indexing turned off and its revisions store locked. Always returns 0.
int BackupCmdRunner::disableTargetVolumeSystemProcesses(std::map<int, TargetVolumeInfo> &targets,
                                                        bool justListed) {
    std::vector<std::string> paths;
    for (auto &entry : targets) {
        const int role = entry.second.role;
        if (role == VOLUME_ROLE_RECOVERY || role == VOLUME_ROLE_VM || role == VOLUME_ROLE_PREBOOT) {
            continue;
        }
        if (justListed && !entry.second.mountPath.empty()) {
            paths.push_back(entry.second.mountPath);
            continue;
        }
        std::string mountPath;
        bool mountedNow = false;
        std::string errorText;
        if (m_cmd_runner.getMountPathAndMount(entry.second.identifier, mountPath, mountedNow,
                                              errorText, role == VOLUME_ROLE_DATA) != 0) {
            VANE_LOG(WARNING, kComponent, "cannot get mount path of '%s', stop disable spotlight",
                     entry.second.identifier.c_str());
            continue;
        }
        paths.push_back(mountPath);
    }
    for (const std::string &path : paths) {
        protectFolder(path + "/.Spotlight-V100", "spotlight");
        if (m_cmd_runner.disableSpotlightIndexing(path) != 0) {
            VANE_LOG(WARNING, kComponent, "disable spotlight failed on path '%s'", path.c_str());
        }
        protectFolder(path + "/.DocumentRevisions-V100", "revisiond");
    }
    return 0;
}

// Returns the identifier's partition number when it lies on the container's disk and is 1 or more,
// and -1 otherwise.
int BackupCmdRunner::checkContainerMember(const std::string &identifier) {
    int disk = -1;
    int partition = -1;
    parseIdentifier(identifier, disk, partition);
    int containerDisk = -1;
    int containerPartition = -1;
    parseIdentifier(m_container_disk, containerDisk, containerPartition);
    if (identifier.empty() || partition < 1 || disk != containerDisk) {
        // asr erases what it is given: never anything outside the image's
        // own container.
        VANE_LOG(ERROR, kComponent, "new volume '%s' is not a volume of container '%s'",
                 identifier.c_str(), m_container_disk.c_str());
        return -1;
    }
    return partition;
}

// A copy is incremental only when the base group exists and every volume already has a target
// partition. Otherwise a new volume is created and the group is copied in full from its snapshot,
// after which the mapping finds where each volume landed.
int BackupCmdRunner::doVolumeGroupASR(APFSVolumeGroup &group,
                                      std::map<std::string, APFSVolumeGroup> &baseGroups,
                                      std::map<int, TargetVolumeInfo> &targets) {
    ASRCmdRunner *runner = asrRunner(group.uuid);
    if (!runner) {
        VANE_LOG(ERROR, kComponent, "no asr runner for volume group '%s'", group.uuid.c_str());
        return -1;
    }
    bool incremental = baseGroups.count(group.uuid) != 0;
    for (const VolumeInfo &v : group.apfs_volumes) {
        if (v.target_partition_number < 0) {
            incremental = false;
        }
    }
    if (incremental) {
        // A group without volumes has nothing to copy and counts as success.
        if (group.apfs_volumes.empty()) {
            VANE_LOG(INFO, kComponent, "asr with cbt in volume group '%s' succ",
                     group.uuid.c_str());
            return 0;
        }
        const APFSVolumeGroup &bg = baseGroups[group.uuid];
        const VolumeInfo *system = systemVolumeOf(group);
        if (!system || bg.apfs_volumes.size() != group.apfs_volumes.size()) {
            VANE_LOG(ERROR, kComponent, "volume group '%s' has no system volume",
                     group.uuid.c_str());
            return -1;
        }
        const bool systemSnapshot = !system->snapshot_id.empty();
        for (size_t i = 0; i < group.apfs_volumes.size(); ++i) {
            const VolumeInfo &v = group.apfs_volumes[i];
            const VolumeInfo &b = bg.apfs_volumes[i];
            if (cancelled()) {
                return -1;
            }
            // For example, container "disk5" and partition 2 give "disk5s2".
            const std::string target =
                m_container_disk + "s" + std::to_string(v.target_partition_number);
            std::string from = bg.snapshot_id;
            std::string to = group.snapshot_id;
            // When the system volume has no snapshot, it is not copied incrementally, and each
            // other volume uses its own base and current snapshot names instead of the group's.
            if (!systemSnapshot) {
                if (v.role == VOLUME_ROLE_SYSTEM) {
                    VANE_LOG(INFO, kComponent, "Bigsur's system role not do cbt in volume '%s'",
                             v.device_name.c_str());
                    continue;
                }
                from = b.snapshot_id;
                to = v.snapshot_id;
            }
            const ASRResult result = runner->executeASRFromTo(v.device_name, target, from, to);
            if (result.code != ASRResultCode::kSuccess) {
                VANE_LOG(ERROR, kComponent,
                         "do asr from to failed, source '%s', target '%s', rc '%d'",
                         v.device_name.c_str(), target.c_str(), result.code);
                // handleASRError returns -1 for the errors it logs itself and -2 for a retry.
                const int rc = handleASRError(group.uuid, getVolumeNameList(group), result);
                VANE_LOG(INFO, kComponent, "asr with cbt in volume group '%s' failed",
                         group.uuid.c_str());
                return rc;
            }
        }
        VANE_LOG(INFO, kComponent, "asr with cbt in volume group '%s' succ", group.uuid.c_str());
        return 0;
    }

    if (cancelled()) {
        return -1;
    }
    std::string newVolume;
    if (m_cmd_runner.createAPFSVolume(m_container_disk, kTempVolume, newVolume) != 0) {
        VANE_LOG(ERROR, kComponent, "Format apfs volume failed, skip '%s' backup",
                 group.uuid.c_str());
        return -1;
    }
    // Membership is checked before asr erases the new volume.
    if (checkContainerMember(newVolume) < 0) {
        return -1;
    }
    std::string systemDevice, systemSnapshot, dataDevice, dataSnapshot;
    const VolumeInfo *lastData = nullptr;
    // The last non-system volume of the list serves as the data volume.
    for (const VolumeInfo &v : group.apfs_volumes) {
        VANE_LOG(INFO, kComponent, "apfs_volume.device_name[%s], apfs_volume.snapshot_id[%s]",
                 v.device_name.c_str(), v.snapshot_id.c_str());
        if (v.role == VOLUME_ROLE_SYSTEM) {
            systemDevice = v.device_name;
            systemSnapshot = v.snapshot_id;
        } else {
            dataDevice = v.device_name;
            dataSnapshot = v.snapshot_id;
            lastData = &v;
        }
    }
    if (systemDevice.empty()) {
        VANE_LOG(ERROR, kComponent, "volume group cannot find system volume");
        return -1;
    }
    // When only the data volume has a snapshot, it is renamed to the group's snapshot name for the
    // copy and renamed back afterwards.
    const bool rename = !dataDevice.empty() && !dataSnapshot.empty() && systemSnapshot.empty();
    if (cancelled()) {
        return -1;
    }
    std::string dataMount;
    int result = -1;
    bool renamed = false;
    if (rename) {
        if (m_cmd_runner.getMountPathAndMount(dataDevice, dataMount) != 0) {
            VANE_LOG(ERROR, kComponent, "cannot get data role volume '%s' mount path",
                     dataDevice.c_str());
            return -1;
        }
        std::vector<std::string> snapshots;
        // A listing failure is only logged; the empty list then skips the check below.
        if (m_cmd_runner.getVolumeSnapshotList(dataDevice, dataMount, snapshots) != 0) {
            VANE_LOG(ERROR, kComponent, "cannot get data role volume '%s' snapshot list",
                     dataDevice.c_str());
        }
        if (std::find(snapshots.begin(), snapshots.end(), group.snapshot_id) != snapshots.end()) {
            // A snapshot of that name on the data volume is either one of
            // ours left renamed by an interrupted copy, which gets its name
            // back, or the user's or the system's, which is never deleted.
            undoDataSnapshotRename();
            snapshots.clear();
            m_cmd_runner.getVolumeSnapshotList(dataDevice, dataMount, snapshots);
            if (std::find(snapshots.begin(), snapshots.end(), group.snapshot_id) !=
                snapshots.end()) {
                VANE_LOG(ERROR, kComponent, "cannot delete existing com.apple... snapshot");
                return -1;
            }
        }
        // The journal is written before the rename, so a later undoDataSnapshotRename can give the
        // snapshot its name back after a crash.
        Json::Value journal;
        journal["mount_path"] = dataMount;
        journal["from"] = dataSnapshot;
        journal["to"] = group.snapshot_id;
        if (SystemDB::setConfig(kRenameJournalKey, journal.toStyledString()) != 0) {
            VANE_LOG(ERROR, kComponent, "cannot journal the rename of volume '%s' snapshot",
                     dataDevice.c_str());
            return -1;
        }
        const int rc = renameSnapshot(dataSnapshot, group.snapshot_id, dataMount);
        // A failed rename leaves nothing to undo, so the journal is emptied.
        if (rc != 0) {
            SystemDB::setConfig(kRenameJournalKey, "");
        }
        if (rc != 0) {
            VANE_LOG(ERROR, kComponent, "cannot rename volume '%s' snapshot to com.apple....",
                     dataDevice.c_str());
            // -2 from renameSnapshot records the snapshot-not-found log entry.
            if (rc == -2) {
                Json::Value params;
                params["volume_name"] = getVolumeNameList(group);
                InsertRunningTaskLog(vanenvk::LOG_PC_MAC_SNAPSHOT_NOT_FOUND, params, m_event, true);
            }
            return -1;
        }
        renamed = true;
    }
    // When renamed and stopped, the copy is skipped with result -1, but the name is still given
    // back below.
    if (!renamed || !cancelled()) {
        const ASRResult copy = runner->executeASRTo(systemDevice, newVolume, group.snapshot_id);
        if (copy.code != ASRResultCode::kSuccess) {
            VANE_LOG(ERROR, kComponent, "do asr from to failed, source '%s', target '%s', rc '%d'",
                     systemDevice.c_str(), newVolume.c_str(), copy.code);
            result = handleASRError(group.uuid, getVolumeNameList(group), copy);
        } else if (cancelled()) {
            result = -1;
        } else if (updateVolumeGroupMapping(group, targets) != 0) {
            VANE_LOG(ERROR, kComponent, "update volume group mapping error");
            result = -1;
        } else {
            result = 0;
        }
    }
    if (!renamed) {
        return result;
    }
    // The journal is emptied only after the source snapshot has its name back, so a failure leaves
    // it for a later undo.
    if (renameSnapshot(group.snapshot_id, dataSnapshot, dataMount) != 0) {
        VANE_LOG(ERROR, kComponent, "cannot rename source volume '%s' snapshot back com.vane....",
                 dataDevice.c_str());
    } else {
        SystemDB::setConfig(kRenameJournalKey, "");
    }
    // A stop at this point returns before the target's data snapshot is renamed.
    if (cancelled()) {
        return -1;
    }
    // The data volume's number was just written by the mapping.
    int dataPartition = -1;
    for (const VolumeInfo &v : group.apfs_volumes) {
        if (lastData && v.device_name == lastData->device_name) {
            dataPartition = v.target_partition_number;
        }
    }
    if (dataPartition != -1) {
        int disk = -1;
        int partition = -1;
        parseIdentifier(newVolume, disk, partition);
        // The target data volume's identifier is built from the new volume's disk and the data
        // partition found by the mapping.
        const std::string identifier = getIdentifier(disk, dataPartition);
        // The mapping has just listed the target volumes, mounting them.
        auto listed = targets.find(dataPartition);
        std::string mountPath = listed != targets.end() && listed->second.identifier == identifier
                                    ? listed->second.mountPath
                                    : "";
        bool mountedNow = false;
        std::string errorText;
        if (mountPath.empty() && m_cmd_runner.getMountPathAndMount(
                                     identifier, mountPath, mountedNow, errorText, true) != 0) {
            VANE_LOG(ERROR, kComponent,
                     "cannot get mount path of target volume, next backup might do full backup");
        }
        // A failed rename on the target is only logged; result is left as the copy set it.
        if (renameSnapshot(group.snapshot_id, dataSnapshot, mountPath) != 0) {
            VANE_LOG(ERROR, kComponent,
                     "cannot rename target data volume '%s' snapshot back com.vane...., next "
                     "backup might do full backup",
                     identifier.c_str());
        }
    }
    return result;
}

// Nothing to do when the journal is unset or empty. A journal that cannot be parsed is dropped.
// Otherwise the snapshot goes from "to" back to "from"; any failure other than -2 returns -1 and
// keeps the journal for another try.
int BackupCmdRunner::undoDataSnapshotRename() {
    std::string text;
    if (SystemDB::getConfig(kRenameJournalKey, text) != 0 || text.empty()) {
        return 0;
    }
    Json::Value journal;
    if (!boundedjson::parse(text, journal, "the snapshot rename journal") || !journal.isObject()) {
        SystemDB::setConfig(kRenameJournalKey, "");
        return 0;
    }
    const std::string mountPath = journal["mount_path"].asString();
    const int rc = renameSnapshot(journal["to"].asString(), journal["from"].asString(), mountPath);
    // -2: nothing carries the group's name any more; the rename is undone.
    if (rc != 0 && rc != -2) {
        VANE_LOG(ERROR, kComponent, "cannot give snapshot '%s' on '%s' its name back",
                 journal["from"].asString().c_str(), mountPath.c_str());
        return -1;
    }
    VANE_LOG(INFO, kComponent, "snapshot '%s' on '%s' has its name back",
             journal["from"].asString().c_str(), mountPath.c_str());
    SystemDB::setConfig(kRenameJournalKey, "");
    return 0;
}

// For each source volume, picks the first listed target, in ascending partition order, that
// carries the group snapshot and has the same role; targets without snapshots are skipped. Any
// volume left unmatched fails the call.
int BackupCmdRunner::updateVolumeGroupMapping(APFSVolumeGroup &group,
                                              std::map<int, TargetVolumeInfo> &targets) {
    targets.clear();
    if (getTargetDiskVolumeInfo(targets) != 0) {
        VANE_LOG(ERROR, kComponent, "cannot get target disk info");
        return -1;
    }
    for (VolumeInfo &v : group.apfs_volumes) {
        VANE_LOG(INFO, kComponent, "finding source volume '%s' mapping, role is '%d'",
                 v.device_name.c_str(), v.role);
        bool found = false;
        for (auto &entry : targets) {
            if (entry.second.snapshots.empty()) {
                VANE_LOG(INFO, kComponent, "volume '%s' snapshot size is zero, skip",
                         entry.second.identifier.c_str());
                continue;
            }
            const auto &names = entry.second.snapshots;
            if (std::find(names.begin(), names.end(), group.snapshot_id) != names.end() &&
                entry.second.role == v.role) {
                v.target_partition_number = entry.first;
                found = true;
                break;
            }
        }
        if (!found) {
            VANE_LOG(ERROR, kComponent, "volume '%s' cannot find matching target after asr",
                     v.device_name.c_str());
            return -1;
        }
    }
    return 0;
}

// Incremental when the volume has a partition of 1 or more and a base entry; otherwise it is
// copied in full to a new volume, whose partition is recorded only after asr succeeds.
int BackupCmdRunner::doVolumeASR(VolumeInfo &volume,
                                 std::map<std::string, VolumeInfo> &baseVolumes) {
    ASRCmdRunner *runner = asrRunner(volume.volume_name);
    if (!runner) {
        VANE_LOG(ERROR, kComponent, "no asr runner for volume '%s'", volume.device_name.c_str());
        return -1;
    }
    auto base = baseVolumes.find(volume.volume_name);
    if (volume.target_partition_number >= 1 && base != baseVolumes.end()) {
        const std::string target =
            m_container_disk + "s" + std::to_string(volume.target_partition_number);
        const ASRResult result = runner->executeASRFromTo(
            volume.device_name, target, base->second.snapshot_id, volume.snapshot_id);
        if (result.code != ASRResultCode::kSuccess) {
            VANE_LOG(ERROR, kComponent, "do asr from to failed, source '%s', target '%s', rc '%d'",
                     volume.device_name.c_str(), target.c_str(), result.code);
            return handleASRError(volume.volume_name, volume.alias_name, result);
        }
        return 0;
    }
    if (cancelled()) {
        return -1;
    }
    std::string newVolume;
    if (m_cmd_runner.createAPFSVolume(m_container_disk, kTempVolume, newVolume) != 0) {
        VANE_LOG(ERROR, kComponent, "Format apfs volume failed, skip '%s' backup",
                 volume.device_name.c_str());
        return -1;
    }
    const int partition = checkContainerMember(newVolume);
    if (partition < 0) {
        return -1;
    }
    if (cancelled()) {
        return -1;
    }
    const ASRResult result =
        runner->executeASRTo(volume.device_name, newVolume, volume.snapshot_id);
    if (result.code != ASRResultCode::kSuccess) {
        VANE_LOG(ERROR, kComponent, "do asr to failed, source '%s', target '%s', rc '%d'",
                 volume.device_name.c_str(), newVolume.c_str(), result.code);
        return handleASRError(volume.volume_name, volume.alias_name, result);
    }
    volume.target_partition_number = partition;
    return 0;
}

// Returns -2 when stopped or aborted. Full disk access, inode and 49244 errors record their own
// log entry and return -1. Any other code is stored negated under the key and returns -2; for
// example, kResourceBusy (3) is stored as -3.
int BackupCmdRunner::handleASRError(const std::string &key, const std::string &volumeNames,
                                    ASRResult result) {
    if (!m_running || result.code == ASRResultCode::kAborted) {
        VANE_LOG(DEBUG, kComponent, "ASR error because aborted");
        return -2;
    }
    if (result.code == ASRResultCode::kNeedFullDiskAccess) {
        InsertRunningTaskLog(vanenvk::LOG_PC_BACKUP_NEED_FULL_DISK_ACCESS, Json::Value(), m_event,
                             true);
        return -1;
    }
    if (result.code == ASRResultCode::kInodeError) {
        Json::Value params =
            result.detail.isObject() ? result.detail : Json::Value(Json::objectValue);
        params["volume_name"] = volumeNames;
        InsertRunningTaskLog(vanenvk::LOG_PC_VOLUME_INODE_CORRUPT, params, m_event, true);
        return -1;
    }
    if (result.code == ASRResultCode::kError49244) {
        Json::Value params;
        params["volume_name"] = volumeNames;
        params["error_code"] = "49244";
        InsertRunningTaskLog(vanenvk::LOG_PC_ASR_FAILED_49244, params, m_event, true);
        return -1;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_asr_error_codes[key].insert(-result.code);
    return -2;
}

// Joins the key's stored codes with ", ", for example "-3, -4"; an unknown key gives an empty
// string.
std::string BackupCmdRunner::getASRErrorString(const std::string &key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string out;
    auto found = m_asr_error_codes.find(key);
    if (found == m_asr_error_codes.end()) {
        return out;
    }
    for (int32_t code : found->second) {
        if (!out.empty()) {
            out += ", ";
        }
        out += std::to_string(code);
    }
    return out;
}

// The normal end of an image: it unmounts, dumps cache statistics, detaches, and sets the device
// dummy before removing it. Unmount and detach failures are only logged, and the disk names are
// cleared only after a removal that succeeds. m_device itself is not reset here.
int BackupCmdRunner::removeDevice() {
    if (!m_device) {
        VANE_LOG(INFO, kComponent, "device already remove");
        return 0;
    }
    VANE_LOG(INFO, kComponent, "unmount disk before remove device");
    if (m_cmd_runner.unmountDisk(m_container_disk) != 0) {
        VANE_LOG(ERROR, kComponent, "umount disk '%s' at end of disk backup failed",
                 m_container_disk.c_str());
    }
    m_controller->cacheStatDump(m_device->getDeviceId());
    VANE_LOG(INFO, kComponent, "remove device, hdiutil detach");
    if (!m_image_disk.empty() && m_cmd_runner.hdiutildetach(m_image_disk) != 0) {
        VANE_LOG(ERROR, kComponent, "hdiutil detach '%s' failed", m_image_disk.c_str());
    }
    VANE_LOG(INFO, kComponent, "force unmount disk");
    if (!m_kext_disk.empty() && m_cmd_runner.unmountDisk(m_kext_disk) != 0) {
        VANE_LOG(ERROR, kComponent, "umount disk '%s' at end of disk backup failed",
                 m_kext_disk.c_str());
    }
    VANE_LOG(INFO, kComponent, "set device dummy");
    m_controller->setDeviceDummy(m_device->getDeviceId());
    // A stop here leaves the device dummy but not removed; finishImage then aborts it, since the
    // status is not done.
    if (cancelled()) {
        return -1;
    }
    VANE_LOG(INFO, kComponent, "IOController removedevice");
    if (m_controller->removeDevice(m_device->getDeviceId()) != 0) {
        VANE_LOG(ERROR, kComponent, "error while calling iocontroller remove device");
        return -1;
    }
    m_container_disk.clear();
    m_kext_disk.clear();
    m_image_disk.clear();
    return 0;
}

// Sets the device dummy after a 3-second pause and before unmounting. It then uses a fresh
// CmdRunner bounded by kCleanupDeadline, removes the device and flushes its cache. A failed
// removal keeps m_device; after removal, m_device is dropped under the lock whatever the flush
// returns.
int BackupCmdRunner::abortDevice() {
    if (!m_device) {
        VANE_LOG(INFO, kComponent, "device already remove");
        return 0;
    }
    m_controller->cacheStatDump(m_device->getDeviceId());
    VANE_LOG(INFO, kComponent, "sleep 3 sec before set dummy");
    macsim::sleepFor(kSettleBeforeDummy);
    VANE_LOG(INFO, kComponent, "set device dummy");
    const int id = m_device->getDeviceId();
    m_controller->setDeviceDummy(id);
    CmdRunner tools;
    tools.setDeadline(macsim::steadyNow() + kCleanupDeadline);
    VANE_LOG(INFO, kComponent, "unmount disk before remove device");
    if (!m_container_disk.empty() && tools.unmountDisk(m_container_disk) != 0) {
        VANE_LOG(ERROR, kComponent, "umount disk '%s' at end of disk backup failed",
                 m_container_disk.c_str());
    }
    VANE_LOG(INFO, kComponent, "hdiutil detach");
    if (!m_image_disk.empty() && tools.hdiutildetach(m_image_disk) != 0) {
        VANE_LOG(ERROR, kComponent, "hdiutil detach '%s' failed", m_image_disk.c_str());
    }
    VANE_LOG(INFO, kComponent, "force unmount disk");
    if (!m_kext_disk.empty() && tools.unmountDisk(m_kext_disk) != 0) {
        VANE_LOG(ERROR, kComponent, "umount disk '%s' at end of disk backup failed",
                 m_kext_disk.c_str());
    }
    VANE_LOG(INFO, kComponent, "IOController removedevice");
    if (m_controller->removeDevice(id) != 0) {
        VANE_LOG(ERROR, kComponent, "error while calling iocontroller remove device");
        return -1;
    }
    const int flushed = m_controller->flushDeviceCache(id);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_device = nullptr;
    }
    if (flushed != 0) {
        VANE_LOG(ERROR, kComponent, "error while flushing device cache");
        return -1;
    }
    m_container_disk.clear();
    m_kext_disk.clear();
    m_image_disk.clear();
    return 0;
}

// Under the lock, clears m_running and sets abort flags: on every runner for an empty name,
// otherwise on the image's runner only. The lock is then released while polling each second, so
// the backup thread can take it until it ends. Any device left is flushed and dropped.
int BackupCmdRunner::waitBackupCmdDone(const std::string &imageName) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_running = false;
        VANE_LOG(INFO, kComponent, "BackupCmdRunner set abort and wait for done");
        m_cmd_runner.setAbort(true);
        if (imageName.empty()) {
            for (auto &runner : m_asr_runners) {
                runner.second->setAbort(true);
            }
        } else {
            std::string containerUuid;
            std::string key;
            splitImageName(imageName, containerUuid, key);
            if (ASRCmdRunner *runner = asrRunner(key)) {
                runner->setAbort(true);
            }
        }
    }
    if (m_backup_future.valid()) {
        while (m_backup_future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            VANE_LOG(INFO, kComponent, "backup async not end yet, wait...");
            macsim::sleepFor(kDonePoll);
        }
    }
    int result = 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_device) {
        if (m_controller->flushDeviceCache(m_device->getDeviceId()) != 0) {
            VANE_LOG(ERROR, kComponent, "flushDeviceCache failed");
            result = -1;
        }
        m_device = nullptr;
    }
    return result;
}

// Lifts write blocking, stops and waits for every runner, then closes the controller if it is
// running.
void BackupCmdRunner::close() {
    bool blocked = false;
    if (m_controller->getWriteBlocking(blocked) == 0 && blocked) {
        VANE_LOG(INFO, kComponent, "BackupCmdRunner IOController unblock");
        m_controller->setWriteBlocking(false);
    }
    VANE_LOG(INFO, kComponent, "BackupCmdRunner close running cmd");
    waitBackupCmdDone("");
    VANE_LOG(INFO, kComponent, "BackupCmdRunner close iocontroller");
    if (m_controller->isRunning()) {
        m_controller->close();
    }
    VANE_LOG(INFO, kComponent, "BackupCmdRunner close done");
}

// total_progress is 90 times the size-weighted image fraction plus 10 times the share of done
// images, and it never falls below the last reported value. For example, with images of 30 and 70
// where the first is complete and the second half done, 0.65 × 90 = 58.5, plus 5 for one of two
// images done, gives 63.
void BackupCmdRunner::getBackupProgress(int doneImages, PObject &out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto &runner : m_asr_runners) {
        // Merges each runner's percentages into m_volume_data, raising only.
        try {
            runner.second->updateUploadProgress(m_volume_data);
        } catch (const std::out_of_range &) {
            // Every runner's volumes were entered by init.
        }
    }
    uint64_t total = 0;
    for (const auto &entry : m_image_progress) {
        total += entry.second.used_size;
    }
    if (!out["image_progress"].isArray()) {
        out["image_progress"] = PObject::array_type();
    }
    double weighted = 0;
    for (const auto &entry : m_image_progress) {
        const ImageProgress &image = entry.second;
        PObject map;
        map["device"] = image.devices.empty() ? std::string() : image.devices.front();
        map["used_size"] = static_cast<unsigned long long>(image.used_size);
        double fraction = 0;
        if (image.completed) {
            map["completed"] = 1;
            fraction = 1;
        } else if (image.cache_cbt) {
            PObject::array_type progress;
            double sum = 0;
            int counted = 0;
            for (const std::string &device : image.devices) {
                auto data = m_volume_data.find(device);
                if (data == m_volume_data.end() || data->second.progress == -1) {
                    continue;
                }
                progress.emplace_back(static_cast<unsigned long long>(data->second.progress));
                sum += data->second.progress / 100.0;
                ++counted;
            }
            map["progress"] = progress;
            fraction = counted ? sum / counted : 0;
        } else {
            map["transfer"] = static_cast<unsigned long long>(image.transferred);
            fraction = image.used_size
                           ? std::min(1.0, double(image.transferred) / double(image.used_size))
                           : 0;
        }
        out["image_progress"].asArray().push_back(map);
        if (total != 0) {
            weighted += fraction * (double(image.used_size) / double(total));
        }
    }
    out["total_size"] = static_cast<unsigned long long>(total);
    const double done =
        m_image_progress.empty() ? 0 : double(doneImages) / double(m_image_progress.size()) * 10;
    int32_t value = int32_t(std::min(1.0, weighted) * 90 + done);
    // Keeps the reported total from going back, for example when a new image starts at 0.
    if (value < m_last_total_progress) {
        value = m_last_total_progress;
    } else {
        m_last_total_progress = value;
    }
    out["total_progress"] = int(value);
}

// A name not registered by init is ignored.
void BackupCmdRunner::increaseTransferredBytes(const std::string &imageName, uint64_t n) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto image = m_image_progress.find(imageName);
    if (image != m_image_progress.end()) {
        image->second.transferred += n;
    }
}

// operator[] creates the image entry if it is absent; only volumes already known are set to 100.
void BackupCmdRunner::setImageProgressAsComplete(const APFSVolumeGroup &group) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_image_progress[group.image_name].completed = true;
    for (const VolumeInfo &v : group.apfs_volumes) {
        auto data = m_volume_data.find(v.device_name);
        if (data != m_volume_data.end()) {
            data->second.progress = 100;
        }
    }
}

void BackupCmdRunner::setImageProgressAsComplete(const VolumeInfo &volume) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_image_progress[volume.image_name].completed = true;
    auto data = m_volume_data.find(volume.device_name);
    if (data != m_volume_data.end()) {
        data->second.progress = 100;
    }
}

// Volumes without a target (-1) are left out, and emplace keeps the first number for a repeated
// volume name.
std::map<std::string, int> BackupCmdRunner::getTargetPartitionMap() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::map<std::string, int> out;
    for (const auto &entry : m_snapshot_info.device_spec.disk_layout.apfs_containers) {
        for (const APFSVolumeGroup &group : entry.second.apfs_volume_groups) {
            for (const VolumeInfo &v : group.apfs_volumes) {
                if (v.target_partition_number != -1) {
                    out.emplace(v.volume_name, v.target_partition_number);
                }
            }
        }
        for (const VolumeInfo &v : entry.second.apfs_volumes) {
            if (v.target_partition_number != -1) {
                out.emplace(v.volume_name, v.target_partition_number);
            }
        }
    }
    return out;
}

// Returns a copy taken under the lock, so callers see the numbers written by a copy as a whole.
SnapshotInfo BackupCmdRunner::getSnapshotInfo() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_snapshot_info;
}

#pragma once

#include "platform/mac/asr_cmd_runner.h"
#include "platform/mac/cmd_runner.h"
#include "system-db/system-db-data.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

class BackupContext;
class IOController;
class KextDevice;
class PObject;
struct BitmapInfo;

// The outcome of the current image, read by the pipeline without a lock.
namespace BackupCmdStatus {
constexpr int kNone = 0;
constexpr int kRunning = 1;
constexpr int kFailed = 2;
constexpr int kDone = 3;
constexpr int kRetry = 4;
} // namespace BackupCmdStatus

// One APFS volume of the container inside the attached image file.
struct TargetVolumeInfo {
    int role = 0;
    std::string identifier;
    std::vector<std::string> snapshots;
    bool matched = false;
    // Where the volume was mounted when it was listed ("" when it could not
    // be mounted).
    std::string mountPath;
};

// Turns one image of a backup version into an asr copy onto the virtual disk
// of the kernel extension: adds the disk, prepares the image file on it,
// copies the source snapshot with asr, records where each volume landed, and
// releases the disk. The image runs on a task of its own; another thread
// stops it with waitBackupCmdDone.
class BackupCmdRunner {
public:
    struct ImageProgress {
        uint64_t transferred = 0;
        uint64_t used_size = 0;
        bool cache_cbt = false;
        bool completed = false;
        std::vector<std::string> devices;
    };

    // Without a controller the process-wide one is used.
    explicit BackupCmdRunner(IOController *controller = nullptr);
    ~BackupCmdRunner();
    BackupCmdRunner(const BackupCmdRunner &) = delete;
    BackupCmdRunner &operator=(const BackupCmdRunner &) = delete;

    void clear();
    int init(BackupContext *ctx);
    // The bitmap's buffer must outlive the image task (waitBackupCmdDone).
    void backupImageCmd(const std::string &imageName, bool cache_cbt, BitmapInfo &usedBitmap);
    // Marks the next image's copy as running before anything watches it.
    void markImageStarting() { setStatus(BackupCmdStatus::kRunning); }
    // An image whose copy could not start has failed, not still running.
    void markImageNotStarted() { setStatus(BackupCmdStatus::kFailed); }
    int startBackup(const std::string &imageName, bool cache_cbt, BitmapInfo usedBitmap);
    int addDevice(const std::string &imageName, const uint64_t &containerSize, bool cache_cbt);
    int checkAndResizeImageFile(const std::string &path, const uint64_t &size, bool &has_resize);
    int initBitMapAndFullBackupCache(const uint64_t &containerSize, bool cache_cbt,
                                     BitmapInfo &usedBitmap);

    int getBaseContainerInfo(uint64_t baseSnapshotId, const APFSContainer &container,
                             const std::string &key,
                             std::map<std::string, APFSVolumeGroup> &baseGroups,
                             std::map<std::string, VolumeInfo> &baseVolumes);
    int getTargetDiskVolumeInfo(std::map<int, TargetVolumeInfo> &targets);
    int checkTargetAndBaseContainer(APFSContainer &container,
                                    std::map<int, TargetVolumeInfo> &targets,
                                    const std::string &key,
                                    std::map<std::string, VolumeInfo> &baseVolumes,
                                    std::map<std::string, APFSVolumeGroup> &baseGroups);
    // justListed: the targets' mount paths were read in this step and still
    // hold; the others are asked for.
    int disableTargetVolumeSystemProcesses(std::map<int, TargetVolumeInfo> &targets,
                                           bool justListed = false);
    int doVolumeGroupASR(APFSVolumeGroup &group, std::map<std::string, APFSVolumeGroup> &baseGroups,
                         std::map<int, TargetVolumeInfo> &targets);
    int updateVolumeGroupMapping(APFSVolumeGroup &group, std::map<int, TargetVolumeInfo> &targets);
    int doVolumeASR(VolumeInfo &volume, std::map<std::string, VolumeInfo> &baseVolumes);
    int handleASRError(const std::string &key, const std::string &volumeNames, ASRResult result);
    std::string getASRErrorString(const std::string &key);
    int removeDevice();
    int abortDevice();
    int waitBackupCmdDone(const std::string &imageName);
    void close();

    void getBackupProgress(int doneImages, PObject &out);
    void increaseTransferredBytes(const std::string &imageName, uint64_t n);
    void setImageProgressAsComplete(const APFSVolumeGroup &group);
    void setImageProgressAsComplete(const VolumeInfo &volume);
    std::map<std::string, int> getTargetPartitionMap();
    SnapshotInfo getSnapshotInfo();
    int getBackupStatus() const { return int(m_backup_status.load()); }
    bool isRunning() const { return m_running.load(); }

    static bool isSnapshotedVolume(const VolumeInfo &volume);
    static bool isSnapshotedVolumeGroup(const APFSVolumeGroup &group);
    static bool hasSystem(const APFSContainer &container);

    // Gives the data snapshot renamed by an interrupted full group copy its
    // own name back (called at start-up and before such a copy): 0, or -1
    // when the rename back failed (the record is kept for the next try).
    static int undoDataSnapshotRename();

    // Container uuid and image key of an image name.
    static void splitImageName(const std::string &imageName, std::string &containerUuid,
                               std::string &key);

    // How the image task tells the backup controller that an image must be
    // backed up in full on its retry.
    void setFallbackHandler(std::function<void(const std::string &)> handler);

private:
    int finishImage(int result, const std::vector<std::string> &mounted);
    void setStatus(int status) { m_backup_status.exchange(uint32_t(status)); }
    bool cancelled();
    ASRCmdRunner *asrRunner(const std::string &key);
    void recordMountMap(const VolumeInfo &volume);
    int checkContainerMember(const std::string &identifier);

    std::atomic<bool> m_running{false};
    SnapshotInfo m_snapshot_info;
    BackupRestoreEvent m_event;
    std::atomic<uint32_t> m_backup_status{0};
    std::mutex m_mutex;
    KextDevice *m_device = nullptr;
    CmdRunner m_cmd_runner;
    std::string m_cache_mount_path;
    std::map<std::string, std::unique_ptr<ASRCmdRunner>> m_asr_runners;
    std::map<std::string, std::set<int32_t>> m_asr_error_codes;
    std::unordered_map<std::string, VolumeData> m_volume_data;
    std::unordered_map<std::string, ImageProgress> m_image_progress;
    int32_t m_last_total_progress = 0;
    std::future<int> m_backup_future;
    std::string m_kext_disk;
    std::string m_image_disk;
    std::string m_container_disk;

    IOController *m_controller;
    std::function<void(const std::string &)> m_fallback;
};

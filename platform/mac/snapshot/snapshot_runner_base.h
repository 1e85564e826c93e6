#pragma once

#include "platform/mac/snapshot/snapshot_controller.h"
#include "platform/mac/volume-info/volume_info_manager.h"
#include "shared-struct/device_spec.h"
#include "shared-struct/log_type.h"
#include "system-db/system-db-data.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Json {
class Value;
}
class BackupContext;
class CbtContext;
class UsedContext;

typedef Snapshot::SnapshotMap SnapshotMap;

// Running-task log types of the snapshot step.
namespace SnapshotLogType {
constexpr vanenvk::LogType kInternalError = vanenvk::LogType(1000);
constexpr vanenvk::LogType kVolumeSnapshotStart = vanenvk::LogType(7002);
constexpr vanenvk::LogType kVolumeSnapshotDone = vanenvk::LogType(7003);
constexpr vanenvk::LogType kVolumeSnapshotFailed = vanenvk::LogType(7004);
constexpr vanenvk::LogType kSnapshotSetStart = vanenvk::LogType(7005);
constexpr vanenvk::LogType kSnapshotSetDone = vanenvk::LogType(7006);
constexpr vanenvk::LogType kSnapshotSetFailed = vanenvk::LogType(7007);
constexpr vanenvk::LogType kVolumeNotSupported = vanenvk::LogType(7037);
constexpr vanenvk::LogType kNothingToSnapshot = vanenvk::LogType(7083);
constexpr vanenvk::LogType kVolumeSnapshotRefusedOpen = vanenvk::LogType(7088);
constexpr vanenvk::LogType kVolumeCannotMount = vanenvk::LogType(7095);
constexpr vanenvk::LogType kCustomVolumeNotFound = vanenvk::LogType(7096);
} // namespace SnapshotLogType

// The log type that reports volumes excluded for a reason.
vanenvk::LogType excludeReasonLogType(int reason);

// The snapshot step of one backup: discovers the disks, lets the backup
// selection decide, reports excluded volumes, takes the snapshots, builds the
// device description and stores the version's record. Runs on the backup's
// thread; one runner per step, snapshot() called once. Never deletes a
// snapshot it took: the clean-up does, through deleteSnapshots.
class SnapshotRunnerBase {
public:
    explicit SnapshotRunnerBase(BackupContext *context);
    virtual ~SnapshotRunnerBase();
    SnapshotRunnerBase(const SnapshotRunnerBase &) = delete;
    SnapshotRunnerBase &operator=(const SnapshotRunnerBase &) = delete;

    // 0, or -1 when discovery, the snapshots, the description, the server
    // identifier or the database update failed.
    int snapshot();

    // Deletes each (snapshot name, volume UUID) pair; failures are only
    // logged. Always 0.
    static int deleteSnapshots(const std::vector<std::pair<std::string, std::string>> &snapshots);

    // The record the step fills (for the caller and tests).
    const SnapshotInfo &snapshotInfo() const { return m_snapshot_info; }

protected:
    virtual void createSnapshot(SnapshotMap &snapshots) = 0;
    virtual int getDiskPath(DiskImage const &image, std::string &path) = 0;
    virtual int getDeviceSpec() = 0;
    virtual bool isSnapshotableInterval(DiskInterval const &interval) = 0;
    virtual bool isDiskIntervalChanged(std::string const &volume, int baseDiskNumber,
                                       int diskNumber, DiskInterval const &base,
                                       DiskInterval const &current) = 0;
    virtual void insertSnapshotFailedLog(Json::Value const &args, long errorCode,
                                         std::string const &errorReason) = 0;
    virtual void insertCBTMissLog(std::string const &volume) = 0;
    virtual void insertNotSupportDynamicDiskLog(std::vector<VolumeInfo> const &volumes) = 0;
    virtual void addUnsupportedVolume(DiskInterval const &interval) = 0;
    virtual int setFilesNotToSnapshotReg() = 0;
    virtual int unsetFilesNotToSnapshotReg() = 0;
    // Snapshots the selected volumes through createSnapshot and readies the
    // other ranges for a raw copy. 0, or -1 when no snapshot succeeded.
    virtual int snapshotDisk();
    // Measures the image from its used- and changed-block maps. Always 0.
    virtual int getImageLengthMeta(DiskImage const &image, DeviceSpec::Image &out);

    // 0 when cbt holds the interval's changes since the base snapshot, -1
    // when the whole interval must count as changed.
    int getCbtBitmap(SnapshotInfo const &current, DiskInterval const &interval, CbtContext &cbt,
                     bool withLogs);
    // Copies [start, end) of the disk into a file of the local cache. 0, -1,
    // or -2 when the backup was aborted.
    int createFileFromDisk(std::string const &diskPath, std::string const &fileName,
                           uint64_t start, uint64_t end, std::string &outPath);
    std::string convertPath(std::string const &cacheVolume, std::string const &taskUuid,
                            std::string const &path);
    void reportNotToSnapshotPath(std::vector<DiskImage> const &images, std::string &outText);

    // Cache seams of the defaults above. The base has no cache manager: the
    // location fails, the volume and path are passed through.
    virtual int generateCachedLocation(std::string &location);
    virtual std::string retrieveVolumeUUID(std::string const &volume);
    virtual std::string convertToAbsoluteCachedPath(std::string const &path);
    // Used and excluded bytes of an interval with its used-block map.
    virtual int getUsedBitmap(DiskInterval const &interval, uint64_t &used, uint64_t &excluded,
                              UsedContext &context);

    int doSnapshot();
    bool needAppAware();
    void insertCustomVolumeNotExistLog(std::vector<DiskImage> const &images,
                                       std::vector<std::string> const &customVolumes);
    // One controller call per entry, in key order; a failed entry does not
    // stop the others. -1 only when the base record cannot be read.
    int createSnapshotFromDiskFallback(SnapshotMap &snapshots, bool withLogs);
    int createSnapshotFromDisk(SnapshotMap &snapshots);
    // A running-task log of this backup, uploaded.
    void insertTaskLog(vanenvk::LogType type, Json::Value const &args);

    BackupContext *m_context;
    SnapshotInfo m_snapshot_info;
    VolumeInfoManager m_volume_info_manager;
    DeviceSpec m_device_spec;
    Snapshot::SnapshotController *m_snapshot_controller;
    std::set<std::string> m_mount_map_volumes;

private:
    void reportExcludedVolumes();
};

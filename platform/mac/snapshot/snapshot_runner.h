#pragma once

#include "platform/mac/snapshot/snapshot_runner_base.h"

#include <map>
#include <string>

// The APFS snapshot step: one snapshot per selected volume, one shared name
// per selected volume group (falling back to the system volume's blessed
// snapshot where macOS refuses a new one), the images to upload, and the
// device description with its mount map and image sizes. A volume mounted
// for its snapshot is unmounted before the operation returns.
class SnapshotRunner : public SnapshotRunnerBase {
public:
    explicit SnapshotRunner(BackupContext *context) : SnapshotRunnerBase(context) {}

    int snapshotAPFSVolume(VolumeInfo &volume, std::string &name, DiskInterval &interval);
    int snapshotAPFSVolumeGroup(APFSVolumeGroup &group,
                                std::map<std::string, DiskInterval *> &intervals);
    bool takeAPFSVolumeSnapshot(VolumeInfo const &volume, std::string const &mountPath,
                                std::string &name, long &errorCode, std::string &errorReason,
                                bool withLogs);

protected:
    void createSnapshot(SnapshotMap &) override {}
    int getDiskPath(DiskImage const &image, std::string &path) override;
    int getDeviceSpec() override;
    bool isSnapshotableInterval(DiskInterval const &interval) override;
    bool isDiskIntervalChanged(std::string const &, int, int, DiskInterval const &,
                               DiskInterval const &) override {
        return false;
    }
    void insertSnapshotFailedLog(Json::Value const &args, long errorCode,
                                 std::string const &errorReason) override;
    void insertCBTMissLog(std::string const &) override {}
    void insertNotSupportDynamicDiskLog(std::vector<VolumeInfo> const &) override {}
    void addUnsupportedVolume(DiskInterval const &) override {}
    int setFilesNotToSnapshotReg() override { return 0; }
    int unsetFilesNotToSnapshotReg() override { return 0; }
    int snapshotDisk() override;
    int getImageLengthMeta(DiskImage const &image, DeviceSpec::Image &out) override;
};

// Where the image file lies inside the layout template of a disk size class:
// false for a value that is not one of the classes.
bool templateImageRange(uint64_t diskSizeClass, uint64_t &offset, uint64_t &length);

#pragma once

#include "lib/mac-utils/executor.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class PropertyList;

// One partition for CmdRunner::partitionDisk.
struct MacPartitionInfo {
    std::string name;
    // The file-system personality diskutil expects ("APFS", "JHFS+", ...).
    std::string format;
    uint64_t size = 0;
};

// Drives the macOS disk tools. Every command comes from the command-template
// table by key and runs through this runner's own executor, so its abort flag
// (Executor::setAbort) stops the running command and every retry loop here.
// Operations return 0 or -1, hand findings back through out-parameters and log
// what went wrong. A template key missing from the table throws the table's
// std::out_of_range.
class CmdRunner : public Executor {
public:
    CmdRunner();

    // Runs a command line and parses its standard output as a property list.
    int executeAndGetPropertyList(const std::string &command, PropertyList &plist, int tries,
                                  int timeout, bool log);
    int getDiskInfo(const std::string &device, PropertyList &plist);
    // The text under `key` of the disk's information ("" when absent): 0, or
    // -1 with value untouched.
    int getDiskProperty(const std::string &disk, const std::string &key, std::string &value,
                        int tries);

    // The mount path of the device, mounting it when needed (up to ten tries,
    // 0.5 s apart). mountedNow tells whether this call mounted it; errorText
    // holds the last mount command's error output. With useTargetRoot the
    // device is mounted on the fixed restore target folder.
    int getMountPathAndMount(const std::string &device, std::string &mountPath, bool &mountedNow,
                             std::string &errorText, bool useTargetRoot);
    int getMountPathAndMount(const std::string &device, std::string &mountPath);
    int getMountPathAndMount(const std::string &device, std::string &mountPath, bool &mountedNow);
    int getMountPathAndMount(const std::string &device, std::string &mountPath, bool &mountedNow,
                             std::string &errorText);
    // The same, starting from the device's information already read in this
    // step (the answer of getDiskInfo for it), so nothing is asked twice.
    int getMountPathAndMount(const std::string &device, const PropertyList &info,
                             std::string &mountPath);

    // Polite unmount, escalating to the forced one when it fails (after
    // logging which processes hold the volume or the disk's partitions).
    int unmountVolume(const std::string &volume);
    int unmountDisk(const std::string &disk);
    int forceUnmountVolume(const std::string &volume);
    int forceUnmountDisk(const std::string &disk);

    // Attaches an image file as a raw disk, mounting nothing: its whole-disk
    // identifier. With retry, an answer that listed an entity with a content
    // hint is detached and attached once more, and that second answer stands.
    int hdiutilAttachAndGetDiskName(const std::string &imagePath, std::string &diskName,
                                    bool retry);
    // Polite detach escalating to the forced one; the forced one alone.
    int hdiutildetach(const std::string &disk);
    int forceHdiutildetach(const std::string &disk);

    // The APFS container whose physical store is the given device (up to ten
    // listings, 0.5 s apart).
    int getContainerDiskName(const std::string &physicalStore, std::string &containerDisk);

    int formatDiskAPFS(const std::string &disk);
    // A new APFS volume in the container: identifier is the one the tool
    // reported on its last "Disk from APFS operation:" line, "" when none.
    int createAPFSVolume(const std::string &container, const std::string &volumeName,
                         std::string &identifier);
    int deleteAPFSVolume(const std::string &volume);
    int partitionDisk(const std::string &disk, const std::vector<MacPartitionInfo> &partitions);
    int renameVolume(const std::string &volume, const std::string &newName);

    // The whole disk whose device reports the media name, and its second
    // partition (up to thirty listings, 0.5 s apart). A disk whose name was
    // read in an earlier listing is not asked again while the listings show
    // it unchanged, unless it is a disk of the kind looked for (its name's
    // first word). diskInfo receives the matching disk's information.
    int getDiskNameFromMediaName(const std::string &mediaName, std::string &wholeDisk,
                                 std::string &partition);
    int getDiskNameFromMediaName(const std::string &mediaName, std::string &wholeDisk,
                                 std::string &partition, PropertyList &diskInfo);
    // The device identifier of the named volume in the container (up to ten
    // listings, 0.5 s apart).
    int getAPFSVolumeName(const std::string &containerReference, const std::string &volumeName,
                          std::string &identifier);
    int deleteAPFSVolumeFromUuid(const std::string &uuid);

    // Appends the names of the volume's APFS snapshots to names (the list is
    // not cleared), mounting the volume when needed and leaving it mounted.
    int getVolumeSnapshotList(const std::string &volume, std::vector<std::string> &names);
    // The same, also handing back the mount path it used.
    int getVolumeSnapshotListAndMountPath(const std::string &volume,
                                          std::vector<std::string> &names, std::string &mountPath);
    // The same for a volume whose mount path this step has just obtained.
    int getVolumeSnapshotList(const std::string &volume, const std::string &mountPath,
                              std::vector<std::string> &names);
    int getSnapshotIDbySnapshotUuid(const std::string &volume, const std::string &snapshotUuid,
                                    std::string &snapshotName);
    int getSnapshotUuidbySnapshotID(const std::string &volume, const std::string &snapshotName,
                                    std::string &snapshotUuid);
    // False on any failure too. A volume mounted for the question is
    // unmounted again.
    bool isVolumeHasSnapshot(const std::string &volume, const std::string &snapshotName);

    // The boot device as bless prints it, line feeds removed.
    int getBootByBless(std::string &bootDevice);
    // The recovery volume of the boot device, of the first disk that names
    // one, or of either.
    int getRecoveryByBoot(std::string &recovery);
    int getFirstRecovery(std::string &recovery);
    int getRecoveryIdentifier(std::string &recovery);

    int disableSpotlightIndexing(const std::string &mountPath);
    int disableTimeMachineBackup(const std::string &mountPath);
    int openMigrationAssistant();
    // 0 when a process line of that name is listed.
    int monitorProcess(const std::string &name, int tries, int timeout, bool log, bool strip);

    // From now on (on the clock seam) every command of this runner ends by
    // `deadline`, even one run without a time-out of its own, and none
    // starts after it: for steps that must end in bounded time whatever the
    // disk tools do.
    void setDeadline(std::chrono::steady_clock::time_point deadline);

private:
    // Logs and answers false for a text that is not a disk identifier.
    static bool isIdentifierForTool(const std::string &text);
    // Runs lsof on every partition a listing's "AllDisks" names, for the log.
    void logPartitionHolders(const PropertyList &listing);
    // The mount operation from the device's information as already read.
    int mountFrom(const std::string &device, const PropertyList &info, std::string &mountPath,
                  bool &mountedNow, std::string &errorText, bool useTargetRoot);
    // Runs an already filled command line with the given tries and time-out.
    ExecuteResult run(const std::string &command, int tries, int timeout);
    // Runs it and maps the exit status to 0, or to -1 with the generic message.
    int runOrReport(const std::string &command, int tries);
    // The time-out a run gets under the deadline; past it, the runner is
    // aborted, so the run does not start.
    int withinDeadline(int timeout);

    std::optional<std::chrono::steady_clock::time_point> m_deadline;
};

// The APFS container that holds the root file system (a runner of its own).
int getSystemContainerIdentifier(std::string &identifier);
// -1 when the container's free space is below the smaller of 1 % of its size
// and 5 GiB; 0 when there is enough and also when it cannot be read. The
// listing runs on `runner` (so that its owner's abort ends it), or on a
// runner of its own.
int doFreeSpaceCheck(const std::string &container);
int doFreeSpaceCheck(const std::string &container, CmdRunner &runner);

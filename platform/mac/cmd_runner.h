#pragma once

#include "lib/mac-utils/executor.h"

#include <cstdint>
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

    // Polite unmount, escalating to the forced one when it fails.
    int unmountVolume(const std::string &volume);
    int forceUnmountVolume(const std::string &volume);
    int forceUnmountDisk(const std::string &disk);
    int forceHdiutildetach(const std::string &disk);

    // The APFS container whose physical store is the given device (up to ten
    // listings, 0.5 s apart).
    int getContainerDiskName(const std::string &physicalStore, std::string &containerDisk);

    int formatDiskAPFS(const std::string &disk);
    int deleteAPFSVolume(const std::string &volume);
    int partitionDisk(const std::string &disk, const std::vector<MacPartitionInfo> &partitions);

    int disableSpotlightIndexing(const std::string &mountPath);
    int disableTimeMachineBackup(const std::string &mountPath);
    int openMigrationAssistant();
    // 0 when a process line of that name is listed.
    int monitorProcess(const std::string &name, int tries, int timeout, bool log, bool strip);

private:
    // Runs an already filled command line with the given tries and time-out.
    ExecuteResult run(const std::string &command, int tries, int timeout);
    // Runs it and maps the exit status to 0, or to -1 with the generic message.
    int runOrReport(const std::string &command, int tries);
};

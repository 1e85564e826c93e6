#include "platform/mac/cmd_runner.h"

#include "core/lib/log/logger.h"
#include "lib/mac-utils/command_template.h"
#include "lib/mac-utils/property_list.h"
#include "macsim/clock.h"
#include "macsim/host_root.h"

#include <chrono>

// Log lines of this unit carry the source name "cmd-runner".
#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "cmd-runner"

namespace {

const char kComponent[] = "default_component";
const int kAttempts = 10;
const std::chrono::milliseconds kAttemptPause(500);

const CommandTemplate &templates() {
    return CommandTemplate::getInstance();
}

} // namespace

CmdRunner::CmdRunner() {
    init();
}

ExecuteResult CmdRunner::run(const std::string &command, int tries, int timeout) {
    return executeCmd(command, tries, timeout, true, true);
}

int CmdRunner::runOrReport(const std::string &command, int tries) {
    ExecuteResult result = run(command, tries, 0);
    if (result.exitCode != 0) {
        VANE_LOG(ERROR, kComponent, "'%s' failed with %d", command.c_str(), result.exitCode);
        return -1;
    }
    return 0;
}

int CmdRunner::executeAndGetPropertyList(const std::string &command, PropertyList &plist, int tries,
                                         int timeout, bool log) {
    ExecuteResult result = executeCmd(command, tries, timeout, log, true);
    if (result.exitCode != 0) {
        VANE_LOG(ERROR, kComponent, "Failed to run command '%s', ret %d", command.c_str(),
                 result.exitCode);
        return -1;
    }
    if (plist.load(result.output) != 0) {
        VANE_LOG(ERROR, kComponent, "Failed to load plist from %s, command '%s'",
                 result.output.c_str(), command.c_str());
        return -1;
    }
    return 0;
}

int CmdRunner::getDiskInfo(const std::string &device, PropertyList &plist) {
    return executeAndGetPropertyList(templates().getFilledCommand("get-disk-info", device), plist,
                                     1, 0, true);
}

int CmdRunner::getMountPathAndMount(const std::string &device, std::string &mountPath,
                                    bool &mountedNow, std::string &errorText, bool useTargetRoot) {
    mountedNow = false;
    PropertyList info;
    if (getDiskInfo(device, info) != 0) {
        VANE_LOG(ERROR, kComponent, "Cannot get volume name '%s' info plist", device.c_str());
        return -1;
    }
    mountPath = info["MountPoint"].asString();
    if (!mountPath.empty())
        return 0;

    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        macsim::sleepFor(kAttemptPause);
        if (isAbort()) {
            VANE_LOG(INFO, kComponent, "getMountPathAndMount abort, return");
            return -1;
        }
        VANE_LOG(INFO, kComponent, "device '%s' not mount, try mount ,retry = %d", device.c_str(),
                 attempt);
        const std::string command =
            useTargetRoot ? templates().getFilledCommand(
                                "mount-disk-with-mountpoint",
                                macsim::hostPath("/Library/Norvane/Halcyra/Halcyra_target"), device)
                          : templates().getFilledCommand("mount-disk", device);
        ExecuteResult mounted = run(command, 1, 0);

        PropertyList fresh;
        if (getDiskInfo(device, fresh) != 0) {
            VANE_LOG(ERROR, kComponent, "Cannot get volume name '%s' info plist", device.c_str());
            continue;
        }
        if (mounted.exitCode != 0) {
            errorText = mounted.errorOutput;
            if (errorText.find("kDAReturnUnsupported") != std::string::npos)
                return -1;
            if (errorText.find("diskutil apfs unlockVolume") != std::string::npos &&
                fresh.hasKey("Locked") && fresh["Locked"].asBool())
                return -1;
            VANE_LOG(ERROR, kComponent, "'%s' failed with %d", command.c_str(), mounted.exitCode);
            continue;
        }
        mountPath = fresh["MountPoint"].asString();
        if (mountPath.empty())
            continue;
        errorText.clear();
        mountedNow = true;
        return 0;
    }
    return -1;
}

int CmdRunner::getMountPathAndMount(const std::string &device, std::string &mountPath) {
    bool mountedNow = false;
    std::string errorText;
    return getMountPathAndMount(device, mountPath, mountedNow, errorText, false);
}

int CmdRunner::getMountPathAndMount(const std::string &device, std::string &mountPath,
                                    bool &mountedNow) {
    std::string errorText;
    return getMountPathAndMount(device, mountPath, mountedNow, errorText, false);
}

int CmdRunner::getMountPathAndMount(const std::string &device, std::string &mountPath,
                                    bool &mountedNow, std::string &errorText) {
    return getMountPathAndMount(device, mountPath, mountedNow, errorText, false);
}

int CmdRunner::unmountVolume(const std::string &volume) {
    const std::string listing = templates().getFilledCommand("mount");
    ExecuteResult table = run(listing, 1, 0);
    if (table.exitCode != 0) {
        VANE_LOG(ERROR, kComponent, "'%s' failed with %d", listing.c_str(), table.exitCode);
        return forceUnmountVolume(volume);
    }
    // The trailing " on" keeps disk3s1 from matching the line of disk3s10.
    if (table.output.find("/dev/" + volume + " on") == std::string::npos) {
        VANE_LOG(INFO, kComponent, "'%s' already unmount, skip unmount command", volume.c_str());
        return 0;
    }
    if (run(templates().getFilledCommand("unmount", volume), 1, 30).exitCode == 0)
        return 0;
    run(templates().getFilledCommand("lsof-volume", volume), 1, 0);
    return forceUnmountVolume(volume);
}

int CmdRunner::forceUnmountVolume(const std::string &volume) {
    return runOrReport(templates().getFilledCommand("force-unmount", volume), 10);
}

int CmdRunner::forceUnmountDisk(const std::string &disk) {
    return runOrReport(templates().getFilledCommand("force-unmount-disk", disk), 10);
}

int CmdRunner::forceHdiutildetach(const std::string &disk) {
    return runOrReport(templates().getFilledCommand("hdiutil-detach", disk), 5);
}

int CmdRunner::getContainerDiskName(const std::string &physicalStore, std::string &containerDisk) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        macsim::sleepFor(kAttemptPause);
        if (isAbort()) {
            VANE_LOG(INFO, kComponent, "getContainerDiskName abort, return");
            return -1;
        }
        PropertyList list;
        if (executeAndGetPropertyList(templates().getFilledCommand("list-apfs-disk"), list, 1, 0,
                                      true) != 0) {
            VANE_LOG(ERROR, kComponent, "failed to get apfs disk info");
            return -1;
        }
        PropertyList containers = list["Containers"];
        for (unsigned long i = 0; i < containers.getSize(); ++i) {
            PropertyList stores = containers[i]["PhysicalStores"];
            for (unsigned long j = 0; j < stores.getSize(); ++j) {
                if (stores[j]["DeviceIdentifier"].asString() == physicalStore) {
                    containerDisk = containers[i]["ContainerReference"].asString();
                    return 0;
                }
            }
        }
        VANE_LOG(INFO, kComponent, "Cannot find disk '%s' apfs container in round '%d'",
                 physicalStore.c_str(), attempt);
    }
    return -1;
}

int CmdRunner::formatDiskAPFS(const std::string &disk) {
    macsim::sleepFor(kAttemptPause);
    return runOrReport(templates().getFilledCommand("create-container", disk), 5);
}

int CmdRunner::deleteAPFSVolume(const std::string &volume) {
    VANE_LOG(INFO, kComponent, "Attempt to delete volume '%s'", volume.c_str());
    ExecuteResult result = run(templates().getFilledCommand("delete-volume", volume), 10, 0);
    if (result.exitCode != 0) {
        VANE_LOG(ERROR, kComponent, "Delete volume fail with %d", result.exitCode);
        return -1;
    }
    return 0;
}

int CmdRunner::partitionDisk(const std::string &disk,
                             const std::vector<MacPartitionInfo> &partitions) {
    // Every name, format and size is a word of its own, so a partition name
    // cannot add options or commands to the line.
    CommandTemplate::Words scheme{{disk, "GPT"}};
    CommandTemplate::Words list;
    for (const MacPartitionInfo &partition : partitions) {
        list.items.push_back(partition.format);
        list.items.push_back(partition.name);
        list.items.push_back(std::to_string(partition.size) + "B");
    }
    return runOrReport(templates().getFilledCommand("partition-disk", scheme, list), 10);
}

int CmdRunner::disableSpotlightIndexing(const std::string &mountPath) {
    return run(templates().getFilledCommand("disable-spotlight", mountPath), 1, 120).exitCode == 0
               ? 0
               : -1;
}

int CmdRunner::disableTimeMachineBackup(const std::string &mountPath) {
    return run(templates().getFilledCommand("disable-tmutil-volume", mountPath), 1, 0).exitCode == 0
               ? 0
               : -1;
}

int CmdRunner::openMigrationAssistant() {
    return run(templates().getFilledCommand("open-migration-assistant"), 1, 0).exitCode == 0 ? 0
                                                                                             : -1;
}

int CmdRunner::monitorProcess(const std::string &name, int tries, int timeout, bool log,
                              bool strip) {
    ExecuteResult result =
        executeCmd(templates().getFilledCommand("monitor-specified-process", name), tries, timeout,
                   log, strip);
    return result.exitCode == 0 ? 0 : -1;
}

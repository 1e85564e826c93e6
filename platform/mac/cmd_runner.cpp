/*
 * Runs the disk and image commands filled from named command templates, and turns their exit
 * status and property-list output into 0 or -1 results and found identifiers. Almost every step
 * goes through run or executeAndGetPropertyList. Both pass the timeout through withinDeadline
 * first, so a deadline set with setDeadline caps each command and, once it has passed, raises the
 * abort flag that the polling loops check before each round. Identifiers taken from listings go
 * through isIdentifierForTool before they enter another command. Unmounting and detaching try the
 * plain command first, then log who holds the disk, then force it; look-ups of disks, containers
 * and volumes poll every half second for a bounded number of rounds.
 */
#include "platform/mac/cmd_runner.h"

#include "core/lib/log/logger.h"
#include "lib/mac-utils/command_template.h"
#include "lib/mac-utils/property_list.h"
#include "macsim/apfs_snapshot.h"
#include "macsim/clock.h"
#include "macsim/host_root.h"
#include "platform/mac/disk_command_utils.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <unistd.h>

// Log lines of this unit carry the source name "cmd-runner".
#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "cmd-runner"

namespace {

// The component tag that every log line of this unit carries.
const char kComponent[] = "default_component";
// Rounds of the mount, container and volume polling loops; with the pause before each round, that
// is at least five seconds before they give up.
const int kAttempts = 10;
// Rounds of the media-name search: at least fifteen seconds of pauses.
const int kMediaNameAttempts = 30;
// Slept before every round, the first one included, so even a hit in the first round costs half a
// second.
const std::chrono::milliseconds kAttemptPause(500);
// Seconds allowed to the plain unmount-disk and detach-img commands before the forced variants are
// used.
const int kPoliteTimeoutSeconds = 30;
// Text of the add-volume output line from which the new volume's identifier is parsed.
const char kApfsOperationMarker[] = "Disk from APFS operation:";
// sizeof counts the terminating NUL, so the users subtract 1 to get the five characters of the
// prefix.
const char kDevPrefix[] = "/dev/";

// The snapshot listing: five attribute groups, and of the common ones the
// name, the object type, the per-entry error and the returned set.
const size_t kSnapshotListBytes = 8192;
const attrgroup_t kSnapshotListAttributes =
    ATTR_CMN_NAME | ATTR_CMN_OBJTYPE | ATTR_CMN_ERROR | ATTR_CMN_RETURNED_ATTRS;

// Every command text of this unit is filled through this shared template instance.
const CommandTemplate &templates() {
    return CommandTemplate::getInstance();
}

// "/dev/disk3s1" or "disk3s1" without its prefix.
std::string withoutDevPrefix(const std::string &device) {
    // Only the first five characters are compared, so "/dev/disk3s1" becomes "disk3s1", while
    // "disk3s1", "" or "/devx" come back unchanged.
    return device.compare(0, sizeof kDevPrefix - 1, kDevPrefix) == 0
               ? device.substr(sizeof kDevPrefix - 1)
               : device;
}

// {"a", "b"} gives "{ a, b }"; an empty list gives "{  }".
std::string joinNames(const std::vector<std::string> &names) {
    std::string text = "{ ";
    for (size_t i = 0; i < names.size(); ++i) {
        text += (i == 0 ? "" : ", ") + names[i];
    }
    return text + " }";
}

} // namespace

// Gate applied before a text from a listing or a caller is put into a command. Each refusal is
// logged, so a caller's bare -1 still has a reason in the log.
bool CmdRunner::isIdentifierForTool(const std::string &text) {
    if (isDiskIdentifier(text)) {
        return true;
    }
    VANE_LOG(ERROR, kComponent, "'%s' is not a disk identifier", text.c_str());
    return false;
}

CmdRunner::CmdRunner() {
    init();
}

// Applies to every later command through withinDeadline; this class offers no call that clears it.
void CmdRunner::setDeadline(std::chrono::steady_clock::time_point deadline) {
    m_deadline = deadline;
}

// Without a deadline the timeout passes through unchanged. The time left is rounded up to whole
// seconds, so 0.2 seconds left still counts as 1. Once the deadline has passed, the abort flag is
// raised (and logged only the first time) and the timeout comes back as given; it is the abort
// checks of the polling loops that then stop further rounds.
int CmdRunner::withinDeadline(int timeout) {
    if (!m_deadline) {
        return timeout;
    }
    const long long left =
        std::chrono::ceil<std::chrono::seconds>(*m_deadline - macsim::steadyNow()).count();
    if (left <= 0) {
        if (!isAbort()) {
            VANE_LOG(WARNING, kComponent, "Past the deadline of these steps: no further command");
            setAbort(true);
        }
        return timeout;
    }
    // A timeout of 0 or less, or one not below the time left, is replaced by the time left. With
    // 12 seconds left: 30 becomes 12, 5 stays 5, and 0 becomes 12.
    return timeout >= 1 && timeout < left ? timeout : static_cast<int>(left);
}

// The common path for single commands: the timeout is capped by the deadline, and both trailing
// flags of executeCmd are set.
ExecuteResult CmdRunner::run(const std::string &command, int tries, int timeout) {
    return executeCmd(command, tries, withinDeadline(timeout), true, true);
}

// No timeout of its own beyond the deadline. A nonzero exit is logged with the full command text
// and its status.
int CmdRunner::runOrReport(const std::string &command, int tries) {
    ExecuteResult result = run(command, tries, 0);
    if (result.exitCode != 0) {
        VANE_LOG(ERROR, kComponent, "'%s' failed with %d", command.c_str(), result.exitCode);
        return -1;
    }
    return 0;
}

// Returns -1 when the exit status is nonzero or when the output does not load as a property list;
// the whole output text is logged in the second case. The log flag goes through to executeCmd,
// while the last flag is always true.
int CmdRunner::executeAndGetPropertyList(const std::string &command, PropertyList &plist, int tries,
                                         int timeout, bool log) {
    ExecuteResult result = executeCmd(command, tries, withinDeadline(timeout), log, true);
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

// One try and no timeout of its own.
int CmdRunner::getDiskInfo(const std::string &device, PropertyList &plist) {
    return executeAndGetPropertyList(templates().getFilledCommand("get-disk-info", device), plist,
                                     1, 0, true);
}

// value is written only when the command and the parse succeed; on -1 the caller's string is left
// as it was.
int CmdRunner::getDiskProperty(const std::string &disk, const std::string &key, std::string &value,
                               int tries) {
    PropertyList info;
    if (executeAndGetPropertyList(templates().getFilledCommand("get-disk-info", disk), info, tries,
                                  0, true) != 0) {
        return -1;
    }
    value = info[key].asString();
    return 0;
}

// mountedNow is cleared here when the first info read fails, because mountFrom, which clears it
// otherwise, is not reached.
int CmdRunner::getMountPathAndMount(const std::string &device, std::string &mountPath,
                                    bool &mountedNow, std::string &errorText, bool useTargetRoot) {
    PropertyList info;
    if (getDiskInfo(device, info) != 0) {
        mountedNow = false;
        VANE_LOG(ERROR, kComponent, "Cannot get volume name '%s' info plist", device.c_str());
        return -1;
    }
    return mountFrom(device, info, mountPath, mountedNow, errorText, useTargetRoot);
}

// For callers that already hold the info; mountedNow and errorText are dropped, and the default
// mount template is used.
int CmdRunner::getMountPathAndMount(const std::string &device, const PropertyList &info,
                                    std::string &mountPath) {
    bool mountedNow = false;
    std::string errorText;
    return mountFrom(device, info, mountPath, mountedNow, errorText, false);
}

// A volume that already reports a mount point returns at once: no command runs and mountedNow
// stays false, so callers that unmount afterwards leave it mounted.
int CmdRunner::mountFrom(const std::string &device, const PropertyList &info,
                         std::string &mountPath, bool &mountedNow, std::string &errorText,
                         bool useTargetRoot) {
    mountedNow = false;
    mountPath = info["MountPoint"].asString();
    if (!mountPath.empty())
        return 0;

    // Each round pauses, checks the abort flag, tries the mount, and then reads the disk info
    // again, whatever the exit status was.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        macsim::sleepFor(kAttemptPause);
        if (isAbort()) {
            VANE_LOG(INFO, kComponent, "getMountPathAndMount abort, return");
            return -1;
        }
        VANE_LOG(INFO, kComponent, "device '%s' not mount, try mount ,retry = %d", device.c_str(),
                 attempt);
        // useTargetRoot mounts at the fixed target directory under the host root; otherwise the
        // plain mount-disk template is used.
        const std::string command =
            useTargetRoot ? templates().getFilledCommand(
                                "mount-disk-with-mountpoint",
                                macsim::hostPath("/Library/Norvane/Halcyra/Halcyra_target"), device)
                          : templates().getFilledCommand("mount-disk", device);
        ExecuteResult mounted = run(command, 1, 0);

        PropertyList fresh;
        // The info is read even after a failed mount because the Locked check below needs it. A
        // failed read skips the rest of the round and leaves errorText as it was.
        if (getDiskInfo(device, fresh) != 0) {
            VANE_LOG(ERROR, kComponent, "Cannot get volume name '%s' info plist", device.c_str());
            continue;
        }
        // Two failures stop at once: an unsupported answer, and an unlock hint while the info
        // still reports the volume as locked. Any other failure keeps its error output in
        // errorText and goes on to the next round.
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
        // A zero exit that still leaves no mount point counts as a failed round. errorText is
        // cleared only on a real mount, so after the last round it holds the error output of the
        // most recent failed mount, if any.
        mountPath = fresh["MountPoint"].asString();
        if (mountPath.empty())
            continue;
        errorText.clear();
        mountedNow = true;
        return 0;
    }
    return -1;
}

// This overload and the next two fill in the outputs they lack and never use the target-root mount
// point.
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

// When the mount table cannot be read, the plain unmount is skipped and the forced one is tried
// directly.
int CmdRunner::unmountVolume(const std::string &volume) {
    const std::string listing = templates().getFilledCommand("mount");
    ExecuteResult table = run(listing, 1, 0);
    if (table.exitCode != 0) {
        VANE_LOG(ERROR, kComponent, "'%s' failed with %d", listing.c_str(), table.exitCode);
        return forceUnmountVolume(volume);
    }
    // The trailing " on" keeps disk3s1 from matching the line of disk3s10.
    if (table.output.find("/dev/" + volume + " on") == std::string::npos) {
        // A volume missing from the mount table counts as unmounted and returns 0 without running
        // a command.
        VANE_LOG(INFO, kComponent, "'%s' already unmount, skip unmount command", volume.c_str());
        return 0;
    }
    // The plain unmount gets 30 seconds. When it fails, the output of lsof for the volume is
    // logged through the command log, and only then is the forced unmount tried.
    if (run(templates().getFilledCommand("unmount", volume), 1, 30).exitCode == 0)
        return 0;
    run(templates().getFilledCommand("lsof-volume", volume), 1, 0);
    return forceUnmountVolume(volume);
}

// Runs lsof for every listed identifier that parseIdentifier gives a partition number; whole
// disks, whose partition stays -1, are skipped. The results are ignored, so this step only adds to
// the log.
void CmdRunner::logPartitionHolders(const PropertyList &listing) {
    const PropertyList all = listing["AllDisks"];
    for (unsigned long i = 0; i < all.getSize(); ++i) {
        const std::string identifier = all[i].asString();
        int diskNumber = -1;
        int partition = -1;
        parseIdentifier(identifier, diskNumber, partition);
        if (partition >= 0 && isIdentifierForTool(identifier)) {
            run(templates().getFilledCommand("lsof-volume", identifier), 1, 0);
        }
    }
}

// The plain unmount gets kPoliteTimeoutSeconds. Whether or not the disk listing needed to log the
// holders can be read, the forced unmount follows; a failed listing skips only the logging.
int CmdRunner::unmountDisk(const std::string &disk) {
    if (!isIdentifierForTool(disk)) {
        return -1;
    }
    if (run(templates().getFilledCommand("unmount-disk", disk), 1, kPoliteTimeoutSeconds)
            .exitCode == 0) {
        return 0;
    }
    PropertyList listing;
    if (executeAndGetPropertyList(templates().getFilledCommand("list-one-disk", disk), listing, 1,
                                  0, true) != 0) {
        return forceUnmountDisk(disk);
    }
    logPartitionHolders(listing);
    return forceUnmountDisk(disk);
}

int CmdRunner::forceUnmountVolume(const std::string &volume) {
    // Up to 10 tries; the result of the last try decides.
    return runOrReport(templates().getFilledCommand("force-unmount", volume), 10);
}

int CmdRunner::forceUnmountDisk(const std::string &disk) {
    if (!isIdentifierForTool(disk)) {
        return -1;
    }
    // Up to 10 tries, like the volume variant, but only after the identifier check.
    return runOrReport(templates().getFilledCommand("force-unmount-disk", disk), 10);
}

int CmdRunner::forceHdiutildetach(const std::string &disk) {
    if (!isIdentifierForTool(disk)) {
        return -1;
    }
    // Up to 5 tries.
    return runOrReport(templates().getFilledCommand("hdiutil-detach", disk), 5);
}

// Finds the APFS container that lists the given device among its physical stores. A failed listing
// ends the search at once, while a store that is not found yet is looked for again in the next
// round. A container reference that fails the identifier check ends the search instead of skipping
// it.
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
                    const std::string reference = containers[i]["ContainerReference"].asString();
                    if (!isIdentifierForTool(reference)) {
                        return -1;
                    }
                    containerDisk = reference;
                    return 0;
                }
            }
        }
        VANE_LOG(INFO, kComponent, "Cannot find disk '%s' apfs container in round '%d'",
                 physicalStore.c_str(), attempt);
    }
    return -1;
}

// Pauses half a second before create-container, then allows up to 5 tries.
int CmdRunner::formatDiskAPFS(const std::string &disk) {
    if (!isIdentifierForTool(disk)) {
        return -1;
    }
    macsim::sleepFor(kAttemptPause);
    return runOrReport(templates().getFilledCommand("create-container", disk), 5);
}

// Up to 10 tries and no timeout of its own. The identifier check comes first, so the UUID variant
// below also goes through it.
int CmdRunner::deleteAPFSVolume(const std::string &volume) {
    if (!isIdentifierForTool(volume)) {
        return -1;
    }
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
    if (!isIdentifierForTool(disk)) {
        return -1;
    }
    // Every name, format and size is a word of its own, so a partition name
    // cannot add options or commands to the line.
    CommandTemplate::Words scheme{{disk, "GPT"}};
    CommandTemplate::Words list;
    // Each partition adds three words, format, name and size in bytes with a "B" suffix: {"APFS",
    // "Data", 1000000} gives APFS, Data, 1000000B.
    for (const MacPartitionInfo &partition : partitions) {
        list.items.push_back(partition.format);
        list.items.push_back(partition.name);
        list.items.push_back(std::to_string(partition.size) + "B");
    }
    return runOrReport(templates().getFilledCommand("partition-disk", scheme, list), 10);
}

// Only this step has a fixed timeout, 120 seconds; the two steps after it run with the deadline
// alone.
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

// Unlike run, the log and strip flags come from the caller. Any nonzero exit gives -1.
int CmdRunner::monitorProcess(const std::string &name, int tries, int timeout, bool log,
                              bool strip) {
    ExecuteResult result =
        executeCmd(templates().getFilledCommand("monitor-specified-process", name), tries,
                   withinDeadline(timeout), log, strip);
    return result.exitCode == 0 ? 0 : -1;
}

// The plain detach gets kPoliteTimeoutSeconds. After that, the container stored on the image's
// disk is looked up and listed so that its holders can be logged, and the detach is forced in
// every case. Because getContainerDiskName polls, a disk without an APFS container delays the
// forced detach by at least five seconds.
int CmdRunner::hdiutildetach(const std::string &disk) {
    if (!isIdentifierForTool(disk)) {
        return -1;
    }
    if (run(templates().getFilledCommand("detach-img", disk), 1, kPoliteTimeoutSeconds).exitCode ==
        0) {
        return 0;
    }
    std::string container;
    if (getContainerDiskName(disk, container) != 0) {
        return forceHdiutildetach(disk);
    }
    PropertyList listing;
    if (executeAndGetPropertyList(templates().getFilledCommand("list-one-disk", container), listing,
                                  1, 0, true) != 0) {
        return forceHdiutildetach(disk);
    }
    logPartitionHolders(listing);
    return forceHdiutildetach(disk);
}

// Scans the system-entities of the attach output and takes the first dev-entry of an entity that
// has no content-hint. The scan stops at that entry, so sawContentHint covers only the entities
// before it.
int CmdRunner::hdiutilAttachAndGetDiskName(const std::string &imagePath, std::string &diskName,
                                           bool retry) {
    VANE_LOG(INFO, kComponent, "hdiutilAttachAndGetDiskName");
    PropertyList answer;
    if (executeAndGetPropertyList(templates().getFilledCommand("hdiutil-attach", imagePath), answer,
                                  1, 0, true) != 0) {
        VANE_LOG(ERROR, kComponent, "failed to get disk info");
        return -1;
    }
    const PropertyList entities = answer["system-entities"];
    bool sawContentHint = false;
    std::string devEntry;
    for (unsigned long i = 0; i < entities.getSize() && devEntry.empty(); ++i) {
        const PropertyList entity = entities[i];
        if (entity.hasKey("content-hint")) {
            VANE_LOG(INFO, kComponent, "entry has content_hint skip");
            sawContentHint = true;
        } else if (entity.hasKey("dev-entry")) {
            devEntry = entity["dev-entry"].asString();
        }
    }
    if (devEntry.empty()) {
        VANE_LOG(ERROR, kComponent,
                 "cannot get correct hdiutil disk id, maybe is not container/empty disk?");
        return -1;
    }
    // Anything but a device path would name some other disk (disk0 for a
    // text without digits), which the retry would then detach.
    if (!isIdentifierForTool(withoutDevPrefix(devEntry))) {
        return -1;
    }
    // Only the disk number of the entry is kept. The identifier is rebuilt with partition -1, so
    // diskName names the whole disk even when the entry named one of its partitions.
    int diskNumber = -1;
    int partition = -1;
    parseIdentifier(devEntry, diskNumber, partition);
    diskName = getIdentifier(diskNumber, -1);
    VANE_LOG(INFO, kComponent, "attach disk_name '%s'", diskName.c_str());
    // One retry at most: the whole disk is detached and attached again with retry false. The
    // second attach's result stands, whatever entities it reports.
    if (sawContentHint && retry) {
        hdiutildetach(diskName);
        return hdiutilAttachAndGetDiskName(imagePath, diskName, false);
    }
    return 0;
}

// identifier is cleared first, so every failure leaves it empty.
int CmdRunner::createAPFSVolume(const std::string &container, const std::string &volumeName,
                                std::string &identifier) {
    identifier.clear();
    if (!isIdentifierForTool(container)) {
        return -1;
    }
    macsim::sleepFor(kAttemptPause);
    const std::string command = templates().getFilledCommand("add-volume", container, volumeName);
    ExecuteResult result = run(command, 1, 0);
    if (result.exitCode != 0) {
        VANE_LOG(ERROR, kComponent, "'%s' failed with %d", command.c_str(), result.exitCode);
        return -1;
    }
    // Walks the output line by line; a trailing newline adds one last empty line. Every line that
    // carries the marker overwrites identifier, so the last one wins. When no line matches, the
    // call still returns 0 with an empty identifier.
    size_t start = 0;
    while (start <= result.output.size()) {
        size_t end = result.output.find('\n', start);
        if (end == std::string::npos) {
            end = result.output.size();
        }
        const std::string line = result.output.substr(start, end - start);
        if (line.find(kApfsOperationMarker) != std::string::npos) {
            int diskNumber = -1;
            int partition = -1;
            parseIdentifier(line, diskNumber, partition);
            identifier = getIdentifier(diskNumber, partition);
        }
        start = end + 1;
    }
    return 0;
}

int CmdRunner::renameVolume(const std::string &volume, const std::string &newName) {
    // Up to 10 tries; neither the volume nor the name goes through the identifier check here.
    return runOrReport(templates().getFilledCommand("rename-volume", volume, newName), 10);
}

namespace {

// What the listing says of a whole disk besides its name. A media name read
// for the disk stays good while the disk is listed the same way in every
// round; one that left the listing, or changed, may be another disk now.
std::string listedShape(const PropertyList &listing, const std::string &disk) {
    // Gives "Size/Content" for the listed entry; a size of 1048576 with an empty Content gives
    // "1048576/". An unlisted disk gives "", which matches an earlier shape only if that disk was
    // also unlisted then.
    const PropertyList entries = listing["AllDisksAndPartitions"];
    for (unsigned long i = 0; i < entries.getSize(); ++i) {
        const PropertyList entry = entries[i];
        if (entry["DeviceIdentifier"].asString() == disk) {
            return std::to_string(entry["Size"].asUInt64()) + "/" + entry["Content"].asString();
        }
    }
    return "";
}

// Whether two media names start with the same word, as the names the
// kernel extension gives its disks do.
bool sameKind(const std::string &name, const std::string &other) {
    // The text up to the first space, or the whole name when there is no space: "Foo A" and "Foo
    // B" are of the same kind, while "Foo" and "FooBar" are not.
    return name.substr(0, name.find(' ')) == other.substr(0, other.find(' '));
}

} // namespace

// The found disk's info is dropped.
int CmdRunner::getDiskNameFromMediaName(const std::string &mediaName, std::string &wholeDisk,
                                        std::string &partition) {
    PropertyList ignored;
    return getDiskNameFromMediaName(mediaName, wholeDisk, partition, ignored);
}

// Up to 30 rounds over the whole disks. In each round, a failed listing, or a failed info read for
// any single disk, ends the search at once with -1. A match sets partition to the whole disk plus
// "s2" (disk5 gives disk5s2) and hands over that disk's info.
int CmdRunner::getDiskNameFromMediaName(const std::string &mediaName, std::string &wholeDisk,
                                        std::string &partition, PropertyList &diskInfo) {
    // The disks whose media name was read and did not match, with the shape
    // the listing gave each of them then.
    std::map<std::string, std::string> known;
    for (int attempt = 0; attempt < kMediaNameAttempts; ++attempt) {
        macsim::sleepFor(kAttemptPause);
        if (isAbort()) {
            VANE_LOG(INFO, kComponent, "getDiskNameFromMediaName abort, return");
            return -1;
        }
        PropertyList list;
        if (executeAndGetPropertyList(templates().getFilledCommand("list-disk"), list, 1, 0,
                                      true) != 0) {
            VANE_LOG(ERROR, kComponent, "failed to get disk info");
            return -1;
        }
        std::map<std::string, std::string> listed;
        const PropertyList disks = list["WholeDisks"];
        for (unsigned long i = 0; i < disks.getSize(); ++i) {
            const std::string disk = disks[i].asString();
            if (!isIdentifierForTool(disk)) {
                continue;
            }
            const std::string shape = listedShape(list, disk);
            auto seen = known.find(disk);
            // A disk whose info was read in the previous round and whose shape has not changed is
            // skipped but carried into this round's set; a changed shape means its info is read
            // again.
            if (seen != known.end() && seen->second == shape) {
                listed[disk] = shape;
                continue;
            }
            PropertyList info;
            if (executeAndGetPropertyList(templates().getFilledCommand("get-disk-info", disk), info,
                                          1, 0, true) != 0) {
                VANE_LOG(ERROR, kComponent, "Cannot get Media Name frome disk %s", disk.c_str());
                return -1;
            }
            const std::string name = info["MediaName"].asString();
            if (name == mediaName) {
                wholeDisk = disk;
                partition = disk + "s2";
                diskInfo = info;
                return 0;
            }
            // Asked again: a disk still without a name, and one of the same
            // kind as the one looked for (a virtual disk of an earlier image
            // that is going away may hand its number, and its size, to the
            // new one between two listings).
            if (!name.empty() && !sameKind(name, mediaName)) {
                listed[disk] = shape;
            }
        }
        // After the swap, known holds only the disks recorded in this round, so a disk missing
        // from one listing is read again when it comes back.
        known.swap(listed);
        VANE_LOG(INFO, kComponent, "Cannot find disk in round '%d', retry", attempt);
    }
    return -1;
}

// Matches the container by exact reference and then takes the first volume with exactly that name.
// The identifier found is returned without the identifier check. Listing failures end the search
// at once; a missing volume is retried up to kAttempts rounds.
int CmdRunner::getAPFSVolumeName(const std::string &containerReference,
                                 const std::string &volumeName, std::string &identifier) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        macsim::sleepFor(kAttemptPause);
        if (isAbort()) {
            VANE_LOG(INFO, kComponent, "getAPFSVolumeName abort, return");
            return -1;
        }
        PropertyList list;
        if (executeAndGetPropertyList(templates().getFilledCommand("list-apfs-disk"), list, 1, 0,
                                      true) != 0) {
            VANE_LOG(ERROR, kComponent, "failed to get apfs disk info");
            return -1;
        }
        const PropertyList containers = list["Containers"];
        for (unsigned long i = 0; i < containers.getSize(); ++i) {
            if (containers[i]["ContainerReference"].asString() != containerReference) {
                continue;
            }
            const PropertyList volumes = containers[i]["Volumes"];
            for (unsigned long j = 0; j < volumes.getSize(); ++j) {
                if (volumes[j]["Name"].asString() == volumeName) {
                    identifier = volumes[j]["DeviceIdentifier"].asString();
                    return 0;
                }
            }
        }
        VANE_LOG(ERROR, kComponent, "Cannot get volume device name of volume '%s' in round '%d'",
                 volumeName.c_str(), attempt);
    }
    return -1;
}

// A single listing with no retries. The first volume with that UUID, in any container, is deleted.
int CmdRunner::deleteAPFSVolumeFromUuid(const std::string &uuid) {
    PropertyList list;
    if (executeAndGetPropertyList(templates().getFilledCommand("list-apfs-disk"), list, 1, 0,
                                  true) != 0) {
        VANE_LOG(ERROR, kComponent, "failed to get apfs disk info");
        return -1;
    }
    const PropertyList containers = list["Containers"];
    for (unsigned long i = 0; i < containers.getSize(); ++i) {
        const PropertyList volumes = containers[i]["Volumes"];
        for (unsigned long j = 0; j < volumes.getSize(); ++j) {
            if (volumes[j]["APFSVolumeUUID"].asString() == uuid) {
                return deleteAPFSVolume(volumes[j]["DeviceIdentifier"].asString());
            }
        }
    }
    VANE_LOG(WARNING, kComponent, "Fail to find volume with uuid %s to delete", uuid.c_str());
    return -1;
}

// The volume is mounted if needed and left that way; the mount path is dropped.
int CmdRunner::getVolumeSnapshotList(const std::string &volume, std::vector<std::string> &names) {
    std::string mountPath;
    return getVolumeSnapshotListAndMountPath(volume, names, mountPath);
}

// Unlike isVolumeHasSnapshot, a volume mounted here is not unmounted; the caller gets its mount
// path instead.
int CmdRunner::getVolumeSnapshotListAndMountPath(const std::string &volume,
                                                 std::vector<std::string> &names,
                                                 std::string &mountPath) {
    bool mountedNow = false;
    std::string errorText;
    if (getMountPathAndMount(volume, mountPath, mountedNow, errorText, false) != 0) {
        VANE_LOG(ERROR, kComponent, "volume '%s' can not mount and get mount path", volume.c_str());
        return -1;
    }
    return getVolumeSnapshotList(volume, mountPath, names);
}

int CmdRunner::getVolumeSnapshotList(const std::string &volume, const std::string &mountPath,
                                     std::vector<std::string> &names) {
    // The mount point is opened read-only, and the descriptor is closed on every path after a
    // successful open. Names are appended to the caller's vector without clearing it first.
    const int fd = ::open(macsim::hostPath(mountPath).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        VANE_LOG(ERROR, kComponent, "open '%s' failed with error %s", volume.c_str(),
                 std::strerror(errno));
        return -1;
    }
    attrlist attributes{};
    attributes.bitmapcount = ATTR_BIT_MAP_COUNT;
    attributes.commonattr = kSnapshotListAttributes;
    std::vector<unsigned char> buffer(kSnapshotListBytes);
    int count = 0;
    bool readable = true;
    // fs_snapshot_list fills the buffer with a batch and returns its entry count: 0 at the end and
    // negative on failure. The loop stops on either, or on a batch that readSnapshotListBatch
    // cannot read. The buffer is zeroed before each call.
    do {
        std::fill(buffer.begin(), buffer.end(), 0);
        count = fs_snapshot_list(fd, &attributes, buffer.data(), buffer.size(), 0);
        std::vector<SnapshotListEntry> entries;
        if (count > 0 && !readSnapshotListBatch(buffer.data(), buffer.size(), count, entries)) {
            readable = false;
        }
        for (const SnapshotListEntry &entry : entries) {
            // An entry's own error is logged, but its name is still kept when one was returned.
            if (entry.error != 0) {
                VANE_LOG(ERROR, kComponent, "Error in reading attributes %d",
                         static_cast<int>(entry.error));
            }
            if (!entry.name.empty()) {
                names.push_back(entry.name);
            }
        }
    } while (count > 0 && readable);
    // errno is saved before close can change it, and it is reported only when the last count was
    // negative.
    const int listError = errno;
    ::close(fd);

    if (names.empty()) {
        VANE_LOG(INFO, kComponent, "No snapshot found on '%s'", volume.c_str());
    } else {
        VANE_LOG(INFO, kComponent, "Found snapshot %s on '%s'", joinNames(names).c_str(),
                 volume.c_str());
    }
    // The names already collected stay in the vector even when this or the next check returns -1.
    if (!readable) {
        VANE_LOG(ERROR, kComponent, "fs_snapshot_list gave an entry outside its buffer on '%s'",
                 volume.c_str());
        return -1;
    }
    if (count < 0) {
        VANE_LOG(ERROR, kComponent, "fs_snapshot_list failed with error %s",
                 std::strerror(listError));
        return -1;
    }
    return 0;
}

namespace {

// A look-up in the volume's snapshot listing: the first snapshot whose `key`
// equals the searched value gives its `wanted` text.
struct SnapshotSearch {
    const char *key;
    const char *wanted;
    const char *emptyMessage;
    const char *notFoundMessage;
};

// kByUuid maps a UUID to a name and kByName maps a name to a UUID; their messages are used as they
// stand.
const SnapshotSearch kByUuid = {"SnapshotUUID", "SnapshotName", "snapshot_uuid",
                                "No snapshot id found"};
const SnapshotSearch kByName = {"SnapshotName", "SnapshotUUID", "snapshot_id",
                                "No snapshot uuid found"};

} // namespace

// An empty value is refused before any command runs. An empty listing gives -1 with a warning. The
// first matching snapshot wins, and result is written only on a match.
static int findSnapshot(CmdRunner &runner, const SnapshotSearch &search, const std::string &volume,
                        const std::string &value, std::string &result) {
    if (value.empty()) {
        VANE_LOG(ERROR, kComponent, "%s %s is empty", volume.c_str(), search.emptyMessage);
        return -1;
    }
    PropertyList list;
    if (runner.executeAndGetPropertyList(templates().getFilledCommand("list-snapshots", volume),
                                         list, 1, 0, true) != 0) {
        VANE_LOG(ERROR, kComponent, "failed to list snapshots for %s", volume.c_str());
        return -1;
    }
    const PropertyList snapshots = list["Snapshots"];
    if (snapshots.getSize() == 0) {
        VANE_LOG(WARNING, kComponent, "No snapshots list for %s", volume.c_str());
        return -1;
    }
    for (unsigned long i = 0; i < snapshots.getSize(); ++i) {
        if (snapshots[i][search.key].asString() == value) {
            result = snapshots[i][search.wanted].asString();
            return 0;
        }
    }
    VANE_LOG(ERROR, kComponent, "%s", search.notFoundMessage);
    return -1;
}

int CmdRunner::getSnapshotIDbySnapshotUuid(const std::string &volume,
                                           const std::string &snapshotUuid,
                                           std::string &snapshotName) {
    return findSnapshot(*this, kByUuid, volume, snapshotUuid, snapshotName);
}

int CmdRunner::getSnapshotUuidbySnapshotID(const std::string &volume,
                                           const std::string &snapshotName,
                                           std::string &snapshotUuid) {
    return findSnapshot(*this, kByName, volume, snapshotName, snapshotUuid);
}

// Returns false both for a snapshot that is absent and for a failed mount or listing. A volume
// mounted by this call is force-unmounted afterwards; one that was already mounted stays mounted.
bool CmdRunner::isVolumeHasSnapshot(const std::string &volume, const std::string &snapshotName) {
    std::string mountPath;
    bool mountedNow = false;
    std::string errorText;
    if (getMountPathAndMount(volume, mountPath, mountedNow, errorText, false) != 0) {
        VANE_LOG(ERROR, kComponent, "cannot get mount path of volume '%s'", volume.c_str());
        return false;
    }
    bool found = false;
    std::vector<std::string> names;
    if (getVolumeSnapshotList(volume, mountPath, names) != 0) {
        VANE_LOG(ERROR, kComponent, "cannot getVolumeSnapshotList of volume '%s'", volume.c_str());
    } else {
        found = std::find(names.begin(), names.end(), snapshotName) != names.end();
    }
    if (mountedNow && forceUnmountVolume(volume) != 0) {
        VANE_LOG(WARNING, kComponent, "Cannot unmount volume '%s'", volume.c_str());
    }
    return found;
}

// Every newline is removed, not only the trailing one. An empty output still returns 0 with an
// empty bootDevice.
int CmdRunner::getBootByBless(std::string &bootDevice) {
    const std::string command = templates().getFilledCommand("get-boot");
    ExecuteResult result = run(command, 1, 0);
    if (result.exitCode != 0) {
        VANE_LOG(ERROR, kComponent, "'%s' failed with %d", command.c_str(), result.exitCode);
        return -1;
    }
    result.output.erase(std::remove(result.output.begin(), result.output.end(), '\n'),
                        result.output.end());
    bootDevice = result.output;
    return 0;
}

int CmdRunner::getRecoveryByBoot(std::string &recovery) {
    std::string boot;
    // The boot device may be "/dev/diskNsM" or a bare identifier; the check strips the prefix, but
    // getDiskProperty receives the text as it was.
    if (getBootByBless(boot) != 0 || boot.empty() || !isIdentifierForTool(withoutDevPrefix(boot))) {
        VANE_LOG(ERROR, kComponent, "Can not get Boot identifier");
        return -1;
    }
    VANE_LOG(DEBUG, kComponent, "Boot identifier: %s", boot.c_str());
    std::string found;
    if (getDiskProperty(boot, "RecoveryDeviceIdentifier", found, 1) != 0 || found.empty()) {
        VANE_LOG(ERROR, kComponent, "Failed to get recovery identifier from boot");
        return -1;
    }
    recovery = found;
    return 0;
}

// Checks the disks in listing order and stops at the first non-empty RecoveryDeviceIdentifier. A
// candidate that reads but is empty still overwrites recovery, so on failure it may hold an empty
// text.
int CmdRunner::getFirstRecovery(std::string &recovery) {
    PropertyList list;
    if (executeAndGetPropertyList(templates().getFilledCommand("list-disk"), list, 1, 0, true) !=
        0) {
        return -1;
    }
    const PropertyList disks = list["AllDisks"];
    for (unsigned long i = 0; i < disks.getSize(); ++i) {
        const std::string disk = disks[i].asString();
        if (isIdentifierForTool(disk) &&
            getDiskProperty(disk, "RecoveryDeviceIdentifier", recovery, 1) == 0 &&
            !recovery.empty()) {
            return 0;
        }
    }
    return -1;
}

// The recovery volume of the boot device is preferred; the scan over all disks is the fallback.
int CmdRunner::getRecoveryIdentifier(std::string &recovery) {
    if (getRecoveryByBoot(recovery) == 0) {
        return 0;
    }
    if (getFirstRecovery(recovery) == 0 && !recovery.empty()) {
        return 0;
    }
    VANE_LOG(ERROR, kComponent, "Failed to get recovery identifier");
    return -1;
}

// The two questions about the system's container log as the disk utilities do.
#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "cmd-utils"

// One listing of the disk that holds "/", with no retries. Its first whole disk is used and must
// pass the identifier check.
int getSystemContainerIdentifier(std::string &identifier) {
    CmdRunner runner;
    PropertyList list;
    if (runner.executeAndGetPropertyList(templates().getFilledCommand("list-one-disk", "/"), list,
                                         1, 0, true) != 0) {
        VANE_LOG(ERROR, kComponent, "failed to list disk on '/'");
        return -1;
    }
    const std::string found = list["WholeDisks"][0ul].asString();
    if (found.empty() || !isDiskIdentifier(found)) {
        VANE_LOG(ERROR, kComponent,
                 "get partition '/' disk name failed, create cache volume failed");
        return -1;
    }
    identifier = found;
    return 0;
}

int doFreeSpaceCheck(const std::string &container) {
    CmdRunner runner;
    return doFreeSpaceCheck(container, runner);
}

// An unreadable listing, and zero free or total space, both return 0, so only a space figure that
// was read and found short gives -1.
int doFreeSpaceCheck(const std::string &container, CmdRunner &runner) {
    const uint64_t kGiB = 1073741824ull;
    const uint64_t kLargeTotal = 100 * kGiB;
    const uint64_t kLargeThreshold = 5 * kGiB;
    PropertyList list;
    if (runner.executeAndGetPropertyList(
            templates().getFilledCommand("list-one-apfs-disk", container), list, 1, 0, false) !=
        0) {
        // An unreadable container never stops a backup.
        VANE_LOG(ERROR, kComponent, "get free space on disk '%s' error, just skip check",
                 container.c_str());
        return 0;
    }
    // Only the first container entry of the listing is read.
    const PropertyList first = list["Containers"][0ul];
    const uint64_t free = first["CapacityFree"].asUInt64();
    const uint64_t total = first["CapacityCeiling"].asUInt64();
    if (free == 0 || total == 0) {
        VANE_LOG(WARNING, kComponent, "get free space %llu, total space %llu",
                 static_cast<unsigned long long>(free), static_cast<unsigned long long>(total));
        return 0;
    }
    // Below 500 GiB in total (total / 100 GiB < 5), the threshold is 1% of the total: 256 GiB
    // gives about 2.56 GiB. From 500 GiB up, it is a fixed 5 GiB, which is where 1% would also be
    // at 500 GiB.
    const uint64_t threshold = total / kLargeTotal < 5 ? total / 100 : kLargeThreshold;
    if (free < threshold) {
        VANE_LOG(ERROR, kComponent,
                 "get free space not enough on '%s', free_space %llu, total space %llu!",
                 container.c_str(), static_cast<unsigned long long>(free),
                 static_cast<unsigned long long>(total));
        return -1;
    }
    return 0;
}

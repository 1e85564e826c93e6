/*
 * Helpers over APFS listings and the backup's cache folder. They turn a volume's diskutil role
 * names into one VolumeRole bit set, turn volume groups and UUIDs into display names, read the
 * image file's extents through the bundled hfsdump tool, and check that a cache folder holds its
 * four entries. getImageFileExtent starts the tool under /bin/sh, with its output going to a
 * close-on-exec pipe. It hands that pipe to readImageFileExtents and reaps the child before it
 * judges the result. No state is shared beyond the constant tables here.
 */
#include "platform/mac/command_utils.h"

#include "core/lib/log/logger.h"
#include "lib/mac-utils/property_list.h"
#include "lib/mac-utils/shell_quote.h"
#include "lib/mac-utils/spawn_program.h"
#include "platform/mac/paths.h"
#include "shared-struct/platform/mac/apfs_container.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char kComponent[] = "default_component";

// Pairs a role name, exactly as diskutil prints it, with its bit value.
struct RoleName {
    const char *name;
    VolumeRole value;
};

// Searched in order, and the first exact match wins; each name appears once.
const RoleName kRoleNames[] = {
    {"System", VOLUME_ROLE_SYSTEM},     {"Data", VOLUME_ROLE_DATA},
    {"Recovery", VOLUME_ROLE_RECOVERY}, {"VM", VOLUME_ROLE_VM},
    {"Preboot", VOLUME_ROLE_PREBOOT},   {"Installer", VOLUME_ROLE_INSTALLER},
    {"Update", VOLUME_ROLE_UPDATE},     {"xART", VOLUME_ROLE_XART},
    {"Hardware", VOLUME_ROLE_HARDWARE}, {"Backup", VOLUME_ROLE_BACKUP},
};

// The image file the backup places at the root of the cache volume.
const char kImageFileName[] = "vane_img";
// Room for one output line. fgets reads a longer line in pieces, and only a piece that starts with
// "in_extents" is parsed.
const size_t kLineSize = 1024;

bool exists(const std::string &path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

} // namespace

// Returns at the first match, so one call ORs at most one value; ORing the same role twice leaves
// roles unchanged.
void addVolumeRoles(std::string &name, int &roles) {
    for (const RoleName &role : kRoleNames) {
        if (name == role.name) {
            roles |= role.value;
            return;
        }
    }
    VANE_LOG(ERROR, kComponent, "volume string: '%s', dosen't know what type is.", name.c_str());
}

int fillVolumeRoles(PropertyList const &volume) {
    int roles = VOLUME_ROLE_NONE;
    const PropertyList list = volume["Role"];
    // Each entry adds its bits: ["System"] gives 1, and ["Data", "VM"] gives 0x2 | 0x8 = 0xA.
    for (unsigned long i = 0; i < list.getSize(); ++i) {
        std::string name = list[i].asString();
        addVolumeRoles(name, roles);
    }
    return roles;
}

std::string getVolumeNameList(APFSVolumeGroup const &group) {
    std::string names;
    for (const VolumeInfo &volume : group.apfs_volumes) {
        // The separator goes before every name but the first, so two volumes give "Macintosh HD,
        // Macintosh HD - Data".
        if (!names.empty()) {
            names += ", ";
        }
        names += volume.alias_name;
    }
    return names;
}

// Groups are searched first, by group UUID; only then loose volumes, whose volume_name is compared
// with uuid.
std::string getVolumeAliasFromUUID(APFSContainer const &container, std::string const &uuid) {
    for (const APFSVolumeGroup &group : container.apfs_volume_groups) {
        if (group.uuid == uuid) {
            return getVolumeNameList(group);
        }
    }
    for (const VolumeInfo &volume : container.apfs_volumes) {
        if (volume.volume_name == uuid) {
            return volume.alias_name;
        }
    }
    return std::string();
}

int readImageFileExtents(FILE *output, ExtentList &extents) {
    char line[kLineSize];
    for (;;) {
        std::memset(line, 0, sizeof(line));
        // End of output or a read error ends the scan with 0; extents already appended stay.
        if (std::fgets(line, sizeof(line), output) == nullptr) {
            return 0;
        }
        if (std::strncmp(line, "in_extents", std::strlen("in_extents")) != 0) {
            continue;
        }
        unsigned long long offset = 0;
        unsigned long long length = 0;
        // The index is skipped with %*d, so "in_extents[0]: 4096 1048576" appends (4096, 1048576).
        // A line where only the offset parses still counts, with its length left 0.
        if (std::sscanf(line, "in_extents[%*d]: %llu %llu", &offset, &length) < 1) {
            VANE_LOG(ERROR, kComponent, "failed to read offset, length from '%s'", line);
            return -1;
        }
        extents.emplace_back(offset, length);
    }
}

int getImageFileExtent(std::string const &disk, ExtentList &extents) {
    // The disk identifier is quoted as one word, so a name read from another
    // tool cannot add commands to the line.
    const std::string tool = Paths::getInstance()->getDaemonFolderPath() + "/../MacOS/hfsdump";
    const std::string command = shell::quote(tool) + " " + shell::quote("/dev/" + disk) + " read " +
                                shell::quote(std::string("/") + kImageFileName);
    // Started as the daemon's other commands are, so that the tool gets its
    // output pipe and none of the daemon's descriptors (popen's shell would
    // hold every one not opened close-on-exec).
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        VANE_LOG(ERROR, kComponent, "cannot exec command '%s', errno %d", command.c_str(), errno);
        return -1;
    }
    char *const argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                          const_cast<char *>(command.c_str()), nullptr};
    spawning::Streams streams;
    streams.out = ends[1];
    const pid_t pid = spawning::spawnProgram("/bin/sh", argv, nullptr, streams);
    // Saved at once, because close and fdopen below may change errno before the failure is logged.
    const int spawnError = errno;
    ::close(ends[1]);
    // fdopen is tried only after a successful spawn. On failure the read end is closed, and a
    // started child is reaped so that it leaves no zombie.
    FILE *pipe = pid > 0 ? ::fdopen(ends[0], "r") : nullptr;
    if (pipe == nullptr) {
        const int error = pid > 0 ? errno : spawnError;
        ::close(ends[0]);
        if (pid > 0) {
            // Retried on EINTR so that a signal cannot leave the child unreaped.
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        VANE_LOG(ERROR, kComponent, "cannot exec command '%s', errno %d", command.c_str(), error);
        return -1;
    }
    // The whole output is read and the pipe closed before the wait, so the tool never blocks on a
    // full pipe while the daemon waits for it.
    const bool parsed = readImageFileExtents(pipe, extents) == 0;
    std::fclose(pipe);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A non-zero exit fails even when every line parsed; a zero exit still fails when parsing
    // stopped early.
    if (status != 0) {
        VANE_LOG(ERROR, kComponent, "exec command '%s' failed, errno %d", command.c_str(),
                 parsed ? 0 : 255);
        return -1;
    }
    return parsed ? 0 : -1;
}

bool checkCacheExist(std::string const &folder) {
    // All four must exist, and the first missing one answers false; stat follows symlinks, so a
    // dangling link counts as missing.
    for (const char *entry : {"interval_data", "interval_index", "lru_data_folder", "lru_index"}) {
        if (!exists(folder + "/" + entry)) {
            return false;
        }
    }
    return true;
}

/*
 * Maps errno values to log types, reports errno, and measures a mounted volume through statvfs;
 * the other helpers give fixed answers: "/" as separator, no files left out of snapshots, and no
 * dynamic volumes.
 */
#include "platform/mac/utilities.h"

#include "macsim/mount_table.h"

#include <cerrno>
#include <sys/statvfs.h>

// EACCES and ENOSPC each get their own type; every other errno, including 0, falls to the default.
vanenvk::LogType transferSystemErrorCodeToRestoreLogType(int error) {
    switch (error) {
    case EACCES:
        return static_cast<vanenvk::LogType>(6017);
    case ENOSPC:
        return static_cast<vanenvk::LogType>(6020);
    default:
        return static_cast<vanenvk::LogType>(6006);
    }
}

// ENOENT, EACCES and EBUSY each get their own type; any other errno gives the default.
vanenvk::LogType transferSystemErrorCodeToLogType(int error) {
    switch (error) {
    case ENOENT:
        return static_cast<vanenvk::LogType>(7040);
    case EACCES:
        return static_cast<vanenvk::LogType>(7038);
    case EBUSY:
        return static_cast<vanenvk::LogType>(7043);
    default:
        return static_cast<vanenvk::LogType>(1000);
    }
}

bool isIOError(int error) {
    return error == EIO;
}

int getSystemErrorCode() {
    return errno;
}

std::string getSystemPathsSlash() {
    return "/";
}

std::vector<std::string> getExcludedFileFromSnapshot(const std::string &) {
    return {};
}

bool isDynamicVolume(const VolumeInfo &) {
    return false;
}

int measureVolumeSpace(const std::string &mountPath, uint64_t &totalBytes, uint64_t &freeBytes) {
    // Both outputs are zeroed first, so a failed statvfs leaves 0 in each rather than stale
    // values.
    totalBytes = 0;
    freeBytes = 0;
    struct ::statvfs info;
    if (macsim::statvfs(mountPath.c_str(), &info) != 0) {
        return -1;
    }
    // Widened before the multiply so large block counts cannot overflow a narrower field type;
    // e.g. 1000 blocks of 4096 bytes give 4096000. f_bavail counts blocks unprivileged users may
    // still use, so free excludes reserved blocks.
    totalBytes = static_cast<uint64_t>(info.f_blocks) * info.f_frsize;
    freeBytes = static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
    return 0;
}

#include "platform/mac/utilities.h"

#include <cerrno>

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

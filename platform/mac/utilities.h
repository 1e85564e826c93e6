#pragma once

#include "shared-struct/log_type.h"

#include <cstdint>
#include <string>
#include <vector>

struct VolumeInfo;

// The activity-log type of a path a restore failed to write, from its errno.
vanenvk::LogType transferSystemErrorCodeToRestoreLogType(int error);
vanenvk::LogType transferSystemErrorCodeToLogType(int error);
bool isIOError(int error);
// The current errno.
int getSystemErrorCode();
// The path separator, "/".
std::string getSystemPathsSlash();
// Files left out of a volume's snapshot: none on the Mac.
std::vector<std::string> getExcludedFileFromSnapshot(const std::string &volume);
// The Mac has no dynamic volumes.
bool isDynamicVolume(const VolumeInfo &volume);
// The size of the mounted volume that holds the path and the room its
// users may still fill, in bytes; 0, or -1 with errno when it cannot be
// measured.
int measureVolumeSpace(const std::string &mountPath, uint64_t &totalBytes, uint64_t &freeBytes);

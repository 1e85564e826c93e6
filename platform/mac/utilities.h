#pragma once

#include "shared-struct/log_type.h"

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

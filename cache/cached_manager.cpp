#include "cache/cached_manager.h"

#include "cache/cached_file_pair.h"
#include "core/lib/log/logger.h"
#include "lib/file-op/file_op.h"
#include "platform/mac/paths.h"
#include "system-db/system-db-data.h"

#include <sys/stat.h>

namespace {

const char kComponent[] = "cached_manager";

// Takes the pair when it opened, else frees it: the caller gets a pair only
// with 0.
int handOver(CachedFilePair *candidate, int error, CachedFilePair *&pair) {
    if (error != 0) {
        delete candidate;
        pair = nullptr;
        return error;
    }
    pair = candidate;
    return 0;
}

} // namespace

CachedManager &CachedManager::getInstance() {
    static CachedManager manager;
    return manager;
}

int CachedManager::generateCachedLocation(const TaskInfo &task, std::string &folder) {
    folder = task.cached_enabled ? task.task_uuid + "/"
                                 : Paths::getInstance()->getWorkingSpacePath() + "/";
    struct stat info;
    if (::stat(folder.c_str(), &info) != 0 && FSMKDirP(folder) != 0) {
        VANE_LOG(WARNING, kComponent, "FSMKDirP Failed");
    }
    return 0;
}

int CachedManager::createCachedFile(const TaskInfo &task, unsigned long long id,
                                    const std::string &mode, CachedFilePair *&pair) {
    pair = nullptr;
    if (!task.cached_enabled) {
        return -1;
    }
    std::string folder;
    generateCachedLocation(task, folder);
    auto *candidate = new CachedFilePair;
    return handOver(candidate, candidate->initialize(folder, static_cast<int>(id), mode), pair);
}

int CachedManager::createCachedFile(const TaskInfo &task, const std::string &headerPath,
                                    const std::string &dataPath, const std::string &mode,
                                    CachedFilePair *&pair) {
    pair = nullptr;
    if (!task.cached_enabled) {
        return -1;
    }
    auto *candidate = new CachedFilePair;
    return handOver(candidate, candidate->initialize(headerPath, dataPath, mode), pair);
}

std::string CachedManager::retrieveVolumeUUID(const std::string &volume) {
    return "{" + volume + "}";
}

std::string CachedManager::retrieveVolumeName(const std::string &path) {
    const size_t open = path.find('{');
    const size_t close = path.find('}');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        return std::string();
    }
    return path.substr(open + 1, close - open - 1);
}

std::pair<std::string, std::string>
CachedManager::convertToAbsoluteCachedPath(const std::string &headerPath,
                                           const std::string &dataPath) {
    if (retrieveVolumeName(headerPath).empty()) {
        return {headerPath, dataPath};
    }
    const size_t headerEnd = headerPath.find('}');
    const size_t dataEnd = dataPath.find('}');
    if (headerEnd == std::string::npos || dataEnd == std::string::npos) {
        return {std::string(), std::string()};
    }
    // The volume's mount path is not looked up on this platform: what follows
    // the token and its separator is the path inside the volume.
    const auto rest = [](const std::string &path, size_t end) {
        return end + 2 < path.size() ? path.substr(end + 2) : std::string();
    };
    return {rest(headerPath, headerEnd), rest(dataPath, dataEnd)};
}

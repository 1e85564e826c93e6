#include "cache/cached_manager.h"

#include "cache/cached_file_pair.h"
#include "core/lib/log/logger.h"
#include "lib/file-op/file_op.h"
#include "log/activity_log.h"
#include "macsim/host_root.h"
#include "platform/bitmap/bitmap_context.h"
#include "platform/mac/paths.h"
#include "platform/mac/utilities.h"
#include "system-db/system-db-data.h"
#include "system-db/system-db.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <json/value.h>

namespace {

const char kComponent[] = "cached_manager";
const vanenvk::LogType kQuotaFullLog = vanenvk::LOG_PC_CACHE_STORAGE_QUOTA_FULL;
const vanenvk::LogType kCreateFailedLog = static_cast<vanenvk::LogType>(7060);
constexpr int32_t kPercentUnit = 0;
const char kCacheMountKey[] = "mac_cache_mount_path";
// The task's folder holds images of whole volumes: the daemon's alone.
constexpr mode_t kTaskFolderMode = 0700;

// A task uuid that names one folder, nothing above or beside it.
bool plainName(const std::string &name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The names of an absolute path, without empty ones; false for a relative
// path or one that climbs or stays ("..", ".").
bool pathNames(const std::string &path, std::vector<std::string> &names) {
    names.clear();
    if (path.empty() || path[0] != '/') {
        return false;
    }
    size_t at = 0;
    while (at < path.size()) {
        const size_t end = std::min(path.find('/', at), path.size());
        const std::string name = path.substr(at, end - at);
        if (name == "." || name == "..") {
            return false;
        }
        if (!name.empty()) {
            names.push_back(name);
        }
        at = end + 1;
    }
    return true;
}

// The server names the cache location, the pre-check found the cache
// volume: the location must lie on that volume, by its names and once every
// link is resolved, or root would write whole-volume images into any folder
// the server names. The folder of the task's files under the location, or ""
// with the reason logged.
std::string checkedTaskFolder(const TaskInfo &task) {
    std::string volume;
    if (SystemDB::getConfig(kCacheMountKey, volume) != 0 || volume.empty()) {
        VANE_LOG(ERROR, kComponent, "No cache volume is known, no cache folder for task '%s'",
                 task.task_uuid.c_str());
        return {};
    }
    std::vector<std::string> location;
    std::vector<std::string> onVolume;
    const bool named = plainName(task.task_uuid) && pathNames(task.cached_mount_path, location) &&
                       pathNames(volume, onVolume) && location.size() >= onVolume.size() &&
                       std::equal(onVolume.begin(), onVolume.end(), location.begin());
    std::string realVolume = macsim::hostPath(volume);
    std::string realLocation = macsim::hostPath(task.cached_mount_path);
    if (!named || FSGetRealPath(realVolume) != 0 || FSGetRealPath(realLocation) != 0 ||
        (realLocation != realVolume &&
         realLocation.compare(0, realVolume.size() + 1, realVolume + "/") != 0)) {
        VANE_LOG(ERROR, kComponent,
                 "No cache folder for task '%s': mount path '%s' is not on the cache volume '%s'",
                 task.task_uuid.c_str(), task.cached_mount_path.c_str(), volume.c_str());
        return {};
    }
    std::string folder = macsim::hostPath(task.cached_mount_path);
    if (folder.back() != '/') {
        folder += '/';
    }
    return folder + task.task_uuid + "/";
}

// The task's folder exists as a folder of its own (no link), private to the
// daemon; 0, or -1 when something else stands in its place.
int privateTaskFolder(const std::string &folder) {
    const std::string path = folder.substr(0, folder.size() - 1);
    if (::mkdir(path.c_str(), kTaskFolderMode) != 0 && errno != EEXIST) {
        VANE_LOG(WARNING, kComponent, "FSMKDirP Failed");
        return 0;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        VANE_LOG(ERROR, kComponent, "The cache folder '%s' is not a folder, error: %d",
                 path.c_str(), errno);
        return -1;
    }
    struct stat info;
    int result = 0;
    // A folder made before with looser modes is made private before use.
    if (::fstat(fd, &info) != 0 ||
        ((info.st_mode & 07777) != kTaskFolderMode && ::fchmod(fd, kTaskFolderMode) != 0)) {
        VANE_LOG(ERROR, kComponent, "Cannot make the cache folder '%s' private, error: %d",
                 path.c_str(), errno);
        result = -1;
    }
    ::close(fd);
    return result;
}

// The name of a cache file as CachedFile gives it.
bool isCacheFileName(const std::string &name) {
    static const std::regex pattern("[0-9]+_-?[0-9]+_cached_(header|data)_.+");
    return std::regex_match(name, pattern);
}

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

// The stored form of a cached path is "{<volume>}/<task uuid>/<file>": a
// token for the cache volume and the path inside it. Returns the path inside
// the volume when it is of that form and stays in the task's folder, else "".
std::string pathInsideVolume(const std::string &stored, const std::string &volume,
                             const std::string &taskUuid) {
    const std::string token = "{" + volume + "}/";
    if (volume.empty() || stored.compare(0, token.size(), token) != 0) {
        return {};
    }
    const std::string rest = stored.substr(token.size());
    const std::string folder = taskUuid + "/";
    if (taskUuid.empty() || rest.compare(0, folder.size(), folder) != 0) {
        return {};
    }
    const std::string name = rest.substr(folder.size());
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        return {};
    }
    return rest;
}

// Unlinks `relative` under `mountPath` only when its folder really is the
// task's folder under the mount path (no link in between).
void removeInside(const std::string &mountPath, const std::string &relative) {
    const std::string base = macsim::hostPath(mountPath);
    const std::string path = base + "/" + relative;
    const std::string parent = path.substr(0, path.rfind('/'));
    std::string realBase = base;
    std::string realParent = parent;
    if (FSGetRealPath(realBase) != 0 || FSGetRealPath(realParent) != 0) {
        return;
    }
    const std::string expected = realBase + "/" + relative.substr(0, relative.find('/'));
    if (expected != realParent) {
        VANE_LOG(ERROR, kComponent, "Cached file folder is not the task's, nothing removed");
        return;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        VANE_LOG(ERROR, kComponent, "Failed to remove cached file, error: %d", errno);
    }
}

} // namespace

CachedManager &CachedManager::getInstance() {
    static CachedManager manager;
    return manager;
}

int CachedManager::generateCachedLocation(const TaskInfo &task, std::string &folder) {
    folder.clear();
    if (!task.cached_enabled) {
        folder = Paths::getInstance()->getWorkingSpacePath() + "/";
        struct stat info;
        if (::stat(folder.c_str(), &info) != 0 && FSMKDirP(folder) != 0) {
            VANE_LOG(WARNING, kComponent, "FSMKDirP Failed");
        }
        return 0;
    }
    const std::string location = checkedTaskFolder(task);
    if (location.empty() || privateTaskFolder(location) != 0) {
        // The backup into the cache ends here; the user learns why.
        Json::Value params;
        params["error_code"] = std::to_string(EACCES);
        InsertActivityLog(kCreateFailedLog, params, false, true);
        return -1;
    }
    folder = location;
    return 0;
}

int CachedManager::createCachedFile(const TaskInfo &task, unsigned long long id,
                                    const std::string &mode, CachedFilePair *&pair) {
    pair = nullptr;
    if (!task.cached_enabled) {
        return -1;
    }
    std::string folder;
    if (generateCachedLocation(task, folder) != 0) {
        return -1;
    }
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

bool CachedManager::isCachedVersion(const std::string &status) {
    return status == "cached" || status == "partial_cached";
}

int CachedManager::taskHasCacheFile(const std::string &taskUuid) {
    std::vector<SnapshotInfo> list;
    if (SystemDB::getSnapshotList(taskUuid, list) != 0) {
        VANE_LOG(ERROR, kComponent, "getSnapshotList failed");
        return -1;
    }
    for (const SnapshotInfo &info : list) {
        if (isCachedVersion(info.status)) {
            return 1;
        }
    }
    return 0;
}

int CachedManager::removeCachedFile(uint64_t snapshotId) {
    SnapshotInfo info;
    if (SystemDB::getSnapshotByID(snapshotId, info) != 0) {
        VANE_LOG(ERROR, kComponent, "Get snapshot info failure with id = %llu",
                 static_cast<unsigned long long>(snapshotId));
        return -1;
    }
    if (info.id == 0) {
        return 0;
    }
    TaskInfo task;
    if (SystemDB::getTaskInfo(info.task_id, task) != 0 || task.cached_mount_path.empty()) {
        VANE_LOG(WARNING, kComponent, "No cache volume known for snapshot %llu",
                 static_cast<unsigned long long>(snapshotId));
        return 0;
    }
    for (const DiskImage &image : info.disk_images) {
        for (const DiskInterval &interval : image.intervals) {
            for (const std::string *stored :
                 {&interval.cached_header_path, &interval.cached_data_path}) {
                if (stored->empty()) {
                    continue;
                }
                const std::string relative =
                    pathInsideVolume(*stored, task.cached_volume_name, info.task_uuid);
                if (relative.empty()) {
                    VANE_LOG(ERROR, kComponent,
                             "Cached path of snapshot %llu is not in its task's folder",
                             static_cast<unsigned long long>(snapshotId));
                    continue;
                }
                removeInside(task.cached_mount_path, relative);
            }
        }
    }
    return 0;
}

int CachedManager::removeCachedFile(const SnapshotInfo &) {
    return 0;
}

int CachedManager::removeUnrecordedFiles() {
    std::string volume;
    if (SystemDB::getConfig(kCacheMountKey, volume) != 0) {
        VANE_LOG(ERROR, kComponent, "cache volume id cannot be get from db");
        return -1;
    }
    if (volume.empty()) {
        return 0;
    }
    std::vector<TaskInfo> tasks;
    std::vector<SnapshotInfo> versions;
    if (SystemDB::getTaskList(tasks) != 0 || SystemDB::getSnapshotList("", versions) != 0) {
        // Without every record a recorded image could look like a left one.
        VANE_LOG(ERROR, kComponent, "Cannot read the records, no cache file removed");
        return -1;
    }
    // The names of every file a version records, of any task: a file is
    // kept when any record names it.
    std::set<std::string> recorded;
    for (const SnapshotInfo &version : versions) {
        for (const DiskImage &image : version.disk_images) {
            for (const DiskInterval &interval : image.intervals) {
                for (const std::string *path :
                     {&interval.cached_header_path, &interval.cached_data_path}) {
                    recorded.insert(path->substr(path->rfind('/') + 1));
                }
            }
        }
    }
    int removed = 0;
    for (const TaskInfo &task : tasks) {
        if (!task.cached_enabled) {
            continue;
        }
        const std::string folder = checkedTaskFolder(task);
        if (folder.empty()) {
            continue;
        }
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        DIR *dir = ::fdopendir(fd);
        if (dir == nullptr) {
            ::close(fd);
            continue;
        }
        std::vector<std::string> left;
        while (const dirent *entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            struct stat info;
            if (isCacheFileName(name) && recorded.count(name) == 0 &&
                ::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(info.st_mode)) {
                left.push_back(name);
            }
        }
        for (const std::string &name : left) {
            if (::unlinkat(fd, name.c_str(), 0) == 0) {
                ++removed;
                VANE_LOG(INFO, kComponent, "Removed cache file '%s%s' that no version records",
                         folder.c_str(), name.c_str());
            } else {
                VANE_LOG(WARNING, kComponent, "Cannot remove cache file '%s%s', error: %d",
                         folder.c_str(), name.c_str(), errno);
            }
        }
        ::closedir(dir);
    }
    return removed;
}

bool CachedManager::volumeFreeSpaceEnough(const TaskInfo &task) {
    uint64_t total = 0;
    uint64_t freeBytes = 0;
    if (task.cached_mount_path.empty() ||
        measureVolumeSpace(task.cached_mount_path, total, freeBytes) != 0) {
        VANE_LOG(ERROR, kComponent,
                 "The cache volume '%s' of task '%s' could not be measured, no backup into the "
                 "cache",
                 task.cached_mount_path.c_str(), task.name.c_str());
        return false;
    }
    return roomAboveBound(task, total, freeBytes);
}

bool CachedManager::volumeFreeSpaceEnough(const TaskInfo &task, const BitmapContext &used) {
    const uint64_t total = static_cast<uint64_t>(used.getBitmapLength()) * used.getBlockSize() * 8;
    if (total == 0) {
        // Nothing was measured: no shortage to report, but no room known either.
        VANE_LOG(WARNING, kComponent,
                 "The cache volume of task '%s' could not be measured, no backup into the cache",
                 task.name.c_str());
        return false;
    }
    const uint64_t usedBytes = static_cast<uint64_t>(used.getMeaningfulPercentage() * total);
    return roomAboveBound(task, total, usedBytes < total ? total - usedBytes : 0);
}

bool CachedManager::roomAboveBound(const TaskInfo &task, uint64_t total, uint64_t freeBytes) {
    const auto value = static_cast<uint32_t>(task.cached_volume_space_lower_bound_value);
    const bool percent = task.cached_volume_space_lower_bound_unit == kPercentUnit;
    // Wide enough that no bound wraps round to a small one.
    const unsigned __int128 bound =
        percent ? ((static_cast<unsigned __int128>(total) * value) >> 2) / 25
                : static_cast<unsigned __int128>(value) << 30;
    if (freeBytes > bound) {
        return true;
    }
    Json::Value params;
    params["task_name"] = task.name;
    params["lower_bound_value"] = std::to_string(value);
    params["lower_bound_unit"] = percent ? "%" : "GB";
    InsertActivityLog(kQuotaFullLog, params, false, true);
    return false;
}

int CachedManager::getDeviceNameByVolumeName(const std::string &, std::string &device) {
    device.clear();
    return 0;
}

int CachedManager::getVolumePathByVolumeName(const std::string &, std::string &mountPath) {
    mountPath.clear();
    return 0;
}

int CachedManager::getCachedFilePath(const std::string &, std::vector<std::string> &files) {
    files.clear();
    return 0;
}

#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class BitmapContext;
class CachedFilePair;
class SnapshotInfo;
class TaskInfo;

// Where the local backup cache of a task keeps its files, how the
// volume-independent paths of the records are written and read back, which
// versions are cached and the removal of a version's cached files. No state;
// the database locks for itself. Results are 0 or negative unless said
// otherwise.
class CachedManager {
public:
    static CachedManager &getInstance();

    // The folder of the task's cache files, ending with the separator: the
    // task's folder under its cache mount path when its cache is enabled,
    // else the working space. Created when missing; the task's folder is
    // private to the daemon (made so when it was not). -1 and "", with
    // activity log 7060, when the mount path does not lie on the cache
    // volume the backup pre-check found (or none is known), when the task
    // uuid is not a plain name, or when a link or a file stands in the
    // task folder's place.
    int generateCachedLocation(const TaskInfo &task, std::string &folder);
    // A new pair in the task's folder; -1 when the task's cache is not
    // enabled, or the pair's error. The caller owns the pair; null on failure.
    int createCachedFile(const TaskInfo &task, unsigned long long id, const std::string &mode,
                         CachedFilePair *&pair);
    // The same on the two given files.
    int createCachedFile(const TaskInfo &task, const std::string &headerPath,
                         const std::string &dataPath, const std::string &mode,
                         CachedFilePair *&pair);

    // "{" + volume + "}": the token that stands for a volume in stored paths.
    std::string retrieveVolumeUUID(const std::string &volume);
    // The text between the first "{" and the first "}"; "" without both.
    std::string retrieveVolumeName(const std::string &path);
    // Stored paths with the volume token put back to the volume's place.
    std::pair<std::string, std::string> convertToAbsoluteCachedPath(const std::string &headerPath,
                                                                    const std::string &dataPath);

    // True exactly for "cached" and "partial_cached".
    static bool isCachedVersion(const std::string &status);
    // 1 when a version of the task is cached, 0 when none is, -1 when the
    // versions cannot be read.
    int taskHasCacheFile(const std::string &taskUuid);
    // Deletes the header and data files that the version's ranges name, on
    // the task's cache volume: 0 (an unknown version included), -1 when the
    // version cannot be read. A path that would leave the task's cache
    // folder is not touched.
    int removeCachedFile(uint64_t snapshotId);
    // Nothing to remove for a record alone: 0.
    int removeCachedFile(const SnapshotInfo &snapshot);
    // Deletes the cache files in the folders of the tasks that no version
    // records: what a backup into the cache left when the daemon died in
    // it. Only while no backup runs. The number removed, or -1 when the
    // records cannot be read (nothing is removed then).
    int removeUnrecordedFiles();

    // Whether the task's cache volume (the volume mounted at its cache mount
    // path, measured as the volume listing measures free room) keeps more
    // free room than the task's lower bound (percent of the volume for unit
    // 0, else GB). A shortage writes activity log 7066 (kept locally); a
    // volume that could not be measured refuses as well, saying so in the
    // daemon's log instead.
    bool volumeFreeSpaceEnough(const TaskInfo &task);
    // The same rule on a used-block map of the volume already measured.
    bool volumeFreeSpaceEnough(const TaskInfo &task, const BitmapContext &used);

    // Volumes are not looked up by name on this platform: "" and 0.
    int getDeviceNameByVolumeName(const std::string &volume, std::string &device);
    int getVolumePathByVolumeName(const std::string &volume, std::string &mountPath);
    // Empties files; 0.
    int getCachedFilePath(const std::string &path, std::vector<std::string> &files);

private:
    CachedManager() = default;
    bool roomAboveBound(const TaskInfo &task, uint64_t totalBytes, uint64_t freeBytes);
};

#pragma once

#include <cstdint>
#include <string>

// The local backup cache as the event handling sees it: which versions are
// cached, whether a task still has some, and removal of a version's cached
// files. Stateless; the database locks for itself.
class CachedManager {
public:
    static CachedManager *getInstance();

    CachedManager(const CachedManager &) = delete;
    CachedManager &operator=(const CachedManager &) = delete;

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

private:
    CachedManager() = default;
};

#pragma once

#include "backup_buffer/data_range.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vanenvk {
class Path;
}

namespace DedupEngine {

class CacheManager;

constexpr size_t READ_SIZE = 4096;
constexpr size_t READ_AHEAD_SIZE = 524288;
extern const char *const CACHE_FOLDER;
// The cache volume's folder on the Mac, under which the read caches live.
extern const char *const MAC_CACHE_VOLUME;
// MAC_CACHE_VOLUME as this host sees it (below HALCYRA_ROOT).
std::string macCacheVolume();

// Reads of one open image through its on-disk read cache: 4 KiB at a time,
// from a cached block or else by fetching 512 KiB and caching it on the way.
// Not locked: one caller at a time.
class ReadBuffer {
public:
    ReadBuffer(const vanenvk::Path &base, const std::string &imageName, const uint64_t &cur,
               const uint64_t &ref, FetchFunction fetch);
    ~ReadBuffer();
    ReadBuffer(const ReadBuffer &) = delete;
    ReadBuffer &operator=(const ReadBuffer &) = delete;

    ReadResult read(uint64_t offset, char *buffer, size_t length);
    // Keeps a cached copy of the block in step with a write of 4 KiB.
    void update(uint64_t offset, const char *data, size_t length);
    // Saves the cache for the next backup; false when the saved state could
    // not be replaced (the backup itself is not affected).
    bool checkpoint();
    void drop();

    CacheManager &cache() { return *m_cache; }

    // The ranges clipped to [offset, offset + length), ranges of type 0 left out.
    static DataRanges extractDataRange(uint64_t offset, uint64_t length, const DataRanges &ranges);
    // Creates the folders of `file` below `base`; the path of the file.
    static std::string prepareDir(const vanenvk::Path &base, const std::string &file);
    static std::string mkdirRecursive(const vanenvk::Path &base, const std::string &relDir);

private:
    ReadResult loadAfterMiss(uint64_t offset, char *buffer);

    std::unique_ptr<CacheManager> m_cache;
    FetchFunction m_fetch;
    // Where misses land, kept between them: a fresh half-MiB each time costs
    // its pages' first touch on every miss.
    std::vector<char> m_fetched;
};

} // namespace DedupEngine

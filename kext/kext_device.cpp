/*
 * Backs one virtual disk with an image file and, when given a folder, two caches kept in that
 * folder: an interval cache limited to fixed regions of the container, and an LRU cache with a 1
 * GiB budget. initialize creates the folder and image, and initializeCache builds fresh caches.
 * initializeCbt instead reopens the image and the existing index files. Content calls walk
 * m_caches in order, interval first, and reads stop at the first hit while updating the
 * statistics. deinitialize flushes the indexes before freeing the caches; the destructor frees
 * them without flushing.
 */
#include "kext/kext_device.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>

#include "core/lib/log/logger.h"
#include "kext/cache/cache_file.h"
#include "kext/cache/interval_cache.h"
#include "kext/cache/lru_cache.h"
#include "lib/file-op/file_op.h"

namespace {

const char *const kComponent = "default_component";
const uint64_t kMiB = 1024ULL * 1024;
const uint64_t kLruBudget = 1024ULL * kMiB;
// The cache folder holds a copy of the disk's content: root alone may enter it.
const unsigned short kFolderMode = 0700;

unsigned long long ull(uint64_t value) {
    return static_cast<unsigned long long>(value);
}

// off_t is signed, so a position above INT64_MAX is refused rather than turned negative.
bool seekTo(FILE *file, uint64_t position) {
    return position <= static_cast<uint64_t>(INT64_MAX) &&
           fseeko(file, static_cast<off_t>(position), SEEK_SET) == 0;
}

// The time of day names the disk as it did, and a counter of this process
// follows it: the name finds the new disk in the disk listing, so two disks
// added within one second must not share it.
std::string makeMediaName() {
    // For example, two disks added at 14:03:07 get "140307-1" and "140307-2". If localtime_r
    // fails, the name keeps the "000000" default with the counter still after it.
    static std::atomic<unsigned> counter{0};
    const time_t now = std::time(nullptr);
    struct tm local = {};
    char text[32] = "000000";
    if (localtime_r(&now, &local))
        std::strftime(text, sizeof(text), "%H%M%S", &local);
    return std::string(text) + "-" + std::to_string(++counter);
}

} // namespace

KextDevice::KextDevice() : m_media_name(makeMediaName()) {}

KextDevice::~KextDevice() {
    if (m_file) {
        std::fclose(m_file);
        m_file = nullptr;
    }
    freeCaches();
}

// m_caches holds non-owning copies of the two raw pointers, which are the owners. It is cleared
// first so that no list entry outlives the object it points to.
void KextDevice::freeCaches() {
    m_caches.clear();
    delete m_interval_cache;
    m_interval_cache = nullptr;
    delete m_lru_cache;
    m_lru_cache = nullptr;
}

int KextDevice::initialize(uint64_t size) {
    m_size = size;
    // With no folder, m_file stays null, so image reads and writes do nothing and every content
    // call returns -1.
    m_no_cache = true;
    return 0;
}

int KextDevice::initialize(const std::string &folder, uint64_t size) {
    m_size = size;
    m_folder = folder;
    m_no_cache = false;
    if (FSMKDirP(m_folder, nullptr, false, kFolderMode) != 0) {
        VANE_LOG(ERROR, kComponent, "create folder '%s' failed", m_folder.c_str());
        return -1;
    }
    if (openOrResumeImage() != 0) {
        VANE_LOG(ERROR, kComponent, "open image file failed");
        return -1;
    }
    return 0;
}

int KextDevice::initializeCbt(const std::string &folder, uint64_t size) {
    m_size = size;
    m_folder = folder;
    m_no_cache = false;
    if (openOrResumeImage() != 0) {
        VANE_LOG(ERROR, kComponent, "open image file for resume failed");
        return -1;
    }
    return resumeCache();
}

int KextDevice::openOrResumeImage() {
    const std::string path = m_folder + "/image";
    if (m_file) {
        std::fclose(m_file);
        m_file = nullptr;
    }
    struct stat st;
    const bool exists = ::lstat(path.c_str(), &st) == 0;
    // An existing image is reopened read-write without truncating it, so a resumed backup keeps
    // its content. A missing one is created through the cache-file helper.
    m_file = exists ? std::fopen(path.c_str(), "rb+e") : kextcache::openCacheFile(path, "wb+");
    if (!m_file) {
        VANE_LOG(ERROR, kComponent, "open file '%s' failed, %d", path.c_str(), errno);
        return -1;
    }
    if (!exists) {
        // One byte at the end gives the file the disk's length and leaves it sparse.
        const char zero = 0;
        // For example, a 10 GiB disk gets one zero byte at offset 10737418239. On a file system
        // with sparse files, the file then reports 10 GiB while most of it stays unallocated.
        writeImage(m_size - 1, 1, &zero);
    }
    return 0;
}

std::vector<KextDevice::Extent> KextDevice::fixedRegions(uint64_t containerSize,
                                                         const std::vector<Extent> &extents) {
    // g is the container size in whole GiB, and the window starts follow one formula up to 139 and
    // another above it. Each window is clipped against the extents laid end to end in list order,
    // where first is where an extent lies and second is its length. For example, extents (1000
    // MiB, 150 MiB) and (5000 MiB, 100 MiB) against window 1, which is [0, 200 MiB), give (1000
    // MiB, 150 MiB) and (5000 MiB, 50 MiB). Regions come out in window order, then extent order.
    const uint64_t g = containerSize >> 30;
    // Unsigned on purpose: for a container under 1 GiB window 2 starts "below
    // zero", wraps, and overlaps nothing.
    const uint64_t windows[3][2] = {
        {0, 200 * kMiB},
        {(g <= 139 ? 16 * g - 4 : 4 * g + 1535) * kMiB, 400 * kMiB},
        {(g <= 139 ? 32 * g + 19380 : 8 * g + 22461) * kMiB, 50 * kMiB},
    };
    std::vector<Extent> regions;
    for (const auto &window : windows) {
        const uint64_t windowStart = window[0];
        const uint64_t windowEnd = window[0] + window[1];
        uint64_t fileOffset = 0;
        for (const Extent &extent : extents) {
            const uint64_t extentEnd = fileOffset + extent.second;
            const uint64_t start = std::max(windowStart, fileOffset);
            const uint64_t end = std::min(windowEnd, extentEnd);
            if (start < end)
                regions.emplace_back(extent.first + (start - fileOffset), end - start);
            fileOffset = extentEnd;
        }
    }
    return regions;
}

int KextDevice::initializeCache(uint64_t containerSize, const std::vector<Extent> &extents) {
    if (m_no_cache)
        return -1;
    // m_caches is cleared before any step can fail, so after a failed rebuild content calls find
    // no cache rather than a half-built one.
    m_caches.clear();
    const std::vector<Extent> regions = fixedRegions(containerSize, extents);
    delete m_interval_cache;
    m_interval_cache = new IntervalCache(m_folder + "/interval_index", m_folder + "/interval_data");
    m_interval_cache->setIntervals(regions);
    if (m_interval_cache->initDataFile() != 0)
        return -1;
    for (const Extent &region : regions) {
        VANE_LOG(INFO, kComponent, "=====get interval offset:%llu, length:%llu", ull(region.first),
                 ull(region.second));
    }
    const std::string dataFolder = m_folder + "/lru_data_folder";
    if (FSMKDirP(dataFolder, nullptr, false, kFolderMode) != 0) {
        VANE_LOG(ERROR, kComponent, "create folder '%s' failed, errno %d", dataFolder.c_str(),
                 errno);
        return -1;
    }
    delete m_lru_cache;
    m_lru_cache = new LRUCache(m_folder + "/lru_index", dataFolder);
    m_lru_cache->setMaxUsage(kLruBudget);
    // The order is kept by every content call: readContent asks the interval cache before the LRU
    // cache.
    m_caches = {m_interval_cache, m_lru_cache};
    return 0;
}

int KextDevice::resumeCache() {
    if (m_no_cache)
        return -1;
    m_caches.clear();
    delete m_interval_cache;
    m_interval_cache = new IntervalCache(m_folder + "/interval_index", m_folder + "/interval_data");
    // Resuming needs the index files that an earlier initializeCache left in the same folder. Any
    // failure here returns with m_caches still empty.
    if (m_interval_cache->openIndexFile() != 0) {
        VANE_LOG(ERROR, kComponent, "openIndexFile inteval cache failed");
        return -1;
    }
    if (m_interval_cache->openDataFile() != 0) {
        VANE_LOG(ERROR, kComponent, "openDataFile inteval cache failed");
        return -1;
    }
    const std::string dataFolder = m_folder + "/lru_data_folder";
    delete m_lru_cache;
    m_lru_cache = new LRUCache(m_folder + "/lru_index", dataFolder);
    if (m_lru_cache->openIndexFile() != 0) {
        VANE_LOG(ERROR, kComponent, "openIndexFile lru cache failed");
        return -1;
    }
    m_lru_cache->setMaxUsage(kLruBudget);
    // A folder lost since the last backup would fail every fetched range; its
    // ranges are misses anyway.
    if (FSMKDirP(dataFolder, nullptr, false, kFolderMode) != 0) {
        VANE_LOG(ERROR, kComponent, "create folder '%s' failed, errno %d", dataFolder.c_str(),
                 errno);
        return -1;
    }
    m_caches = {m_interval_cache, m_lru_cache};
    return 0;
}

int KextDevice::writeContent(uint64_t seqId, uint64_t offset, uint64_t length, const char *buf) {
    if (m_no_cache)
        return -1;
    // The first failing cache stops the loop, so a cache later in the list does not receive that
    // write.
    for (MacCache *cache : m_caches) {
        if (cache->write(seqId, offset, length, buf) < 0)
            return -1;
    }
    return 0;
}

int KextDevice::readContent(uint64_t offset, uint64_t length, uint64_t minLength, uint64_t &got,
                            char *buf) {
    if (m_no_cache)
        return -1;
    // Every call counts once. A hit adds the bytes the cache reported in got, while a miss or a
    // failure adds minLength. For example, a miss on a 4096-byte read with minLength 512 adds 512
    // to total_length. The result is 1 for a hit, 0 for a miss and -1 for a failure.
    m_stat.total_count += 1;
    for (MacCache *cache : m_caches) {
        const int rc = cache->read(offset, length, minLength, got, buf);
        if (rc < 0) {
            VANE_LOG(ERROR, kComponent, "cache read %llu %llu failed", ull(offset), ull(length));
            m_stat.total_length += minLength;
            return -1;
        }
        if (rc > 0) {
            m_stat.hit_count += 1;
            m_stat.hit_length += got;
            m_stat.total_length += got;
            return 1;
        }
    }
    m_stat.total_length += minLength;
    return 0;
}

int KextDevice::updateContent(uint64_t seqId, uint64_t offset, uint64_t length, const char *buf) {
    if (m_no_cache)
        return -1;
    for (MacCache *cache : m_caches) {
        if (cache->update(seqId, offset, length, buf) < 0)
            return -1;
    }
    return 0;
}

// The LRU index is flushed even when the interval flush fails. rc reports either failure, and the
// caches are freed in every case.
int KextDevice::deinitialize() {
    if (m_file) {
        std::fclose(m_file);
        m_file = nullptr;
    }
    int rc = 0;
    if (m_interval_cache) {
        if (m_interval_cache->flushIndexFile() != 0)
            rc = -1;
        m_interval_cache->closeDataFile();
    }
    if (m_lru_cache && m_lru_cache->flushIndexFile() != 0)
        rc = -1;
    freeCaches();
    return rc;
}

void KextDevice::cacheStatDump() {
    std::string text = "Overall stat:" + m_stat.toString();
    for (MacCache *cache : m_caches)
        text += "*******************" + cache->toString() + "-" + cache->statToString();
    VANE_LOG(INFO, kComponent, "%s", text.c_str());
}

void KextDevice::deviceStatDump() {
    const std::string text = "is_remove: " + std::to_string(m_remove ? 1 : 0) +
                             "m_device_id: " + std::to_string(m_device_id) +
                             "m_folder: " + m_folder + "m_size: " + std::to_string(m_size);
    VANE_LOG(INFO, kComponent, "%s", text.c_str());
}

int KextDevice::checkCache() {
    if (m_no_cache)
        return -1;
    if (m_file) {
        std::fclose(m_file);
        m_file = nullptr;
    }
    // Closing and reopening the image pushes out anything buffered, so each cache checks against
    // the file as written.
    openOrResumeImage();
    const std::string imagePath = m_folder + "/image";
    for (MacCache *cache : m_caches) {
        if (cache->check(imagePath) != 0) {
            VANE_LOG(ERROR, kComponent, "check cache failed");
            return -1;
        }
    }
    return 0;
}

void KextDevice::writeImage(uint64_t offset, uint64_t length, const char *buf) {
    // Errors are only logged and the caller gets no result. Each write is flushed so that readers
    // of the file by path see it.
    if (!m_file)
        return;
    if (!seekTo(m_file, offset)) {
        VANE_LOG(ERROR, kComponent, "seek to %llu failed, %d", ull(offset), errno);
        return;
    }
    const size_t written = std::fwrite(buf, 1, static_cast<size_t>(length), m_file);
    if (written != length || std::fflush(m_file) != 0) {
        VANE_LOG(ERROR, kComponent, "fwrite return %zu, length is %llu, %d", written, ull(length),
                 errno);
    }
}

// A short or failed read is only logged, and the rest of buf is left as it was.
void KextDevice::readImage(uint64_t offset, uint64_t length, char *buf) {
    if (!m_file)
        return;
    if (!seekTo(m_file, offset)) {
        VANE_LOG(ERROR, kComponent, "seek to %llu failed, %d", ull(offset), errno);
        return;
    }
    const size_t got = std::fread(buf, 1, static_cast<size_t>(length), m_file);
    if (got != length)
        VANE_LOG(ERROR, kComponent, "fread return %zu, length is %llu, %d", got, ull(length),
                 errno);
}

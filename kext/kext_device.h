#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "kext/cache/mac_cache.h"

class IntervalCache;
class LRUCache;

// The daemon's record of one virtual disk of the kernel extension: the id the
// extension gave it, the name it was registered under, its size, and its cache
// folder (a sparse local image, the fixed-region cache and the cache of ranges
// fetched from the server). The controller owns every device and calls it
// under its one mutex; the device locks nothing itself.
class KextDevice {
public:
    // (device offset, length) of one extent of the image file, in bytes.
    using Extent = std::pair<uint64_t, uint64_t>;

    KextDevice();
    // Closes the image file and frees the caches when deinitialize() was not
    // called; nothing is written back then.
    ~KextDevice();
    KextDevice(const KextDevice &) = delete;
    KextDevice &operator=(const KextDevice &) = delete;

    // A disk without a cache folder: every content and cache call fails.
    int initialize(uint64_t size);
    // A disk whose caches will be built new in `folder`.
    int initialize(const std::string &folder, uint64_t size);
    // A disk that resumes the caches of an earlier backup in `folder`.
    int initializeCbt(const std::string &folder, uint64_t size);
    // Builds both caches once the image file's extents on the disk are known.
    int initializeCache(uint64_t containerSize, const std::vector<Extent> &extents);
    int resumeCache();
    int openOrResumeImage();

    int writeContent(uint64_t seqId, uint64_t offset, uint64_t length, const char *buf);
    int readContent(uint64_t offset, uint64_t length, uint64_t minLength, uint64_t &got, char *buf);
    int updateContent(uint64_t seqId, uint64_t offset, uint64_t length, const char *buf);

    void setDeviceId(int id) { m_device_id = id; }
    int getDeviceId() const { return m_device_id; }
    void setRemove(bool remove) { m_remove = remove; }
    bool isRemove() const { return m_remove; }
    uint64_t getSize() const { return m_size; }
    std::string getMediaName() const { return m_media_name; }

    int deinitialize();
    // Only under the controller's mutex: the caches' counters change under it.
    void cacheStatDump();
    void deviceStatDump();
    int checkCache();
    void writeImage(uint64_t offset, uint64_t length, const char *buf);
    void readImage(uint64_t offset, uint64_t length, char *buf);

    const Stat &stat() const { return m_stat; }
    IntervalCache *intervalCache() const { return m_interval_cache; }
    LRUCache *lruCache() const { return m_lru_cache; }

    // The fixed regions (device offset, length) that initializeCache keeps for
    // a container of `containerSize` bytes whose image file lies in `extents`.
    static std::vector<Extent> fixedRegions(uint64_t containerSize,
                                            const std::vector<Extent> &extents);

private:
    void freeCaches();

    bool m_remove = false;
    int32_t m_device_id = -1;
    uint64_t m_size = 0;
    std::string m_media_name;
    bool m_no_cache = false;
    std::vector<MacCache *> m_caches;
    IntervalCache *m_interval_cache = nullptr;
    LRUCache *m_lru_cache = nullptr;
    Stat m_stat;
    std::string m_folder;
    FILE *m_file = nullptr;
};

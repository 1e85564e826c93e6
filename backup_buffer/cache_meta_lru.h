#pragma once

#include "backup_buffer/cache_meta.h"
#include "backup_buffer/lru_cache.h"

#include <cstdint>
#include <memory>

namespace DedupEngine {

constexpr uint64_t CACHE_DATA_SIZE = 131072;
constexpr uint64_t CACHE_DATA_COUNT = 16384;

// The cached blocks of one image by key, least recently used first. Never
// evicts by itself: the cache manager chooses which slot to reuse.
class CacheMetaLRU : public LRUCache<uint64_t, CacheMeta, CACHE_DATA_COUNT> {
public:
    bool has(uint64_t key) const { return contains(key); }
    CacheMeta *get(uint64_t key, bool touch);
    CacheMeta &add(std::unique_ptr<CacheMeta> meta);
    // The slot of the entry, cleared to free (its number kept).
    std::unique_ptr<CacheMeta> unset(uint64_t key);
    // The least recently used entry, unchanged.
    std::unique_ptr<CacheMeta> pop();
};

} // namespace DedupEngine

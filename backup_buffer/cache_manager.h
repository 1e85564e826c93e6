#pragma once

#include "backup_buffer/cache_meta.h"
#include "core/lib/path/path.h"

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace DedupEngine {

class CacheMetaHeader;
class CacheMetaLRU;

extern const char *const POSTFIX_META;
extern const char *const POSTFIX_META_TMP;
extern const char *const POSTFIX_DATA;
extern const char *const POSTFIX_DATA_TMP;

uint64_t alignment_to_cache_offset(uint64_t offset);

// The on-disk read cache of one image: up to 16384 blocks of 128 KiB, kept
// least recently used first. Opened for a new version on top of a reference
// version, it loads what the previous opening saved and keeps only what still
// belongs to the reference. Not locked: one caller at a time.
class CacheManager {
public:
    // path: the cache's stem, the files add their suffixes to it.
    CacheManager(const vanenvk::Path &path, uint64_t cur, uint64_t ref);
    ~CacheManager();
    CacheManager(const CacheManager &) = delete;
    CacheManager &operator=(const CacheManager &) = delete;

    bool has(uint64_t offset, bool ref) const;
    bool get(uint64_t offset, char *buffer, uint64_t length, bool ref);
    void set(uint64_t offset, const char *block, uint64_t size);
    bool update(uint64_t offset, const char *data, uint64_t length);
    // False when the new state could not be put in place; the saved state
    // before it then stays in use.
    bool save();
    void drop();

    // Every slot in the order a save lists them: free ones, then the blocks
    // from the least to the most recently used.
    std::vector<CacheMeta> records() const;
    std::string file(const char *postfix) const;

private:
    void load();
    void reconcile(uint64_t savedRef, uint64_t savedNew);
    void forget(uint64_t key);
    // Part of a block as readData with its CRC checked.
    bool readChecked(const CacheMeta &meta, const std::string &path, uint64_t shift, char *buffer,
                     uint64_t length);

    vanenvk::Path m_path;
    uint64_t m_cur;
    uint64_t m_ref;
    std::unique_ptr<CacheMetaHeader> m_header;
    std::unique_ptr<CacheMetaLRU> m_lru;
    std::list<std::unique_ptr<CacheMeta>> m_free;
    // The block the last read checked whole: a block is read 4 KiB at a time,
    // and checking all its 128 KiB for each piece cost an incremental's
    // read-backs most of their time.
    struct CheckedBlock {
        bool valid = false;
        std::string path;
        uint32_t index = 0;
        uint32_t crc = 0;
        std::vector<char> bytes;
    };
    CheckedBlock m_checked;
};

} // namespace DedupEngine

#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "kext/cache/mac_cache.h"

// Copies of ranges fetched from the server, one file per range in the data
// folder, up to a byte budget; the ranges stored first are dropped first. The
// index file lists the ranges newest first (16-byte records: offset, length,
// each a native u64). Writes to the disk are applied to every copy they touch,
// and fetched data not newer than the last write is not kept.
class LRUCache final : public MacCache {
public:
    struct Interval {
        uint64_t offset = 0;
        uint64_t length = 0;
    };

    LRUCache(const std::string &indexPath, const std::string &dataFolder);
    ~LRUCache() = default;

    void setMaxUsage(uint64_t bytes) { m_max_usage = bytes; }
    int openIndexFile();
    int flushIndexFile();
    // Reloads the index and appends the data files' names relative to the
    // disk's cache folder, newest first.
    int listDataFile(std::vector<std::string> &names);
    std::string getSlotPath(const Interval &interval) const;
    // "w"/"wb" replace any file at the path; read modes need the file to exist
    // with the range's exact length. Null otherwise.
    FILE *openDataFile(const Interval &interval, const char *mode);
    // Drops the oldest ranges until `length` more bytes fit (or none is left).
    void rotate(uint64_t length);

    int write(uint64_t seqId, uint64_t offset, uint64_t length, const char *buf) override;
    // Serves `minLength` bytes, never more, from the range with the greatest
    // start not above `offset`.
    int read(uint64_t offset, uint64_t length, uint64_t minLength, uint64_t &got,
             char *buf) override;
    int update(uint64_t seqId, uint64_t offset, uint64_t length, const char *buf) override;
    int check(const std::string &imagePath) override;
    std::string toString() override;
    std::string toDetailString() override;

    const std::list<Interval> &entries() const { return m_entries; }
    uint64_t latestSeqId() const { return m_latest_seq_id; }

private:
    using Entry = std::list<Interval>::iterator;
    // Forgets one range and deletes its file.
    void evict(Entry entry);

    std::string m_index_path;
    std::string m_data_folder;
    uint64_t m_latest_seq_id = 0;
    uint64_t m_max_usage = 1024 * 1024;
    std::list<Interval> m_entries;
    std::map<uint64_t, Entry> m_offset_map;
};

#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "kext/cache/mac_cache.h"

struct IntervalInfo {
    uint64_t offset = 0;
    uint64_t length = 0;
    uint64_t cache_offset = 0;
};

// A local copy of a few fixed regions of a virtual disk, filled by the disk's
// writes. The regions are listed in the index file (24-byte records: offset,
// length, position of the copy, each a native u64) and their copies lie in one
// sparse data file. Regions may overlap; every copy is kept up to date.
class IntervalCache final : public MacCache {
public:
    IntervalCache(const std::string &indexPath, const std::string &dataPath);
    ~IntervalCache();

    // Appends (offset, length) regions with their copies laid end to end.
    void setIntervals(const std::vector<std::pair<uint64_t, uint64_t>> &regions);
    // Creates the data file anew, sparse, with room for every copy; keeps it open.
    int initDataFile();
    int openIndexFile();
    int openDataFile();
    void closeDataFile();
    int flushIndexFile();

    int write(uint64_t seqId, uint64_t offset, uint64_t length, const char *buf) override;
    int read(uint64_t offset, uint64_t length, uint64_t minLength, uint64_t &got,
             char *buf) override;
    // Data fetched from the server is not kept here.
    int update(uint64_t seqId, uint64_t offset, uint64_t length, const char *buf) override;
    int check(const std::string &imagePath) override;
    std::string toString() override;
    std::string toDetailString() override;

    const std::vector<IntervalInfo> &intervals() const { return m_intervals; }

private:
    std::string m_index_path;
    std::string m_data_path;
    FILE *m_data_file = nullptr;
    std::vector<IntervalInfo> m_intervals;
    uint64_t m_data_length = 0;
};

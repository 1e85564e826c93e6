#pragma once

#include <cstdint>
#include <string>

// Counters of one kind of call (write, read or update) of a cache, or of a
// disk's reads as a whole.
struct Stat {
    int32_t total_count = 0;
    uint64_t total_length = 0;
    int32_t hit_count = 0;
    uint64_t hit_length = 0;

    std::string toString() const;
};

struct CacheStat {
    Stat write_stat;
    Stat read_stat;
    Stat update_stat;
    uint64_t usage = 0;

    std::string toString() const;
};

// The local caches of a virtual disk, consulted in turn by the disk. Every call
// comes under the kernel-extension controller's mutex, so neither this class
// nor its implementations lock anything.
//
// No virtual destructor on purpose: the disk owns its caches by their concrete
// types and deletes them through those.
class MacCache {
public:
    // `buf` holds `length` bytes written to the disk at `offset` by the request
    // `seqId`. 0, or -1 on failure.
    virtual int write(uint64_t seqId, uint64_t offset, uint64_t length, const char *buf) = 0;
    // 1 when the start of `buf` was filled (`got` bytes), 0 when the range is
    // not held, -1 on failure. `buf` has room for `length` bytes.
    virtual int read(uint64_t offset, uint64_t length, uint64_t minLength, uint64_t &got,
                     char *buf) = 0;
    // `buf` holds `length` bytes fetched from the server for the read request
    // `seqId`; the cache may keep them. 0 (kept or not), or -1 on failure.
    virtual int update(uint64_t seqId, uint64_t offset, uint64_t length, const char *buf) = 0;
    // Compares what the cache holds with the same ranges of a local image of
    // the whole disk: 0 when all match, else -1.
    virtual int check(const std::string &imagePath) = 0;
    virtual std::string toString() = 0;
    virtual std::string toDetailString() = 0;

    std::string statToString() const { return m_stat.toString(); }
    const CacheStat &stat() const { return m_stat; }

protected:
    MacCache() = default;
    ~MacCache() = default;
    MacCache(const MacCache &) = delete;
    MacCache &operator=(const MacCache &) = delete;

    CacheStat m_stat;
};

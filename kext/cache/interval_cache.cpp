/*
 * Keeps copies of chosen byte regions of a disk image in one data file, described by an index file
 * of fixed 24-byte records. A new cache is built with setIntervals, initDataFile and
 * flushIndexFile. An existing one is reopened with openIndexFile and then openDataFile, which
 * checks the data file's size against the lengths the index has just loaded, so that order is
 * required. write copies each overlap of a disk write into the matching copies, read answers only
 * when one region holds the request whole, and check compares every copy with the image.
 */
#include "kext/cache/interval_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/lib/log/logger.h"
#include "kext/cache/cache_file.h"

namespace {

const char *const kComponent = "default_component";
// The record holds offset, length and cache position, each 8 bytes in native byte order.
const uint64_t kRecordSize = 3 * sizeof(uint64_t);
// check compares in pieces of this size, so its two buffers stay at 2 MiB each whatever the region
// length.
const uint64_t kCheckPiece = 2 * 1024 * 1024;

// off_t is signed, so positions above INT64_MAX are refused rather than cast to a negative offset.
bool seekTo(FILE *file, uint64_t position) {
    return position <= static_cast<uint64_t>(INT64_MAX) &&
           fseeko(file, static_cast<off_t>(position), SEEK_SET) == 0;
}

} // namespace

IntervalCache::IntervalCache(const std::string &indexPath, const std::string &dataPath)
    : m_index_path(indexPath), m_data_path(dataPath) {}

IntervalCache::~IntervalCache() {
    closeDataFile();
}

// Each copy starts where the previous one ended. Example: (4096, 512) then (0, 1024) on an empty
// cache give cache offsets 0 and 512 and a data length of 1536. A second call appends after the
// existing regions rather than replacing them.
void IntervalCache::setIntervals(const std::vector<std::pair<uint64_t, uint64_t>> &regions) {
    for (const auto &region : regions) {
        IntervalInfo info;
        info.offset = region.first;
        info.length = region.second;
        info.cache_offset = m_data_length;
        m_intervals.push_back(info);
        m_data_length += region.second;
    }
    m_stat.usage = m_data_length;
}

int IntervalCache::initDataFile() {
    // The old file is unlinked first so that openCacheFile creates a new one and its 0600 mode
    // applies. That handle is closed and the file reopened as "rb+" to read and write without
    // truncating.
    closeDataFile();
    ::unlink(m_data_path.c_str());
    FILE *created = kextcache::openCacheFile(m_data_path, "wb");
    if (created)
        std::fclose(created);
    m_data_file = created ? std::fopen(m_data_path.c_str(), "rb+e") : nullptr;
    if (!m_data_file) {
        VANE_LOG(ERROR, kComponent, "openFile: data file failed, %d", errno);
        return -1;
    }
    // One byte at the end gives the file its length and leaves it sparse.
    if (m_data_length == 0 || !seekTo(m_data_file, m_data_length - 1)) {
        VANE_LOG(ERROR, kComponent, "openFile: fseek failed, errno = %d", errno);
        return -1;
    }
    // The single zero byte at m_data_length - 1 makes the file exactly m_data_length long, which
    // openDataFile later requires.
    const char zero = 0;
    if (std::fwrite(&zero, 1, 1, m_data_file) != 1 || std::fflush(m_data_file) != 0) {
        VANE_LOG(ERROR, kComponent, "openFile: fwrite failed, errno = %d", errno);
        return -1;
    }
    return 0;
}

int IntervalCache::openIndexFile() {
    // Cleared first, so a failed read leaves no intervals and a zero length.
    m_intervals.clear();
    m_data_length = 0;
    std::vector<char> bytes;
    if (kextcache::readIndexFile(m_index_path, kComponent, bytes) != 0)
        return -1;
    size_t at = 0;
    // `at` never exceeds bytes.size(), so the subtraction cannot wrap; a tail shorter than one
    // record ends the loop.
    for (; bytes.size() - at >= kRecordSize; at += kRecordSize) {
        IntervalInfo info;
        std::memcpy(&info.offset, bytes.data() + at, 8);
        std::memcpy(&info.length, bytes.data() + at + 8, 8);
        std::memcpy(&info.cache_offset, bytes.data() + at + 16, 8);
        m_intervals.push_back(info);
        // The sum of region lengths equals the data file's size only when copies lie end to end,
        // as setIntervals places them.
        m_data_length += info.length;
    }
    m_stat.usage = m_data_length;
    // Example: 50 bytes load two records (48 bytes) and leave 2, so the two intervals stay loaded
    // but -1 is returned.
    if (at != bytes.size()) {
        VANE_LOG(ERROR, kComponent, "openIndexFile: last section size not match");
        return -1;
    }
    return 0;
}

int IntervalCache::openDataFile() {
    closeDataFile();
    struct stat st;
    if (::stat(m_data_path.c_str(), &st) != 0) {
        VANE_LOG(ERROR, kComponent, "openDataFile: stat failed");
        return -1;
    }
    // m_data_length must already come from openIndexFile or setIntervals. After an empty index it
    // is 0 and only an empty data file matches.
    if (static_cast<uint64_t>(st.st_size) != m_data_length) {
        VANE_LOG(ERROR, kComponent,
                 "openDataFile: data file length not match. st_size %llu, m_data_length %llu",
                 static_cast<unsigned long long>(st.st_size),
                 static_cast<unsigned long long>(m_data_length));
        return -1;
    }
    m_data_file = std::fopen(m_data_path.c_str(), "rb+e");
    if (!m_data_file) {
        VANE_LOG(ERROR, kComponent, "openDataFile: data file failed, %d", errno);
        return -1;
    }
    return 0;
}

void IntervalCache::closeDataFile() {
    if (m_data_file) {
        std::fclose(m_data_file);
        m_data_file = nullptr;
    }
}

// The index file is truncated and rewritten whole. With no intervals nothing is written, the file
// is left empty and 0 is returned.
int IntervalCache::flushIndexFile() {
    std::unique_ptr<FILE, int (*)(FILE *)> file(kextcache::openCacheFile(m_index_path, "wb"),
                                                &std::fclose);
    if (!file) {
        VANE_LOG(ERROR, kComponent, "flushIndexFile: fopen failed, %d", errno);
        return -1;
    }
    std::vector<char> bytes(m_intervals.size() * kRecordSize);
    for (size_t i = 0; i < m_intervals.size(); ++i) {
        std::memcpy(bytes.data() + i * kRecordSize, &m_intervals[i].offset, 8);
        std::memcpy(bytes.data() + i * kRecordSize + 8, &m_intervals[i].length, 8);
        std::memcpy(bytes.data() + i * kRecordSize + 16, &m_intervals[i].cache_offset, 8);
    }
    size_t written = bytes.empty() ? 0 : std::fwrite(bytes.data(), 1, bytes.size(), file.get());
    // A failed flush is folded into written = 0, so it reports through the same error path as a
    // short write.
    if (written == bytes.size() && std::fflush(file.get()) != 0)
        written = 0;
    if (written != bytes.size()) {
        VANE_LOG(ERROR, kComponent, "flushIndexFile: fwrite failed, rc = %d, errno = %d",
                 static_cast<int>(written), errno);
        return -1;
    }
    return 0;
}

int IntervalCache::write(uint64_t, uint64_t offset, uint64_t length, const char *buf) {
    if (!buf) {
        VANE_LOG(ERROR, kComponent, "Get write for cache but buffer is null, please check usage");
        return -1;
    }
    m_stat.write_stat.total_count += 1;
    m_stat.write_stat.total_length += length;
    // Example: a region at offset 1000 with length 500 and cache_offset 0, and a write at 1400 of
    // 300 bytes, give start 1400 and end 1500. So 100 bytes from buf + 0 go to position 400, and
    // the last 200 bytes hit no region. Overlapping regions each get their own copy, so one write
    // can add several hits.
    for (const IntervalInfo &region : m_intervals) {
        const uint64_t start = std::max(region.offset, offset);
        const uint64_t end = std::min(region.offset + region.length, offset + length);
        if (start >= end)
            continue;
        const uint64_t position = region.cache_offset + (start - region.offset);
        // A missing data file fails only when some region overlaps; a write that touches no region
        // returns 0.
        if (!m_data_file || !seekTo(m_data_file, position)) {
            VANE_LOG(ERROR, kComponent, "fseek to %llu failed",
                     static_cast<unsigned long long>(position));
            return -1;
        }
        const size_t size = static_cast<size_t>(end - start);
        const size_t written = std::fwrite(buf + (start - offset), 1, size, m_data_file);
        if (written != size) {
            VANE_LOG(ERROR, kComponent, "write: fwrite not match %zu %llu, errno = %d", written,
                     static_cast<unsigned long long>(size), errno);
            return -1;
        }
        m_stat.write_stat.hit_count += 1;
        m_stat.write_stat.hit_length += size;
    }
    return 0;
}

// Returns 1 with `got` set on a hit, 0 on a miss and -1 on error. The first region in list order
// that holds all of [offset, offset + length) wins. Failing that, the first one that holds
// [offset, offset + minLength) wins, so a hit reads either length or minLength bytes and never a
// size in between.
int IntervalCache::read(uint64_t offset, uint64_t length, uint64_t minLength, uint64_t &got,
                        char *buf) {
    if (!buf) {
        VANE_LOG(ERROR, kComponent, "Get read for cache but buffer is null, please check usage");
        return -1;
    }
    m_stat.read_stat.total_count += 1;
    auto holds = [offset](const IntervalInfo &region, uint64_t size) {
        return region.offset <= offset && offset + size <= region.offset + region.length;
    };
    const IntervalInfo *found = nullptr;
    uint64_t size = length;
    for (const IntervalInfo &region : m_intervals) {
        if (holds(region, length)) {
            found = &region;
            break;
        }
    }
    // Example: a region at offset 0 with length 1000, and a read at 900 with length 200 and
    // minLength 100. 1100 > 1000 fails the first pass, 1000 <= 1000 holds in this one, so 100
    // bytes are read from cache_offset + 900.
    if (!found) {
        size = minLength;
        for (const IntervalInfo &region : m_intervals) {
            if (holds(region, minLength)) {
                found = &region;
                break;
            }
        }
    }
    // On a miss minLength is still added to total_length.
    m_stat.read_stat.total_length += size;
    if (!found)
        return 0;
    const uint64_t position = found->cache_offset + (offset - found->offset);
    // Seeking before each transfer also meets C's rule that a stream open for update needs a seek
    // between a write and a read.
    if (!m_data_file || !seekTo(m_data_file, position)) {
        VANE_LOG(ERROR, kComponent, "fseek to %llu failed",
                 static_cast<unsigned long long>(position));
        return -1;
    }
    got = size;
    const size_t read = std::fread(buf, 1, static_cast<size_t>(size), m_data_file);
    if (read != size) {
        VANE_LOG(ERROR, kComponent, "read: fread not match %zu %llu, errno = %d", read,
                 static_cast<unsigned long long>(size), errno);
        return -1;
    }
    m_stat.read_stat.hit_count += 1;
    m_stat.read_stat.hit_length += size;
    return 1;
}

int IntervalCache::update(uint64_t, uint64_t, uint64_t, const char *) {
    return 0;
}

// Each region is read in 2 MiB pieces from its copy and from the image at the same disk offset;
// the first difference, short read or failed seek returns -1. Example: a 5 MiB region is compared
// as 2, 2 and 1 MiB. An image that ends before a region's end fails with a short read.
int IntervalCache::check(const std::string &imagePath) {
    VANE_LOG(INFO, kComponent, "start check interval cache");
    std::unique_ptr<FILE, int (*)(FILE *)> image(std::fopen(imagePath.c_str(), "rbe"),
                                                 &std::fclose);
    if (!image) {
        VANE_LOG(ERROR, kComponent, "cannot open image file");
        return -1;
    }
    std::vector<char> cached(kCheckPiece);
    std::vector<char> original(kCheckPiece);
    for (const IntervalInfo &region : m_intervals) {
        const uint64_t end = region.offset + region.length;
        for (uint64_t p = region.offset; p < end; p += kCheckPiece) {
            const uint64_t n = std::min(kCheckPiece, end - p);
            const uint64_t position = region.cache_offset + (p - region.offset);
            std::fill(cached.begin(), cached.end(), 0);
            std::fill(original.begin(), original.end(), 0);
            if (!m_data_file || !seekTo(m_data_file, position)) {
                VANE_LOG(ERROR, kComponent, "seek set to interval cache failed");
                return -1;
            }
            size_t got = std::fread(cached.data(), 1, static_cast<size_t>(n), m_data_file);
            if (got != n) {
                VANE_LOG(ERROR, kComponent, "read: fread cache not match %zu %llu, errno = %d", got,
                         static_cast<unsigned long long>(n), errno);
                return -1;
            }
            if (!seekTo(image.get(), p)) {
                VANE_LOG(ERROR, kComponent, "seek set to image failed");
                return -1;
            }
            got = std::fread(original.data(), 1, static_cast<size_t>(n), image.get());
            if (got != n) {
                VANE_LOG(ERROR, kComponent, "read: fread image not match %zu %llu, errno = %d", got,
                         static_cast<unsigned long long>(n), errno);
                return -1;
            }
            if (std::memcmp(cached.data(), original.data(), static_cast<size_t>(n)) != 0) {
                VANE_LOG(ERROR, kComponent,
                         "ERR!!mem not same in image in interval offset %llu, length %llu, "
                         "cache_offset %llu, read offset %llu, read length:%llu, read "
                         "cache_offset:%llu",
                         static_cast<unsigned long long>(region.offset),
                         static_cast<unsigned long long>(region.length),
                         static_cast<unsigned long long>(region.cache_offset),
                         static_cast<unsigned long long>(p), static_cast<unsigned long long>(n),
                         static_cast<unsigned long long>(position));
                return -1;
            }
        }
    }
    VANE_LOG(INFO, kComponent, "check interval cache success");
    return 0;
}

// One tab-separated line per region: offset, length, cache offset.
std::string IntervalCache::toString() {
    std::string text = "IntervalCache\n";
    for (const IntervalInfo &region : m_intervals) {
        text += std::to_string(region.offset) + "\t" + std::to_string(region.length) + "\t" +
                std::to_string(region.cache_offset) + "\n";
    }
    return text;
}

std::string IntervalCache::toDetailString() {
    return std::string();
}

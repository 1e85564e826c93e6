/*
 * Keeps copies of disk ranges as one file per range, named "<offset>_<length>" in the data folder.
 * A std::list of Interval holds the ranges newest first, and a std::map from start offset to list
 * iterator finds them by position. update stores a fetched range at the list's front after rotate
 * evicts from the back to stay within m_max_usage. write patches in place every stored copy its
 * range overlaps, and read serves bytes from one copy. openIndexFile and flushIndexFile load and
 * save the list as 16-byte records, and every path that adds or evicts a range adjusts
 * m_stat.usage by that range's length.
 */
#include "kext/cache/lru_cache.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/lib/log/logger.h"
#include "kext/cache/cache_file.h"

namespace {

// Tag passed to every log call and to readIndexFile.
const char *const kComponent = "default_component";
// One index record: the offset, then the length, each 8 bytes in native byte order.
const uint64_t kRecordSize = 2 * sizeof(uint64_t);
// Size of each of the two buffers check compares at a time, so its memory stays at 4 MiB whatever
// a range's length.
const uint64_t kCheckPiece = 2 * 1024 * 1024;

using FilePtr = std::unique_ptr<FILE, int (*)(FILE *)>;

// fseeko takes a signed off_t, so a position above INT64_MAX is refused here instead of being cast
// to a negative offset.
bool seekTo(FILE *file, uint64_t position) {
    return position <= static_cast<uint64_t>(INT64_MAX) &&
           fseeko(file, static_cast<off_t>(position), SEEK_SET) == 0;
}

// Casts for the %llu and %lld formats, whose argument types need not be the same type as uint64_t.
unsigned long long ull(uint64_t value) {
    return static_cast<unsigned long long>(value);
}
long long sll(uint64_t value) {
    return static_cast<long long>(value);
}

} // namespace

// Only stores the paths; nothing is read from disk until openIndexFile.
LRUCache::LRUCache(const std::string &indexPath, const std::string &dataFolder)
    : m_index_path(indexPath), m_data_folder(dataFolder) {}

// Replaces the in-memory state with the index file's records in file order, which keeps the
// newest-first order flushIndexFile wrote. Usage, list and map are cleared first, so a failed read
// leaves an empty cache, and a bad tail leaves the whole records read before it. Example: 40 bytes
// give records at 0 and 16; at 32 only 8 bytes remain, the loop stops with at = 32, not 40, and -1
// is returned with two entries kept.
int LRUCache::openIndexFile() {
    m_stat.usage = 0;
    m_entries.clear();
    m_offset_map.clear();
    std::vector<char> bytes;
    if (kextcache::readIndexFile(m_index_path, kComponent, bytes) != 0)
        return -1;
    size_t at = 0;
    // bytes.size() - at cannot wrap around, because at only grows while a whole record remains.
    for (; bytes.size() - at >= kRecordSize; at += kRecordSize) {
        Interval interval;
        std::memcpy(&interval.offset, bytes.data() + at, 8);
        std::memcpy(&interval.length, bytes.data() + at + 8, 8);
        m_entries.push_back(interval);
        m_offset_map[interval.offset] = std::prev(m_entries.end());
        m_stat.usage += interval.length;
    }
    if (at != bytes.size()) {
        VANE_LOG(ERROR, kComponent, "openIndexFile: last section size not match");
        return -1;
    }
    return 0;
}

// Rewrites the whole index from the list, front (newest) first, so openIndexFile restores the same
// order. Example: entries [4096, 8192] then [0, 4096] give the 32 bytes 4096, 8192, 0, 4096 as
// native u64s. An empty list leaves an empty file.
int LRUCache::flushIndexFile() {
    FilePtr file(kextcache::openCacheFile(m_index_path, "wb"), &std::fclose);
    if (!file) {
        VANE_LOG(ERROR, kComponent, "flushIndexFile: fopen failed, %d", errno);
        return -1;
    }
    std::vector<char> bytes;
    bytes.reserve(m_entries.size() * kRecordSize);
    for (const Interval &interval : m_entries) {
        const char *offset = reinterpret_cast<const char *>(&interval.offset);
        const char *length = reinterpret_cast<const char *>(&interval.length);
        bytes.insert(bytes.end(), offset, offset + 8);
        bytes.insert(bytes.end(), length, length + 8);
    }
    // fwrite is skipped for an empty buffer; written is then 0, which equals the size 0 and counts
    // as success.
    size_t written = bytes.empty() ? 0 : std::fwrite(bytes.data(), 1, bytes.size(), file.get());
    // Flushing here makes a buffered write error show up as a failure before the file is closed by
    // fclose, whose result is not looked at.
    if (written == bytes.size() && std::fflush(file.get()) != 0)
        written = 0;
    if (written != bytes.size()) {
        VANE_LOG(ERROR, kComponent, "flushIndexFile: fwrite failed, rc = %d, errno = %d",
                 static_cast<int>(written), errno);
        return -1;
    }
    return 0;
}

// Reloads the index from disk, replacing the current entries and usage, then appends one name per
// entry. The prefix is fixed rather than taken from m_data_folder, so the names are relative to
// the folder holding the disk's cache files. On failure nothing is appended.
int LRUCache::listDataFile(std::vector<std::string> &names) {
    if (openIndexFile() != 0) {
        VANE_LOG(ERROR, kComponent, "Cannot reload index in '%s'", m_index_path.c_str());
        return -1;
    }
    for (const Interval &interval : m_entries) {
        names.push_back("lru_data_folder/" + std::to_string(interval.offset) + "_" +
                        std::to_string(interval.length));
    }
    return 0;
}

// The file name encodes the range, so check can recover offset and length from a directory listing
// alone.
std::string LRUCache::getSlotPath(const Interval &interval) const {
    return m_data_folder + "/" + std::to_string(interval.offset) + "_" +
           std::to_string(interval.length);
}

FILE *LRUCache::openDataFile(const Interval &interval, const char *mode) {
    const std::string path = getSlotPath(interval);
    // Only the first mode character is inspected: any mode starting with 'w' takes the create
    // path, and anything else takes the read path.
    if (mode[0] == 'w') {
        // Removed rather than truncated: the new copy never shares its inode
        // with a file left behind at that path.
        ::unlink(path.c_str());
        return kextcache::openCacheFile(path, mode);
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        VANE_LOG(ERROR, kComponent, "Failed to stat '%s', errno = %d", path.c_str(), errno);
        return nullptr;
    }
    // A size mismatch returns null just as a missing file does, so callers treat a file cut short
    // (for example from 8192 to 4096 bytes) as a lost copy.
    if (static_cast<uint64_t>(st.st_size) != interval.length) {
        VANE_LOG(ERROR, kComponent, "openDataFile for '%s' length not match %llu != %llu",
                 path.c_str(), ull(static_cast<uint64_t>(st.st_size)), ull(interval.length));
        return nullptr;
    }
    return std::fopen(path.c_str(), (std::string(mode) + "e").c_str());
}

// The length and path are taken from the node before it is erased, and the map slot is removed
// before the list node it points to.
void LRUCache::evict(Entry entry) {
    m_stat.usage -= entry->length;
    ::unlink(getSlotPath(*entry).c_str());
    m_offset_map.erase(entry->offset);
    m_entries.erase(entry);
}

void LRUCache::rotate(uint64_t length) {
    // Evicts from the back, where the oldest store sits. Example: with a budget of 8 MiB and eight
    // 1 MiB ranges, a length of 1 MiB gives 8 + 1 > 8 and evicts one, then 7 + 1 fits and the loop
    // stops. A length above the budget by itself evicts everything, and the loop ends on the empty
    // list.
    while (m_stat.usage + length > m_max_usage && !m_entries.empty())
        evict(std::prev(m_entries.end()));
}

// Writes the buffer into every stored copy overlapping [offset, offset + length) without adding or
// reordering entries; the only removal is the eviction of a copy whose file is missing or has the
// wrong size. The call is counted on the total side before any refusal.
int LRUCache::write(uint64_t seqId, uint64_t offset, uint64_t length, const char *buf) {
    if (!buf) {
        VANE_LOG(ERROR, kComponent, "Get write for cache but buffer is null, please check usage");
        return -1;
    }
    m_stat.write_stat.total_count += 1;
    m_stat.write_stat.total_length += length;
    // A seqId of 0 skips the ordering check and resets m_latest_seq_id to 0, so a following update
    // with any seqId passes its own check.
    if (seqId != 0 && m_latest_seq_id >= seqId) {
        VANE_LOG(
            ERROR, kComponent,
            "latest seq id %lld is not smaller than current %lld, offset=[%lld], length=[%lld]",
            sll(m_latest_seq_id), sll(seqId), sll(offset), sll(length));
        return -1;
    }
    m_latest_seq_id = seqId;
    const uint64_t end = offset + length;
    // The scan starts from the lowest offset because a copy starting before `offset` can still
    // reach into the range. Copies starting at or after `end` cannot overlap, and the map's
    // ordering lets the scan stop at the first of them.
    for (auto it = m_offset_map.begin(); it != m_offset_map.end() && it->first < end;) {
        const Entry entry = it->second;
        // Advanced before the body, so that evict, which erases this map node, does not invalidate
        // the loop iterator.
        ++it;
        // Overlap in disk coordinates. Example: copy [4096, 12288), write [6144, 14336): start
        // 6144, stop 12288, size 6144, written at position 2048 of the file from buf + 0.
        const uint64_t start = std::max(entry->offset, offset);
        const uint64_t stop = std::min(entry->offset + entry->length, end);
        if (start >= stop)
            continue;
        const size_t size = static_cast<size_t>(stop - start);
        m_stat.write_stat.hit_count += 1;
        m_stat.write_stat.hit_length += size;
        FilePtr file(openDataFile(*entry, "rb+"), &std::fclose);
        if (!file) {
            VANE_LOG(ERROR, kComponent, "openDataFile failed with mode rb+, errno = %d", errno);
            // A copy whose file is gone cannot go stale: forget the range
            // instead of failing the disk's write.
            evict(entry);
            continue;
        }
        // start lies inside both ranges, so position falls within the file and start - offset
        // falls within buf.
        const uint64_t position = start - entry->offset;
        if (!seekTo(file.get(), position)) {
            VANE_LOG(ERROR, kComponent, "fseek to write offset %llu failed", ull(position));
            return -1;
        }
        size_t written = std::fwrite(buf + (start - offset), 1, size, file.get());
        if (written == size && std::fflush(file.get()) != 0)
            written = 0;
        if (written != size) {
            VANE_LOG(ERROR, kComponent, "write: fwrite not match %zu %llu, errno = %d", written,
                     ull(size), errno);
            return -1;
        }
    }
    return 0;
}

// The length argument is unused: only minLength bytes are served, from a single copy, and only if
// that copy covers all of them.
int LRUCache::read(uint64_t offset, uint64_t, uint64_t minLength, uint64_t &got, char *buf) {
    if (!buf) {
        VANE_LOG(ERROR, kComponent, "Get read for cache but buffer is null, please check usage");
        return -1;
    }
    m_stat.read_stat.total_count += 1;
    m_stat.read_stat.total_length += minLength;
    // Needed before the lookup: with no entries, begin is end and dereferencing it is undefined.
    if (m_entries.empty())
        return 0;
    // upper_bound gives the first start above offset, and stepping back gives the greatest start
    // not above it. When every start is above offset, it stays at begin and the check below
    // rejects it. Example: with starts 0 and 4096, offset 8192 picks 4096, even where the copy at
    // 0 would cover the bytes.
    auto it = m_offset_map.upper_bound(offset);
    if (it != m_offset_map.begin())
        --it;
    const Entry entry = it->second;
    // Example: copy [4096, 12288), offset 8192, minLength 65536 gives 12288 < 73728, so a miss.
    if (entry->offset > offset || entry->offset + entry->length < offset + minLength)
        return 0;
    FilePtr file(openDataFile(*entry, "rb"), &std::fclose);
    if (!file) {
        VANE_LOG(ERROR, kComponent, "openDataFile failed with mode rb, errno = %d", errno);
        // The copy is lost (the daemon stopped before the index was written,
        // or the file was cut short): fetch it again rather than fail.
        evict(entry);
        return 0;
    }
    const uint64_t position = offset - entry->offset;
    if (!seekTo(file.get(), position)) {
        VANE_LOG(ERROR, kComponent, "fseek to %llu failed", ull(position));
        return -1;
    }
    const size_t size = static_cast<size_t>(minLength);
    const size_t read = std::fread(buf, 1, size, file.get());
    if (read != size) {
        VANE_LOG(ERROR, kComponent, "read: fread not match %zu %llu, errno = %d", read, ull(size),
                 errno);
        return -1;
    }
    // Hits are counted only after all the bytes were read.
    m_stat.read_stat.hit_count += 1;
    m_stat.read_stat.hit_length += minLength;
    got = minLength;
    return 1;
}

// Stores a fetched range as the newest copy. The counters, hit side included, are bumped before
// the sequence check, so a dropped update is still counted. A nonzero seqId not above the last
// write's is dropped with 0, not -1. update never changes m_latest_seq_id.
int LRUCache::update(uint64_t seqId, uint64_t offset, uint64_t length, const char *buf) {
    if (!buf) {
        VANE_LOG(ERROR, kComponent, "Get update for cache but buffer is null, please check usage");
        return -1;
    }
    m_stat.update_stat.total_count += 1;
    m_stat.update_stat.total_length += length;
    m_stat.update_stat.hit_count += 1;
    m_stat.update_stat.hit_length += length;
    const auto existing = m_offset_map.find(offset);
    if (seqId != 0 && m_latest_seq_id >= seqId) {
        VANE_LOG(WARNING, kComponent,
                 "latest seq id %lld is not smaller than current %lld, offset=[%lld], "
                 "length=[%lld], dropping",
                 sll(m_latest_seq_id), sll(seqId), sll(offset), sll(length));
        return 0;
    }
    if (existing != m_offset_map.end()) {
        // The same range fetched again replaces its copy; only a shorter one
        // is refused, since it would drop bytes the copy still serves.
        if (existing->second->length > length) {
            VANE_LOG(ERROR, kComponent, "shrink interval is impossible");
            return -1;
        }
        evict(existing->second);
    }
    // rotate runs after any old copy is evicted, so its bytes count as free. The new entry goes to
    // the front, the end rotate reaches last.
    rotate(length);
    m_entries.push_front(Interval{offset, length});
    m_offset_map[offset] = m_entries.begin();
    m_stat.usage += length;
    FilePtr file(openDataFile(m_entries.front(), "wb"), &std::fclose);
    if (!file) {
        VANE_LOG(ERROR, kComponent, "openDataFile failed with modev wb, errno = %d", errno);
        return -1;
    }
    // fwrite is skipped for a zero length, which leaves an empty file.
    size_t written = length == 0 ? 0 : std::fwrite(buf, 1, static_cast<size_t>(length), file.get());
    if (written == length && std::fflush(file.get()) != 0)
        written = 0;
    if (written != length) {
        VANE_LOG(ERROR, kComponent, "write: fwrite not match %zu %llu, errno = %d", written,
                 ull(length), errno);
        return -1;
    }
    return 0;
}

// Walks the data folder's directory entries rather than the in-memory list, so every file named
// like a range is compared, listed or not. A folder that cannot be opened counts as success. The
// image is positioned at each file's offset, and both files are then read in step, one piece at a
// time.
int LRUCache::check(const std::string &imagePath) {
    VANE_LOG(INFO, kComponent, "start check lru cache");
    FilePtr image(std::fopen(imagePath.c_str(), "rbe"), &std::fclose);
    if (!image) {
        VANE_LOG(ERROR, kComponent, "cannot open image file");
        return -1;
    }
    std::unique_ptr<DIR, int (*)(DIR *)> folder(::opendir(m_data_folder.c_str()), &::closedir);
    if (folder) {
        std::vector<char> cached(kCheckPiece);
        std::vector<char> original(kCheckPiece);
        while (const dirent *item = ::readdir(folder.get())) {
            const std::string name = item->d_name;
            if (name == "." || name == "..")
                continue;
            unsigned long long offset = 0;
            unsigned long long length = 0;
            // Only files named like a cached range are copies of the disk.
            if (std::sscanf(name.c_str(), "%llu_%llu", &offset, &length) != 2)
                continue;
            const std::string path = m_data_folder + "/" + name;
            FilePtr file(std::fopen(path.c_str(), "rbe"), &std::fclose);
            if (!file) {
                VANE_LOG(ERROR, kComponent, "cannot open cache file '%s', errno %d", path.c_str(),
                         errno);
                return -1;
            }
            if (!seekTo(image.get(), offset)) {
                VANE_LOG(ERROR, kComponent, "seek set to interval cache failed");
                return -1;
            }
            // Compared piece by piece: a range may be as large as the budget.
            for (unsigned long long done = 0; done < length;) {
                // The smaller of 2 MiB and what remains. Example: a length of 2101248 reads
                // 2097152 bytes, then 4096.
                const size_t n =
                    static_cast<size_t>(std::min<unsigned long long>(kCheckPiece, length - done));
                size_t got = std::fread(cached.data(), 1, n, file.get());
                if (got != n) {
                    VANE_LOG(ERROR, kComponent, "read: fread cache not match %zu %llu, errno = %d",
                             got, length, errno);
                    return -1;
                }
                got = std::fread(original.data(), 1, n, image.get());
                if (got != n) {
                    VANE_LOG(ERROR, kComponent, "read: fread image not match %zu %llu, errno = %d",
                             got, length, errno);
                    return -1;
                }
                if (std::memcmp(cached.data(), original.data(), n) != 0) {
                    VANE_LOG(ERROR, kComponent,
                             "ERR!!mem not same in image offset %llu, length:%llu", offset, length);
                    return -1;
                }
                done += n;
            }
        }
    }
    VANE_LOG(INFO, kComponent, "check lru cache success");
    return 0;
}

// Reports only the budget, not usage or entries.
std::string LRUCache::toString() {
    return "LRUCache\nm_max_usage: " + std::to_string(m_max_usage) + "\n";
}

// One "offset length" line per entry, newest first, which is the order eviction runs in reverse.
std::string LRUCache::toDetailString() {
    std::string text = "LRUCache\n";
    for (const Interval &interval : m_entries)
        text += std::to_string(interval.offset) + " " + std::to_string(interval.length) + "\n";
    return text;
}

/*
 * Serves 4096-byte reads of one image from a CacheManager stored in a per-image folder under a
 * base path. On a miss it fetches READ_AHEAD_SIZE bytes from the containing block start and caches
 * each CACHE_DATA_SIZE block on the way, except blocks this version already holds. update keeps a
 * cached block in step with a 4 KiB write, checkpoint saves the cache and drop discards it. Static
 * helpers clip data ranges to a span and create the cache folders with owner-only permissions.
 */
#include "backup_buffer/read_buffer.h"

#include "backup_buffer/cache_manager.h"
#include "backup_buffer/cache_meta_lru.h"
#include "backup_buffer/dedup_error.h"
#include "core/lib/path/path.h"
#include "macsim/host_root.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace DedupEngine {

const char *const CACHE_FOLDER = "@read_cache";
const char *const MAC_CACHE_VOLUME = "/Library/Norvane/Halcyra/Halcyra_Reserved";

std::string macCacheVolume() {
    return macsim::hostPath(MAC_CACHE_VOLUME);
}

namespace {

void checkReadArguments(uint64_t offset, size_t length) {
    // Both read and update accept only exactly READ_SIZE bytes at a READ_SIZE-aligned offset: 8192
    // passes, 8200 throws.
    if (offset % READ_SIZE != 0) {
        DEDUP_THROW(InvalidArgument, "offset: %llu is not 4k-aligned",
                    static_cast<unsigned long long>(offset));
    }
    if (length != READ_SIZE) {
        DEDUP_THROW(InvalidArgument, "size[%u] should be %u", static_cast<unsigned>(length),
                    static_cast<unsigned>(READ_SIZE));
    }
}

} // namespace

ReadBuffer::ReadBuffer(const vanenvk::Path &base, const std::string &imageName, const uint64_t &cur,
                       const uint64_t &ref, FetchFunction fetch)
    : m_fetch(std::move(fetch)) {
    // The cache lives at base/CACHE_FOLDER/imageName; prepareDir creates the folders above it and
    // returns that path for CacheManager.
    const std::string relative = vanenvk::Path::createPath(CACHE_FOLDER).join(imageName).str();
    const vanenvk::Path path = vanenvk::Path::normalize(prepareDir(base, relative));
    m_cache = std::make_unique<CacheManager>(path, cur, ref);
}

ReadBuffer::~ReadBuffer() = default;

ReadResult ReadBuffer::read(uint64_t offset, char *buffer, size_t length) {
    checkReadArguments(offset, length);
    // Whether this version holds the block decides the flag passed to get. A hit is reported as
    // READ_SIZE bytes, all from the read cache.
    const bool newVersion = m_cache->has(offset, false);
    if (m_cache->get(offset, buffer, READ_SIZE, !newVersion)) {
        return {READ_SIZE, DataRanges{DataRange{offset, READ_SIZE, DATA_SRC_READ_CACHE}}};
    }
    return loadAfterMiss(offset, buffer);
}

ReadResult ReadBuffer::loadAfterMiss(uint64_t offset, char *buffer) {
    if (!m_fetch) {
        // Without a fetch function a miss yields no bytes and leaves `buffer` untouched.
        return {0, DataRanges()};
    }
    const uint64_t blockStart = alignment_to_cache_offset(offset);
    std::vector<char> &fetched = m_fetched;
    // Zeros where a short answer leaves the buffer untouched, as a new one had.
    fetched.assign(READ_AHEAD_SIZE, '\0');
    const ReadResult got = m_fetch(blockStart, fetched.data(), READ_AHEAD_SIZE);
    // Clamped so a fetch that overreports its length cannot make the loop step past the scratch
    // buffer.
    const size_t delivered = std::min(got.first, READ_AHEAD_SIZE);
    std::vector<char> partial;
    for (size_t i = 0; i < delivered; i += CACHE_DATA_SIZE) {
        // A block of this version already cached may hold writes the server
        // has not received yet: what was fetched must not replace it.
        if (m_cache->has(blockStart + i, false)) {
            continue;
        }
        const char *piece = fetched.data() + i;
        // A trailing block the fetch only partly delivered is padded with zeros to a whole
        // CACHE_DATA_SIZE before caching.
        if (delivered - i < CACHE_DATA_SIZE) {
            partial.assign(CACHE_DATA_SIZE, '\0');
            std::memcpy(partial.data(), piece, delivered - i);
            piece = partial.data();
        }
        m_cache->set(blockStart + i, piece, CACHE_DATA_SIZE);
    }
    // Copies from the zero-filled scratch, so bytes past what arrived read as zeros while
    // READ_SIZE is still reported. Only the ranges are clipped to this 4 KiB.
    std::memcpy(buffer, fetched.data() + (offset - blockStart), READ_SIZE);
    return {READ_SIZE, extractDataRange(offset, READ_SIZE, got.second)};
}

void ReadBuffer::update(uint64_t offset, const char *data, size_t length) {
    checkReadArguments(offset, length);
    if (m_cache->update(offset, data, READ_SIZE)) {
        return;
    }
    // A block that is not cached is not created by a write; only an existing copy is patched.
    if (!m_cache->has(offset, true)) {
        return;
    }
    const uint64_t blockStart = alignment_to_cache_offset(offset);
    std::vector<char> block(CACHE_DATA_SIZE);
    if (!m_cache->get(blockStart, block.data(), CACHE_DATA_SIZE, true)) {
        return;
    }
    // Patches the 4 KiB inside the whole block and stores the block back.
    std::memcpy(block.data() + (offset - blockStart), data, READ_SIZE);
    m_cache->set(blockStart, block.data(), CACHE_DATA_SIZE);
}

bool ReadBuffer::checkpoint() {
    return m_cache->save();
}

void ReadBuffer::drop() {
    m_cache->drop();
}

DataRanges ReadBuffer::extractDataRange(uint64_t offset, uint64_t length,
                                        const DataRanges &ranges) {
    DataRanges result;
    const uint64_t end = offset + length;
    for (const DataRange &range : ranges) {
        // Assumes the ranges are sorted by offset: the first one that starts at or past the end
        // stops the scan. Ranges [0,8192) and [8192,16384) clipped to 4096 for 8192 bytes give
        // [4096,8192) and [8192,12288).
        if (range.offset >= end) {
            break;
        }
        if (range.offset + range.length <= offset || range.type == DATA_SRC_NONE) {
            continue;
        }
        const uint64_t start = std::max(range.offset, offset);
        const uint64_t stop = std::min(range.offset + range.length, end);
        result.push_back(DataRange{start, stop - start, range.type});
    }
    return result;
}

std::string ReadBuffer::prepareDir(const vanenvk::Path &base, const std::string &file) {
    const vanenvk::Path normalBase = vanenvk::Path::normalize(base.str());
    if (!normalBase.isAbsPath() || file.empty()) {
        DEDUP_THROW(InvalidArgument, "Invalid path base[%s], file[%s]", base.c_str(), file.c_str());
    }
    const vanenvk::Path normalFile = vanenvk::Path::normalize(file);
    // Only the folders above the file are created; the returned path names the file itself.
    mkdirRecursive(normalBase, normalFile.dirname().str());
    return vanenvk::Path(normalBase).join(normalFile).str();
}

std::string ReadBuffer::mkdirRecursive(const vanenvk::Path &base, const std::string &relDir) {
    const vanenvk::Path normalBase = vanenvk::Path::normalize(base.str());
    if (!normalBase.isAbsPath() || relDir.empty()) {
        DEDUP_THROW(InvalidArgument, "Invalid path base[%s], relDir[%s]", base.c_str(),
                    relDir.c_str());
    }
    const vanenvk::Path target = vanenvk::Path(normalBase).join(vanenvk::Path::normalize(relDir));
    std::vector<std::string> missing;
    vanenvk::Path walk = target;
    // Climbs from the target toward base and stops at the first existing entry. lstat does not
    // follow links, so a symlink on the way counts as a non-directory and throws.
    while (walk.str().size() > normalBase.str().size()) {
        struct stat info {};
        if (::lstat(walk.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode)) {
                DEDUP_THROW(InvalidArgument, "path[%s] exists but not directory", walk.c_str());
            }
            break;
        }
        if (errno != ENOENT) {
            DEDUP_THROW_ERRNO("failed to stat[%s]", walk.c_str());
        }
        missing.push_back(walk.basename().str());
        walk = walk.dirname();
    }
    // `walk` is now the deepest existing ancestor, so the missing folders are created top down.
    for (auto name = missing.rbegin(); name != missing.rend(); ++name) {
        walk.join(*name);
        // The cache holds the user's disk content: owner only.
        if (::mkdir(walk.c_str(), 0700) != 0 && errno != EEXIST) {
            DEDUP_THROW_ERRNO("failed to create directory[%s]", walk.c_str());
        }
    }
    return target.str();
}

} // namespace DedupEngine

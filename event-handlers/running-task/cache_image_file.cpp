/*
 * Writes one image into a pair of cache files and answers reads of what was written so far. create
 * opens the pair through CachedManager and a separate read descriptor on its data file. write
 * appends records through the pair and notes in m_extents where each image range lies in the data
 * file. read flushes the pair, then preads from those positions. The cacheimages functions keep a
 * process-wide map from image name to open file, and the free functions copy finished paths and
 * digests into snapshot records.
 */
#include "event-handlers/running-task/cache_image_file.h"

#include "cache/cached_file_pair.h"
#include "cache/cached_manager.h"
#include "core/lib/encoding/encoding.h"
#include "core/lib/log/logger.h"
#include "lib/file-op/file_op.h"
#include "lib/protocol/pobject.h"
#include "system-db/system-db-data.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

const char kComponent[] = "running_task_backup";

// A segment record carries at most this many bytes (its buffer's size is
// 32 bits).
constexpr uint64_t kSegmentMax = 64ull << 20;

} // namespace

CacheImageFile::CacheImageFile() = default;

// Closes the descriptor and the pair but leaves both files on disk.
CacheImageFile::~CacheImageFile() {
    std::lock_guard<std::mutex> lock(m_mutex);
    closeLocked();
}

int CacheImageFile::create(const TaskInfo &task, uint64_t snapshotId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Any earlier pair is closed first. Its files stay, because only discard removes files.
    closeLocked();
    CachedFilePair *pair = nullptr;
    const int created = CachedManager::getInstance().createCachedFile(task, snapshotId, "wb", pair);
    if (pair == nullptr) {
        // A failure that still reported 0 becomes -1.
        return created != 0 ? created : -1;
    }
    m_pair.reset(pair);
    m_pair->getFilePaths(m_header, m_data);
    // A separate read-only descriptor lets read pread bytes the pair wrote. read flushes the pair
    // first, so the bytes are in the file.
    m_readFd = ::open(m_data.c_str(), O_RDONLY | O_CLOEXEC);
    if (m_readFd < 0) {
        const int error = errno;
        VANE_LOG(ERROR, kComponent, "open cache data file '%s' for reading failed, error: %d",
                 m_data.c_str(), error);
        // On failure both new files are removed, and open's errno is returned.
        closeLocked();
        FSRemove(m_header);
        FSRemove(m_data);
        return error;
    }
    m_dataEnd = 0;
    m_extents.clear();
    return 0;
}

// Records that image bytes [offset, end) lie at position in the data file, trimming or splitting
// the extents they overlap. Example: with [0,100) at 0, place(40,60,500) trims it to [0,40), keeps
// [60,100) at 60 and inserts [40,60) at 500.
void CacheImageFile::place(uint64_t offset, uint64_t end, uint64_t position) {
    auto it = m_extents.lower_bound(offset);
    if (it != m_extents.begin()) {
        auto before = std::prev(it);
        if (before->second.end > offset) {
            const uint64_t start = before->first;
            const Extent old = before->second;
            before->second.end = offset;
            if (old.end > end) {
                // The tail of an extent that reaches past the new range survives at end. Its data
                // position moves forward by the bytes cut off its front.
                m_extents[end] = Extent{old.end, old.position + (end - start)};
            }
        }
    }
    // Looked up again, because the split above may have added a key. An extent starting inside the
    // range is erased whole, or re-keyed at end when it reaches past it.
    it = m_extents.lower_bound(offset);
    while (it != m_extents.end() && it->first < end) {
        if (it->second.end > end) {
            const uint64_t start = it->first;
            const Extent old = it->second;
            m_extents.erase(it);
            m_extents[end] = Extent{old.end, old.position + (end - start)};
            break;
        }
        it = m_extents.erase(it);
    }
    m_extents[offset] = Extent{end, position};
}

int CacheImageFile::write(uint64_t offset, const char *data, uint64_t length) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Before create or after finish, discard or a failed create, there is no pair and the result
    // is -1.
    if (!m_pair) {
        return -1;
    }
    while (length > 0) {
        // Example: a 150 MiB write becomes records of 64, 64 and 22 MiB.
        const uint64_t piece = std::min(length, kSegmentMax);
        PObject segment;
        segment["offset"] = static_cast<unsigned long long>(offset);
        segment["length"] = static_cast<unsigned long long>(piece);
        segment["used"] = true;
        segment["changed"] = true;
        segment["buffer"] = PObject::buffer_type();
        if (segment["buffer"].asBuffer().assign(data, static_cast<unsigned>(piece)) != 0) {
            // Records written before this failure stay written and placed.
            return ENOMEM;
        }
        const int written = m_pair->writeSegment(segment);
        if (written != 0) {
            return written;
        }
        // An extent is placed only after its record was accepted. Data positions are the running
        // sum of the lengths written, so each record's bytes must follow the previous ones in the
        // data file.
        place(offset, offset + piece, m_dataEnd);
        m_dataEnd += piece;
        offset += piece;
        data += piece;
        length -= piece;
    }
    return 0;
}

int CacheImageFile::read(uint64_t offset, uint64_t length, char *out) {
    // Zeroed before any check, so out holds zeros for gaps and on every early failure.
    std::memset(out, 0, length);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_pair) {
        return -1;
    }
    // Flushing makes the bytes the pair still holds visible to the separate read descriptor.
    const int flushed = m_pair->flush();
    if (flushed != 0) {
        return flushed;
    }
    const uint64_t end = offset + length;
    // Stepping back from upper_bound catches an extent that starts before offset but still covers
    // it.
    auto it = m_extents.upper_bound(offset);
    if (it != m_extents.begin()) {
        --it;
    }
    for (; it != m_extents.end() && it->first < end; ++it) {
        const uint64_t from = std::max(it->first, offset);
        const uint64_t to = std::min(it->second.end, end);
        // The stepped-back extent may end before offset, and then it adds nothing.
        if (from >= to) {
            continue;
        }
        uint64_t done = 0;
        // pread may return fewer bytes than asked, so it repeats. EINTR retries, and a read of
        // zero bytes (end of file before the recorded bytes) fails as EIO.
        while (done < to - from) {
            const ssize_t got =
                ::pread(m_readFd, out + (from - offset) + done, to - from - done,
                        static_cast<off_t>(it->second.position + (from - it->first) + done));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                return got < 0 ? errno : EIO;
            }
            done += static_cast<uint64_t>(got);
        }
    }
    return 0;
}

int CacheImageFile::finish() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_pair) {
        return -1;
    }
    // A close that cannot write what the stream still holds would leave a
    // cut file recorded as whole.
    const int flushed = m_pair->flush();
    // The pair is closed even when the flush failed. The flush's result is what is returned.
    closeLocked();
    return flushed;
}

void CacheImageFile::discard() {
    std::lock_guard<std::mutex> lock(m_mutex);
    closeLocked();
    // Paths exist only once create got them from the pair, so a file that was never created
    // removes nothing.
    if (!m_header.empty()) {
        FSRemove(m_header);
        FSRemove(m_data);
    }
    m_extents.clear();
}

void CacheImageFile::getPaths(std::string &header, std::string &data) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    header = m_header;
    data = m_data;
}

// Callers hold m_mutex. The pair is deinitialized before it is destroyed.
void CacheImageFile::closeLocked() {
    if (m_readFd >= 0) {
        ::close(m_readFd);
        m_readFd = -1;
    }
    if (m_pair) {
        m_pair->deinitialize();
        m_pair.reset();
    }
}

namespace cacheimages {
namespace {

// Function-local statics create the mutex and map on first use, whatever the order of static
// initialization.
std::mutex &setMutex() {
    static std::mutex mutex;
    return mutex;
}

std::map<std::string, std::shared_ptr<CacheImageFile>> &images() {
    static std::map<std::string, std::shared_ptr<CacheImageFile>> set;
    return set;
}

} // namespace

std::shared_ptr<CacheImageFile> open(const std::string &imageName, const TaskInfo &task,
                                     uint64_t snapshotId) {
    std::shared_ptr<CacheImageFile> left;
    {
        std::lock_guard<std::mutex> lock(setMutex());
        auto found = images().find(imageName);
        if (found != images().end()) {
            left = found->second;
            // The old entry leaves the map under the lock, but it is discarded after the lock is
            // released, so its file work does not block other lookups.
            images().erase(found);
        }
    }
    if (left) {
        left->discard();
    }
    auto file = std::make_shared<CacheImageFile>();
    const int created = file->create(task, snapshotId);
    if (created != 0) {
        VANE_LOG(ERROR, kComponent, "Cannot create the cache files of image '%s', error: %d",
                 imageName.c_str(), created);
        // On failure the name has no entry, because the old one was already removed.
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(setMutex());
    images()[imageName] = file;
    return file;
}

std::shared_ptr<CacheImageFile> find(const std::string &imageName) {
    std::lock_guard<std::mutex> lock(setMutex());
    auto found = images().find(imageName);
    return found == images().end() ? nullptr : found->second;
}

void release(const std::string &imageName) {
    std::lock_guard<std::mutex> lock(setMutex());
    // Holders of the shared pointer keep the object alive. Its files are kept.
    images().erase(imageName);
}

void discardAll() {
    std::map<std::string, std::shared_ptr<CacheImageFile>> left;
    {
        std::lock_guard<std::mutex> lock(setMutex());
        // Swapping empties the set under the lock. The discards then run without it.
        left.swap(images());
    }
    for (auto &entry : left) {
        VANE_LOG(INFO, kComponent, "Discard the unfinished cache files of image '%s'",
                 entry.first.c_str());
        entry.second->discard();
    }
}

} // namespace cacheimages

namespace {

// The stored form of a file in the task's cache folder.
std::string storedPath(const TaskInfo &task, const std::string &path) {
    // Example: with uuid "abc", "/cache/abc/img.hdr" becomes the volume's UUID followed by
    // "/abc/img.hdr". The result is empty for an empty uuid, a path without the folder, or a file
    // in a subfolder of it.
    const std::string folder = "/" + task.task_uuid + "/";
    const size_t at = path.rfind(folder);
    if (task.task_uuid.empty() || at == std::string::npos ||
        path.find('/', at + folder.size()) != std::string::npos) {
        return std::string();
    }
    return CachedManager::getInstance().retrieveVolumeUUID(task.cached_volume_name) +
           path.substr(at);
}

} // namespace

bool recordCacheImage(SnapshotInfo &record, const TaskInfo &task, const std::string &imageName,
                      const std::string &header, const std::string &data) {
    const std::string storedHeader = storedPath(task, header);
    const std::string storedData = storedPath(task, data);
    if (storedHeader.empty() || storedData.empty()) {
        VANE_LOG(ERROR, kComponent, "Cache files '%s' and '%s' are not in the task's folder",
                 header.c_str(), data.c_str());
        return false;
    }
    // The digest stored is the header file's MD5, then "=", then the data file's MD5. Both are
    // read from the files as they are now.
    const std::string hash = HashFileMD5(header) + "=" + HashFileMD5(data);
    bool matched = false;
    for (DiskImage &image : record.disk_images) {
        if (image.image_name != imageName) {
            continue;
        }
        // Every interval of every image with that name gets the same paths and digest.
        for (DiskInterval &interval : image.intervals) {
            interval.cached_header_path = storedHeader;
            interval.cached_data_path = storedData;
            interval.file_hash = hash;
        }
        matched = true;
    }
    if (!matched) {
        VANE_LOG(WARNING, kComponent, "The snapshot record %llu has no image '%s'",
                 static_cast<unsigned long long>(record.id), imageName.c_str());
    }
    return matched;
}

// Images are matched by name and intervals by index, up to the shorter list. An interval whose
// source has no header path keeps the target's own values.
void keepCacheImagePaths(const SnapshotInfo &from, SnapshotInfo &to) {
    for (const DiskImage &source : from.disk_images) {
        for (DiskImage &target : to.disk_images) {
            if (target.image_name != source.image_name) {
                continue;
            }
            const size_t count = std::min(source.intervals.size(), target.intervals.size());
            for (size_t i = 0; i < count; ++i) {
                const DiskInterval &kept = source.intervals[i];
                if (kept.cached_header_path.empty()) {
                    continue;
                }
                target.intervals[i].cached_header_path = kept.cached_header_path;
                target.intervals[i].cached_data_path = kept.cached_data_path;
                target.intervals[i].file_hash = kept.file_hash;
            }
        }
    }
}

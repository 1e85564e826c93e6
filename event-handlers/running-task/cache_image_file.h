#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class CachedFilePair;
class SnapshotInfo;
class TaskInfo;

// One image of a backup into the local cache while it is written: its pair
// of cache files (segment records and their bytes) on the task's cache
// volume, and which bytes of the image this run has written, so that the
// virtual disk's reads are answered from them; bytes never written read as
// zeros, as they do on a new image. Thread-safe; results are 0 or an errno
// (-1 without one).
class CacheImageFile {
public:
    CacheImageFile();
    ~CacheImageFile();
    CacheImageFile(const CacheImageFile &) = delete;
    CacheImageFile &operator=(const CacheImageFile &) = delete;

    // A new pair in the task's cache folder.
    int create(const TaskInfo &task, uint64_t snapshotId);
    int write(uint64_t offset, const char *data, uint64_t length);
    int read(uint64_t offset, uint64_t length, char *out);
    // Closes the pair for good; the paths stay.
    int finish();
    // Closes the pair and deletes both files.
    void discard();
    void getPaths(std::string &header, std::string &data) const;

private:
    struct Extent {
        uint64_t end = 0;
        uint64_t position = 0; // of the extent's first byte in the data file
    };
    void place(uint64_t offset, uint64_t end, uint64_t position);
    void closeLocked();

    mutable std::mutex m_mutex;
    std::unique_ptr<CachedFilePair> m_pair;
    std::string m_header;
    std::string m_data;
    int m_readFd = -1;
    uint64_t m_dataEnd = 0;
    // Written extents by first byte, never overlapping: a later write
    // replaces what it covers.
    std::map<uint64_t, Extent> m_extents;
};

// The images of the backup into the cache that runs now, by image name: the
// layout step opens an image's file, the pipeline writes the rest of it.
namespace cacheimages {

// A fresh file for the image; an unfinished one left under the name is
// discarded. Null when the pair cannot be created.
std::shared_ptr<CacheImageFile> open(const std::string &imageName, const TaskInfo &task,
                                     uint64_t snapshotId);
std::shared_ptr<CacheImageFile> find(const std::string &imageName);
// The image is complete: it leaves the set, its files stay.
void release(const std::string &imageName);
// Discards every file still in the set (a run that ended before its images
// were complete).
void discardAll();

} // namespace cacheimages

// Records an image's finished files in every volume entry of the record's
// image of that name, as paths on the task's cache volume ("{volume}/<task
// uuid>/<file>") with the files' digests. False when the record has no such
// image or a path lies outside the task's folder.
bool recordCacheImage(SnapshotInfo &record, const TaskInfo &task, const std::string &imageName,
                      const std::string &header, const std::string &data);
// Copies the recorded cache files of `from`'s images into the same images of
// `to`.
void keepCacheImagePaths(const SnapshotInfo &from, SnapshotInfo &to);

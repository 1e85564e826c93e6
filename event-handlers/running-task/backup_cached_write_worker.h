#pragma once

#include "pipeline/std/pipeline_worker.h"

#include <json/value.h>

#include <chrono>
#include <cstdint>
#include <string>

class BackupContext;
class CachedFilePair;
class PObject;

// A pipeline stage that writes the segments of each image into a pair of
// local cache files and passes every segment on. A marker with
// "init_interval" closes the current image's pair (recording its files in
// the backup's snapshot record) and, with "interval_type" 1, opens the next
// one: a new pair, or for a resumed image the stored files appended to. At
// the end the snapshot record is stored and the event gets the resume
// information of the last image ("current" and "transfer_current"). A
// failure removes the half-written pair and sets the backup's status to
// "error".
class BackupCachedWriteWorker : public PipelineWorker {
public:
    explicit BackupCachedWriteWorker(BackupContext *context);
    ~BackupCachedWriteWorker() override;

    void run() override;

    // Records the pair's files, with their digests, in every volume entry of
    // the context's snapshot record whose path is snapshotPath. False when no
    // entry has that path.
    bool updateCacheFilePath(CachedFilePair *pair, uint64_t snapshotId,
                             const std::string &snapshotPath);
    // Deletes both files of the pair.
    void removeCacheFile(CachedFilePair *pair);
    // The volume token of the cache volume followed by the path from the
    // task uuid on; "" when the path does not contain the task uuid.
    std::string convertPath(const std::string &cacheVolume, const std::string &taskUuid,
                            const std::string &path);

private:
    // Deinitializes the open pair, records its files and frees it.
    void closePair();
    // Opens the pair of the image the marker starts; false when none results.
    bool openPair(const PObject &marker);

    BackupContext *m_context;
    CachedFilePair *m_pair = nullptr;
    std::string m_imageName;
    uint64_t m_snapshotId = 0;
    std::string m_snapshotPath;
    // End offset of the last segment, and the bytes of used, changed segments.
    uint64_t m_current = 0;
    uint64_t m_transfer = 0;
    Json::Value m_resume{Json::objectValue};
    std::chrono::steady_clock::time_point m_lastProgress{};
};

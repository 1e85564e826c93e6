/*
 * Writes the segments of each image into a cache file pair while passing every object down the
 * pipeline. run is driven by "init_interval" markers: each marker calls closePair, which
 * deinitializes the pair and records its files in the context's snapshot record through
 * updateCacheFilePath and convertPath. A new-image marker then calls openPair. Data objects are
 * written only while a pair is open, and the worker tracks the end offset and the transferred
 * bytes. When the loop ends without failure, the snapshot record is stored and the resume JSON is
 * written into the event. On failure, the half-written files are deleted through removeCacheFile.
 */
#include "event-handlers/running-task/backup_cached_write_worker.h"

#include "cache/cached_file_pair.h"
#include "cache/cached_manager.h"
#include "core/lib/encoding/encoding.h"
#include "core/lib/log/logger.h"
#include "lib/file-op/file_op.h"
#include "lib/protocol/pobject.h"
#include "log/activity_log.h"
#include "macsim/clock.h"
#include "macsim/host_root.h"
#include "pipeline/std/pipeline_manager.h"
#include "platform/mac/utilities.h"
#include "system-db/backup_context.h"
#include "system-db/system-db.h"

#include <json/writer.h>

namespace {

const char kComponent[] = "running_task_backup";
// Activity-log types recorded together with the returned error code, when a pair cannot be created
// and when a segment write fails.
const vanenvk::LogType kCreateFailedLog = static_cast<vanenvk::LogType>(7060);
const vanenvk::LogType kWriteFailedLog = static_cast<vanenvk::LogType>(7062);
constexpr int kPopSeconds = 5;
// "interval_type" value whose marker opens a pair. A marker with any other type only closes the
// current pair, so the segments after it are passed on unwritten.
constexpr int kNewImage = 1;
// Minimum gap between progress log lines.
const std::chrono::seconds kProgressEvery(5);

// A missing key counts as false.
bool flag(const PObject &object, const char *key) {
    return object.hasMember(key) && object[key].asBool();
}

// A stored path comes back as the path inside the cache volume: it lies
// under the volume's mount path, not under the daemon's current folder.
std::string onCacheVolume(const TaskInfo &task, const std::string &path) {
    // Empty paths, absolute paths and tasks without a cache mount path are returned unchanged. For
    // example, "uuid/a.hdr" with mount "/Volumes/C" becomes hostPath("/Volumes/C") +
    // "/uuid/a.hdr".
    if (path.empty() || path[0] == '/' || task.cached_mount_path.empty()) {
        return path;
    }
    return macsim::hostPath(task.cached_mount_path) + "/" + path;
}

void insertErrorCodeLog(vanenvk::LogType type, int code) {
    Json::Value params;
    params["error_code"] = std::to_string(code);
    InsertActivityLog(type, params, false, true);
}

} // namespace

BackupCachedWriteWorker::BackupCachedWriteWorker(BackupContext *context) : m_context(context) {}

// A pair still held here is freed without being deinitialized or recorded.
BackupCachedWriteWorker::~BackupCachedWriteWorker() {
    delete m_pair;
}

std::string BackupCachedWriteWorker::convertPath(const std::string &cacheVolume,
                                                 const std::string &taskUuid,
                                                 const std::string &path) {
    // An empty uuid would make find return 0 and match any path, so it is treated as not found.
    // For example, with uuid "u1", "/mnt/x/u1/1.hdr" becomes the volume token, the separator and
    // "u1/1.hdr".
    const size_t found = taskUuid.empty() ? std::string::npos : path.find(taskUuid);
    if (found == std::string::npos) {
        VANE_LOG(ERROR, kComponent, "Can't obtain relative path of path '%s' with task uuid '%s'",
                 path.c_str(), taskUuid.c_str());
        return std::string();
    }
    return CachedManager::getInstance().retrieveVolumeUUID(cacheVolume) + getSystemPathsSlash() +
           path.substr(found);
}

void BackupCachedWriteWorker::removeCacheFile(CachedFilePair *pair) {
    std::string header;
    std::string data;
    pair->getFilePaths(header, data);
    FSRemove(header);
    FSRemove(data);
}

bool BackupCachedWriteWorker::updateCacheFilePath(CachedFilePair *pair, uint64_t snapshotId,
                                                  const std::string &snapshotPath) {
    std::string header;
    std::string data;
    pair->getFilePaths(header, data);
    VANE_LOG(INFO, kComponent, "Update cached file path for snapshot id '%llu', path '%s' in DB",
             static_cast<unsigned long long>(snapshotId), snapshotPath.c_str());
    const std::string cacheVolume = m_context->getTaskInfo().cached_volume_name;
    // The changes are made on a copy of the record, which is written back into the context only
    // when some entry matched. snapshotId appears only in the log lines.
    SnapshotInfo record = m_context->getSnapshotInfo();
    bool matched = false;
    for (DiskImage &image : record.disk_images) {
        for (DiskInterval &volume : image.intervals) {
            if (volume.path != snapshotPath) {
                continue;
            }
            volume.cached_header_path = convertPath(cacheVolume, record.task_uuid, header);
            volume.cached_data_path = convertPath(cacheVolume, record.task_uuid, data);
            // The stored digest is the header file's MD5 and the data file's MD5 joined by "=".
            volume.file_hash = HashFileMD5(header) + "=" + HashFileMD5(data);
            matched = true;
        }
    }
    if (!matched) {
        VANE_LOG(WARNING, kComponent, "The snapshot %s is missing with id '%llu'",
                 snapshotPath.c_str(), static_cast<unsigned long long>(snapshotId));
        return false;
    }
    m_context->setSnapshotInfo(record);
    return true;
}

void BackupCachedWriteWorker::closePair() {
    if (m_pair == nullptr) {
        return;
    }
    // Deinitialized before its files are recorded and hashed. A false result from
    // updateCacheFilePath is logged there, and the pair is freed anyway.
    m_pair->deinitialize();
    updateCacheFilePath(m_pair, m_snapshotId, m_snapshotPath);
    delete m_pair;
    m_pair = nullptr;
}

bool BackupCachedWriteWorker::openPair(const PObject &marker) {
    const TaskInfo task = m_context->getTaskInfo();
    CachedManager &manager = CachedManager::getInstance();
    int result = 0;
    // A resumed image appends ("ab") to the files its marker names, first made absolute by the
    // manager and then placed on the cache volume. A new image gets a fresh pair for the snapshot
    // id, opened with "wb".
    if (flag(marker, "resume")) {
        const std::pair<std::string, std::string> paths = manager.convertToAbsoluteCachedPath(
            marker["cached_header_path"].asString(), marker["cached_data_path"].asString());
        result = manager.createCachedFile(task, onCacheVolume(task, paths.first),
                                          onCacheVolume(task, paths.second), "ab", m_pair);
    } else {
        result = manager.createCachedFile(task, m_snapshotId, "wb", m_pair);
    }
    // Success is judged by whether a pair came back, not by the returned code. The create-failed
    // activity log is written only when that code is not negative.
    if (m_pair != nullptr) {
        return true;
    }
    VANE_LOG(ERROR, kComponent, "Initialize cached pair failure");
    if (result >= 0) {
        insertErrorCodeLog(kCreateFailedLog, result);
    }
    return false;
}

void BackupCachedWriteWorker::run() {
    VANE_LOG(INFO, kComponent, "BackupCachedWriteWorker: start to run");
    BackupRestoreEvent event = m_context->getEventInfo();
    bool failed = false;
    while (!failed && !m_manager->isAbort() && !noMoreIncomingObject()) {
        auto *object = static_cast<PObject *>(m_queue.pop(kPopSeconds));
        if (object == nullptr) {
            continue;
        }
        if (object->hasMember("init_interval")) {
            // Every marker ends the current pair first, so an image's files are recorded before
            // the next one opens.
            closePair();
            if ((*object)["interval_type"].asInt32() == kNewImage) {
                m_imageName = (*object)["image_name"].asString();
                // Transferred bytes for each image start from the context's current byte count.
                m_transfer = m_context->getCurrentBytes();
                m_snapshotId = (*object)["snapshot_id"].asUInt64();
                m_snapshotPath = (*object)["snapshot_path"].asString();
                if (!openPair(*object)) {
                    failed = true;
                    break;
                }
            }
        } else if (m_pair != nullptr) {
            const int result = m_pair->writeSegment(*object);
            if (result != 0) {
                VANE_LOG(ERROR, kComponent, "Failed to writeSegment '%s'",
                         object->toString().c_str());
                insertErrorCodeLog(kWriteFailedLog, result);
                failed = true;
                break;
            }
            const uint64_t offset = (*object)["offset"].asUInt64();
            const uint64_t length = (*object)["length"].asUInt64();
            const auto now = macsim::steadyNow();
            // The default time_point marks "never logged", so the first segment is always logged;
            // after that, at most one line every 5 seconds.
            if (m_lastProgress == std::chrono::steady_clock::time_point{} ||
                now - m_lastProgress >= kProgressEvery) {
                VANE_LOG(INFO, kComponent, "Processing to image '%s', offset %llu",
                         m_imageName.c_str(), static_cast<unsigned long long>(offset));
                m_lastProgress = now;
            }
            m_current = offset + length;
            // Only segments flagged both "used" and "changed" count as transferred. "current"
            // advances for every segment.
            if (flag(*object, "used") && flag(*object, "changed")) {
                m_transfer += length;
            }
        }
        // Markers and data objects alike are passed on, whether or not a pair is open.
        handoverObject(object);
    }

    // An abort or end of input without a failure still closes the pair and stores the record.
    if (!failed) {
        closePair();
        const SnapshotInfo record = m_context->getSnapshotInfo();
        if (SystemDB::updateSnapshot(record) == 0) {
            Json::Value progress;
            progress["current"] = std::to_string(m_current);
            progress["transfer_current"] = std::to_string(m_transfer);
            // The resume JSON gets one entry, keyed by the last image name. For example, {"img":
            // {"current": "8192", "transfer_current": "4096"}}.
            m_resume[m_imageName] = progress;
            event.resume_info = Json::StyledWriter().write(m_resume);
            m_context->setEventInfo(event);
        } else {
            VANE_LOG(ERROR, kComponent, "Failed to update snapshot info, id '%llu'",
                     static_cast<unsigned long long>(record.id));
            failed = true;
        }
    }
    if (failed) {
        // When the record update failed after closePair, no pair is left here and only the status
        // is set.
        if (m_pair != nullptr) {
            m_pair->deinitialize();
            removeCacheFile(m_pair);
            delete m_pair;
            m_pair = nullptr;
        }
        m_context->setStatus("error");
    }
    VANE_LOG(INFO, kComponent, "BackupCachedWriteWorker: stop");
}

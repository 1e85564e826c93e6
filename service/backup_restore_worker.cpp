/*
 * Runs the single loop that takes queued backup and restore events one at a time, with a pause of
 * about a second between passes that stop() or the service abort flag can cut short. In each pass,
 * handleBackupEventToCache may first turn a plain backup into a cache backup or a cache upload,
 * send it back for a retry, or drop it. Direct uploads are then held until the first task and
 * running-task syncs are done. Next, the handler built for the event type runs, and the event
 * either goes back to the queue with the handler's action or is removed, after which its cached
 * snapshot's outcome is checked. When the queue stays empty for 60 seconds of wall time while
 * connected, one upload of the oldest cached snapshot is queued. setEventTimeout must run before
 * any pass, because handleBackupEventToCache reads the disconnect timeout it stores; run calls it
 * first.
 */
#include "service/backup_restore_worker.h"

#include "cache/cached_manager.h"
#include "connection/test_connection.h"
#include "core/lib/log/logger.h"
#include "macsim/clock.h"
#include "service/backup_restore_event_list.h"
#include "service/running_task_handler.h"
#include "system-db/backup_data_manager.h"
#include "system-db/system-db-data.h"
#include "system-db/system-db.h"

#include <algorithm>
#include <vector>

namespace {

const char kComponent[] = "backup_restore_worker";
// The pause between passes and the slice in which pause re-checks the stop flags both go through
// macsim::scaled, while the idle limit is compared unscaled against the wall clock.
constexpr std::chrono::seconds kPassPause{1};
constexpr std::chrono::milliseconds kAbortPoll{100};
constexpr std::chrono::seconds kIdleBeforeUpload{60};
constexpr int kRetryTimeoutSeconds = 1;
constexpr int kCustomTimeoutSeconds = 30;
// handleBackupEventToCache: the event cannot be judged now; give it back.
constexpr int kRetryEvent = 1;

// Snapshot status texts compared in handleCacheResult and written by cleanupCache.
const char kStatusError[] = "error";
const char kStatusCancel[] = "cancel";
const char kStatusMerged[] = "merged";

unsigned long long ull(uint64_t value) {
    return static_cast<unsigned long long>(value);
}

// Wall-clock seconds from the macsim clock, cut to 32 bits for the unsigned offline subtraction in
// handleBackupEventToCache.
uint32_t nowSeconds() {
    return static_cast<uint32_t>(std::chrono::system_clock::to_time_t(macsim::clock().wallNow()));
}

void removeCachedFileLogged(uint64_t snapshotId) {
    VANE_LOG(INFO, kComponent, "Remove cached file resource with snapshot id '%llu'",
             ull(snapshotId));
    CachedManager::getInstance().removeCachedFile(snapshotId);
}

} // namespace

// A null queue falls back to the process-wide list, and the idle clock starts at construction.
BackupRestoreWorker::BackupRestoreWorker(const std::atomic<bool> *stop,
                                         BackupRestoreEventList *queue)
    : m_stop(stop), m_queue(queue != nullptr ? queue : BackupRestoreEventList::getInstance()),
      m_lastActivity(macsim::clock().wallNow()) {}

// Any of three sources ends the loop: stop(), the caller's flag, or the service abort flag.
bool BackupRestoreWorker::shouldStop() const {
    return m_stopRequested.load() || (m_stop != nullptr && m_stop->load()) ||
           BackupDataManager::getInstance()->isServiceAbort();
}

void BackupRestoreWorker::run() {
    VANE_LOG(INFO, kComponent, "BackupRestoreWorker: start to run");
    // Timeouts reach the queue before the first pass, and the first pass also waits one pause.
    setEventTimeout();
    m_lastActivity = macsim::clock().wallNow();
    pause();
    while (!shouldStop()) {
        runPass();
        pause();
    }
    VANE_LOG(INFO, kComponent, "BackupRestoreWorker: stop");
}

void BackupRestoreWorker::stop() {
    std::lock_guard<std::mutex> lock(m_pauseMutex);
    // Set under the pause mutex, so a pause that has checked the flag but not yet started waiting
    // cannot miss the notify.
    m_stopRequested = true;
    m_pauseWake.notify_all();
}

void BackupRestoreWorker::pause() {
    // stop() ends the pause at once; the service abort flag, which nobody
    // signals, is looked at every slice.
    const auto end = std::chrono::steady_clock::now() + macsim::scaled(kPassPause);
    std::unique_lock<std::mutex> lock(m_pauseMutex);
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (m_stopRequested || shouldStop() || now >= end) {
            return;
        }
        const auto slice = macsim::scaled(kAbortPoll);
        // Waits the smaller of the time left and one slice. For example, an unscaled 1 s pause
        // with a 100 ms slice re-checks the flags about ten times, and a spurious wake only
        // re-runs the checks.
        m_pauseWake.wait_for(lock, std::min<std::chrono::steady_clock::duration>(end - now, slice));
    }
}

void BackupRestoreWorker::runPass() {
    BackupDataManager *state = BackupDataManager::getInstance();
    BackupRestoreEvent event;
    if (!m_queue->getNextEvent(event)) {
        // While disconnected the idle clock keeps being reset, so uploads are only generated after
        // 60 s of empty queue with a connection.
        if (state->isDisconnected()) {
            m_lastActivity = macsim::clock().wallNow();
        }
        if (macsim::clock().wallNow() - m_lastActivity >= kIdleBeforeUpload) {
            // Reset before generating, so the next try is another 60 s away whether an upload was
            // queued, none was due, or the scan failed.
            m_lastActivity = macsim::clock().wallNow();
            GenerateCachedUploadEvent();
        }
        return;
    }

    // kRetryEvent sends the event back for later, a negative value drops it from the queue, and 0
    // goes on with the event's type possibly changed.
    const int toCache = handleBackupEventToCache(event);
    if (toCache == kRetryEvent) {
        m_queue->returnEvent(event, EVENT_ACTION_RETRY_LATER);
        return;
    }
    if (toCache < 0) {
        m_queue->removeEvent(event);
        return;
    }
    if (isDirectUploadEvent(event.event_type) &&
        (!state->isFirstUpdateTaskEventDone() || !state->isFirstUpdateRunningTaskEventDone())) {
        VANE_LOG(INFO, kComponent,
                 "Task setting or Running task does not sync yet. In order to make sure device "
                 "uuid & task uuid are unique and event is updated. Retry event.");
        m_queue->returnEvent(event, EVENT_ACTION_RETRY_LATER);
        return;
    }

    VANE_LOG(INFO, kComponent, "BackupRestoreWorker: task %s(%llu), start processing",
             event.task_name.c_str(), ull(event.task_id));
    VANE_LOG(INFO, kComponent, "BackupRestoreWorker: event info: %s", event.toString().c_str());
    // A fresh handler for each event, built from the event type as handleBackupEventToCache may
    // have changed it.
    std::unique_ptr<RunningTaskHandler> handler = RunningTaskHandlerTable::create(event.event_type);
    const EventAction action = handler->handle(event);
    // Any action other than done gives the event back with that action; done removes it and then
    // checks its snapshot, which matters only for cached types.
    if (action != EVENT_ACTION_DONE) {
        m_queue->returnEvent(event, action);
    } else {
        m_queue->removeEvent(event);
        handleCacheResult(event);
    }
    handler.reset();
    // Idle time is counted from the end of the last handled event.
    m_lastActivity = macsim::clock().wallNow();
}

void BackupRestoreWorker::setEventTimeout() {
    // The disconnect timeout is also kept for the offline test in handleBackupEventToCache.
    m_disconnectTimeout = GetDisconnectTimeout();
    m_queue->setRetryTimeout(kRetryTimeoutSeconds);
    m_queue->setDisconnectTimeout(m_disconnectTimeout);
    m_queue->setCustomTimeout(kCustomTimeoutSeconds);
    VANE_LOG(INFO, kComponent, "Event retry timeout is %d seconds", kRetryTimeoutSeconds);
    VANE_LOG(INFO, kComponent, "Event disconnect timeout is %d seconds", m_disconnectTimeout);
    VANE_LOG(INFO, kComponent, "Event custom timeout is %d seconds", kCustomTimeoutSeconds);
}

// Only plain backups change. If the task already has cached data, the event joins it: without
// resume info it becomes a cache backup, and with resume info a cache upload. With no cached data,
// a device offline for at least the disconnect timeout turns the backup into a cache backup when
// the task has caching enabled; for example, a timeout of 300 with the last online time 1000 s ago
// qualifies.
int BackupRestoreWorker::handleBackupEventToCache(BackupRestoreEvent &event) {
    if (event.event_type != EVENT_TYPE_BACKUP) {
        return 0;
    }
    const int cached = CachedManager::getInstance().taskHasCacheFile(event.task_uuid);
    if (cached < 0) {
        VANE_LOG(ERROR, kComponent,
                 "Check if backup to cached file failure with task uuid '%s'",
                 event.task_uuid.c_str());
        // A database hiccup says nothing about the backup: try it again later
        // rather than lose it.
        return kRetryEvent;
    }
    if (cached > 0) {
        VANE_LOG(INFO, kComponent, "Origin event type: %d", static_cast<int>(event.event_type));
        event.event_type =
            event.resume_info.empty() ? EVENT_TYPE_CACHE_BACKUP : EVENT_TYPE_CACHE_UPLOAD;
        // The local event is a copy filled by getNextEvent, so the new type is also written to the
        // queue's running event.
        m_queue->updateRunningEventType(event.id, event.event_type);
        VANE_LOG(INFO, kComponent, "New event type: %d", static_cast<int>(event.event_type));
        return 0;
    }
    BackupDataManager *state = BackupDataManager::getInstance();
    const uint32_t offline = nowSeconds() - state->getLastOnlineTime();
    if (offline >= static_cast<uint32_t>(m_disconnectTimeout)) {
        TaskInfo task;
        if (state->getTaskInfo(event.task_id, task) != 0) {
            VANE_LOG(ERROR, kComponent, "Get task info failure with task id: %llu",
                     ull(event.task_id));
            // runPass drops the event on this result.
            return -1;
        }
        if (task.cached_enabled) {
            VANE_LOG(INFO, kComponent, "Convert event type from %d to %d",
                     static_cast<int>(EVENT_TYPE_BACKUP), static_cast<int>(EVENT_TYPE_CACHE_BACKUP));
            event.event_type = EVENT_TYPE_CACHE_BACKUP;
            // The converted event is no longer tied to a server running task, so its running-task
            // id, status and error code go to 0.
            event.running_task_id = 0;
            event.running_task_status = 0;
            event.running_task_error_code = 0;
            m_queue->updateRunningEventType(event.id, event.event_type);
        }
    }
    return 0;
}

// Only cached types are examined. A failed upload discards the restore points through
// cleanupCache, and a failed or canceled cache backup removes its own cached file. The result is
// -1 only when the snapshot lookup fails, and runPass ignores it.
int BackupRestoreWorker::handleCacheResult(const BackupRestoreEvent &event) {
    if (!isCachedEvent(event.event_type)) {
        return 0;
    }
    SnapshotInfo info;
    if (SystemDB::getSnapshotByID(event.snapshot_id, info) != 0) {
        VANE_LOG(ERROR, kComponent, "Failed to get snapshot info by id '%llu'",
                 ull(event.snapshot_id));
        return -1;
    }
    if (event.event_type == EVENT_TYPE_CACHE_UPLOAD && info.status == kStatusError) {
        VANE_LOG(WARNING, kComponent, "Drop all of the restore points");
        cleanupCache(event);
    } else if (event.event_type == EVENT_TYPE_CACHE_BACKUP &&
               (info.status == kStatusError || info.status == kStatusCancel)) {
        removeCachedFileLogged(info.id);
    }
    return 0;
}

// Example: the task has snapshots 3, 5 and 8, and the upload of 5 failed. The cached files of 5
// and 8 are removed, and each of 3, 5 and 8 whose status is a cached version is marked merged. The
// results of the status updates are not checked.
int BackupRestoreWorker::cleanupCache(const BackupRestoreEvent &event) {
    std::vector<SnapshotInfo> list;
    if (SystemDB::getSnapshotList(event.task_uuid, list) != 0) {
        VANE_LOG(ERROR, kComponent, "Failed to get snapshot list");
        return -1;
    }
    for (const SnapshotInfo &info : list) {
        if (info.id >= event.snapshot_id) {
            removeCachedFileLogged(info.id);
        }
        if (CachedManager::isCachedVersion(info.status)) {
            SystemDB::updateSnapshotStatus(info.id, kStatusMerged);
        }
    }
    return 0;
}

// Walks snapshots in ascending id order, so the oldest cached snapshot comes first, and queues at
// most one upload per call. Snapshots of a task paused with caching enabled, or of a task that
// already has a backup event queued, are skipped. A missing task info stops the whole scan with
// -1.
int BackupRestoreWorker::GenerateCachedUploadEvent() {
    std::vector<SnapshotInfo> list;
    if (SystemDB::getSnapshotList("", list) != 0) {
        VANE_LOG(ERROR, kComponent, "Failed to get snapshot list");
        return -1;
    }
    std::sort(list.begin(), list.end(),
              [](const SnapshotInfo &a, const SnapshotInfo &b) { return a.id < b.id; });
    BackupDataManager *state = BackupDataManager::getInstance();
    for (const SnapshotInfo &info : list) {
        if (!CachedManager::isCachedVersion(info.status)) {
            continue;
        }
        TaskInfo task;
        if (state->getTaskInfo(info.task_id, task) != 0) {
            VANE_LOG(ERROR, kComponent, "Get task info failure, id: %llu", ull(info.task_id));
            return -1;
        }
        if ((task.cached_enabled && task.is_paused) || m_queue->hasBackupEvent(info.task_id)) {
            continue;
        }
        BackupRestoreEvent upload;
        upload.event_type = EVENT_TYPE_CACHE_UPLOAD;
        upload.task_id = info.task_id;
        upload.task_uuid = info.task_uuid;
        upload.task_name = task.name;
        upload.snapshot_id = info.id;
        upload.base_snapshot_id = info.base_snapshot_id;
        upload.running_task_id = 0;
        upload.result_id = 0;
        upload.running_task_status = 0;
        upload.running_task_error_code = 0;
        upload.version_id = 0;
        upload.trigger_type = vanenvk::AGENT_TASK_TRIGGER_NONE;
        upload.trigger_event = vanenvk::AGENT_TRIGGER_NONE;
        upload.next_retry_time = 0;
        // -1 for the base version, the same value client-made backups use.
        upload.base_version_id = -1;
        upload.resume_info.clear();
        m_queue->addEvent(upload);
        return 1;
    }
    return 0;
}

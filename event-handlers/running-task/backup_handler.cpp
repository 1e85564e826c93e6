/*
 * Runs one backup event from start to finish and turns its outcome into an EventAction for the
 * event queue. handle first decides whether to run the job chain at all: it is skipped when the
 * server has ended the run, initialization fails, the disconnection time-out has passed, or the
 * Mac is sleeping. When the chain runs, handle sets power settings around it. It then maps the job
 * response, logs any backup-window denial, and reports completion with checkBackupCompleted.
 * Cleanup comes next: cache, script and CBT files are removed, taken snapshots are transitioned,
 * the cache status is updated, and the continuous-schedule back-off is set. All steps share
 * m_context's event, task, snapshot record and status, and the order matters because later steps
 * read what checkBackupCompleted stores there.
 */
#include "event-handlers/running-task/backup_handler.h"

#include "cache/cached_manager.h"
#include "connection/server_requester.h"
#include "core/lib/log/logger.h"
#include "core/lib/tmpname/tmp_name_gen.h"
#include "event-handlers/running-task/backup_job_chain.h"
#include "lib/file-op/file_op.h"
#include "lib/protocol/pobject.h"
#include "log/activity_log.h"
#include "log/upload_log_manager.h"
#include "macsim/clock.h"
#include "platform/bitmap/bitmap_context.h"
#include "platform/bitmap/bitmap_utils.h"
#include "platform/bitmap/cbt_context.h"
#include "platform/mac/backup_controller.h"
#include "platform/mac/paths.h"
#include "platform/mac/power_conf.h"
#include "platform/mac/snapshot_transition.h"
#include "service/backup_restore_event_list.h"
#include "service/backup_trigger.h"
#include "service/mac_event_monitor.h"
#include "service/snapshot_cleanup.h"
#include "shared-struct/log_type.h"
#include "system-db/backup_context.h"
#include "system-db/backup_data_manager.h"
#include "system-db/lenient_json.h"
#include "system-db/system-db.h"

#include <json/value.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

const char *const kComponent = "running_task_backup";
// Bytes per bit in CBT bitmaps. Bitmaps are rescaled to this size before they are saved.
const uint64_t kCbtBlockSize = 65536;
const int kCompletionTimeout = 10;
// Error code in a check_complete reply that makes completion retry later instead of failing.
const uint64_t kServerBusyCode = 28676;
// Back-off after failed continuous runs is 2^(fail_count + 6) seconds while the exponent stays
// below 12, and then a flat 3600.
const int kFallBackExponentBase = 6;
const int kFallBackMaxExponent = 12;
const uint32_t kFallBackMaxDelay = 3600;
// Interval type whose entries are transitioned and given CBT files.
const int kIntervalTaken = 1;
// Activity-log code whose entry also carries the task name.
const int kEncryptedStorageLog = 1556;

int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               macsim::clock().wallNow().time_since_epoch())
        .count();
}

// Only a run that set busy or wake clears the power state. Both start false, so runs that never
// reached the chain leave it alone.
void clearPowerState(bool busy, bool wake, const char *why) {
    if (busy || wake) {
        VANE_LOG(INFO, kComponent, "Clear power state: %s\n", why);
        PowerConf::setPowerState(false);
    }
}

void stampDisconnection(BackupRestoreEvent &event) {
    BackupDataManager::getInstance()->setDisconnected(true);
    // Only the first disconnection is stamped, so the time-out counts from when the connection was
    // first lost.
    if (event.disconnect_start_time == 0) {
        event.disconnect_start_time = static_cast<uint32_t>(now());
    }
}

// The event's snapshot record as stored, into the context; a record that
// cannot be read leaves the context's as it was.
void loadSnapshotRecord(BackupContext *context, uint64_t snapshotId) {
    SnapshotInfo record;
    if (SystemDB::getSnapshotByID(snapshotId, record) != 0) {
        VANE_LOG(ERROR, kComponent, "Failed to get snapshot info by id '%llu'\n",
                 static_cast<unsigned long long>(snapshotId));
    } else {
        context->setSnapshotInfo(record);
    }
}

} // namespace

BackupHandler::BackupHandler() : BackupHandler(runBackupJobChain) {}

// The chain runner is taken as a value, so another runner can be supplied. The default constructor
// passes runBackupJobChain.
BackupHandler::BackupHandler(ChainRunner chain)
    : m_context(std::make_unique<BackupContext>()), m_chain(std::move(chain)) {}

BackupHandler::~BackupHandler() = default;

EventAction BackupHandler::handle(BackupRestoreEvent &event) {
    VANE_LOG(INFO, kComponent, "Backup handler start to handle event by jobs\n");
    BackupRestoreEventList *queue = BackupRestoreEventList::getInstance();
    bool busy = false;
    bool wake = false;
    JobResponse response = JOB_RESPONSE_FINISHED;
    BackupDataManager *state = BackupDataManager::getInstance();
    // The service status before this event is saved, so a dropped event can put it back.
    ServiceStatus statusBefore = SERVICE_STATUS_NONE;
    PObject contentBefore;
    state->getServiceData(BackupDataManager::TYPE_SERVICE, statusBefore, contentBefore);
    // When the server has cancelled the run or reported an error, the chain is skipped but the
    // completion and cleanup steps below still run.
    if (eventHasFinished(event)) {
        response = JOB_RESPONSE_FINISHED;
    } else if (initialize(event) < 0) {
        // Dropped before it began: the status must not go on saying a
        // backup is starting (no task result will come to reset it).
        state->setServiceData(BackupDataManager::TYPE_SERVICE, statusBefore, contentBefore);
        response = JOB_RESPONSE_LOCAL_ERROR;
    } else if (checkTaskTimeout()) {
        VANE_LOG(WARNING, kComponent,
                 "Task timeout, backup event: %llu timeout, disconnect_start_time: %llu, "
                 "timeout: %llu",
                 static_cast<unsigned long long>(event.id),
                 static_cast<unsigned long long>(event.disconnect_start_time),
                 static_cast<unsigned long long>(event.disconnect_timeout));
        SendNotification("BRM_BackupTimeout", {});
        response = JOB_RESPONSE_TASK_TIMEOUT;
    } else if (!MacEventMonitor::getInstance()->proceedBackup()) {
        VANE_LOG(WARNING, kComponent, "Mac sleeping, don't resume backup");
        response = JOB_RESPONSE_SERVER_UNREACHABLE;
    } else {
        // Kept awake only while the chain runs. busy asks for the busy power state and wake only
        // marks that clearing is due afterwards.
        PowerConf::keepAwakeDuringNetowrking(true);
        const TaskInfo task = m_context->getTaskInfo();
        busy = task.windows_working_state;
        wake = task.wake_up;
        if (busy) {
            VANE_LOG(INFO, kComponent, "Set power state busy\n");
            PowerConf::setPowerState(true);
        }
        BackupDataManager::getInstance()->setBakType(
            m_context->getEventInfo().check_point_backup ? BAKTYPE_CHECK_POINT : BAKTYPE_NORMAL);
        response = m_chain(m_context.get());
        PowerConf::keepAwakeDuringNetowrking(false);
    }

    // The caller's event is replaced with the context's, so changes made by the jobs, such as
    // resume information, reach the queue and the history.
    event = m_context->getEventInfo();
    BackupRestoreEventHistoryList::getInstance()->addRunningEvent(event);

    int code = 0;
    // An error code raised for the running task becomes an activity-log entry of that type.
    if (queue->isRunningTaskErrorOccured(code)) {
        Json::Value params;
        if (code == kEncryptedStorageLog) {
            params["task_name"] = event.task_name;
        }
        InsertActivityLog(static_cast<vanenvk::LogType>(code), params, false, true);
    }

    // These responses leave the event undone and return before completion is reported, and the
    // files are kept. Only disconnection and RUN_GONE clear the power state.
    switch (response) {
    case JOB_RESPONSE_SERVER_UNREACHABLE:
        stampDisconnection(event);
        clearPowerState(busy, wake, "PROTOCOL_DISCONNECT");
        return EVENT_ACTION_DISCONNECTED;
    case JOB_RESPONSE_NOT_READY:
    case JOB_RESPONSE_SERVER_BUSY:
    case JOB_RESPONSE_SERVICE_ABORT:
        return EVENT_ACTION_RETRY_LATER;
    case JOB_RESPONSE_RETRY_SOON:
        return EVENT_ACTION_RETRY;
    case JOB_RESPONSE_RUN_GONE:
        // The server holds no such run any more: nothing is left to report
        // complete, and asking would only earn an error for a gone task.
        VANE_LOG(INFO, kComponent, "The server no longer holds running task %llu\n",
                 static_cast<unsigned long long>(event.running_task_id));
        clearPowerState(busy, wake, "RUN_GONE");
        return EVENT_ACTION_DONE;
    default:
        break;
    }

    // A backup-window denial parks the event for backup_type 2. For other types it is logged as a
    // cancellation and goes on to completion.
    if (queue->isRunningTaskDenied() && !queue->isRunningTaskCancelled()) {
        Json::Value params;
        params["task_id"] = Json::Int64(static_cast<int64_t>(event.task_id));
        params["task_name"] = event.task_name;
        if (m_context->getTaskInfo().backup_type == 2) {
            InsertActivityLog(vanenvk::LOG_TASK_PAUSED_BY_BACKUP_WINDOW, params, true, false);
            InsertRunningTaskLog(vanenvk::LOG_TASK_PAUSED_BY_BACKUP_WINDOW, params, event, true);
            BackupDataManager::getInstance()->setServiceData(
                BackupDataManager::TYPE_SERVICE, SERVICE_STATUS_WINDOW_DENIED, PObject());
            clearPowerState(busy, wake, "BACKUP_WINDOW_DENY");
            return EVENT_ACTION_PARK;
        }
        InsertActivityLog(vanenvk::LOG_TASK_CANCELLED_BY_BACKUP_WINDOW, params, true, false);
        InsertRunningTaskLog(vanenvk::LOG_TASK_CANCELLED_BY_BACKUP_WINDOW, params, event, true);
    }

    const int result = checkBackupCompleted(response);
    VANE_LOG(INFO, kComponent, "checkBackupCompleted result: %d", result);

    bool cleanFiles = true;
    // After a task time-out, the completion result does not block cleanup. For other responses, a
    // failed report keeps the files.
    if (response != JOB_RESPONSE_TASK_TIMEOUT && result != 0) {
        if (result == kCompletionNotReady) {
            return EVENT_ACTION_RETRY;
        }
        // Results -2 and -3 from the completion request are handled as a lost connection, exactly
        // like an unreachable server.
        if (result == -2 || result == -3) {
            stampDisconnection(event);
            clearPowerState(busy, wake, "checkBackupCompleted failed");
            return EVENT_ACTION_DISCONNECTED;
        }
        cleanFiles = false;
    }
    // running_task_id 0 means no run was registered with the server, and no files are cleaned.
    // Cache files and script output are kept only while the stored status is a cached version. CBT
    // files are cleaned only after a complete or partially successful version.
    if (cleanFiles && event.running_task_id != 0) {
        SnapshotInfo record;
        if (SystemDB::getSnapshotByID(event.snapshot_id, record) != 0) {
            VANE_LOG(WARNING, kComponent, "Get snapshot info failure with id = %llu\n",
                     static_cast<unsigned long long>(event.snapshot_id));
        } else {
            if (!CachedManager::isCachedVersion(record.status)) {
                CachedManager::getInstance().removeCachedFile(record.id);
                CleanupScriptOutputFile(record.id, record.task_id, record.task_uuid);
            }
            if (record.status == "complete" || record.status == "partial_success") {
                CleanupCbtFile(event.snapshot_id, event.task_uuid);
            }
        }
    }

    // Only taken intervals of disks that needed uploading are transitioned. A failed transition is
    // logged and the others still go ahead.
    const SnapshotInfo info = m_context->getSnapshotInfo();
    for (const DiskImage &image : info.disk_images) {
        if (!image.need_upload) {
            VANE_LOG(DEBUG, kComponent, "disk no need to upload, disk index: %d, disk name: %s\n",
                     image.disk_number, image.image_name.c_str());
            continue;
        }
        for (const DiskInterval &interval : image.intervals) {
            if (interval.type != kIntervalTaken) {
                continue;
            }
            Snapshot::SnapshotTransition controller;
            if (!controller.TransitionSnapshot(interval.snapshot_id)) {
                VANE_LOG(ERROR, kComponent, "Failed to transition snpashot for id: %s\n",
                         interval.snapshot_id.c_str());
            }
        }
    }

    // These read the record and event that checkBackupCompleted left in the context, so they must
    // come after it.
    updateBackupCacheStatus(response);
    handleContinuousFallBackInfo(response);
    clearPowerState(busy, wake, "done event");
    return EVENT_ACTION_DONE;
}

bool BackupHandler::eventHasFinished(const BackupRestoreEvent &event) {
    BackupRestoreEventList *queue = BackupRestoreEventList::getInstance();
    // Only a server-side cancel or error counts as finished. The controller is closed and the
    // stored record loaded, so the completion steps see the current snapshot. The result is true
    // even when setting the event fails.
    if (!queue->isRunningTaskCancelled() && !queue->isRunningTaskErrorOccured()) {
        return false;
    }
    VANE_LOG(INFO, kComponent, "Backup is cancelled or error occurred by server\n");
    BackupController::getInstance()->close();
    loadSnapshotRecord(m_context.get(), event.snapshot_id);
    if (m_context->setEventInfo(event) != 0) {
        VANE_LOG(ERROR, kComponent, "Failed to setEventInfo \n");
    }
    return true;
}

int BackupHandler::initialize(const BackupRestoreEvent &event) {
    // The status says the backup is starting before anything is checked; handle restores the
    // earlier status when this returns -1.
    BackupDataManager::getInstance()->setServiceData(BackupDataManager::TYPE_SERVICE,
                                                     SERVICE_STATUS_BACKUP_INIT, PObject());
    if (m_context->setEventInfo(event) != 0) {
        VANE_LOG(ERROR, kComponent, "Failed to init backup context\n");
        return -1;
    }
    const TaskInfo task = m_context->getTaskInfo();
    // Cached events are dropped when the task has caching off. A cache backup is also dropped when
    // the cache volume lacks space.
    if (isCachedEvent(event.event_type) && !task.cached_enabled) {
        VANE_LOG(ERROR, kComponent, "Cache is disabled, so drop this event\n");
        return -1;
    }
    if (event.event_type == EVENT_TYPE_CACHE_BACKUP &&
        !CachedManager::getInstance().volumeFreeSpaceEnough(task)) {
        VANE_LOG(ERROR, kComponent,
                 "Backup task should backup in cache, but volume size is not enough. Drop this "
                 "event.\n");
        return -1;
    }
    return 0;
}

bool BackupHandler::checkTaskTimeout() {
    const BackupRestoreEvent event = m_context->getEventInfo();
    // Zero in either field disables the time-out. For example, start 1000 and time-out 600 give
    // false at 1599 and true at 1600.
    if (event.disconnect_start_time == 0 || event.disconnect_timeout == 0) {
        return false;
    }
    const int64_t elapsed = now() - static_cast<int64_t>(event.disconnect_start_time);
    if (elapsed < static_cast<int64_t>(event.disconnect_timeout)) {
        return false;
    }
    loadSnapshotRecord(m_context.get(), event.snapshot_id);
    return true;
}

int BackupHandler::checkBackupCompleted(JobResponse response) {
    const BackupRestoreEvent event = m_context->getEventInfo();
    if (event.running_task_id == 0) {
        return 0;
    }
    std::string status;
    // The status sent follows the job response: server or local error send "error", a time-out
    // sends "cancel", and anything else sends "partial" or "complete" according to the context's
    // status.
    if (response == JOB_RESPONSE_SERVER_ERROR || response == JOB_RESPONSE_LOCAL_ERROR) {
        status = "error";
    } else if (response == JOB_RESPONSE_TASK_TIMEOUT) {
        status = "cancel";
    } else {
        status = m_context->getStatus() == "partial" ? "partial" : "complete";
    }
    PObject request;
    request["action"] = "backup";
    request["running_task_id"] = static_cast<unsigned long long>(event.running_task_id);
    request["result_id"] = static_cast<unsigned long long>(event.result_id);
    request["subaction"] = "check_complete";
    request["status"] = status;
    PObject reply;
    const int result = requestServer(request, reply, true, kCompletionTimeout, "");
    // A negative transport result is passed on untouched, and handle maps it to retry,
    // disconnection or kept files.
    if (result < 0) {
        return result;
    }
    if (reply.hasMember("status")) {
        m_context->setStatus(reply["status"].asString());
    }
    SnapshotInfo record = m_context->getSnapshotInfo();
    // Without a snapshot record the report is all there is to do.
    if (record.id == 0) {
        return 0;
    }
    std::string verdict;
    if (reply.hasMember("error")) {
        VANE_LOG(WARNING, kComponent, "response error '%s'\n", reply.toString().c_str());
        verdict = "error";
        // A busy reply returns before the record, the controller or the logs are touched, so the
        // next retry starts from the same state.
        if (reply["error"]["code"].asUInt64() == kServerBusyCode) {
            return kCompletionNotReady;
        }
        // For a cache upload, an error or cancel reply clears version_id and sets base_version_id
        // to -1 instead of changing the status. A local error still marks the record "error".
        if (event.event_type == EVENT_TYPE_CACHE_UPLOAD) {
            record.version_id = 0;
            record.base_version_id = -1;
        } else if (event.event_type == EVENT_TYPE_BACKUP) {
            record.status = "error";
        }
    } else {
        verdict = reply["status"].asString();
        if (event.event_type == EVENT_TYPE_CACHE_UPLOAD) {
            if (response == JOB_RESPONSE_LOCAL_ERROR) {
                record.status = "error";
            } else if (verdict == "error" || verdict == "cancel") {
                record.version_id = 0;
                record.base_version_id = -1;
            } else {
                record.status = verdict;
            }
        } else if (event.event_type == EVENT_TYPE_BACKUP) {
            record.status = verdict;
        }
    }
    VANE_LOG(INFO, kComponent, "Snapshot '%llu' status is '%s'\n",
             static_cast<unsigned long long>(record.id), record.status.c_str());
    // A record ending as cancel or error closes the controller.
    if (record.status == "cancel" || record.status == "error") {
        VANE_LOG(INFO, kComponent, "Cleanup BackupController since status has changed to %s",
                 record.status.c_str());
        BackupController::getInstance()->close();
    }
    // The later steps of this run read the record from the context.
    m_context->setSnapshotInfo(record);
    if (SystemDB::updateSnapshot(record) != 0) {
        VANE_LOG(ERROR, kComponent, "Failed to update snapshot info, id '%llu'\n",
                 static_cast<unsigned long long>(record.id));
    }
    // Any verdict other than complete, partial or cancel, including a missing one, is logged as a
    // task error.
    vanenvk::LogType type = vanenvk::LOG_TASK_ERROR;
    if (verdict == "complete") {
        type = vanenvk::LOG_TASK_FINISH;
    } else if (verdict == "partial") {
        type = vanenvk::LOG_TASK_PARTIAL_SUCCESS;
    } else if (verdict == "cancel") {
        type = vanenvk::LOG_TASK_CANCEL;
    }
    // Only a completed check-point backup goes without an activity log.
    if (type != vanenvk::LOG_TASK_FINISH || !event.check_point_backup) {
        Json::Value params;
        params["task_name"] = event.task_name;
        InsertActivityLog(type, params, false, true);
    }
    return result;
}

void BackupHandler::updateBackupCacheStatus(JobResponse response) {
    SnapshotInfo record = m_context->getSnapshotInfo();
    const BackupRestoreEvent event = m_context->getEventInfo();
    // Applies only to cache-backup events that have a snapshot record.
    if (record.id == 0 || event.event_type != EVENT_TYPE_CACHE_BACKUP) {
        return;
    }
    VANE_LOG(INFO, kComponent,
             "Collect log and performance data for backup cache write, snapshot id: '%llu'\n",
             static_cast<unsigned long long>(record.id));
    std::list<LogData> logs;
    UploadLogManager::getInstance()->getCachedResultDetailLog(logs, event.id);
    // This event's cached-result logs are appended after the logs the record already holds.
    record.cached_file_log.splice(record.cached_file_log.end(), logs);
    record.cached_file_performance_data =
        BackupDataManager::getInstance()->getRunningTaskPerformanceData();
    switch (response) {
    case JOB_RESPONSE_FINISHED:
        record.status = m_context->getStatus() == "partial" ? "partial_cached" : "cached";
        break;
    case JOB_RESPONSE_LOCAL_ERROR:
        record.status = "error";
        break;
    case JOB_RESPONSE_SERVICE_ABORT:
        record.status = "cancel";
        break;
    // Any other response leaves the status empty.
    default:
        record.status.clear();
        break;
    }
    VANE_LOG(INFO, kComponent, "Snapshot status is '%s'\n", record.status.c_str());
    m_context->setSnapshotInfo(record);
    if (SystemDB::updateSnapshot(record) != 0) {
        VANE_LOG(ERROR, kComponent, "Failed to update snapshot info, id '%llu'\n",
                 static_cast<unsigned long long>(record.id));
        return;
    }
    // CBT files are saved only for a fully cached version, and only after the record was stored;
    // "partial_cached" gets none.
    if (record.status == "cached") {
        SaveCbtFile();
    }
}

void BackupHandler::handleContinuousFallBackInfo(JobResponse response) {
    const BackupRestoreEvent event = m_context->getEventInfo();
    BackupDataManager *state = BackupDataManager::getInstance();
    TaskInfo task;
    // When the task or its schedule cannot be read, the back-off information stays as it was.
    if (state->getTaskInfo(event.task_id, task) != 0) {
        VANE_LOG(ERROR, kComponent, "Failed to getTaskInfo task_id: %lu\n",
                 static_cast<unsigned long>(event.task_id));
        return;
    }
    Json::Value schedule;
    if (getJsonSchedContent(task, schedule) != 0) {
        VANE_LOG(ERROR, kComponent, "Failed to getJsonSchedContent task_id: %lu\n",
                 static_cast<unsigned long>(event.task_id));
        return;
    }
    ContinuousFallBackInfo info;
    state->getContinuousFallBackInfo(event.task_id, info);
    const unsigned type =
        static_cast<unsigned>(dbjson::integerOf(dbjson::member(schedule, "schedule_setting_type")));
    // Failure means a server-side error on the running task or an error response from the chain.
    // Any other outcome, or a schedule without a continuous type, resets the back-off.
    const bool failed = BackupRestoreEventList::getInstance()->isRunningTaskErrorOccured() ||
                        response == JOB_RESPONSE_LOCAL_ERROR ||
                        response == JOB_RESPONSE_SERVER_ERROR;
    if (HasContinuousType(type) && failed) {
        const uint64_t exponentOf = uint64_t(info.fail_count) + kFallBackExponentBase;
        const uint64_t exponent = std::min<uint64_t>(exponentOf, kFallBackMaxExponent);
        // For example, fail_count 0 gives 2^6 = 64 s and fail_count 5 gives 2^11 = 2048 s. From
        // fail_count 6 on, the exponent reaches 12 and the delay is 3600.
        const uint64_t delay =
            exponentOf < uint64_t(kFallBackMaxExponent) ? (1ull << exponentOf) : kFallBackMaxDelay;
        info.next_enable_time = static_cast<uint32_t>(now() + int64_t(delay));
        info.fail_count += 1;
        VANE_LOG(INFO, kComponent,
                 "handleContinuousFallBackInfo fail_count: %d, next_enable_time: %lu, exponent: "
                 "%lu, add_time: %lu\n",
                 int(info.fail_count), static_cast<unsigned long>(info.next_enable_time),
                 static_cast<unsigned long>(exponent), static_cast<unsigned long>(delay));
    } else {
        info.fail_count = 0;
        info.next_enable_time = 0;
    }
    state->insertContinuousFallBackInfo(event.task_id, info);
}

// Saves one CBT file per taken interval, all or nothing. Any failure removes the files already
// written and adds nothing to the database.
int BackupHandler::SaveCbtFile() {
    const SnapshotInfo record = m_context->getSnapshotInfo();
    const BackupRestoreEvent event = m_context->getEventInfo();
    std::vector<CbtInfo> list;
    bool failed = false;
    for (const DiskImage &image : record.disk_images) {
        for (const DiskInterval &entry : image.intervals) {
            if (failed) {
                break;
            }
            if (entry.type != kIntervalTaken) {
                continue;
            }
            const std::string &name = entry.volume_name;
            // Each volume's chain starts at the version's own base: the end
            // of another volume's chain says nothing about this one.
            uint64_t base = record.base_snapshot_id;
            std::vector<CbtInfo> chain;
            if (SystemDB::getCbtFile(base, 0, event.task_uuid, name, chain) != 0) {
                VANE_LOG(ERROR, kComponent,
                         "Failed to get CBT file by base snapshot id '%llu', task uuid '%s', "
                         "volume name '%s'\n",
                         static_cast<unsigned long long>(base), event.task_uuid.c_str(),
                         name.c_str());
                failed = true;
                break;
            }
            std::vector<char> history;
            // When the history cannot be built, the chain is dropped and the volume's bitmap is
            // taken from the version's base alone.
            if (getHistoryCbtBitmap(chain, history) != 0) {
                VANE_LOG(WARNING, kComponent,
                         "Generate CBT bitmap from base snapshot id '%llu' failure\n",
                         static_cast<unsigned long long>(base));
                chain.clear();
                history.clear();
            }
            // With a usable chain, the query below starts from the chain's last snapshot, and the
            // chain's merged bitmap is ORed in afterwards.
            if (!chain.empty()) {
                base = chain.back().snapshot_id;
            }
            VANE_LOG(INFO, kComponent,
                     "Volume %s uses base snapshot with id '%llu' to retrieve change bitmap\n",
                     name.c_str(), static_cast<unsigned long long>(base));
            SnapshotInfo baseRecord;
            if (SystemDB::getSnapshotByID(base, baseRecord) != 0) {
                VANE_LOG(ERROR, kComponent, "Failed to get snapshot info by id '%llu'\n",
                         static_cast<unsigned long long>(base));
                failed = true;
                break;
            }
            // A lookup that succeeds but returns id 0 means no such snapshot.
            if (baseRecord.id == 0) {
                VANE_LOG(ERROR, kComponent, "Cannot find snapshot id '%llu'\n",
                         static_cast<unsigned long long>(base));
                failed = true;
                break;
            }
            int diskNumber = 0;
            DiskInterval baseEntry;
            if (!baseRecord.getDiskIntervalByVolumeName(name, diskNumber, baseEntry)) {
                VANE_LOG(ERROR, kComponent, "Can't find base interval by volume name '%s'\n",
                         name.c_str());
                failed = true;
                break;
            }
            VANE_LOG(INFO, kComponent, "Snapshot id is '%s' '%s'\n", baseEntry.snapshot_id.c_str(),
                     entry.snapshot_id.c_str());
            CbtContext cbt;
            // The bitmap part is given an empty map at 64 KiB blocks before the volume query.
            cbt.BitmapContext::initialize(nullptr, 0, kCbtBlockSize);
            if (cbt.initialize(name, baseEntry.snapshot_id, entry.snapshot_id) < 0) {
                VANE_LOG(ERROR, kComponent, "Failed to query cbt context\n");
                failed = true;
                break;
            }
            if (cbt.getBitmapLength() == 0) {
                // Nothing told us which blocks changed: an empty map would
                // say none did, and a later incremental would skip them all.
                const uint64_t length = entry.disk_end > entry.disk_start
                                            ? entry.disk_end - entry.disk_start
                                            : kCbtBlockSize;
                const uint64_t blocks = (length + kCbtBlockSize - 1) / kCbtBlockSize;
                const std::vector<unsigned char> all((blocks + 7) / 8, 0xFF);
                cbt.BitmapContext::initialize(all.data(), all.size(), kCbtBlockSize);
            }
            if (!history.empty()) {
                VANE_LOG(INFO, kComponent, "Merge CBT bitmap chain to current CBT context\n");
                BitmapContext merged;
                merged.initialize(reinterpret_cast<const unsigned char *>(history.data()),
                                  history.size(), kCbtBlockSize);
                // The history is brought to the queried bitmap's block size before the OR, and the
                // result is rescaled to 64 KiB.
                merged.resizeBlockSize(cbt.getBlockSize());
                cbt.orBitmap(merged);
            }
            cbt.resizeBlockSize(kCbtBlockSize);
            char path[4096];
            // The file name joins the working space, the current time and a temporary name, so
            // successive runs do not reuse a name.
            std::snprintf(path, sizeof path, "%scbt_%lu_%s",
                          (Paths::getInstance()->getWorkingSpacePath() + "/").c_str(),
                          static_cast<unsigned long>(now()),
                          TmpNameGen::getInstance().getTmpName().c_str());
            if (cbt.dumpToFile(path) != 0) {
                VANE_LOG(ERROR, kComponent, "Failed to save CBT file '%s'\n", path);
                failed = true;
                break;
            }
            CbtInfo info;
            info.snapshot_id = record.id;
            info.base_snapshot_id = record.base_snapshot_id;
            info.task_uuid = record.task_uuid;
            info.volume_name = name;
            info.block_size = static_cast<int32_t>(kCbtBlockSize);
            info.path = path;
            list.push_back(info);
        }
        if (failed) {
            break;
        }
    }
    if (!failed) {
        if (SystemDB::addCbtFile(list) == 0) {
            return 0;
        }
        VANE_LOG(INFO, kComponent, "Add CBT file failure\n");
    }
    VANE_LOG(INFO, kComponent, "Save CBT file failure, remove all of created CBT files\n");
    // Also runs when the database insert failed, so every file written in this call is removed.
    for (const CbtInfo &info : list) {
        FSRemove(info.path);
    }
    return -1;
}

void BackupHandler::removeUnnecessaryCachedFileAndScriptOutputFile(const SnapshotInfo &info) {
    if (!CachedManager::isCachedVersion(info.status)) {
        CachedManager::getInstance().removeCachedFile(info.id);
        CleanupScriptOutputFile(info.id, info.task_id, info.task_uuid);
    }
}

void BackupHandler::handleAddBackupJobFail(JobResponse response) {
    BackupDataManager *state = BackupDataManager::getInstance();
    // Resets the service status to idle and all transfer progress to zero.
    state->setServiceData(BackupDataManager::TYPE_SERVICE, SERVICE_STATUS_IDLE, PObject());
    state->setTransferProgress(0, 0, 0);
    VANE_LOG(ERROR, kComponent, "Failed to add backup job fail: %d", response);
}

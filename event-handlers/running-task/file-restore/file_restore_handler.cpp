/*
 * Drives one restore event from start to finish. handle() first checks that the server's running
 * task is still running and refreshes the event. It then records the start, marks the service as
 * restoring, and calls startWorkers(), which runs the three-stage pipeline while a poll loop
 * watches for stop conditions. Finished item ids collect in the shared FileRestoreContext and are
 * reported in batches by updateDoneIds(); the saved resume point moves on only after a report has
 * gone through. Unless the restore stopped on a lost link or was stopped by the service or the
 * server, checkRestoreCompleted() then asks for the outcome and logs it.
 */
#include "event-handlers/running-task/file-restore/file_restore_handler.h"

#include "connection/server_requester.h"
#include "core/lib/log/logger.h"
#include "event-handlers/running-task/event_resume_info.h"
#include "event-handlers/running-task/file-restore/file_restore_context.h"
#include "event-handlers/running-task/file-restore/file_restore_decompress_worker.h"
#include "event-handlers/running-task/file-restore/file_restore_download_worker.h"
#include "event-handlers/running-task/file-restore/file_restore_resume_store.h"
#include "event-handlers/running-task/file-restore/file_restore_write_file_worker.h"
#include "lib/protocol/pobject.h"
#include "log/activity_log.h"
#include "log/upload_log_manager.h"
#include "macsim/clock.h"
#include "pipeline/std/pipeline_manager.h"
#include "system-db/backup_data_manager.h"
#include "threads/thread_communicator.h"

#include <json/value.h>

#include <chrono>
#include <map>
#include <mutex>

#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "file-restore-handler"

namespace {

const char kComponent[] = "running_task_file_restore";
const std::chrono::milliseconds kPollInterval(300);
const int kRequestTimeout = 10;
const int kMaxObjectsInFlight = 5;
// The running-task lookup: the server refused; the running task is gone.
const int kRefreshRefused = -7;
// Lookup results meaning the task no longer exists: the restore is dropped, not retried.
const int kRunningTaskNotFound = -49;
const int kRunningTaskNothingLeft = -51;

std::mutex g_hooksMutex;
FileRestoreHandler::WriteStageFactory g_writeStageFactory;

// Copies the hook under its mutex and calls it outside the lock; without a hook the usual write
// worker is built. The caller owns the result.
PipelineWorker *makeWriteStage(FileRestoreContext *context) {
    FileRestoreHandler::WriteStageFactory factory;
    {
        std::lock_guard<std::mutex> lock(g_hooksMutex);
        factory = g_writeStageFactory;
    }
    return factory ? factory(context) : new FileRestoreWriteFileWorker(context);
}

Json::Value destinationAndTask(const BackupRestoreEvent &event) {
    Json::Value args(Json::objectValue);
    args["destination"] = event.destination;
    args["task_name"] = event.task_name;
    return args;
}

} // namespace

void FileRestoreHandler::setWriteStageFactory(WriteStageFactory factory) {
    std::lock_guard<std::mutex> lock(g_hooksMutex);
    g_writeStageFactory = std::move(factory);
}

FileRestoreHandler::FileRestoreHandler() : m_context(new FileRestoreContext) {}

FileRestoreHandler::~FileRestoreHandler() = default;

EventAction FileRestoreHandler::handle(BackupRestoreEvent &event) {
    BackupRestoreEventList *queue = BackupRestoreEventList::getInstance();
    BackupDataManager *state = BackupDataManager::getInstance();

    // A task the server has already ended is finished here, and its resume point and temp file are
    // dropped when the stored point belongs to this task.
    if (queue->isRunningTaskCancelled() || queue->isRunningTaskErrorOccured()) {
        VANE_LOG(INFO, kComponent, "Restore is cancelled or error occurred by server");
        dropFileRestoreResumeInfo(event.running_task_id);
        return EVENT_ACTION_DONE;
    }
    if (!queue->isRunningTaskRunning()) {
        VANE_LOG(DEBUG, kComponent, "Wait for running task to become running");
        return EVENT_ACTION_RETRY_LATER;
    }

    const int refreshed = lookUpEventResumeInfo(event);
    // Three outcomes: a refusal waits for the next try, a vanished task is dropped with its resume
    // point, and any other failure is handled as a lost link.
    if (refreshed == kRefreshRefused) {
        return EVENT_ACTION_RETRY_LATER;
    }
    if (refreshed < 0) {
        if (refreshed == kRunningTaskNotFound || refreshed == kRunningTaskNothingLeft) {
            VANE_LOG(INFO, kComponent, "Running task %llu is gone (%d), drop the restore",
                     static_cast<unsigned long long>(event.running_task_id), refreshed);
            dropFileRestoreResumeInfo(event.running_task_id);
            return EVENT_ACTION_DONE;
        }
        // The server could not be asked: the restore is still wanted.
        VANE_LOG(ERROR, kComponent, "Failed to refresh the restore event (%d), retry later",
                 refreshed);
        state->setDisconnected(true);
        return EVENT_ACTION_DISCONNECTED;
    }

    m_context->setEventInfo(event);
    BackupRestoreEventHistoryList::getInstance()->addRunningEvent(m_context->getEventInfo());
    state->setTransferProgress(event.current_size, event.total_size, 0);
    InsertActivityLog(vanenvk::LOG_RESTORE_START, destinationAndTask(event), false, true);
    // The service state found before the restore is kept so that it can be put back if the outcome
    // never reaches the server.
    ServiceStatus statusBefore = SERVICE_STATUS_NONE;
    PObject contentBefore;
    state->getServiceData(BackupDataManager::TYPE_SERVICE, statusBefore, contentBefore);
    if (statusBefore == SERVICE_STATUS_RESTORING) {
        // An earlier run of this restore, cut off by a lost link, set it.
        statusBefore = SERVICE_STATUS_IDLE;
        contentBefore = PObject();
    }
    state->setServiceData(BackupDataManager::TYPE_SERVICE, SERVICE_STATUS_RESTORING, PObject());
    VANE_LOG(INFO, kComponent, "Event info: %s", event.toString().c_str());

    // Blocks until the pipeline has ended; the context status then tells how it ended.
    startWorkers();

    int errorCode = 0;
    // The server's error code is logged as an activity type just as it stands.
    if (queue->isRunningTaskErrorOccured(errorCode)) {
        InsertActivityLog(static_cast<vanenvk::LogType>(errorCode), Json::Value(), false, true);
    }
    if (m_context->getStatus() == kFileRestoreStatusDisconnected) {
        // The restore stopped half-way through a lost link: it is tried again.
        state->setDisconnected(true);
        return EVENT_ACTION_DISCONNECTED;
    }
    // A failed stage still ends the restore: the server hears it (the check
    // carries "error") and the outcome it names is logged. Only a stop of
    // the service or by the server leaves the outcome to others.
    if (!state->isServiceAbort() && !state->isRunningTaskAbort() &&
        !queue->isRunningTaskCancelled() && !queue->isRunningTaskErrorOccured() &&
        checkRestoreCompleted() < 0) {
        // The server never heard the outcome, so it will not end the
        // restore either: the Mac stops showing one.
        state->setServiceData(BackupDataManager::TYPE_SERVICE, statusBefore, contentBefore);
    }
    return EVENT_ACTION_DONE;
}

// Checked on each poll; any one of these conditions stops the pipeline.
bool FileRestoreHandler::shouldStop() {
    const std::string status = m_context->getStatus();
    BackupDataManager *state = BackupDataManager::getInstance();
    BackupRestoreEventList *queue = BackupRestoreEventList::getInstance();
    return status == kFileRestoreStatusError || status == kFileRestoreStatusDisconnected ||
           state->isServiceAbort() || state->isRunningTaskAbort() ||
           queue->isRunningTaskCancelled() || queue->isRunningTaskErrorOccured();
}

void FileRestoreHandler::startWorkers() {
    // A fresh daemon takes the saved resume point back before the poll below
    // could save its empty one over it.
    loadFileRestoreResumeInfo();
    BackupDataManager *state = BackupDataManager::getInstance();
    // The workers are declared outside the manager's scope, so they outlive the manager that holds
    // their raw pointers.
    std::unique_ptr<PipelineWorker> download(new FileRestoreDownloadWorker(m_context.get()));
    std::unique_ptr<PipelineWorker> decompress(new FileRestoreDecompressWorker(m_context.get()));
    std::unique_ptr<PipelineWorker> write(makeWriteStage(m_context.get()));
    bool stopped = false;
    {
        PipelineManager manager;
        manager.pushWorker(download.get());
        manager.pushWorker(decompress.get());
        manager.pushWorker(write.get());
        manager.setProcessingObjectMax(kMaxObjectsInFlight);
        manager.process();

        for (;;) {
            macsim::sleepFor(kPollInterval);
            if (shouldStop()) {
                stopped = true;
                // Once stopping, the loop keeps polling without reporting until every stage has
                // finished.
                manager.setAbort();
                // Also ends a receive that the server's keep-alives would
                // otherwise hold open.
                m_context->setAbort();
                VANE_LOG(INFO, kComponent, "Restore was cancelled or error, status: %s.",
                         m_context->getStatus().c_str());
                if (manager.isFinished()) {
                    break;
                }
                continue;
            }
            // The saved point moves on only once the items finished before
            // it are reported: a daemon killed now is sent again whatever
            // went unreported. Taken first, an item finishing meanwhile is
            // behind it.
            const FileRestoreResumeInfo point = state->getFileRestoreResumeInfo();
            if (updateDoneIds() == 0) {
                saveFileRestoreResumeInfo(point);
            }
            if (manager.isFinished()) {
                // While the log uploader is busy, the loop nudges it and waits, reporting ids on
                // each poll in the meantime.
                if (UploadLogManager::getInstance()->isUploading()) {
                    ThreadCommunicator::getInstance()->notifyNewLog();
                    continue;
                }
                // A last report for items that finished after the report above.
                updateDoneIds();
                break;
            }
        }
    }
    // The items finished before the stop are still reported.
    const FileRestoreResumeInfo point = state->getFileRestoreResumeInfo();
    // The stop path skipped reporting while the stages wound down, so the ids gathered then are
    // sent now; a normal end already reported them.
    if (stopped) {
        updateDoneIds();
    }
    std::map<uint64_t, RestoreRecordError> unreported;
    m_context->getDoneIds(unreported);
    // The point taken above is saved only when no id is left unreported, so after a failed report
    // the older point stays and those items are sent again after a restart.
    if (unreported.empty()) {
        saveFileRestoreResumeInfo(point);
    }
}

int FileRestoreHandler::updateDoneIds() {
    std::map<uint64_t, RestoreRecordError> ids;
    m_context->getDoneIds(ids);
    // With nothing finished, no request is sent, and 0 lets the caller save the point.
    if (ids.empty()) {
        return 0;
    }
    const BackupRestoreEvent event = m_context->getEventInfo();
    PObject request;
    request["action"] = "restore";
    request["running_task_id"] = static_cast<unsigned long long>(event.running_task_id);
    request["subaction"] = "update_done_ids";
    PObject &list = request["done_ids"];
    list.asArray();
    // Example: an entry {7: e} becomes {"id": 7, "error": e as an integer} in done_ids.
    for (const auto &entry : ids) {
        PObject item;
        item["id"] = static_cast<unsigned long long>(entry.first);
        item["error"] = static_cast<int>(entry.second);
        list.asArray().push_back(item);
    }
    PObject response;
    if (requestServer(request, response, true, kRequestTimeout, "") != 0) {
        VANE_LOG(ERROR, kComponent, "Failed to report %zu done ids", ids.size());
        return -1;
    }
    // Only the ids just sent are removed, so ids added while the request ran stay for the next
    // report.
    m_context->removeDoneIds(ids);
    return 0;
}

int FileRestoreHandler::checkRestoreCompleted() {
    const BackupRestoreEvent event = m_context->getEventInfo();
    const std::string status = m_context->getStatus();
    PObject request;
    request["action"] = "restore";
    request["running_task_id"] = static_cast<unsigned long long>(event.running_task_id);
    request["subaction"] = "check_complete";
    // An empty status means no stage set one, and it is reported as complete.
    request["status"] = status.empty() ? std::string("complete") : status;
    PObject response;
    if (requestServer(request, response, true, kRequestTimeout, "") != 0) {
        // Every restore ends with its result in the activity log.
        VANE_LOG(ERROR, kComponent, "Failed to check whether restore %llu is complete",
                 static_cast<unsigned long long>(event.running_task_id));
        InsertActivityLog(vanenvk::LOG_RESTORE_ERROR, destinationAndTask(event), false, true);
        return -1;
    }
    const PObject &answer = response;
    // An error member in the answer overrides its status; any outcome other than complete, partial
    // or cancel is logged as an error.
    const std::string outcome =
        answer.hasMember("error") ? std::string("error") : answer["status"].asString();
    vanenvk::LogType type = vanenvk::LOG_RESTORE_ERROR;
    if (outcome == "complete") {
        type = vanenvk::LOG_RESTORE_FINISH;
    } else if (outcome == "partial") {
        type = vanenvk::LOG_RESTORE_PARTIAL_SUCCESS;
    } else if (outcome == "cancel") {
        type = vanenvk::LOG_RESTORE_CANCEL;
    }
    InsertActivityLog(type, destinationAndTask(event), false, true);
    return static_cast<int>(type);
}

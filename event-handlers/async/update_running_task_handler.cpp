/*
 * Two handlers keep the local backup state in step with the server's running tasks.
 * UpdateRunningTaskHandler holds the backup manager's sync mutex while it pulls
 * "get_running_task". When the queue reports that the set changed, it first runs an
 * UpdateTaskHandler in-line, then merges the list into the backup/restore event queue.
 * GetRunningTaskResultHandler asks for a task's result, naming the result id held in the history
 * list when there is one. It records the last backup result and, for a known job action whose
 * status is not "incomplete", sets the service idle and stores a successful backup's start time.
 */
#include "event-handlers/async/update_running_task_handler.h"

#include "connection/server_requester.h"
#include "core/lib/log/logger.h"
#include "event-handlers/async/update_task_handler.h"
#include "lib/protocol/pobject.h"
#include "service/backup_restore_event_list.h"
#include "system-db/backup_data_manager.h"
#include "system-db/system-db-data.h"
#include "system-db/system-db.h"
#include "threads/async_event.h"

#include <mutex>

#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "update-running-task-handler"

namespace {

const char kComponent[] = "default_component";
constexpr int kRequestTimeout = 10;

// Only a backup that ended with data on the server is a success.
bool isSuccessfulBackupStatus(const std::string &status) {
    return status == "complete" || status == "partial_success";
}

} // namespace

int UpdateRunningTaskHandler::handle(const AsyncEvent &event) {
    VANE_LOG(INFO, kComponent, "AsyncWorker (%d): UpdateRunningTaskHandler", workerId());
    BackupDataManager *state = BackupDataManager::getInstance();
    // Keeps a backup that registers a new running task with the server from
    // interleaving with the comparison and the merge.
    std::lock_guard<std::mutex> sync(state->m_syncMutex);
    if (pullRunningTaskList() != 0) {
        VANE_LOG(ERROR, kComponent, "pullRunningTaskList failed");
        return -1;
    }
    BackupRestoreEventList *queue = BackupRestoreEventList::getInstance();
    bool failed = false;
    // The in-line task update runs before the merge. A failure there is only recorded: the merge
    // and the first-run flag below still happen, and the handler returns -1 afterwards.
    if (queue->isRunningTaskChanged(m_runningTasks)) {
        // The nested handler takes its own update mutex, so this path holds the sync mutex and
        // that mutex at the same time.
        UpdateTaskHandler update;
        update.setWorkerId(workerId());
        if (update.handle(event) != 0) {
            VANE_LOG(ERROR, kComponent, "Failed to update task");
            failed = true;
        }
    }
    queue->updateEventFromServer(m_runningTasks);
    // The first-run flag is set once, even when the in-line update failed; later runs find it set
    // and skip this.
    if (!state->isFirstUpdateRunningTaskEventDone()) {
        state->setFirstUpdateRunningTaskEventDone();
        VANE_LOG(INFO, kComponent,
                 "UpdateRunningTaskHandler setFirstUpdateRunningTaskEventDone true");
    }
    return failed ? -1 : 0;
}

int UpdateRunningTaskHandler::pullRunningTaskList() {
    PObject request;
    request["action"] = "get_running_task";
    PObject response;
    // Only a negative return counts as a transport failure in this file.
    if (requestServer(request, response, true, kRequestTimeout, "") < 0) {
        return -1;
    }
    if (response.hasMember("error")) {
        VANE_LOG(ERROR, kComponent, "get task failed (%d: '%s')",
                 response["error"]["code"].asInt32(),
                 response["error"]["reason"].asString().c_str());
        return -1;
    }
    // Without the list the server said nothing about its running tasks; an
    // empty list would cancel every running task the queue holds.
    if (!response["running_task_list"].isArray()) {
        VANE_LOG(ERROR, kComponent, "get running task failed: the reply holds no list");
        return -1;
    }
    // The old list is cleared only after the reply passed every check, so each failure path above
    // leaves the previous list intact.
    m_runningTasks.clear();
    for (const PObject &element : response["running_task_list"].asArray()) {
        DetailRunningTask task;
        task.fromListElement(element);
        m_runningTasks.push_back(task);
    }
    return 0;
}

int GetRunningTaskResultHandler::handle(const AsyncEvent &event) {
    VANE_LOG(INFO, kComponent, "AsyncWorker (%d): GetRunningTaskResultHandler", workerId());
    PObject request;
    request["action"] = "get_running_task_result";
    BackupRestoreEvent finished;
    if (BackupRestoreEventHistoryList::getInstance()->getRunningEvent(
            event.task_id, static_cast<int>(event.version_id), finished) == 0 &&
        finished.result_id != 0) {
        request["result_id"] = static_cast<unsigned long long>(finished.result_id);
    }
    const std::string requestText = request.toString();
    PObject response;
    if (requestServer(request, response, true, kRequestTimeout, "") < 0) {
        VANE_LOG(ERROR, kComponent, "Failed to request '%s'", requestText.c_str());
        return -1;
    }
    if (response.hasMember("error")) {
        VANE_LOG(ERROR, kComponent, "Failed to update running task result");
        return -1;
    }
    BackupDataManager *state = BackupDataManager::getInstance();
    // The last backup result is stored whenever present, even when no running task result follows
    // it.
    if (response.hasMember("backup_result")) {
        BackupResult result;
        result.last_success_time = response["backup_result"]["last_success_time"].asUInt64();
        result.last_backup_status = response["backup_result"]["last_backup_status"].asString();
        state->setLastBackupResult(result);
    }
    if (!response.hasMember("running_task_result")) {
        return 0;
    }
    const PObject &result = response["running_task_result"];
    const std::string jobAction = result["job_action"].asString();
    const std::string status = result["status"].asString();
    // An unknown job action is logged but returns 0 and leaves the service status untouched.
    if (jobAction == "unknown") {
        VANE_LOG(ERROR, kComponent, "Found unknown running task %s", result.toString().c_str());
        return 0;
    }
    // An "incomplete" status leaves the service status and the progress as they are.
    if (status == "incomplete") {
        return 0;
    }
    // Any other status, success or failure alike, resets the service to idle and clears the
    // transfer progress.
    state->setServiceData(BackupDataManager::TYPE_SERVICE, SERVICE_STATUS_IDLE, PObject());
    state->setTransferProgress(0, 0, 0);
    // A failed backup is not a success: its start must not become the
    // task's last success time.
    if (jobAction == "backup" && isSuccessfulBackupStatus(status)) {
        // The database is written before the in-memory state. A database failure returns before
        // memory is touched, so the two can differ only when the second update fails.
        const uint64_t taskId = result["task_id"].asUInt64();
        const uint64_t timeStart = result["time_start"].asUInt64();
        if (SystemDB::updateLastBackupSuccessTime(taskId, timeStart) != 0) {
            VANE_LOG(ERROR, kComponent, "Failed to updateLastBackupSuccessTime");
            return -1;
        }
        if (state->updateTaskLastBackupSuccessTime(taskId, timeStart) != 0) {
            VANE_LOG(ERROR, kComponent, "Failed to update BackupDataManager LastBackupSuccessTime");
            return -1;
        }
    }
    return 0;
}

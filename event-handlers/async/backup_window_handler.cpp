/*
 * Runs the backup-window loop. Each time the thread communicator signals a check, it tests every
 * task's window at the server date and compares the result with the per-task denied flag kept in
 * BackupDataManager. A task gets a pause, resume or cancel in the handler's pending sets only when
 * that comparison changes, or when the task is new to this pass. The sets survive a failed request
 * and are sent again whole on the next pass; they are cleared only after the server answers
 * without an error. The loop ends when the service aborts or sessionEnded reports a lost token or
 * a required upgrade.
 */
#include "event-handlers/async/backup_window_handler.h"

#include "connection/server_requester.h"
#include "core/lib/log/logger.h"
#include "lib/protocol/pobject.h"
#include "log/activity_log.h"
#include "macsim/clock.h"
#include "service/backup_restore_event_list.h"
#include "service/backup_window.h"
#include "system-db/backup_data_manager.h"
#include "system-db/system-db-data.h"
#include "threads/async_event.h"
#include "threads/thread_communicator.h"

#include <json/json.h>

#include <chrono>
#include <ctime>
#include <iterator>
#include <map>
#include <string>

#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "backup-window-handler"

namespace {

const char kComponent[] = "default_component";
constexpr int kRequestTimeout = 10;
constexpr int kTaskBackupTypePausable = 2;
constexpr int kServerErrorUpgradeAgent = 16385;
constexpr int kServerErrorUserTokenNotFound = 4106;

// True when the session has ended for good: the user's token is gone or the
// agent must be upgraded.
bool sessionEnded() {
    ServiceStatus status = 0;
    PObject content;
    BackupDataManager::getInstance()->getServiceData(BackupDataManager::TYPE_SERVICE, status,
                                                     content);
    // Only an error service status carrying one of the two codes ends the session. Any other
    // status, or an error with another code, keeps the loop running.
    if (status != SERVICE_STATUS_ERROR) {
        return false;
    }
    const int code = content["error"]["code"].asInt32();
    return code == kServerErrorUserTokenNotFound || code == kServerErrorUpgradeAgent;
}

PObject idArray(const std::set<uint64_t> &ids) {
    // Assigning an empty array first makes an empty set go out as [] rather than as an unset
    // field, so all three lists are present in every request.
    PObject array;
    array = PObject::array_type{};
    for (uint64_t id : ids) {
        array.asArray().push_back(PObject(static_cast<unsigned long long>(id)));
    }
    return array;
}

// The queued backup of a task the window lets through again gets a line in
// the activity log and in its run's log.
void logResumed(const TaskInfo &task) {
    BackupRestoreEvent event;
    // Logs only when the task's schedule has the window enabled and the event list holds an
    // assigned running backup for it (the lookup returns 0). That event ties the entry to the
    // run's log.
    if (!isBackupWindowEnabled(task.sched_content) ||
        BackupRestoreEventList::getInstance()->getAssignedBackupRunningTaskId(task.id, event) !=
            0) {
        return;
    }
    Json::Value params;
    params["task_id"] = static_cast<Json::Int>(static_cast<int32_t>(task.id));
    params["task_name"] = task.name;
    InsertActivityLog(vanenvk::LOG_TASK_RESUMED_BY_BACKUP_WINDOW, params, true, false);
    InsertRunningTaskLog(vanenvk::LOG_TASK_RESUMED_BY_BACKUP_WINDOW, params, event, true);
}

} // namespace

int BackupWindowHandler::handle(const AsyncEvent &) {
    VANE_LOG(INFO, kComponent, "AsyncWorker (%d): BackupWindowHandler", m_workerId);
    BackupDataManager *state = BackupDataManager::getInstance();
    std::map<uint64_t, TaskInfo> previous;
    for (;;) {
        ThreadCommunicator::getInstance()->waitForCheckBackupWindowEvent();
        // Checked only after each wake-up, so a stop is noticed at the next signal.
        if (state->isServiceAbort() || sessionEnded()) {
            break;
        }
        // With no task, nothing is compared and previous keeps the last full pass.
        if (!isTaskExist()) {
            VANE_LOG(DEBUG, kComponent, "No task");
            continue;
        }
        tm date{};
        const time_t now = std::chrono::system_clock::to_time_t(macsim::clock().wallNow());
        // When the date cannot be got, the pass is skipped and pending changes wait for the next
        // one.
        if (getDateForSchedule(now, date) != 0) {
            VANE_LOG(ERROR, kComponent, "Failed to get server time");
            continue;
        }
        std::map<uint64_t, TaskInfo> tasks;
        state->getAllTaskInfos(tasks);
        for (const auto &[id, task] : tasks) {
            const bool allowed =
                isBackupWindowAllow(date.tm_wday, date.tm_hour, task.sched_content);
            const bool denied = state->isTaskDeniedByBackupWindow(id);
            // A task missing from the previous pass gets an action even if its flag already
            // matches. This covers every task on the first pass and any task just added. Example:
            // a pausable task first seen while allowed, with the flag false, still lands in
            // m_resume.
            const bool fresh = previous.find(id) == previous.end();
            if (allowed && (denied || fresh)) {
                // Erasing the opposite decisions first keeps a task id in at most one pending set.
                // An unacknowledged change is replaced, not sent alongside its reverse.
                m_pause.erase(id);
                m_cancel.erase(id);
                // Only pausable tasks are paused, so only they are resumed. A cancelled task just
                // loses its denied flag and has its backup event updated from local data.
                if (task.backup_type == kTaskBackupTypePausable) {
                    m_resume.insert(id);
                    logResumed(task);
                }
                state->setTaskDeniedByBackupWindow(id, false);
                BackupRestoreEventList::getInstance()->updateBackupEventFromLocal(id);
            } else if (!allowed && (!denied || fresh)) {
                m_resume.erase(id);
                if (task.backup_type == kTaskBackupTypePausable) {
                    m_pause.insert(id);
                } else {
                    m_cancel.insert(id);
                }
                state->setTaskDeniedByBackupWindow(id, true);
            }
        }
        // A change still unsent for a task that is gone concerns nobody.
        for (std::set<uint64_t> *pending : {&m_pause, &m_resume, &m_cancel}) {
            for (auto it = pending->begin(); it != pending->end();) {
                // erase returns the following element, so the iterator stays valid while pruning.
                it = tasks.count(*it) != 0 ? std::next(it) : pending->erase(it);
            }
        }
        if (!m_pause.empty() || !m_resume.empty() || !m_cancel.empty()) {
            PObject request;
            request["action"] = "client_trigger";
            request["subaction"] = "pause_resume_cancel_backup_task";
            request["pause_tasks"] = idArray(m_pause);
            request["resume_tasks"] = idArray(m_resume);
            request["cancel_tasks"] = idArray(m_cancel);
            PObject response;
            // After a failed request or an error reply, the sets are kept and sent whole with the
            // next pass, merged with whatever that pass adds.
            if (requestServer(request, response, true, kRequestTimeout, "") != 0) {
                VANE_LOG(ERROR, kComponent, "Failed to request server with %s",
                         request.toString().c_str());
            } else if (response.hasMember("error")) {
                VANE_LOG(ERROR, kComponent, "pause/resume task failed (%d: '%s')",
                         response["error"]["code"].asInt32(),
                         response["error"]["reason"].asString().c_str());
            } else {
                m_pause.clear();
                m_resume.clear();
                m_cancel.clear();
            }
        }
        // Set only by passes that reached the task list, so freshness is judged against the last
        // full pass.
        previous = std::move(tasks);
    }
    VANE_LOG(INFO, kComponent, "Stop BackupWindowHandler");
    return 0;
}

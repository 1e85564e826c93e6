/*
 * Registers the backup event with the server on its first run and, on later runs, waits until the
 * server starts the running task. The event's version_id tells the two cases apart. Below 1, the
 * event is not yet registered: a request is sent, the assigned running task, version, result and
 * data format are saved into the event, and the run returns not ready. Once registered, each run
 * either finds the running task started, records the local snapshot of that version and moves on,
 * or returns not ready again.
 */
#include "event-handlers/running-task/handshake_job.h"

#include "connection/server_requester.h"
#include "core/lib/log/logger.h"
#include "lib/protocol/pobject.h"
#include "log/activity_log.h"
#include "service/backup_restore_event_list.h"
#include "system-db/backup_context.h"
#include "system-db/backup_data_manager.h"
#include "system-db/system-db-data.h"
#include "system-db/system-db.h"

#include <mutex>
#include <vector>

namespace {

// Refusals that pass when asked again at once.
const std::set<uint64_t> kResendCodes = {20480, 24576, 8194};

// Refusal codes of the registration and what the event does about them.
constexpr uint64_t kRefusedRunGone = 8193;
constexpr uint64_t kRefusedForbidden = 8196;
constexpr uint64_t kRefusedBusy = 8200;
constexpr uint64_t kRefusedBusyToo = 8208;

// An event that already holds a running task id asks the server to update that task; otherwise it
// adds a new one for its task id, with its trigger type. Both requests carry is_cbt, which is 1
// only for a positive base version, so a base version of 0 registers a full backup.
PObject registrationRequest(const BackupRestoreEvent &event) {
    const int isCbt = event.base_version_id > 0 ? 1 : 0;
    const int isCache = event.event_type == EVENT_TYPE_CACHE_UPLOAD ? 1 : 0;
    PObject request;
    request["action"] = "client_trigger";
    if (event.running_task_id != 0) {
        request["subaction"] = "update_backup_task";
        request["running_task_id"] = static_cast<unsigned long long>(event.running_task_id);
        request["base_version_id"] = static_cast<int>(event.base_version_id);
        request["is_cbt"] = isCbt;
        request["is_cache"] = isCache;
        request["check_point_backup"] = event.check_point_backup;
        return request;
    }
    request["subaction"] = "add_backup_task";
    request["task_id"] = static_cast<unsigned long long>(event.task_id);
    request["base_version_id"] = static_cast<int>(event.base_version_id);
    request["is_cbt"] = isCbt;
    request["is_cache"] = isCache;
    request["trigger_type"] = static_cast<int>(event.trigger_type);
    request["check_point_backup"] = event.check_point_backup;
    if (event.trigger_type == vanenvk::AGENT_TASK_TRIGGER_SYSTEM_EVENT)
        request["trigger_event"] = static_cast<int>(event.trigger_event);
    return request;
}

// Maps the error's code to the chain's response: both busy codes give server busy and the gone
// code gives run gone. A forbidden refusal writes the error's params to the activity log and then
// gives server error, as every other code does.
JobResponse refusalResponse(const PObject &error) {
    switch (error["code"].asUInt64()) {
    case kRefusedBusy:
    case kRefusedBusyToo:
        return JOB_RESPONSE_SERVER_BUSY;
    case kRefusedRunGone:
        return JOB_RESPONSE_RUN_GONE;
    case kRefusedForbidden:
        InsertActivityLog(vanenvk::LOG_JOB_FORBIDDEN, error["params"].toJsonString(), false, true);
        return JOB_RESPONSE_SERVER_ERROR;
    default:
        return JOB_RESPONSE_SERVER_ERROR;
    }
}

} // namespace

JobResponse HandshakeJob::handle(BackupContext *context) {
    VANE_LOG(INFO, kBackupJobComponent, "Check if HandshakeJob is done");
    BackupRestoreEvent event = context->getEventInfo();

    if (event.version_id < 1) {
        VANE_LOG(INFO, kBackupJobComponent,
                 "Handshake with server to add backup task in job queue");
        PObject request = registrationRequest(event);
        PObject response;
        int result = 0;
        {
            // Changes of the running tasks wait while the server registers
            // this one, so that they never see it half made.
            std::lock_guard<std::mutex> lock(BackupDataManager::getInstance()->m_syncMutex);
            result = requestServer(request, response, kResendCodes, 3, true, 10);
        }
        if (result < 0) {
            VANE_LOG(ERROR, kBackupJobComponent, "Handshake: Failed to requestServer");
            return JOB_RESPONSE_SERVER_UNREACHABLE;
        }
        const PObject &answer = response;
        if (answer.hasMember("error")) {
            VANE_LOG(ERROR, kBackupJobComponent, "Handshake: response error '%s'",
                     answer.toString().c_str());
            return refusalResponse(answer["error"]);
        }
        const uint64_t runningTaskId = answer["running_task_id"].asUInt64();
        // The event list learns the running task id too, not only this copy of the event.
        BackupRestoreEventList::getInstance()->updateRunningTaskId(event.id, runningTaskId);
        event.running_task_id = runningTaskId;
        event.version_id = answer["version_id"].asInt32();
        event.result_id = answer["result_id"].asUInt64();
        event.data_format = answer["data_format"].asInt32();
        context->setEventInfo(event);
        return JOB_RESPONSE_NOT_READY;
    }

    if (BackupRestoreEventList::getInstance()->isRunningTaskRunning()) {
        std::vector<SnapshotInfo> records;
        if (SystemDB::getSnapshotList(event.task_uuid, records) != 0) {
            VANE_LOG(ERROR, kBackupJobComponent, "Failed to get snapshot list");
            return JOB_RESPONSE_LOCAL_ERROR;
        }
        // The first record with the server's version becomes the event's snapshot; if none
        // matches, snapshot_id keeps its earlier value.
        for (const SnapshotInfo &record : records) {
            if (record.version_id == event.version_id) {
                event.snapshot_id = record.id;
                break;
            }
        }
        context->setEventInfo(event);
        return doNext(context);
    }

    VANE_LOG(DEBUG, kBackupJobComponent, "Wait for running task to become running");
    return JOB_RESPONSE_NOT_READY;
}

/*
 * Fills the event's base_version_id while it is still negative, then passes on to the next step;
 * any value of zero or more counts as already known. A cache upload copies the version from the
 * snapshot record named by base_snapshot_id. A backup to the server asks the server for it by task
 * id. A missing or unreadable record ends the chain as a local error; an unreachable server or an
 * error reply ends it with the matching server response.
 */
#include "event-handlers/running-task/get_base_version_job.h"

#include "connection/server_requester.h"
#include "core/lib/log/logger.h"
#include "lib/protocol/pobject.h"
#include "system-db/backup_context.h"
#include "system-db/system-db-data.h"
#include "system-db/system-db.h"

namespace {

// The server is busy with the task: asking again at once is expected.
const std::set<uint64_t> kResendCodes = {20480, 24576};

} // namespace

JobResponse GetBaseVersionJob::handle(BackupContext *context) {
    VANE_LOG(INFO, kBackupJobComponent, "Check if GetBaseVersionJob is done");
    BackupRestoreEvent event = context->getEventInfo();
    if (event.base_version_id >= 0)
        return doNext(context);

    VANE_LOG(INFO, kBackupJobComponent, "Get base version from server with specific task");
    if (event.event_type == EVENT_TYPE_CACHE_UPLOAD) {
        SnapshotInfo base;
        if (SystemDB::getSnapshotByID(event.base_snapshot_id, base) != 0) {
            VANE_LOG(ERROR, kBackupJobComponent, "Failed to get snapshot info by id '%llu'",
                     static_cast<unsigned long long>(event.base_snapshot_id));
            return JOB_RESPONSE_LOCAL_ERROR;
        }
        // The lookup can succeed without finding the record; a zero id in the result marks the
        // record as absent.
        if (base.id == 0) {
            VANE_LOG(ERROR, kBackupJobComponent, "Snapshot '%llu' is missing",
                     static_cast<unsigned long long>(event.base_snapshot_id));
            return JOB_RESPONSE_LOCAL_ERROR;
        }
        event.base_version_id = base.version_id;
    } else if (event.event_type == EVENT_TYPE_BACKUP) {
        PObject request;
        request["action"] = "client_trigger";
        request["subaction"] = "get_base_version";
        request["task_id"] = static_cast<unsigned long long>(event.task_id);
        PObject response;
        if (requestServer(request, response, kResendCodes, 3, true, 10) < 0) {
            VANE_LOG(ERROR, kBackupJobComponent, "getBaseVersion: Failed to requestServer");
            return JOB_RESPONSE_SERVER_UNREACHABLE;
        }
        const PObject &answer = response;
        if (answer.hasMember("error")) {
            VANE_LOG(ERROR, kBackupJobComponent, "getBaseVersion: response error '%s'",
                     answer.toString().c_str());
            return JOB_RESPONSE_SERVER_ERROR;
        }
        // The server's value is taken as is, so a reply of 0 sends the backup on with no base
        // version.
        event.base_version_id = answer["base_version_id"].asInt32();
    } else {
        VANE_LOG(ERROR, kBackupJobComponent, "Not support event type");
    }
    context->setEventInfo(event);
    return doNext(context);
}

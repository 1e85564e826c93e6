/*
 * Sends the snapshot's device description to the server when the backup has no resume info,
 * writing start and finish entries to the running-task log, then passes the context to the next
 * job. No reply at all, or a reply refused as not yet registered, maps to
 * JOB_RESPONSE_SERVER_UNREACHABLE. Any other error in the reply maps to JOB_RESPONSE_SERVER_ERROR
 * and stops the chain.
 */
#include "event-handlers/running-task/upload_device_spec_job.h"

#include "connection/server_requester.h"
#include "core/lib/log/logger.h"
#include "lib/protocol/pobject.h"
#include "log/activity_log.h"
#include "system-db/backup_context.h"
#include "system-db/system-db-data.h"

#include <json/value.h>

#include <set>
#include <string>

namespace {

// Passed to requestServer with the request this job sends.
const std::set<uint64_t> kResendCodes = {20480, 24576};
// The server has not finished registering the running task yet.
constexpr uint64_t kRefusedNotRegistered = 8197;

} // namespace

JobResponse UploadDeviceSpecJob::handle(BackupContext *context) {
    // The server's own name for the Mac's description of its disks.
    VANE_LOG(INFO, kBackupJobComponent, "Upload device description");
    const BackupRestoreEvent event = context->getEventInfo();
    // A resumed run, whose resume_info is not empty, skips the upload and goes straight to the
    // next job.
    if (event.resume_info.empty()) {
        const SnapshotInfo record = context->getSnapshotInfo();
        const std::string description = record.toDeviceSpecString();
        PObject::buffer_type buffer;
        // The description travels as a byte buffer of exactly its length.
        buffer.assign(description.data(), static_cast<unsigned>(description.size()));
        PObject request;
        request["action"] = "backup";
        request["subaction"] = "update_device_spec";
        request["resume"] = !event.resume_info.empty();
        request["running_task_id"] = static_cast<unsigned long long>(event.running_task_id);
        request["enable_app_aware"] = record.enable_app_aware;
        request["snapshot_info"] = buffer;

        const Json::Value noArguments(Json::objectValue);
        InsertRunningTaskLog(vanenvk::LOG_PC_UPLOAD_DEVICE_SPEC_START, noArguments, event, true);
        PObject response;
        // A request failure returns before any finish entry is logged, so the log then holds only
        // the start entry.
        if (requestServer(request, response, kResendCodes, 3, true, 10) < 0) {
            VANE_LOG(ERROR, kBackupJobComponent, "uploadDeviceSpec: Failed to requestServer");
            return JOB_RESPONSE_SERVER_UNREACHABLE;
        }
        const PObject &answer = response;
        if (answer.hasMember("error")) {
            // This code maps to unreachable rather than server error, matching the retry the
            // message announces, and no error-finish entry is written for it.
            if (answer["error"]["code"].asUInt64() == kRefusedNotRegistered) {
                VANE_LOG(ERROR, kBackupJobComponent,
                         "uploadDeviceSpec: got register error '%s', will retry later",
                         answer.toString().c_str());
                return JOB_RESPONSE_SERVER_UNREACHABLE;
            }
            InsertRunningTaskLog(vanenvk::LOG_PC_UPLOAD_DEVICE_SPEC_FINISH_ERROR, noArguments,
                                 event, true);
            VANE_LOG(ERROR, kBackupJobComponent, "uploadDeviceSpec: response error '%s'",
                     answer.toString().c_str());
            return JOB_RESPONSE_SERVER_ERROR;
        }
        InsertRunningTaskLog(vanenvk::LOG_PC_UPLOAD_DEVICE_SPEC_FINISH, noArguments, event, true);
    }
    context->setEventInfo(event);
    return doNext(context);
}

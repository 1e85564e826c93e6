/*
 * Loads the snapshot record the event names, or takes fresh snapshots when none is ready, and puts
 * the record into the context for the later jobs. getImageReadySnapshot reports -1, 0 or 1; when
 * asked to check paths, it also re-maps each interval's snapshot id to its current path and names
 * the first volume whose snapshot is gone. handle picks one of four cases: a database failure, a
 * resume whose snapshot is missing, no id, or a fresh snapshot run between the pre and post
 * scripts. In every case the script results are uploaded before returning.
 */
#include "event-handlers/running-task/prepare_snapshot_job.h"

#include "core/lib/log/logger.h"
#include "event-handlers/running-task/backup_script_action.h"
#include "lib/protocol/pobject.h"
#include "log/activity_log.h"
#include "platform/mac/snapshot/snapshot_controller.h"
#include "platform/mac/snapshot/snapshot_runner.h"
#include "system-db/backup_context.h"
#include "system-db/backup_data_manager.h"
#include "system-db/system-db-data.h"
#include "system-db/system-db.h"

#include <json/value.h>

namespace {

// An interval whose volume's snapshot failed.
constexpr int kIntervalSnapshotFailed = 4;
// A trigger that writes no start log of its own.
constexpr int kTriggerWithoutStartLog = 5;

} // namespace

// -1 when the database lookup fails. 0 when there is no record (id 0), the record has no disk
// images, or an interval's snapshot has no path. 1 otherwise. Without path checks, only the id
// decides. Paths are written into the caller's record, and context is used only to mark a partial
// backup.
int getImageReadySnapshot(uint64_t id, SnapshotInfo &record, bool checkPaths,
                          std::string &missingVolume, BackupContext *context) {
    if (SystemDB::getSnapshotByID(id, record) != 0) {
        VANE_LOG(ERROR, kBackupJobComponent, "Failed to get snapshot info by id '%llu'",
                 static_cast<unsigned long long>(id));
        return -1;
    }
    if (!checkPaths || record.id == 0)
        return record.id != 0 ? 1 : 0;
    if (record.disk_images.empty())
        return 0;
    Snapshot::SnapshotController controller;
    for (DiskImage &image : record.disk_images) {
        for (DiskInterval &interval : image.intervals) {
            // An interval without a snapshot id has nothing to re-map; a failed one makes the
            // backup partial.
            if (interval.snapshot_id.empty()) {
                if (interval.type == kIntervalSnapshotFailed)
                    context->setStatus("partial");
                continue;
            }
            interval.path = controller.GetSnapshotPath(interval.snapshot_id);
            VANE_LOG(INFO, kBackupJobComponent, "re-map snapshot id '%s' to path '%s'",
                     interval.snapshot_id.c_str(), interval.path.c_str());
            // Stops at the first missing path; the intervals before it are already re-mapped in
            // the record.
            if (interval.path.empty()) {
                missingVolume = interval.alias_name;
                return 0;
            }
        }
    }
    return 1;
}

// Trigger type 5 writes no start log; a system-event trigger logs under the by-event type. It is
// called both after fresh snapshots and for a cached upload.
void insertTaskStartLog(const BackupRestoreEvent &event) {
    if (static_cast<int>(event.trigger_type) == kTriggerWithoutStartLog)
        return;
    Json::Value arguments(Json::objectValue);
    arguments["task_name"] = event.task_name;
    arguments["trigger_type"] = static_cast<int>(event.trigger_type);
    arguments["trigger_event"] = static_cast<int>(event.trigger_event);
    InsertActivityLog(event.trigger_type == vanenvk::AGENT_TASK_TRIGGER_SYSTEM_EVENT
                          ? vanenvk::LOG_TASK_START_BY_EVENT
                          : vanenvk::LOG_TASK_START,
                      arguments, false, true);
}

JobResponse PrepareSnapshotJob::handle(BackupContext *context) {
    BackupRestoreEvent event = context->getEventInfo();
    VANE_LOG(INFO, kBackupJobComponent, "Prepare snapshot job");
    SnapshotInfo record;
    std::string missingVolume;
    // A cache upload checks only that the record exists, not its volume snapshot paths.
    int ready =
        getImageReadySnapshot(event.snapshot_id, record,
                              event.event_type != EVENT_TYPE_CACHE_UPLOAD, missingVolume, context);
    JobResponse result = JOB_RESPONSE_FINISHED;
    if (ready < 0) {
        VANE_LOG(ERROR, kBackupJobComponent, "Failed to get snapshot from db");
        result = JOB_RESPONSE_LOCAL_ERROR;
    } else if (ready == 0 && !event.resume_info.empty()) {
        Json::Value arguments(Json::objectValue);
        arguments["volume_name"] = missingVolume;
        InsertRunningTaskLog(vanenvk::LOG_PC_SNAPSHOT_NOT_FOUND, arguments, context->getEventInfo(),
                             true);
        context->setSnapshotInfo(record);
        VANE_LOG(ERROR, kBackupJobComponent, "Get last snapshot for resume failed");
        result = JOB_RESPONSE_LOCAL_ERROR;
    } else if (ready == 0 && event.snapshot_id == 0) {
        VANE_LOG(ERROR, kBackupJobComponent, "Lack of snapshot id");
        result = JOB_RESPONSE_LOCAL_ERROR;
    } else if (ready == 0) {
        const Json::Value noArguments(Json::objectValue);
        if (event.force_full_backup)
            InsertRunningTaskLog(vanenvk::LOG_PC_REGULAR_FULL_BACKUP, noArguments, event, true);
        insertTaskStartLog(event);
        // Anything but a finished pre script skips the snapshot and the post script.
        result = execScriptAction(context, true);
        if (result == JOB_RESPONSE_FINISHED) {
            InsertRunningTaskLog(vanenvk::LOG_PC_COLLECT_DEVICE_SPEC, noArguments, event, true);
            BackupDataManager::getInstance()->setServiceData(
                BackupDataManager::TYPE_SERVICE, SERVICE_STATUS_BACKUP_SNAPSHOT_READY, PObject());
            int taken = 0;
            {
                // The runner's scope ends before the post script runs.
                SnapshotRunner runner(context);
                taken = runner.snapshot();
            }
            // The post script runs even when the snapshot failed; a snapshot failure still decides
            // the result before the script's.
            const int post = execScriptAction(context, false);
            if (taken < 0) {
                VANE_LOG(ERROR, kBackupJobComponent, "BackupHandler: snapshot failed");
                result = JOB_RESPONSE_LOCAL_ERROR;
            } else if (post != 0) {
                result = post;
            } else {
                // The event is re-read from the context the runner was given, then its record is
                // loaded without path checks.
                event = context->getEventInfo();
                if (getImageReadySnapshot(event.snapshot_id, record, false, missingVolume,
                                          context) < 0) {
                    VANE_LOG(
                        ERROR, kBackupJobComponent,
                        "Failed to get snapshot with task id '%llu', snapshot id '%llu' from db",
                        static_cast<unsigned long long>(event.task_id),
                        static_cast<unsigned long long>(event.snapshot_id));
                    result = JOB_RESPONSE_LOCAL_ERROR;
                } else {
                    ready = 1;
                }
            }
        }
    }

    if (result == JOB_RESPONSE_FINISHED && ready == 1) {
        // A cached upload takes its version ids from the event and saves them; a record marked
        // "partial_cached" makes the status "partial", and any other record clears the status.
        if (event.event_type == EVENT_TYPE_CACHE_UPLOAD) {
            record.version_id = event.version_id;
            record.base_version_id = event.base_version_id;
            if (SystemDB::updateSnapshot(record) != 0) {
                VANE_LOG(ERROR, kBackupJobComponent, "Failed to update snapshot info, id '%llu'",
                         static_cast<unsigned long long>(record.id));
                result = JOB_RESPONSE_LOCAL_ERROR;
            } else {
                context->setStatus(record.status == "partial_cached" ? "partial" : "");
                insertTaskStartLog(event);
            }
        }
        // The context's record and event are replaced only on success.
        if (result == JOB_RESPONSE_FINISHED) {
            context->setSnapshotInfo(record);
            context->setEventInfo(event);
        }
    }

    VANE_LOG(INFO, kBackupJobComponent, "uploadPrePostScriptResult");
    // The post results are uploaded only when the pre results went up; this runs for every
    // outcome, and the job's own error is returned ahead of an upload failure.
    bool uploadFailed = uploadScriptAction(context, true);
    if (!uploadFailed)
        uploadFailed = uploadScriptAction(context, false);
    if (result != JOB_RESPONSE_FINISHED)
        return result;
    if (uploadFailed)
        return JOB_RESPONSE_SERVER_UNREACHABLE;
    return doNext(context);
}

/*
 * Makes sure the event carries a snapshot record id. An event that already has one passes on
 * untouched. Otherwise a record built from the event's task and version fields is added to
 * SystemDB, and its id is written back into the context's event before the next job runs.
 */
#include "event-handlers/running-task/prepare_snapshot_db_job.h"

#include "core/lib/log/logger.h"
#include "system-db/backup_context.h"
#include "system-db/system-db-data.h"
#include "system-db/system-db.h"

JobResponse PrepareSnapshotDBJob::handle(BackupContext *context) {
    VANE_LOG(INFO, kBackupJobComponent, "Prepare snapshot DB job");
    BackupRestoreEvent event = context->getEventInfo();
    if (event.snapshot_id != 0)
        return doNext(context);
    SnapshotInfo record;
    record.task_id = event.task_id;
    record.task_uuid = event.task_uuid;
    record.version_id = event.version_id;
    record.base_snapshot_id = event.base_snapshot_id;
    uint64_t id = 0;
    // A failure stops the chain with a local error, and the context keeps id 0.
    if (SystemDB::addSnapshot(record, id) != 0) {
        VANE_LOG(ERROR, kBackupJobComponent, "Failed to addSnapshot");
        return JOB_RESPONSE_LOCAL_ERROR;
    }
    event.snapshot_id = id;
    context->setEventInfo(event);
    return doNext(context);
}

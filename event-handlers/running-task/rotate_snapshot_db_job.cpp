/*
 * When the event has a base snapshot, removes from SystemDB every record that snapshotsBeforeBase
 * returns for it; without a base nothing is removed. A failed lookup stops the chain with a local
 * error. removeSnapshot's results are not checked, so a failed removal does not stop the rest. The
 * event is written back unchanged.
 */
#include "event-handlers/running-task/rotate_snapshot_db_job.h"

#include "core/lib/log/logger.h"
#include "system-db/backup_context.h"
#include "system-db/system-db-data.h"
#include "system-db/system-db.h"

#include <vector>

JobResponse RotateSnapshotDBJob::handle(BackupContext *context) {
    VANE_LOG(INFO, kBackupJobComponent, "Rotate snapshot DB job");
    const BackupRestoreEvent event = context->getEventInfo();
    if (event.base_snapshot_id != 0) {
        std::vector<SnapshotInfo> older;
        if (snapshotsBeforeBase(event, older) != 0) {
            return JOB_RESPONSE_LOCAL_ERROR;
        }
        for (const SnapshotInfo &record : older) {
            VANE_LOG(INFO, kBackupJobComponent,
                     "Remove snapshot record in DB with snapshot id '%llu'",
                     static_cast<unsigned long long>(record.id));
            SystemDB::removeSnapshot(record.id);
        }
    }
    context->setEventInfo(event);
    return doNext(context);
}

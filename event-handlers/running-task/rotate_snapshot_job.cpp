/*
 * When the event has a base snapshot, runs CleanupSnapshotResource on every record
 * snapshotsBeforeBase returns, leaving the database records as they are. A failed lookup stops the
 * chain with a local error, and the cleanups' results are not checked. Without a base nothing is
 * cleaned, and the event is written back unchanged.
 */
#include "event-handlers/running-task/rotate_snapshot_job.h"

#include "core/lib/log/logger.h"
#include "service/snapshot_cleanup.h"
#include "system-db/backup_context.h"
#include "system-db/system-db-data.h"
#include "system-db/system-db.h"

#include <vector>

JobResponse RotateSnapshotJob::handle(BackupContext *context) {
    VANE_LOG(INFO, kBackupJobComponent, "Rotate snapshot job");
    const BackupRestoreEvent event = context->getEventInfo();
    if (event.base_snapshot_id != 0) {
        std::vector<SnapshotInfo> older;
        if (snapshotsBeforeBase(event, older) != 0) {
            return JOB_RESPONSE_LOCAL_ERROR;
        }
        for (const SnapshotInfo &record : older) {
            VANE_LOG(INFO, kBackupJobComponent, "Cleanup snapshot '%llu'",
                     static_cast<unsigned long long>(record.id));
            CleanupSnapshotResource(record);
        }
    }
    context->setEventInfo(event);
    return doNext(context);
}

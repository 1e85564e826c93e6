#include "event-handlers/running-task/rotate_snapshot_job.h"

#include "core/lib/log/logger.h"
#include "service/backup_context.h"
#include "service/snapshot_cleanup.h"
#include "system-db/system-db-data.h"
#include "system-db/system-db.h"

#include <vector>

JobResponse RotateSnapshotJob::handle(BackupContext *context) {
    VANE_LOG(INFO, kBackupJobComponent, "Rotate snapshot job");
    const BackupRestoreEvent event = context->getEventInfo();
    if (event.base_snapshot_id != 0) {
        std::vector<SnapshotInfo> records;
        if (SystemDB::getSnapshotList(event.task_uuid, records) != 0) {
            VANE_LOG(ERROR, kBackupJobComponent,
                     "Failed to get snapshots from DB with task id '%llu'",
                     static_cast<unsigned long long>(event.task_id));
            return JOB_RESPONSE_LOCAL_ERROR;
        }
        for (const SnapshotInfo &record : records) {
            if (record.id < event.base_snapshot_id) {
                VANE_LOG(INFO, kBackupJobComponent, "Cleanup snapshot '%llu'",
                         static_cast<unsigned long long>(record.id));
                CleanupSnapshotResource(record);
            }
        }
    }
    context->setEventInfo(event);
    return doNext(context);
}

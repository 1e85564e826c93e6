#include "event-handlers/running-task/rotate_snapshot_db_job.h"

JobResponse RotateSnapshotDBJob::handle(BackupContext *context) {
    return doNext(context);
}

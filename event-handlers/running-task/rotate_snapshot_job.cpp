#include "event-handlers/running-task/rotate_snapshot_job.h"

JobResponse RotateSnapshotJob::handle(BackupContext *context) {
    return doNext(context);
}

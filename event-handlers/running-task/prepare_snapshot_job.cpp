#include "event-handlers/running-task/prepare_snapshot_job.h"

JobResponse PrepareSnapshotJob::handle(BackupContext *context) {
    return doNext(context);
}

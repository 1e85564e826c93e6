#include "event-handlers/running-task/prepare_snapshot_db_job.h"

JobResponse PrepareSnapshotDBJob::handle(BackupContext *context) {
    return doNext(context);
}

/*
 * Defines the pass-through job that hands its context straight on.
 */
#include "event-handlers/running-task/add_snapshot_backup_job.h"

JobResponse AddSnapshotBackupJob::handle(BackupContext *context) {
    return doNext(context);
}

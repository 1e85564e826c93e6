/*
 * Passes each backup context straight on to the next job.
 */
#include "event-handlers/running-task/backup_pre_hook_job.h"

JobResponse BackupPreHookJob::handle(BackupContext *context) {
    return doNext(context);
}

/*
 * Passes each backup context straight on to the next job.
 */
#include "event-handlers/running-task/backup_post_hook_job.h"

JobResponse BackupPostHookJob::handle(BackupContext *context) {
    return doNext(context);
}

#include "event-handlers/running-task/backup_pre_check_job.h"

JobResponse BackupPreCheckJob::handle(BackupContext *context) {
    return doNext(context);
}

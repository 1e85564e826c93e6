#include "event-handlers/running-task/update_resume_info_job.h"

#include "core/lib/log/logger.h"
#include "event-handlers/running-task/event_resume_info.h"
#include "lib/channel/channel_status.h"
#include "system-db/backup_context.h"
#include "system-db/system-db-data.h"

JobResponse UpdateResumeInfoJob::handle(BackupContext *context) {
    VANE_LOG(INFO, kBackupJobComponent, "Update resumeInfo job");
    BackupRestoreEvent event = context->getEventInfo();
    const int result = lookUpEventResumeInfo(event);
    if (result == ChannelStatus::SERVER_ERROR)
        return JOB_RESPONSE_SERVER_BUSY;
    // The server has closed the run: retrying cannot bring it back, and
    // nothing of it was sent, so no report may call it complete.
    if (result == ChannelStatus::TASK_NOT_FOUND || result == ChannelStatus::TASK_WAIT_FOR_FINISHED)
        return JOB_RESPONSE_RUN_GONE;
    if (result < 0)
        return JOB_RESPONSE_SERVER_UNREACHABLE;
    event.disconnect_start_time = 0;
    context->setEventInfo(event);
    return doNext(context);
}

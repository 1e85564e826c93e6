#include "event-handlers/running-task/job.h"

const char kBackupJobComponent[] = "running_task_backup";

Job::~Job() {
    delete m_next;
}

JobResponse Job::doNext(BackupContext *context) {
    return m_next != nullptr ? m_next->handle(context) : JOB_RESPONSE_FINISHED;
}

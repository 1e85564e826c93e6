#include "event-handlers/running-task/run_pipeline_job.h"

JobResponse RunPipelineJob::handle(BackupContext *context) {
    return doNext(context);
}

#include "event-handlers/running-task/prepare_statistics_data_job.h"

JobResponse PrepareStatisticsDataJob::handle(BackupContext *context) {
    return doNext(context);
}

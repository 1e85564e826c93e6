#pragma once

#include "event-handlers/running-task/job.h"

// Replays what a cached backup collected while it was written to the cache:
// its result logs, under the upload's event, and its counters.
class PrepareStatisticsDataJob : public Job {
public:
    explicit PrepareStatisticsDataJob(Job *next) : Job(next) {}
    JobResponse handle(BackupContext *context) override;
};

#pragma once

#include "event-handlers/running-task/job.h"

// Not written yet (the statistics of a cached backup): passes the event on unchanged.
class PrepareStatisticsDataJob : public Job {
public:
    explicit PrepareStatisticsDataJob(Job *next) : Job(next) {}
    JobResponse handle(BackupContext *context) override;
};

#pragma once

#include "event-handlers/running-task/job.h"

// Not written yet (the cache volume check): passes the event on unchanged.
class BackupPreCheckJob : public Job {
public:
    explicit BackupPreCheckJob(Job *next) : Job(next) {}
    JobResponse handle(BackupContext *context) override;
};

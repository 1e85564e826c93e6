#pragma once

#include "event-handlers/running-task/job.h"

// Not written yet (the version's snapshot record): passes the event on unchanged.
class PrepareSnapshotDBJob : public Job {
public:
    explicit PrepareSnapshotDBJob(Job *next) : Job(next) {}
    JobResponse handle(BackupContext *context) override;
};

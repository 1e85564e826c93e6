#pragma once

#include "event-handlers/running-task/job.h"

// Creates the record of the new version on the first run of the event.
class PrepareSnapshotDBJob : public Job {
public:
    explicit PrepareSnapshotDBJob(Job *next) : Job(next) {}
    JobResponse handle(BackupContext *context) override;
};

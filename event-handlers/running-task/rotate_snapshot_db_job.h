#pragma once

#include "event-handlers/running-task/job.h"

// Not written yet (pruning of old version records): passes the event on unchanged.
class RotateSnapshotDBJob : public Job {
public:
    explicit RotateSnapshotDBJob(Job *next) : Job(next) {}
    JobResponse handle(BackupContext *context) override;
};

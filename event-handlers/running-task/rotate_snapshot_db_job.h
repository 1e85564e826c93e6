#pragma once

#include "event-handlers/running-task/job.h"

// Drops the records of versions older than the base.
class RotateSnapshotDBJob : public Job {
public:
    explicit RotateSnapshotDBJob(Job *next) : Job(next) {}
    JobResponse handle(BackupContext *context) override;
};

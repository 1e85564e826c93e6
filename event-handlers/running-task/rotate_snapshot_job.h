#pragma once

#include "event-handlers/running-task/job.h"

// Not written yet (pruning of old versions): passes the event on unchanged.
class RotateSnapshotJob : public Job {
public:
    explicit RotateSnapshotJob(Job *next) : Job(next) {}
    JobResponse handle(BackupContext *context) override;
};

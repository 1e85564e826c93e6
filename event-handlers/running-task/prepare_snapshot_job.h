#pragma once

#include "event-handlers/running-task/job.h"

// Not written yet (the snapshots): passes the event on unchanged.
class PrepareSnapshotJob : public Job {
public:
    explicit PrepareSnapshotJob(Job *next) : Job(next) {}
    JobResponse handle(BackupContext *context) override;
};

#pragma once

#include "event-handlers/running-task/job.h"

// Frees what versions older than the base hold on the Mac: their own
// snapshots and cache folders. Their records stay.
class RotateSnapshotJob : public Job {
public:
    explicit RotateSnapshotJob(Job *next) : Job(next) {}
    JobResponse handle(BackupContext *context) override;
};

#pragma once

#include "event-handlers/running-task/job.h"

// Kept for the chains' shape; no chain holds it, and it only passes on.
class AddSnapshotBackupJob : public Job {
public:
    explicit AddSnapshotBackupJob(Job *next) : Job(next) {}
    JobResponse handle(BackupContext *context) override;
};

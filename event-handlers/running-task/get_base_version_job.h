#pragma once

#include "event-handlers/running-task/job.h"

// Finds the server version the backup builds on: a cached backup's upload
// takes it from its base record, a backup straight to the server asks the
// server. Skipped once the event holds one.
class GetBaseVersionJob : public Job {
public:
    explicit GetBaseVersionJob(Job *next) : Job(next) {}
    JobResponse handle(BackupContext *context) override;
};

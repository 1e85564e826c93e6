#pragma once

#include "event-handlers/running-task/job.h"

// The hook before a backup's steps; nothing runs there on this platform.
class BackupPreHookJob : public Job {
public:
    explicit BackupPreHookJob(Job *next) : Job(next) {}
    JobResponse handle(BackupContext *context) override;
};

#pragma once

#include "event-handlers/running-task/job.h"

// The hook after a backup's steps; nothing runs there on this platform.
class BackupPostHookJob : public Job {
public:
    explicit BackupPostHookJob(Job *next) : Job(next) {}
    JobResponse handle(BackupContext *context) override;
};

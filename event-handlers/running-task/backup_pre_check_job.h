#pragma once

#include "event-handlers/running-task/job.h"

// Makes sure before a backup to the server that the agent's cache volume
// exists in the start-up disk's container, is mounted, is kept out of
// indexing and of the system's own backups, and that the system database
// knows it. A volume the database knows keeps its contents; one found only by
// its name is emptied before it is taken over.
class BackupPreCheckJob : public Job {
public:
    explicit BackupPreCheckJob(Job *next) : Job(next) {}
    JobResponse handle(BackupContext *context) override;
};

#pragma once

#include "event-handlers/running-task/job.h"

// Finds the local version record the new backup builds on. A backup into
// the cache builds on the newest finished record; a backup to the server on
// the record of the server's base version, unless that base has carried so
// many incremental backups that a full one is due. Skipped once the event
// holds a base record.
class GetBaseSnapshotJob : public Job {
public:
    explicit GetBaseSnapshotJob(Job *next) : Job(next) {}
    JobResponse handle(BackupContext *context) override;

    // A full backup follows every this many incremental ones.
    static constexpr int kIncrementalsPerFull = 20;
};

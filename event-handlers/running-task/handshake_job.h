#pragma once

#include "event-handlers/running-task/job.h"

// Registers the backup with the server's job queue (or updates the running
// task the event already has) and then waits, one run of the event at a
// time, until the server runs it. The first run always ends "not ready" once
// the server assigned the version, so that the event comes back later.
class HandshakeJob : public Job {
public:
    explicit HandshakeJob(Job *next) : Job(next) {}
    JobResponse handle(BackupContext *context) override;
};

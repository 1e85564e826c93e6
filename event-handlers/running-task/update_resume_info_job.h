#pragma once

#include "event-handlers/running-task/job.h"

// Fetches from the server's running task where an interrupted backup
// stopped, so that the transfer resumes there.
class UpdateResumeInfoJob : public Job {
public:
    explicit UpdateResumeInfoJob(Job *next) : Job(next) {}
    JobResponse handle(BackupContext *context) override;
};

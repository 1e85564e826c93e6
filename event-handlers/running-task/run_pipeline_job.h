#pragma once

#include "event-handlers/running-task/job.h"

// Not written yet (the image transfer): passes the event on unchanged.
class RunPipelineJob : public Job {
public:
    explicit RunPipelineJob(Job *next) : Job(next) {}
    JobResponse handle(BackupContext *context) override;
};

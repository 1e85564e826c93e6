#pragma once

#include "event-handlers/running-task/job.h"

// Not written yet (the device description upload): passes the event on unchanged.
class UploadDeviceSpecJob : public Job {
public:
    explicit UploadDeviceSpecJob(Job *next) : Job(next) {}
    JobResponse handle(BackupContext *context) override;
};

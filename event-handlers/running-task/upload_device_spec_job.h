#pragma once

#include "event-handlers/running-task/job.h"

// Tells the server what the Mac's disks look like before the images go: once
// per backup, on its first run (a resumed run skips it).
class UploadDeviceSpecJob : public Job {
public:
    explicit UploadDeviceSpecJob(Job *next) : Job(next) {}
    JobResponse handle(BackupContext *context) override;
};

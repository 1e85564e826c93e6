#pragma once

#include "event-handlers/running-task/job.h"

#include <cstdint>
#include <string>

class BackupRestoreEvent;
class SnapshotInfo;

// The system snapshots of the new version, between the task's pre- and
// post-script; a rerun or a resumed run reuses the snapshots it recorded.
// The script outputs go to the server afterwards, also after a failure.
class PrepareSnapshotJob : public Job {
public:
    explicit PrepareSnapshotJob(Job *next) : Job(next) {}
    JobResponse handle(BackupContext *context) override;
};

// The version record `id` (0: none) in `record`: -1 on a database error, 1
// when it exists and, with `checkPaths`, each recorded snapshot can still be
// reached (its path re-mapped in `record` only), else 0 with the display name
// of the volume whose snapshot is gone in `missingVolume`. A volume whose
// snapshot failed makes the context's status "partial".
int getImageReadySnapshot(uint64_t id, SnapshotInfo &record, bool checkPaths,
                          std::string &missingVolume, BackupContext *context);
// The activity log that the backup task started (none for trigger type 5).
void insertTaskStartLog(const BackupRestoreEvent &event);

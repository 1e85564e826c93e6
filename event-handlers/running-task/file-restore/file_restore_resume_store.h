#pragma once

#include "system-db/backup_data_manager.h"

#include <string>
#include <vector>

// The resume point of the running file restore lives in the service state;
// a copy is kept in the system database so that after a restart of the daemon
// the same running task continues its half-written file. The database copy
// is written only when the point changed, and never from a per-chunk path:
// the restore handler saves it on its poll and at its end, once the items
// finished before it are reported: a restore resumed from the saved point
// is not sent those items again.

// The service state's point; when that is still empty (a fresh daemon), the
// saved one, which is then also put back into the service state.
FileRestoreResumeInfo loadFileRestoreResumeInfo();
// Into the service state and the database.
void storeFileRestoreResumeInfo(const FileRestoreResumeInfo &info);
// A point of the service state into the database when it differs from what
// was saved last.
void saveFileRestoreResumeInfo(const FileRestoreResumeInfo &info);
// Removes the point's temporary file and empties the point, when the point
// belongs to that running task (the task has ended for good).
void dropFileRestoreResumeInfo(uint64_t runningTaskId);

// Names of the temporary files the writing stage made, or drew for the files
// it is about to make, whose files may still exist; oldest first. They are
// saved before a file of any of them exists, so that a temporary file a
// killed daemon left behind is known for its own, and nothing else ever is.
std::vector<std::string> loadFileRestoreTempNames();
// False when the database did not take them.
bool saveFileRestoreTempNames(const std::vector<std::string> &names);

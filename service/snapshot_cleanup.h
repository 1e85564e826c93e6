#pragma once

#include <cstdint>
#include <functional>
#include <string>

class SnapshotInfo;
class TaskInfo;

// Removal of what a backup version left on the Mac: the agent's own APFS
// snapshots, the per-image cache folders on the cache volume with their rows,
// the changed-block files with their rows, and the task's script files.
// Best-effort: failures are logged and the rest goes on; nothing is reported
// to the caller. Removal never follows a symbolic link, and cache folders are
// removed only from the mounted cache volume and only under names of the
// form the backup gives them.

// The script folder of the working space, followed by "/" + sub when given.
std::string getScriptWorkingDirectory(const std::string &sub);
// The script folder + "/" + task uuid + "/" + ("pre" or "post") + suffix.
std::string generateScriptPath(const std::string &taskUuid, bool pre, const std::string &suffix);

// The version's own snapshots (intervals of type 1) and its cache folders.
void CleanupSnapshotResource(const SnapshotInfo &info);
// Everything the version left, its row included.
void CleanupResource(const SnapshotInfo &info);
// The task's changed-block files of versions up to snapshotId: rows first,
// then the files, so a row never outlives its file.
void CleanupCbtFile(uint64_t snapshotId, std::string taskUuid);
// The four output files of one script run.
void CleanupScriptOutputFile(uint64_t id, uint64_t taskId, const std::string &taskUuid);
// The task's pre- or post-script.
void cleanScript(bool pre, const TaskInfo &task);
// Runs the script (no shell, its argument vector is the path alone) in
// `directory` with its output in `output`, up to `timeout` seconds; see
// service/script_runner.h for the checks made first and the results.
int executeBlockingScript(const std::string &script, const std::string &directory,
                          const std::string &output, const std::function<bool()> &abort,
                          int timeout, int &exitCode);

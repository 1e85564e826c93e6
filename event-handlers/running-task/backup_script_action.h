#pragma once

class BackupContext;

// The task's pre- or post-script around the snapshot of a backup: 0 (nothing
// to run, or run and accepted), 4 (failed while the task stops on a failed
// script) or 6 (the service began to abort while it ran).
int execScriptAction(BackupContext *context, bool pre);
// Sends the output of the run's pre- or post-script to the server. True only
// when the request failed with an I/O error; every other outcome is false.
bool uploadScriptAction(BackupContext *context, bool pre);
// The script runner's abort callback: the service is aborting.
bool isScriptNeedAbort();

#pragma once

#include "threads/async_handler.h"

#include <string>

class PObject;
class TaskInfo;

// The "update_task" command: takes the server's task list over as the
// daemon's task settings, with the tasks' scripts, the cache placeholders
// resolved, the snapshot rows repaired and what belonged to dropped tasks
// removed.
class UpdateTaskHandler : public AsyncHandler {
public:
    // 0 when the list was taken over; -1 when the request, the reply, the
    // snapshot list, the server identifier or the store failed.
    int handle(const AsyncEvent &event) override;

    // Puts a real volume in place of the "{SystemVolume}" / "{DataVolume}"
    // placeholder of the task's cache and queues the report to the server.
    void cachedSettingTranslate(TaskInfo &task);
    // Snapshot rows of tasks no longer stored go, with what they left; rows
    // of tasks whose cache is off no longer count as cached. 0 or -1.
    int cleanupSnapshot();
};

// The "update_cached_setting" command: reports a task's resolved cache
// settings to the server. 0 when sent, 1 when the transport failed.
class UpdateCachedSettingHandler : public AsyncHandler {
public:
    int handle(const AsyncEvent &event) override;
};

// Writes the buffer's bytes to `path` through "<path>.tmp" and a rename; the
// file is the owner's alone and no link is followed. Failures are logged.
void createFile(const std::string &path, const PObject &content);

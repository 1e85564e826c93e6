#pragma once

#include "service/running_task.h"
#include "threads/async_handler.h"

#include <vector>

// The "update_running_task" command: pulls the server's running tasks and
// merges them into the backup/restore event queue, refreshing the task
// settings first when the running tasks changed.
class UpdateRunningTaskHandler : public AsyncHandler {
public:
    // 0, or -1 when the pull or the in-line task update failed.
    int handle(const AsyncEvent &event) override;
    // 0 with the list replaced, or -1 (the list as it was).
    int pullRunningTaskList();

    const std::vector<DetailRunningTask> &runningTasks() const { return m_runningTasks; }

private:
    std::vector<DetailRunningTask> m_runningTasks;
};

// The "get_running_task_result" command: asks the server for the result of a
// finished running task and records the last backup result, the idle status
// and a finished backup's time.
class GetRunningTaskResultHandler : public AsyncHandler {
public:
    // 0, or -1 on a transport failure, an "error" reply or a failed store.
    int handle(const AsyncEvent &event) override;
};

#pragma once

#include "service/backup_restore_event_list.h"
#include "service/running_task_handler.h"

#include <functional>
#include <memory>

class BackupRestoreEvent;
class FileRestoreContext;
class PipelineWorker;

// Runs one restore event: checks that the server's running task is still
// wanted, refreshes the event from the server, runs the pipeline download ->
// decompress -> write, reports the finished items to the server while it
// runs and once more at its end, and asks the server whether the restore is
// complete. One handler per call of handle().
class FileRestoreHandler : public RunningTaskHandler {
public:
    FileRestoreHandler();
    ~FileRestoreHandler() override;
    FileRestoreHandler(const FileRestoreHandler &) = delete;
    FileRestoreHandler &operator=(const FileRestoreHandler &) = delete;

    EventAction handle(BackupRestoreEvent &event) override;

    // Runs the pipeline and the reporting loop until the pipeline has ended.
    void startWorkers();
    // Asks the server for the outcome and logs it: the logged type. With no
    // answer the restore is logged as failed and -1 returned.
    int checkRestoreCompleted();
    // 0, or -1 when the report could not be sent (the ids are kept).
    int updateDoneIds();

    FileRestoreContext *getContext() { return m_context.get(); }

    // Builds the writing stage of the pipeline.
    using WriteStageFactory = std::function<PipelineWorker *(FileRestoreContext *)>;
    static void setWriteStageFactory(WriteStageFactory factory);

private:
    bool shouldStop();

    std::unique_ptr<FileRestoreContext> m_context;
};

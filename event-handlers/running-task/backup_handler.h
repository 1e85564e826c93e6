#pragma once

#include "event-handlers/running-task/job.h"
#include "service/running_task_handler.h"

#include <functional>
#include <memory>

class BackupContext;
class SnapshotInfo;

// Runs one backup event (to the server, into the cache, or the upload of a
// cached backup): decides whether it may run, runs its chain of steps, asks
// the server whether the backup is complete, records the outcome and tells
// the worker what to do with the event next.
class BackupHandler : public RunningTaskHandler {
public:
    // Runs the chain of the context's event; tests give their own.
    using ChainRunner = std::function<JobResponse(BackupContext *)>;

    BackupHandler();
    explicit BackupHandler(ChainRunner chain);
    ~BackupHandler() override;

    EventAction handle(BackupRestoreEvent &event) override;

    bool eventHasFinished(const BackupRestoreEvent &event);
    int initialize(const BackupRestoreEvent &event);
    bool checkTaskTimeout();
    int checkBackupCompleted(JobResponse response);
    void updateBackupCacheStatus(JobResponse response);
    void handleContinuousFallBackInfo(JobResponse response);
    int SaveCbtFile();
    void removeUnnecessaryCachedFileAndScriptOutputFile(const SnapshotInfo &info);
    void handleAddBackupJobFail(JobResponse response);

    BackupContext *context() { return m_context.get(); }

private:
    std::unique_ptr<BackupContext> m_context;
    ChainRunner m_chain;
};

// The server's result code of a completion request it cannot answer yet.
constexpr int kCompletionNotReady = -48;

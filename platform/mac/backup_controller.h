#pragma once

#include "pipeline/std/pipeline_worker.h"
#include "platform/mac/backup_cmd_runner.h"
#include "platform/mac/pipeline_status.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class BackupContext;
class BackupController;
class PipelineManager;
class PObject;
struct APFSContainer;
struct BitmapInfo;

namespace DedupEngine::API {
class StreamHelper;
}

// The last stage of an image's pipeline, the one that streams to the server:
// the controller pauses it while the link is down or the backup window is
// closed, and switches it to its closing mode before it aborts the pipeline.
class BackupDedupStage : public PipelineWorker {
public:
    // From now on waits end at once, writes are dropped and reads give zeros.
    virtual void setDummy() = 0;
    // Detaches from the server link.
    virtual void pause() = 0;
    // Re-attaches to the link of the context.
    virtual void unpause(BackupContext *context) = 0;
};

// The three workers of one image, in the order they are chained: the one
// that takes the virtual disk's requests from the kernel extension, the one
// that merges them, the one that streams them.
struct BackupPipelineStages {
    std::unique_ptr<PipelineWorker> ioCall;
    std::unique_ptr<PipelineWorker> analyze;
    std::unique_ptr<BackupDedupStage> dedup;
};

// Builds the workers of an image for the controller, the context of the
// backup and the image's sequence number.
using BackupPipelineFactory =
    std::function<BackupPipelineStages(BackupController *, BackupContext *, int)>;

// Drives the image backups of the running backup task: per image it builds
// the pipeline that takes the virtual disk's writes to the server and starts
// the command runner that runs asr onto that disk, waits for both, and keeps
// what decides whether and how an image is retried. One per process.
class BackupController {
public:
    static BackupController *getInstance();

    // The workers every image's pipeline is built from; without a factory an
    // image fails at once. Returns the factory it replaces.
    static BackupPipelineFactory setPipelineFactory(BackupPipelineFactory factory);

    BackupController(const BackupController &) = delete;
    BackupController &operator=(const BackupController &) = delete;

    int init(BackupContext *context);
    int close();
    int setResumeInfo(BackupContext *context);
    int setImageResumeInfo(const std::string &stem, BackupContext *context, bool &needRetry,
                           std::string &resumeImageName);
    void getCurrentImageSequence(const std::string &imageName, int &sequence, bool &firstAttempt);
    bool canRetry(const std::string &imageName);
    void fallbackToFullbackup(const std::string &imageName);
    std::set<std::string> getFullBackupSet();
    std::set<std::string> getDoneImageSet();
    // The server's lists in the reply that starts an upload; unlike a
    // fallback, joining the full-backup set keeps the image's retry count.
    void addFullBackupImage(const std::string &imageName);
    void addDoneImage(const std::string &imageName);

    void backupImage(const std::string &imageName, int sequence, bool cacheCbt,
                     BackupContext *context, BitmapInfo &bitmap);
    bool isImageRunning(const std::string &imageName);
    bool isRunning() const { return m_running; }
    bool isCurrentCacheCbt() const { return m_current_cache_cbt; }
    int waitBackupImageDone(const std::string &imageName, bool abort);
    void setImageProgressAsComplete(const APFSContainer &container, const std::string &imageName);
    void pauseImage();
    int unpauseImage(BackupContext *context);

    void setPipelineStatus(PipelineStatus status);
    PipelineStatus getPipelineStatus();
    void setErrorReason(ErrorReason reason);
    ErrorReason getPipelineErrorReason();
    void setDisconnected(bool disconnected) { m_disconnected = disconnected; }
    bool isDisconnected() const { return m_disconnected; }

    // Takes ownership.
    void setStream(DedupEngine::API::StreamHelper *stream);
    DedupEngine::API::StreamHelper *getStream() { return m_stream.get(); }
    void increaseImageTransferByte(uint64_t bytes);

    SnapshotInfo getSnapshotInfo();
    int getBackupStatus() const;
    std::map<std::string, int> getTargetPartitionMap();
    std::string getASRErrorString(const std::string &key);
    void getBackupProgress(PObject &out);

    // How long the pipeline of an image may take to end on its own after the
    // image's copy ended, and after an abort, before the controller aborts it
    // or gives it up.
    static constexpr int kPipelineEndSeconds = 600;
    static constexpr int kPipelineAbortSeconds = 120;

    // For a process about to end: true once every pipeline given up so far
    // has ended and been freed, false when one still runs after `patience`.
    // Such a pipeline's stages use the process's objects: a process that
    // ends while one runs must not tear those down beside it.
    static bool waitGivenUpPipelines(std::chrono::milliseconds patience);

private:
    BackupController();
    ~BackupController();

    void clear();
    void clearImage();
    // Waits in 1-second steps for the pipeline to finish, aborting it when
    // `abortAtOnce` or when it takes too long; false when it never finished
    // and was given up.
    bool waitPipelineEnd(bool abortAtOnce);

    std::string m_current_image_name;
    std::string m_task_uuid;
    bool m_current_cache_cbt = false;
    // The runner's image task may fall back to a full backup while the job
    // thread reads these: they have a lock of their own.
    std::mutex m_images_mutex;
    std::map<std::string, int> m_retry_count;
    std::map<std::string, int> m_sequence;
    std::set<std::string> m_full_backup_set;
    std::set<std::string> m_done_image_set;
    std::atomic<bool> m_initialized{false};
    std::atomic<bool> m_disconnected{false};
    std::atomic<bool> m_running{false};
    std::mutex m_mutex;
    PipelineStatus m_pipeline_status = PIPELINE_STATUS_NONE;
    ErrorReason m_error_reason = ERROR_REASON_NONE;
    BackupCmdRunner m_backup_cmd_runner;
    std::unique_ptr<PipelineManager> m_manager;
    std::vector<std::unique_ptr<PipelineWorker>> m_workers;
    BackupDedupStage *m_dedup_worker = nullptr;
    std::unique_ptr<DedupEngine::API::StreamHelper> m_stream;
    // Read by increaseImageTransferByte from the stream's thread.
    mutable std::mutex m_name_mutex;
};

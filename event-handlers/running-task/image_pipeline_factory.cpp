/*
 * Builds the three pipeline workers of one image. Each worker gets a single process-wide adapter
 * that forwards every call of the owner interface to the backup controller. The adapter is made
 * once, on the first call, around the controller instance that exists at that time, and it lives
 * until exit. A cache backup gets a cache-writing stage in the dedup slot; any other event gets
 * the dedup worker with the given sequence number.
 */
#include "event-handlers/running-task/image_pipeline_factory.h"

#include "event-handlers/running-task/backup_mac_cache_write_worker.h"
#include "event-handlers/running-task/backup_mac_dedup_worker.h"
#include "event-handlers/running-task/image_pipeline_owner.h"
#include "event-handlers/running-task/mac_io_call_worker.h"
#include "event-handlers/running-task/mac_request_analyze_worker.h"
#include "lib/protocol/pobject.h"
#include "system-db/backup_context.h"
#include "system-db/system-db-data.h"

namespace {

// The controller as the stages see it.
class ControllerOwner : public ImagePipelineOwner {
public:
    explicit ControllerOwner(BackupController *controller) : m_controller(controller) {}

    void setPipelineStatus(int status) override { m_controller->setPipelineStatus(status); }
    int getPipelineStatus() override { return m_controller->getPipelineStatus(); }
    void setErrorReason(int reason) override { m_controller->setErrorReason(reason); }
    int getBackupStatus() override { return m_controller->getBackupStatus(); }
    DedupEngine::API::StreamHelper *getStream() override { return m_controller->getStream(); }
    void setStream(DedupEngine::API::StreamHelper *stream) override {
        m_controller->setStream(stream);
    }
    SnapshotInfo getSnapshotInfo() override { return m_controller->getSnapshotInfo(); }
    // An image counts as full exactly when the controller's full backup set holds its name.
    bool isFullBackupImage(const std::string &imageName) override {
        return m_controller->getFullBackupSet().count(imageName) != 0;
    }
    std::map<std::string, int> getTargetPartitionMap() override {
        return m_controller->getTargetPartitionMap();
    }
    void getBackupProgress(PObject &progress) override {
        m_controller->getBackupProgress(progress);
    }
    void setDisconnected(bool disconnected) override {
        m_controller->setDisconnected(disconnected);
    }
    void increaseImageTransferByte(uint64_t bytes) override {
        m_controller->increaseImageTransferByte(bytes);
    }

private:
    // Held, not owned: nothing here frees the controller.
    BackupController *m_controller;
};

} // namespace

BackupPipelineStages makeImagePipeline(BackupController *controller, BackupContext *context,
                                       int seqNum) {
    // The controller is the process's one and lives until exit: so does its
    // face towards the stages.
    static ControllerOwner owner(BackupController::getInstance());
    ImagePipelineOwner *stagesOwner = &owner;
    // Only the process's controller is served. For any other controller the result is
    // default-constructed, with no workers set, although the static adapter has already been made
    // by this point.
    if (controller != BackupController::getInstance()) {
        return BackupPipelineStages();
    }
    BackupPipelineStages stages;
    stages.ioCall = std::make_unique<MacIOCallWorker>(stagesOwner);
    stages.analyze = std::make_unique<MacRequestAnalyzeWorker>(stagesOwner);
    // The event type is read from the context at build time, so the choice of stage is fixed for
    // this pipeline.
    if (context->getEventInfo().event_type == EVENT_TYPE_CACHE_BACKUP) {
        stages.dedup = std::make_unique<BackupMacCacheWriteWorker>(stagesOwner, context);
    } else {
        stages.dedup = std::make_unique<BackupMacDedupWorker>(stagesOwner, context, seqNum);
    }
    return stages;
}

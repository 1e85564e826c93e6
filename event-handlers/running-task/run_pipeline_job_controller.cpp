// The binding of the image steps to the process-wide backup controller.
#include "event-handlers/running-task/run_pipeline_job.h"

#include "platform/mac/backup_controller.h"

namespace {

// Every member calls the BackupController singleton when invoked, so the singleton is looked up on
// each call rather than at binding time.
BackupControllerLink boundLink() {
    BackupControllerLink link;
    link.isRunning = [] { return BackupController::getInstance()->isRunning(); };
    link.isInFullBackupSet = [](const std::string &image) {
        return BackupController::getInstance()->getFullBackupSet().count(image) != 0;
    };
    link.addToFullBackupSet = [](const std::string &image) {
        BackupController::getInstance()->addFullBackupImage(image);
    };
    link.setStream = [](DedupEngine::API::StreamHelper *stream) {
        BackupController::getInstance()->setStream(stream);
    };
    link.setDisconnected = [](bool disconnected) {
        BackupController::getInstance()->setDisconnected(disconnected);
    };
    link.increaseImageTransferByte = [](uint64_t bytes) {
        BackupController::getInstance()->increaseImageTransferByte(bytes);
    };
    return link;
}

} // namespace

BackupControllerLink &backupControllerLink() {
    // The function-local static is built once, on the first call, with initialisation safe across
    // threads. All callers share this one object, so changing a member affects every user.
    static BackupControllerLink link = boundLink();
    return link;
}

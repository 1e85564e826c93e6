// The binding of the image steps to the backup controller. Until the
// controller lives in this build, a minimal one of this file's own holds what
// the steps hand it: the full-backup set, the image's stream and the
// disconnected flag.
#include "event-handlers/running-task/run_pipeline_job.h"

#include "backup_buffer/stream_helper.h"
#include "core/lib/log/logger.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <set>

namespace {

struct StandInController {
    std::mutex setMutex;
    std::set<std::string> fullBackupSet;
    std::mutex streamMutex;
    std::unique_ptr<DedupEngine::API::StreamHelper> stream;
    std::atomic<bool> disconnected{false};
};

StandInController &standIn() {
    static StandInController controller;
    return controller;
}

BackupControllerLink boundLink() {
    BackupControllerLink link;
    link.isRunning = [] { return false; };
    link.isInFullBackupSet = [](const std::string &image) {
        StandInController &controller = standIn();
        std::lock_guard<std::mutex> lock(controller.setMutex);
        return controller.fullBackupSet.count(image) != 0;
    };
    link.addToFullBackupSet = [](const std::string &image) {
        StandInController &controller = standIn();
        std::lock_guard<std::mutex> lock(controller.setMutex);
        controller.fullBackupSet.insert(image);
    };
    link.setStream = [](DedupEngine::API::StreamHelper *stream) {
        StandInController &controller = standIn();
        std::lock_guard<std::mutex> lock(controller.streamMutex);
        if (controller.stream) {
            VANE_LOG(WARNING, kBackupJobComponent, "Previous StreamHelper remain, clean it.");
        }
        controller.stream.reset(stream);
    };
    link.setDisconnected = [](bool disconnected) { standIn().disconnected = disconnected; };
    return link;
}

} // namespace

BackupControllerLink &backupControllerLink() {
    static BackupControllerLink link = boundLink();
    return link;
}

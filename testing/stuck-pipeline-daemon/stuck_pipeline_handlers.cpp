// Replaces, before main runs, the handler of the shutdown notice (which a
// local client may ask for without a link) with one that runs an image
// through the backup controller whose first stage ignores the pipeline's
// abort. The controller aborts the pipeline at once and gives it up once the
// abort has gone unheeded for its bound; the handler then appends "given up"
// to <root>/stuck-pipeline.log.
//   <root>/stuck-pipeline-mode: "never" keeps the stage running until the
//   process ends; anything else lets it end once the service stops.
#include "core/lib/log/logger.h"
#include "kext/io_connect.h"
#include "macsim/clock.h"
#include "macsim/host_root.h"
#include "pipeline/std/pipeline_manager.h"
#include "platform/mac/backup_controller.h"
#include "system-db/backup_context.h"
#include "system-db/backup_data_manager.h"
#include "threads/async_handler.h"
#include "threads/async_handler_table.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace {

const char kComponent[] = "running_task_backup";

// What the stage works on, as the stream's stage works on the link and the
// service's state: an object that lives as long as the process and is torn
// down as the process ends, which takes a moment (as closing a link does).
// A stage still running then finds it gone and dies of it.
class Workspace {
public:
    static Workspace &get() {
        static Workspace instance;
        return instance;
    }
    ~Workspace() {
        m_passes.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    void pass() { ++*m_passes; }

private:
    std::unique_ptr<std::atomic<long>> m_passes = std::make_unique<std::atomic<long>>(0);
};

// Unlike the real stages, it does not look at the pipeline's abort.
class DeafStage : public BackupDedupStage {
public:
    explicit DeafStage(bool untilExit) : m_untilExit(untilExit) {}
    ~DeafStage() override { VANE_LOG(INFO, kComponent, "deaf stage freed"); }

    void run() override {
        while (m_untilExit || !BackupDataManager::getInstance()->isServiceAbort()) {
            Workspace::get().pass();
            macsim::sleepFor(std::chrono::milliseconds(1));
        }
        VANE_LOG(INFO, kComponent, "deaf stage ends with the service");
    }
    void setDummy() override {}
    void pause() override {}
    void unpause(BackupContext *) override {}

private:
    const bool m_untilExit;
};

// Ends at the abort, as the real stages do.
class HeedingStage : public BackupDedupStage {
public:
    void run() override {
        while (!m_manager->isAbort() && !noMoreIncomingObject()) {
            macsim::sleepFor(std::chrono::milliseconds(1));
        }
    }
    void setDummy() override {}
    void pause() override {}
    void unpause(BackupContext *) override {}
};

class GiveUpPipelineHandler : public AsyncHandler {
public:
    int handle(const AsyncEvent &) override {
        std::string mode;
        std::ifstream(macsim::hostPath("/stuck-pipeline-mode")) >> mode;
        const bool untilExit = mode == "never";
        BackupController::setPipelineFactory([untilExit](BackupController *, BackupContext *, int) {
            BackupPipelineStages stages;
            stages.ioCall = std::make_unique<DeafStage>(untilExit);
            stages.analyze = std::make_unique<HeedingStage>();
            stages.dedup = std::make_unique<HeedingStage>();
            return stages;
        });
        // The command runner was never set up for a backup: the copy fails
        // at once and leaves the pipeline to the controller's waits.
        BackupContext context;
        BitmapInfo bitmap;
        BackupController *controller = BackupController::getInstance();
        controller->backupImage("deaf.img", 0, false, &context, bitmap);
        const int result = controller->waitBackupImageDone("deaf.img", true);
        std::ofstream(macsim::hostPath("/stuck-pipeline.log"), std::ios::app)
            << (result < 0 && controller->getPipelineErrorReason() == ERROR_REASON_PIPELINE
                    ? "given up\n"
                    : "ended\n");
        return 0;
    }
};

const AsyncHandlerTable::ScopedOverride g_shutdown("shutdown", [] {
    return std::make_unique<GiveUpPipelineHandler>();
});

} // namespace

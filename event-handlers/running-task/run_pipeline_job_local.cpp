// A backup into the local cache: the layout template of a full image laid
// into the image's cache files instead of a server image.
#include "event-handlers/running-task/run_pipeline_job.h"

#include "core/lib/log/logger.h"
#include "event-handlers/running-task/backup_mac_template_prepare_worker.h"
#include "event-handlers/running-task/cache_image_file.h"
#include "lib/protocol/pobject.h"
#include "macsim/clock.h"
#include "pipeline/std/pipeline_manager.h"
#include "pipeline/std/pipeline_worker.h"
#include "system-db/backup_context.h"
#include "system-db/backup_data_manager.h"

#include <chrono>
#include <memory>
#include <string>

#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "backup-job-mac"

namespace {

// Caps the objects in the pipeline at once through setProcessingObjectMax.
constexpr int kTemplateObjectsInFlight = 50;
// Seconds each pop waits. A timeout returns null, and the loop checks abort and end of input
// again.
constexpr int kObjectWaitSeconds = 5;
// How often the supervising loop looks at the pipeline.
constexpr std::chrono::milliseconds kSupervisePeriod{300};

// Last stage of the layout replay into the cache: each record's bytes into
// the image's cache file.
class TemplateCacheWriter : public PipelineWorker {
public:
    TemplateCacheWriter(BackupContext *context, std::shared_ptr<CacheImageFile> file)
        : m_context(context), m_file(std::move(file)) {}

    // Writes each buffer object's bytes at its offset; a length longer than the buffer counts as a
    // failed write (-1). On failure it sets the status to error, frees the object and stops; the
    // supervisor then aborts the pipeline. A template_upload_done object sets done. Every other
    // object, with or without a buffer, is handed on.
    void run() override {
        while (!m_manager->isAbort() && !noMoreIncomingObject()) {
            auto *object = static_cast<PObject *>(m_queue.pop(kObjectWaitSeconds));
            if (object == nullptr) {
                continue;
            }
            if (object->hasMember("buffer")) {
                const PObject::buffer_type &buffer = (*object)["buffer"].asBuffer();
                const uint64_t length = (*object)["length"].asUInt64();
                const int written =
                    length > buffer.size
                        ? -1
                        : m_file->write((*object)["offset"].asUInt64(), buffer.data, length);
                // Any result other than 0 from write is treated as failure.
                if (written != 0) {
                    VANE_LOG(ERROR, kBackupJobComponent,
                             "Cannot write the layout into the cache file: %d", written);
                    m_context->setStatus("error");
                    m_manager->freeObject(object);
                    break;
                }
            }
            if (object->hasMember("template_upload_done")) {
                m_done = true;
            }
            handoverObject(object);
        }
    }

    bool done() const { return m_done; }

private:
    BackupContext *m_context;
    std::shared_ptr<CacheImageFile> m_file;
    bool m_done = false;
};

} // namespace

// Opens the cache file for the image and the current snapshot, runs the prepare and writer stages,
// and supervises them. Success needs no abort and a writer that saw the done marker. On failure
// the file is discarded, the image released, and the status set to error unless another status is
// already set.
int RunPipelineJob::replayTemplateIntoCache(APFSContainer const &container,
                                            std::string const &imageName, BackupContext *ctx) {
    VANE_LOG(INFO, kBackupJobComponent, "Start to lay the template into the cache");
    std::shared_ptr<CacheImageFile> file =
        cacheimages::open(imageName, ctx->getTaskInfo(), ctx->getSnapshotInfo().id);
    if (!file) {
        ctx->setStatus("error");
        return -1;
    }
    BackupMacTemplatePrepareWorker prepare(ctx, container, imageName);
    TemplateCacheWriter writer(ctx, file);
    bool failed = false;
    {
        PipelineManager manager;
        manager.pushWorker(&prepare);
        manager.pushWorker(&writer);
        manager.setProcessingObjectMax(kTemplateObjectsInFlight);
        manager.process();
        BackupDataManager *state = BackupDataManager::getInstance();
        for (;;) {
            macsim::sleepFor(kSupervisePeriod);
            if (manager.isFinished()) {
                break;
            }
            if (manager.isAbort()) {
                // Once aborted, the loop only waits for the pipeline to finish, so the abort and
                // status are applied once.
                continue;
            }
            if (ctx->getStatus() == "error") {
                manager.setAbort();
                failed = true;
            } else if (state->isServiceAbort()) {
                ctx->setStatus("abort");
                manager.setAbort();
                failed = true;
            }
        }
    }
    // A writer that is not done without any failure means the pipeline ended without the done
    // marker, which also counts as failure.
    if (failed || !writer.done()) {
        VANE_LOG(ERROR, kBackupJobComponent, "The template of '%s' did not reach the cache",
                 imageName.c_str());
        if (ctx->getStatus().empty()) {
            ctx->setStatus("error");
        }
        file->discard();
        cacheimages::release(imageName);
        return -1;
    }
    return 0;
}

/*
 * Consumes the objects of the prepare stage. The first object opens a dedup stream whose size is
 * its offset plus one, and the stream is handed to the backup controller link. Every object with a
 * buffer is written through the stream and timed for the task's performance data, and an object
 * flagged template_upload_done is also sent to the server as a one-way message. While the queue
 * stays empty for five seconds an alive message goes out instead. Each object is handed on to the
 * next stage unless an error stops the loop, in which case it is freed; at the end a handed-over
 * stream gets a fixed stop answer so it no longer asks the manager.
 */
#include "event-handlers/running-task/backup_mac_template_upload_worker.h"

#include "backup_buffer/stream_helper.h"
#include "core/lib/exception/exception.h"
#include "core/lib/log/logger.h"
#include "event-handlers/running-task/job.h"
#include "event-handlers/running-task/run_pipeline_job.h"
#include "lib/connection/protocol_client.h"
#include "lib/protocol/pobject.h"
#include "pipeline/std/pipeline_manager.h"
#include "system-db/backup_context.h"
#include "system-db/backup_data_manager.h"

#include <chrono>
#include <exception>
#include <memory>

#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "backup-mac-template-upload-worker"

namespace {

// Seconds the queue is waited on before an alive message is sent.
constexpr int kObjectWaitSeconds = 5;
// Timeout in seconds for one-way sends, through the stream or through the client.
constexpr int kSendTimeoutSeconds = 600;

// Once the stream is open, its tasks send and receive on the same link under
// the stream's lock: this stage's one-way messages take that lock too, so
// that nothing is written while the stream reads an answer.
int sendOneWay(DedupEngine::API::StreamHelper *stream, ProtocolClient *client,
               Connection::ChannelStat &slot, const PObject &message) {
    if (stream != nullptr && stream->isOpen()) {
        return stream->sendWithConnection(message, kSendTimeoutSeconds);
    }
    // Before the stream is open the message goes straight to the client on the context's channel;
    // -1 when there is no client.
    if (client == nullptr) {
        return -1;
    }
    return client->SendRequest(slot, message, kSendTimeoutSeconds, 0);
}

} // namespace

BackupMacTemplateUploadWorker::BackupMacTemplateUploadWorker(BackupContext *context, int seq)
    : m_context(context), m_seq(seq) {}

BackupMacTemplateUploadWorker::~BackupMacTemplateUploadWorker() = default;

void BackupMacTemplateUploadWorker::run() {
    VANE_LOG(INFO, kBackupJobComponent, "BackupMacTemplateUploadWorker: start to run\n");
    // The client and channel are read once at the start and are used only for sends made while no
    // stream is open.
    m_client = m_context->getProtocolClient();
    m_slot = m_context->getChannelStat();
    const BackupRestoreEvent event = m_context->getEventInfo();
    // Owned here until the controller takes it.
    std::unique_ptr<DedupEngine::API::StreamHelper> owned(new DedupEngine::API::StreamHelper());
    // The raw pointer stays usable after release hands ownership to the controller link.
    DedupEngine::API::StreamHelper *stream = owned.get();
    // Copied into a local so the lambdas below can capture the manager by value.
    PipelineManager *manager = m_manager;

    while (!manager->isAbort() && !noMoreIncomingObject()) {
        // A null result is taken as the wait running out with no object.
        auto *object = static_cast<PObject *>(m_queue.pop(kObjectWaitSeconds));
        if (object == nullptr) {
            if (manager->isAbort() || noMoreIncomingObject()) {
                break;
            }
            PObject alive;
            alive["alive"] = true;
            if (sendOneWay(stream, m_client, m_slot, alive) < 0) {
                VANE_LOG(ERROR, kBackupJobComponent, "Failed to request '%s'\n",
                         alive.toString().c_str());
                // An open stream waits for the link itself on its next
                // exchange; without one this stage has nothing to wait with.
                if (!stream->isOpen()) {
                    break;
                }
            }
            // After an alive message the loop rechecks abort and end of input before waiting
            // again.
            continue;
        }
        const auto started = std::chrono::steady_clock::now();
        bool failed = false;
        try {
            if (stream->isOpen()) {
                VANE_LOG(DEBUG, kBackupJobComponent,
                         "[HELPER][RADEDUP] file is already open, continue using current dedup "
                         "file");
            } else {
                VANE_LOG(INFO, kBackupJobComponent,
                         "[HELPER][RADEDUP] prepare create new stream with arguments");
                // The stream is opened with the current snapshot id, a reference of 0 and this
                // stage's sequence number.
                const unsigned long long current = m_context->getSnapshotInfo().id;
                const bool compress = m_context->getTaskInfo().compression;
                const std::string imageName = (*object)["image_name"].asString();
                // The first object is the prepare stage's marker at the disk's last byte, so
                // offset + 1 is the image size; e.g. offset 1023 opens a 1024-byte image.
                const unsigned long long size = (*object)["offset"].asUInt64() + 1;
                VANE_LOG(INFO, kBackupJobComponent,
                         "[HELPER][RADEDUP] StreamHelper open with %s (cur=%lld)(ref=%lld)"
                         "(compress=%d)(seq_num=%d)",
                         imageName.c_str(), static_cast<long long>(current), 0LL,
                         static_cast<int>(compress), m_seq);
                // The image's stream is opened here, before the copy's
                // writes use it: every write it sends counts towards the
                // image's progress, the copy's too.
                stream->open(
                    m_context, [] { backupControllerLink().setDisconnected(true); }, compress,
                    imageName, size, current, 0, m_seq,
                    [](unsigned long long bytes) {
                        const BackupControllerLink &link = backupControllerLink();
                        // Progress is forwarded only when the link has an
                        // increaseImageTransferByte callback set.
                        if (link.increaseImageTransferByte) {
                            link.increaseImageTransferByte(bytes);
                        }
                    });
                // While this loop runs, the stream's stop test follows the pipeline's abort flag.
                stream->setInterruptCondition([manager] { return manager->isAbort(); });
                // After release, owned is empty; the check after the loop uses that to know the
                // stream was handed over.
                backupControllerLink().setStream(owned.release());
            }
            // The end object carries no buffer, so for it the block above at most opens the
            // stream; only data objects are written.
            if (object->hasMember("buffer")) {
                const PObject::buffer_type &buffer = (*object)["buffer"].asBuffer();
                stream->write((*object)["offset"].asUInt64(), (*object)["length"].asUInt64(),
                              buffer.data);
            }
        } catch (const vanenvk::exception::StopConditionMet &stop) {
            VANE_LOG(INFO, kBackupJobComponent,
                     "[HELPER][RADEDUP] StopConditionMet, stop backup procedure(%s)", stop.what());
            // A stop condition is not treated as an error, so the backup's status is left
            // unchanged.
            failed = true;
        } catch (const std::exception &error) {
            VANE_LOG(ERROR, kBackupJobComponent, "[HELPER][RADEDUP] error happens [%s]",
                     error.what());
            // Any other exception marks the whole backup as error.
            m_context->setStatus("error");
            failed = true;
        }
        // A failed object is freed rather than handed on, and the stage stops.
        if (failed) {
            manager->freeObject(object);
            break;
        }
        // The time spans opening the stream too on the first object, and is recorded under the
        // event's snapshot id with the record's length.
        if (object->hasMember("buffer")) {
            const auto spent = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::steady_clock::now() - started);
            BackupDataManager::getInstance()->updateRunningTaskPerformanceData(
                event.snapshot_id, "send", static_cast<uint64_t>(spent.count()),
                (*object)["length"].asUInt64());
        }
        if (object->hasMember("template_upload_done")) {
            // The completion flag goes to the server after any write of the same object; a failed
            // send frees the object and ends the stage.
            if (sendOneWay(stream, m_client, m_slot, *object) < 0) {
                VANE_LOG(ERROR, kBackupJobComponent, "Failed to request '%s'\n",
                         object->toString().c_str());
                manager->freeObject(object);
                break;
            }
        }
        // Each object that got this far reaches the next stage, the end object only after the
        // server was told.
        handoverObject(object);
    }
    if (!owned) {
        // The stream outlives this pipeline: its stop test must not reach the
        // manager once the manager is gone, so it keeps the answer it has now.
        const bool stopped = manager->isAbort();
        stream->setInterruptCondition([stopped] { return stopped; });
    }
    // A stream that was never opened is still held by owned and is destroyed when run returns.
    VANE_LOG(INFO, kBackupJobComponent, "BackupMacTemplateUploadWorker: stop\n");
}

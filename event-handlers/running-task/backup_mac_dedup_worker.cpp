/*
 * Sends the virtual disk's merged writes to the server through a StreamHelper and answers its
 * reads from the stream, passing the bytes back through IOController. run() takes the stream that
 * the controller holds, or creates one, then pops request objects and calls serve() on each merged
 * request. serve() opens the stream when the device changes and dispatches to serveWrite() or
 * serveRead(). Each of these returns Next to continue, or Stop or Finish to end the loop. finish()
 * then checkpoints, cancels or closes the stream and publishes m_endStatus. pause() and unpause()
 * may run on another thread, so they share m_mutex with the stream setup, alive() and the progress
 * reports.
 */
#include "event-handlers/running-task/backup_mac_dedup_worker.h"

#include "backup_buffer/stream_helper.h"
#include "core/lib/exception/exception.h"
#include "core/lib/log/logger.h"
#include "event-handlers/running-task/image_pipeline_owner.h"
#include "event-handlers/running-task/mac_request_analyze_worker.h"
#include "event-handlers/running-task/rw_request.h"
#include "kext/io_controller.h"
#include "lib/connection/protocol_client.h"
#include "lib/protocol/pobject.h"
#include "macsim/clock.h"
#include "pipeline/std/pipeline_manager.h"
#include "service/backup_restore_event_list.h"
#include "system-db/backup_context.h"
#include "system-db/backup_data_manager.h"
#include "system-db/system-db.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "backup-mac-dedup-worker"

namespace ex = vanenvk::exception;
using DedupEngine::API::StreamHelper;

namespace {

const char kComponent[] = "running_task_backup";
const char kReadLog[] = "agent_read_to_dedup";
constexpr uint64_t kMiB = 1048576;
const int kQueueWaitSeconds = 5;
// Just over five seconds in nanoseconds; aliveIfDue() sends a keep-alive only once more than this
// has passed since the last one.
const long long kAliveAfterNanos = 5000999999LL;
const long long kReportEverySeconds = 5;
const int kAliveSendTimeout = 600;
const int kReportSendTimeout = 90;
// The two end statuses passed to setPipelineStatus(): 2 for done, 3 for error.
const int kEndDone = 2;
const int kEndError = 3;

unsigned long long nanosSince(std::chrono::steady_clock::time_point start) {
    return static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                               std::chrono::steady_clock::now() - start)
                                               .count());
}

// Wall-clock seconds from the macsim clock; these pace the performance reports, while steady_clock
// times each operation.
long long wallSeconds() {
    return static_cast<long long>(std::chrono::system_clock::to_time_t(macsim::clock().wallNow()));
}

// What a read fetches from the server: at least 1 MiB, cut at the image's end.
uint64_t fetchLength(uint64_t offset, uint64_t length, uint64_t imageSize) {
    // For example, a 4096-byte read at offset 0 of a 10 MiB image fetches 1 MiB. At offset 9.5 MiB
    // it fetches 0.5 MiB, and at or past the end it fetches 0. A read of 1 MiB or more is fetched
    // as asked, even past the end.
    if (length >= kMiB) {
        return length;
    }
    if (offset + kMiB < imageSize) {
        return kMiB;
    }
    return imageSize > offset ? imageSize - offset : 0;
}

} // namespace

BackupMacDedupWorker::BackupMacDedupWorker(ImagePipelineOwner *controller, BackupContext *context,
                                           int seqNum)
    : m_controller(controller), m_seqNum(seqNum), m_context(context) {
    // m_client and m_slot taken here are replaced by unpause() with those of the new context.
    m_compress = context->getTaskInfo().compression;
    m_snapshot = context->getSnapshotInfo();
    m_client = context->getProtocolClient();
    m_slot = context->getChannelStat();
}

BackupMacDedupWorker::~BackupMacDedupWorker() = default;

void BackupMacDedupWorker::onDisconnect() {
    m_controller->setDisconnected(true);
}

void BackupMacDedupWorker::run() {
    {
        // pause() may come from the job's thread at any time.
        std::lock_guard<std::mutex> lock(m_mutex);
        // The stream is kept on the controller, so a stream that an earlier stage left there is
        // reused, and a new one is stored there for others.
        m_stream = m_controller->getStream();
        if (m_stream == nullptr) {
            VANE_LOG(INFO, kComponent,
                     "[HELPER][RADEDUP] stream helper is null, create a new stream");
            m_stream = new StreamHelper;
            m_controller->setStream(m_stream);
        } else {
            VANE_LOG(INFO, kComponent,
                     "[HELPER][RADEDUP] stream helper from template upload worker");
        }
    }
    // Lets the stream break out of a blocking operation once the stage turns dummy or the pipeline
    // aborts; the operation then throws StopConditionMet.
    m_stream->setInterruptCondition([this] { return m_dummy.load() || m_manager->isAbort(); });
    // The image's write buffers and the copies kept for a resend share the
    // pipeline's budget with the objects in flight.
    m_stream->setByteBudget(m_manager->byteBudget());
    m_lastAlive = std::chrono::steady_clock::now();
    m_lastReport = 0;
    // The status starts as error, so any end that is not marked done reports an error.
    m_endStatus = kEndError;

    bool stopped = false;
    for (;;) {
        if (m_manager->isAbort()) {
            VANE_LOG(INFO, kComponent, "[HELPER][RADEDUP] isAbort");
            m_endStatus = kEndDone;
            break;
        }
        if (noMoreIncomingObject()) {
            VANE_LOG(INFO, kComponent, "[HELPER][RADEDUP] noMoreIncomingObject");
            m_endStatus = kEndDone;
            break;
        }
        // The wait is bounded at five seconds so that keep-alives still go out while the disk is
        // idle.
        auto *request = static_cast<RWRequest *>(m_queue.pop(kQueueWaitSeconds));
        aliveIfDue();
        if (request == nullptr) {
            VANE_LOG(DEBUG, kComponent, "[HELPER][RADEDUP] pop out object is null");
            continue;
        }
        Served outcome = Served::Next;
        // Merged requests are served in order, and the first outcome other than Next skips the
        // rest. On Finish or Stop the object is not handed over.
        for (const MergedRequest &merged : request->merged) {
            outcome = serve(merged);
            if (outcome != Served::Next) {
                break;
            }
        }
        if (outcome == Served::Finish) {
            break;
        }
        if (outcome == Served::Stop) {
            stopped = true;
            break;
        }
        handoverObject(request);
    }
    // Only a stop not marked done closes the stream here. A stop after an abort leaves it open,
    // and finish() never commits after any stop.
    if (stopped && m_endStatus != kEndDone && m_stream->isOpen()) {
        try {
            m_stream->close();
        } catch (const std::exception &error) {
            VANE_LOG(ERROR, kComponent, "[HELPER][RADEDUP] failed to cleanup dedup file(%s)",
                     error.what());
        }
    }
    finish(stopped);
}

BackupMacDedupWorker::Served BackupMacDedupWorker::serve(const MergedRequest &merged) {
    // An abort here only marks the end as done; this request is still served, and the loop's own
    // check ends the stage afterwards.
    if (m_manager->isAbort()) {
        VANE_LOG(INFO, kComponent, "[HELPER][RADEDUP] isAbort");
        m_endStatus = kEndDone;
    }
    if (static_cast<int>(merged.device_id) != m_currentDevice) {
        const Served opened = openForDevice(merged.device_id);
        if (opened != Served::Next) {
            return opened;
        }
    }
    const auto start = std::chrono::steady_clock::now();
    const bool write = merged.type == RequestType::kWrite;
    if (write) {
        // In dummy mode writes are dropped before the performance update, so they are neither sent
        // nor counted.
        if (m_dummy) {
            return Served::Next;
        }
        const Served wrote = serveWrite(merged);
        if (wrote != Served::Next) {
            return wrote;
        }
    } else {
        const Served read = serveRead(merged);
        if (read != Served::Next) {
            return read;
        }
    }
    // A read is recorded with the length the disk asked for, not the longer length fetched.
    BackupDataManager::getInstance()->updateRunningTaskPerformanceData(
        m_snapshot.id, write ? "send" : "recv", nanosSince(start), merged.length);
    const long long now = wallSeconds();
    // Reports go out at most once every five wall-clock seconds; with m_lastReport at 0, the first
    // served request reports at once.
    if (now >= m_lastReport + kReportEverySeconds) {
        m_lastReport = now;
        sendPerformanceData();
    }
    return Served::Next;
}

BackupMacDedupWorker::Served BackupMacDedupWorker::openForDevice(uint32_t device) {
    VANE_LOG(INFO, kComponent, "[HELPER][RADEDUP] change image");
    // The device is recorded before its lookups, so a failed lookup still changes m_currentDevice
    // before the Stop.
    m_currentDevice = static_cast<int>(device);
    IOController *bridge = IOController::getInstance();
    if (bridge->getImageName(m_currentDevice, m_imageName) != 0) {
        VANE_LOG(ERROR, kComponent, "[HELPER][RADEDUP] cannot get image name of device id %d",
                 m_currentDevice);
        return Served::Stop;
    }
    if (bridge->getImageSize(m_currentDevice, m_imageSize) != 0) {
        VANE_LOG(ERROR, kComponent, "[HELPER][RADEDUP] cannot get image size");
        return Served::Stop;
    }
    try {
        // The stream is opened only once. A later device change updates m_imageName and
        // m_imageSize but goes on writing to the stream already open.
        if (!m_stream->isOpen()) {
            std::lock_guard<std::mutex> lock(m_mutex);
            const unsigned long long current = m_snapshot.id;
            // A full-backup image opens with reference 0; any other image is based on the
            // snapshot's base_snapshot_id.
            const unsigned long long reference =
                m_controller->isFullBackupImage(m_imageName) ? 0 : m_snapshot.base_snapshot_id;
            VANE_LOG(INFO, kComponent,
                     "[HELPER][RADEDUP] StreamHelper open with %s (cur=%lld)(ref=%lld)"
                     "(compress=%d)(seq_num=%d)",
                     m_imageName.c_str(), static_cast<long long>(current),
                     static_cast<long long>(reference), m_compress ? 1 : 0, m_seqNum);
            // The byte-count callback captures only the controller, not the worker.
            ImagePipelineOwner *controller = m_controller;
            m_stream->open(
                m_context, [this] { onDisconnect(); }, m_compress, m_imageName, m_imageSize,
                current, reference, m_seqNum,
                [controller](unsigned long long bytes) {
                    controller->increaseImageTransferByte(bytes);
                });
        } else {
            VANE_LOG(DEBUG, kComponent,
                     "[HELPER][RADEDUP] file is already open, continue using current dedup file");
        }
    } catch (const ex::StopConditionMet &error) {
        VANE_LOG(INFO, kComponent, "[HELPER][RADEDUP] StopConditionMet, stop backup procedure(%s)",
                 error.what());
        m_endStatus = kEndDone;
        return Served::Finish;
    } catch (const ex::FileNotExist &error) {
        VANE_LOG(ERROR, kComponent, "[HELPER][RADEDUP] stream helper error: %s", error.what());
        m_controller->setErrorReason(ERROR_REASON_PIPELINE);
        m_endStatus = kEndError;
        return Served::Stop;
    } catch (const std::exception &error) {
        VANE_LOG(ERROR, kComponent, "[HELPER][RADEDUP] stream helper error: %s", error.what());
        return Served::Stop;
    }
    return Served::Next;
}

BackupMacDedupWorker::Served BackupMacDedupWorker::serveWrite(const MergedRequest &merged) {
    // Keep-alive is checked before each write, since a write may block on the link.
    aliveIfDue();
    try {
        m_stream->write(merged.offset, merged.length, merged.data);
        // The count uses the image length, not the compressed size that the data may have.
        m_totalSend += merged.length;
    } catch (const ex::StopConditionMet &error) {
        VANE_LOG(INFO, kComponent, "[HELPER][RADEDUP] StopConditionMet, stop backup procedure(%s)",
                 error.what());
        // A stage that has turned dummy ignores the interruption and goes on dropping writes.
        if (m_dummy) {
            return Served::Next;
        }
        m_endStatus = kEndDone;
        return Served::Stop;
    } catch (const ex::FileNotExist &error) {
        VANE_LOG(ERROR, kComponent, "[HELPER][RADEDUP] error happens [%s]", error.what());
        m_controller->setErrorReason(ERROR_REASON_PIPELINE);
        m_endStatus = kEndError;
        return Served::Stop;
    } catch (const std::exception &error) {
        VANE_LOG(ERROR, kComponent, "[HELPER][RADEDUP] error happens [%s]", error.what());
        return Served::Stop;
    }
    return Served::Next;
}

BackupMacDedupWorker::Served BackupMacDedupWorker::serveRead(const MergedRequest &merged) {
    const uint64_t length = fetchLength(merged.offset, merged.length, m_imageSize);
    std::unique_ptr<char, decltype(&std::free)> buffer(
        static_cast<char *>(std::calloc(1, length + kReadResponseHeader)), &std::free);
    if (!buffer) {
        VANE_LOG(ERROR, kComponent, "malloc buffer size %llu failed",
                 static_cast<unsigned long long>(length + kReadResponseHeader));
        return Served::Stop;
    }
    char *data = buffer.get() + kReadResponseHeader;
    // A dummy read never touches the stream: the disk is answered with zeros.
    if (m_dummy) {
        VANE_LOG(INFO, kComponent, "DUMMY READ: offset %llu length %llu",
                 static_cast<unsigned long long>(merged.offset),
                 static_cast<unsigned long long>(length));
    } else {
        try {
            aliveIfDue();
            const auto start = std::chrono::steady_clock::now();
            m_stream->read(merged.offset, length, data);
            const unsigned long long took = nanosSince(start);
            // The total counts the fetched length, which can be larger than the request.
            m_totalRecv += length;
            VANE_LOG_TO(kReadLog, INFO, kComponent,
                        "[READ] request of offset '%llu', length '%llu', duration '%llu'",
                        static_cast<unsigned long long>(merged.offset),
                        static_cast<unsigned long long>(length), took);
            // The fetched bytes are stored on the device before the read is answered; if storing
            // fails, logs are captured and the stage stops.
            if (IOController::getInstance()->updateContent(
                    static_cast<int>(merged.device_id),
                    static_cast<uint64_t>(static_cast<int64_t>(merged.sequence)), merged.offset,
                    length, data) != 0) {
                VANE_LOG(ERROR, kComponent,
                         "[HELPER][RADEDUP] Update content to device failed offset %llu length "
                         "%llu",
                         static_cast<unsigned long long>(merged.offset),
                         static_cast<unsigned long long>(length));
                captureLogAroundCacheFailure();
                return Served::Stop;
            }
        } catch (const ex::StopConditionMet &error) {
            VANE_LOG(INFO, kComponent,
                     "[HELPER][RADEDUP] StopConditionMet, stop backup procedure(%s)", error.what());
            // m_dummy can be set by another thread while the read blocks. That interrupts the
            // read, and the disk is then answered with zeros instead of stopping.
            if (!m_dummy) {
                // An abort during a read ends the stage as one during a write.
                m_endStatus = kEndDone;
                return Served::Stop;
            }
            std::memset(data, 0, length);
        } catch (const ex::FileNotExist &error) {
            VANE_LOG(ERROR, kComponent, "[HELPER][RADEDUP] error happens [%s]", error.what());
            m_controller->setErrorReason(ERROR_REASON_PIPELINE);
            m_endStatus = kEndError;
            return Served::Stop;
        } catch (const std::exception &error) {
            VANE_LOG(ERROR, kComponent, "[HELPER][RADEDUP] error happens [%s]", error.what());
            return Served::Stop;
        }
    }
    // The header describes the fetched length, and the response passed to the device is that
    // length plus the header.
    fillReadResponseHeader(buffer.get(), merged.device_id, merged.offset, length);
    if (IOController::getInstance()->setReadResponse(
            static_cast<int>(merged.device_id), buffer.get(), length + kReadResponseHeader) != 0) {
        VANE_LOG(ERROR, kComponent,
                 "[HELPER][RADEDUP] setReadResponse to device failed offset %llu length %llu",
                 static_cast<unsigned long long>(merged.offset),
                 static_cast<unsigned long long>(merged.length));
        return Served::Stop;
    }
    return Served::Next;
}

void BackupMacDedupWorker::aliveIfDue() {
    const auto now = std::chrono::steady_clock::now();
    // m_lastAlive moves only when a keep-alive is sent, so an idle worker sends one on each check
    // once the interval has passed.
    if (std::chrono::duration_cast<std::chrono::nanoseconds>(now - m_lastAlive).count() >
        kAliveAfterNanos) {
        alive();
        m_lastAlive = now;
    }
}

void BackupMacDedupWorker::finish(bool stopped) {
    // The stream's open state is read once, before any branch closes or checkpoints it.
    const bool open = m_stream != nullptr && m_stream->isOpen();
    // A stopped stage never commits: the image lacks what it did not serve.
    if (open && !stopped && !BackupRestoreEventList::getInstance()->isRunningTaskCancelled()) {
        const int status = m_controller->getBackupStatus();
        try {
            if (m_currentDevice < 0) {
                // The stream was opened before the pipeline (layout replay)
                // and no request came: it cannot be committed without the
                // image's disk, and a silent end would pass for success.
                if (status == 3) {
                    VANE_LOG(ERROR, kComponent,
                             "[HELPER][RADEDUP] no request reached the stream, cannot checkpoint");
                    m_endStatus = kEndError;
                    m_stream->close();
                }
            } else if (status == 4) {
                VANE_LOG(INFO, kComponent, "[HELPER][RADEDUP] start cancel");
                m_stream->cancel();
                m_endStatus = kEndDone;
            } else if (status == 3) {
                const SnapshotInfo snapshot = m_controller->getSnapshotInfo();
                VANE_LOG(INFO, kComponent,
                         "[HELPER][RADEDUP] start checkpoint, length %llu, device_id %d, "
                         "image_name %s",
                         static_cast<unsigned long long>(m_imageSize), m_currentDevice,
                         m_imageName.c_str());
                // A failed snapshot update is only logged, and the checkpoint still runs.
                if (SystemDB::updateSnapshot(snapshot) != 0) {
                    VANE_LOG(ERROR, kComponent, "Failed to update snapshot info, id '%llu'",
                             static_cast<unsigned long long>(snapshot.id));
                }
                // The checkpoint uses the size of the last device served, since the stream stayed
                // open across devices.
                m_stream->checkpoint(m_imageSize, m_controller->getTargetPartitionMap(), false);
            } else {
                VANE_LOG(ERROR, kComponent,
                         "[HELPER][RADEDUP] Bad BackupCmdStatus '%d' , skip checkpoint", status);
                m_stream->close();
            }
        } catch (const ex::StopConditionMet &error) {
            VANE_LOG(INFO, kComponent,
                     "[HELPER][RADEDUP] StopConditionMet, stop backup procedure(%s)", error.what());
        } catch (const ex::FileNotExist &error) {
            VANE_LOG(ERROR, kComponent, "[HELPER][RADEDUP] failed to cleanup dedup file(%s)",
                     error.what());
            m_controller->setErrorReason(ERROR_REASON_PIPELINE);
            m_endStatus = kEndError;
        } catch (const std::exception &error) {
            VANE_LOG(ERROR, kComponent, "[HELPER][RADEDUP] failed to cleanup dedup file(%s)",
                     error.what());
            m_endStatus = kEndError;
        }
    }
    // The end status is published on every path, including after a stop.
    m_controller->setPipelineStatus(m_endStatus);
    // The lock guards m_context, which pause() can clear from another thread; the log shows ~0
    // when it is null.
    std::lock_guard<std::mutex> lock(m_mutex);
    VANE_LOG(INFO, kComponent,
             "[HELPER][RADEDUP] performance_log: total_send %llu, total_recv: %llu, "
             "transfer_bytes: %llu",
             static_cast<unsigned long long>(m_totalSend),
             static_cast<unsigned long long>(m_totalRecv),
             m_context != nullptr ? static_cast<unsigned long long>(m_context->getCurrentBytes())
                                  : ~0ull);
    VANE_LOG(INFO, kComponent, "[HELPER][RADEDUP] BackupMacDedupWorker: stop");
}

namespace {

// One-way messages share the link with the stream's own traffic, which its
// tasks send under the stream's lock: while the stream is open they go
// through that lock, so that two messages never interleave on the wire.
int sendOneWay(StreamHelper *stream, ProtocolClient *client, Connection::ChannelStat &slot,
               const PObject &message, int timeout) {
    if (stream != nullptr && stream->isOpen()) {
        return stream->sendWithConnection(message, timeout);
    }
    // Before the stream is open, sending needs a client; without one the send fails with -1.
    if (client == nullptr) {
        return -1;
    }
    return client->SendRequest(slot, message, timeout, 0);
}

} // namespace

int BackupMacDedupWorker::alive() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // While paused, keep-alives are skipped; a failed send is only logged, and 0 is always
    // returned.
    if (m_paused) {
        return 0;
    }
    PObject message;
    message["alive"] = true;
    const int rc = sendOneWay(m_stream, m_client, m_slot, message, kAliveSendTimeout);
    if (rc < 0) {
        VANE_LOG(ERROR, kComponent, "Failed to request '%s', rc '%d'", message.toString().c_str(),
                 rc);
    }
    return 0;
}

int BackupMacDedupWorker::sendPerformanceData() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_paused) {
        return 0;
    }
    BackupDataManager *state = BackupDataManager::getInstance();
    const RunningTaskPerformanceData taken = state->getRunningTaskPerformanceData();
    // With no performance data there is nothing to report, and the progress is not read either.
    if (taken.performance_data.empty()) {
        return 0;
    }
    PObject progress;
    m_controller->getBackupProgress(progress);
    // The progress is stored as service data before the send, so it is kept even when the send
    // fails.
    state->setServiceData(BackupDataManager::TYPE_SERVICE, SERVICE_STATUS_BACKUP_TRANSFER,
                          progress);
    PObject message;
    message["progress"] = progress;
    PObject &performance = message["performance"];
    for (const auto &entry : taken.performance_data) {
        PObject counters;
        counters["size"] = static_cast<unsigned long long>(entry.second.size);
        counters["time"] = static_cast<unsigned long long>(entry.second.time);
        performance[entry.first] = counters;
    }
    if (sendOneWay(m_stream, m_client, m_slot, message, kReportSendTimeout) < 0) {
        VANE_LOG(ERROR, kComponent, "Failed to request '%s'", message.toString().c_str());
        // A failed report marks the controller disconnected, but the stage goes on.
        m_controller->setDisconnected(true);
        return 0;
    }
    VANE_LOG(INFO, kComponent,
             "performance_log: total_send %llu, total_recv: %llu, transfer_bytes: %llu",
             static_cast<unsigned long long>(m_totalSend),
             static_cast<unsigned long long>(m_totalRecv),
             m_context != nullptr ? static_cast<unsigned long long>(m_context->getCurrentBytes())
                                  : ~0ull);
    VANE_LOG(INFO, kComponent, "performance_progress: %s", message.toString().c_str());
    return 0;
}

void BackupMacDedupWorker::pause() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_paused) {
        VANE_LOG(INFO, kComponent, "Pipeline is already paused, skip!");
        return;
    }
    VANE_LOG(INFO, kComponent, "Pausing");
    IOController *bridge = IOController::getInstance();
    bool blocking = false;
    // Disk writes are blocked only if reading the blocking state succeeds and it is off; unpause()
    // undoes it under the same test.
    if (bridge->getWriteBlocking(blocking) == 0 && !blocking) {
        bridge->setWriteBlocking(true);
    }
    m_paused = true;
    // Clearing the context makes finish() and the reports log ~0 for the transfer bytes until
    // unpause() gives a new one.
    m_context = nullptr;
    if (m_stream != nullptr) {
        m_stream->setPause();
    }
    VANE_LOG(INFO, kComponent, "Paused");
}

void BackupMacDedupWorker::unpause(BackupContext *context) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_paused) {
        VANE_LOG(INFO, kComponent, "Pipeline not paused! status: '%d'",
                 m_controller->getPipelineStatus());
        return;
    }
    VANE_LOG(INFO, kComponent, "Unpausing");
    IOController *bridge = IOController::getInstance();
    bool blocking = false;
    if (bridge->getWriteBlocking(blocking) == 0 && blocking) {
        bridge->setWriteBlocking(false);
    }
    m_paused = false;
    m_context = context;
    if (m_stream != nullptr) {
        // The stream moves to the new context's connection and keeps the same disconnect callback.
        m_stream->updateConnection(context, [this] { onDisconnect(); });
    }
    // The client and slot are refreshed too, so one-way messages sent while the stream is closed
    // use the new connection.
    m_controller->setDisconnected(false);
    m_client = context->getProtocolClient();
    m_slot = context->getChannelStat();
    VANE_LOG(INFO, kComponent, "Unpaused");
}

void BackupMacDedupWorker::setDummy() {
    // The flag is atomic because serve(), serveRead() and the stream's interrupt condition read it
    // from the worker's thread.
    m_dummy = true;
}

uint64_t BackupMacDedupWorker::getImageLength(std::string name) {
    // Linear search of the snapshot's images by name; an unknown name gives 0.
    for (const auto &image : m_snapshot.device_spec.images) {
        if (image.image_name == name) {
            return image.length;
        }
    }
    return 0;
}

/*
 * Serves a pipeline's merged device requests out of a local cache image file. `run` pops
 * `RWRequest`s from the queue until the manager aborts, no more input arrives, or a request cannot
 * be served. It serves each merged part in order and then hands the request over. Writes go into
 * the file and are counted as transferred bytes. Reads are taken from the file, pushed to the
 * device with `updateContent`, and answered with a header plus data through `setReadResponse`.
 * `finish` turns the run's end into a pipeline status, either discarding the cache files or
 * closing them and recording them in the snapshot record. `pause` and `unpause` toggle the
 * controller's write blocking; `setDummy` leaves the file untouched.
 */
#include "event-handlers/running-task/backup_mac_cache_write_worker.h"

#include "core/lib/log/logger.h"
#include "event-handlers/running-task/cache_image_file.h"
#include "event-handlers/running-task/image_pipeline_owner.h"
#include "event-handlers/running-task/mac_request_analyze_worker.h"
#include "event-handlers/running-task/rw_request.h"
#include "kext/io_controller.h"
#include "pipeline/std/pipeline_manager.h"
#include "system-db/backup_context.h"
#include "system-db/backup_data_manager.h"
#include "system-db/system-db.h"

#include <chrono>
#include <cstdlib>
#include <memory>

#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "backup-mac-cache-write-worker"

namespace {

const char kComponent[] = "running_task_backup";
constexpr uint64_t kMiB = 1048576;
const int kQueueWaitSeconds = 5;
const int kEndDone = 2;
const int kEndError = 3;
// The controller's asr run.
const int kAsrFinished = 3;
const int kAsrRetry = 4;

// What a read is answered with: at least 1 MiB, cut at the image's end, as
// the stream to the server answers it.
uint64_t answerLength(uint64_t offset, uint64_t length, uint64_t imageSize) {
    // A request of 1 MiB or more is answered as is, even past the image's end.
    if (length >= kMiB) {
        return length;
    }
    // With a 10 MiB image, offset 0 and length 4096, the answer is 1 MiB. At offset 9.5 MiB the
    // sum 10.5 MiB is not below the size, so the answer is the remaining 0.5 MiB. An offset at or
    // past the end gives 0.
    if (offset + kMiB < imageSize) {
        return kMiB;
    }
    return imageSize > offset ? imageSize - offset : 0;
}

unsigned long long nanosSince(std::chrono::steady_clock::time_point start) {
    return static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                               std::chrono::steady_clock::now() - start)
                                               .count());
}

} // namespace

BackupMacCacheWriteWorker::BackupMacCacheWriteWorker(ImagePipelineOwner *controller,
                                                     BackupContext *context)
    : m_controller(controller), m_context(context) {}

BackupMacCacheWriteWorker::~BackupMacCacheWriteWorker() = default;

void BackupMacCacheWriteWorker::run() {
    VANE_LOG(INFO, kComponent, "BackupMacCacheWriteWorker: start to run");
    bool stopped = false;
    for (;;) {
        // An abort ends the run as stopped, which `finish` treats as a failure.
        if (m_manager->isAbort()) {
            VANE_LOG(INFO, kComponent, "BackupMacCacheWriteWorker: isAbort");
            stopped = true;
            break;
        }
        // Running out of input ends the run normally; `stopped` stays false.
        if (noMoreIncomingObject()) {
            break;
        }
        // Null after the wait times out, so the loop goes back and checks abort and end of input
        // again.
        auto *request = static_cast<RWRequest *>(m_queue.pop(kQueueWaitSeconds));
        if (request == nullptr) {
            continue;
        }
        // Starts at `Next`, so a request with no merged parts counts as served.
        Served outcome = Served::Next;
        // The first part that is not served skips the rest of this request.
        for (const MergedRequest &merged : request->merged) {
            outcome = serve(merged);
            if (outcome != Served::Next) {
                break;
            }
        }
        // The request is handed over whether or not its parts were served.
        handoverObject(request);
        if (outcome == Served::Stop) {
            stopped = true;
            break;
        }
    }
    m_controller->setPipelineStatus(static_cast<PipelineStatus>(finish(stopped)));
    VANE_LOG(INFO, kComponent, "BackupMacCacheWriteWorker: stop");
}

BackupMacCacheWriteWorker::Served BackupMacCacheWriteWorker::serve(const MergedRequest &merged) {
    // A part for another device reopens the image first; its open failure ends the request like a
    // serving failure.
    if (static_cast<int>(merged.device_id) != m_currentDevice) {
        const Served opened = openForDevice(merged.device_id);
        if (opened != Served::Next) {
            return opened;
        }
    }
    if (merged.type != RequestType::kWrite) {
        return serveRead(merged);
    }
    // In dummy mode writes are dropped and not counted as transferred.
    if (m_dummy) {
        return Served::Next;
    }
    const auto start = std::chrono::steady_clock::now();
    const int written = m_file->write(merged.offset, merged.data, merged.length);
    if (written != 0) {
        VANE_LOG(ERROR, kComponent, "Write of %llu bytes at %llu into the cache failed: %d",
                 static_cast<unsigned long long>(merged.length),
                 static_cast<unsigned long long>(merged.offset), written);
        return Served::Stop;
    }
    m_controller->increaseImageTransferByte(merged.length);
    BackupDataManager::getInstance()->updateRunningTaskPerformanceData(
        m_context->getSnapshotInfo().id, "send", nanosSince(start), merged.length);
    return Served::Next;
}

BackupMacCacheWriteWorker::Served BackupMacCacheWriteWorker::openForDevice(uint32_t device) {
    IOController *bridge = IOController::getInstance();
    const int id = static_cast<int>(device);
    std::string name;
    // The image size is refreshed on every device change; it bounds later read answers.
    if (bridge->getImageName(id, name) != 0 || bridge->getImageSize(id, m_imageSize) != 0) {
        VANE_LOG(ERROR, kComponent, "cannot get image name or size of device id %d", id);
        return Served::Stop;
    }
    // Only checked once a file is open. A new device id whose image has the same name keeps the
    // same file.
    if (m_file && name != m_imageName) {
        // One image per pipeline: another disk's requests are not this one's.
        VANE_LOG(ERROR, kComponent, "device %d is image '%s', the pipeline writes '%s'", id,
                 name.c_str(), m_imageName.c_str());
        return Served::Stop;
    }
    m_currentDevice = id;
    m_imageName = name;
    // A file already opened under this image name is reused before a new one is opened.
    m_file = cacheimages::find(name);
    if (!m_file) {
        // The layout was not laid into a file of this run: a file of its own.
        m_file = cacheimages::open(name, m_context->getTaskInfo(), m_context->getSnapshotInfo().id);
    }
    if (!m_file) {
        m_controller->setErrorReason(ERROR_REASON_PIPELINE);
        return Served::Stop;
    }
    VANE_LOG(INFO, kComponent, "Image '%s' of %llu bytes goes into the cache", name.c_str(),
             static_cast<unsigned long long>(m_imageSize));
    return Served::Next;
}

BackupMacCacheWriteWorker::Served
BackupMacCacheWriteWorker::serveRead(const MergedRequest &merged) {
    const uint64_t length = answerLength(merged.offset, merged.length, m_imageSize);
    // `calloc` zeroes the buffer, so in dummy mode the device gets zeros after the header.
    std::unique_ptr<char, decltype(&std::free)> buffer(
        static_cast<char *>(std::calloc(1, length + kReadResponseHeader)), &std::free);
    if (!buffer) {
        VANE_LOG(ERROR, kComponent, "malloc buffer size %llu failed",
                 static_cast<unsigned long long>(length + kReadResponseHeader));
        return Served::Stop;
    }
    char *data = buffer.get() + kReadResponseHeader;
    if (!m_dummy) {
        const int got = m_file->read(merged.offset, length, data);
        if (got != 0) {
            VANE_LOG(ERROR, kComponent, "Read of %llu bytes at %llu from the cache failed: %d",
                     static_cast<unsigned long long>(length),
                     static_cast<unsigned long long>(merged.offset), got);
            m_controller->setErrorReason(ERROR_REASON_PIPELINE);
            return Served::Stop;
        }
        // The sequence goes through `int64_t` so a negative value sign-extends into the 64-bit
        // argument.
        if (IOController::getInstance()->updateContent(
                static_cast<int>(merged.device_id),
                static_cast<uint64_t>(static_cast<int64_t>(merged.sequence)), merged.offset, length,
                data) != 0) {
            VANE_LOG(ERROR, kComponent, "Update content to device failed offset %llu length %llu",
                     static_cast<unsigned long long>(merged.offset),
                     static_cast<unsigned long long>(length));
            captureLogAroundCacheFailure();
            return Served::Stop;
        }
    }
    // The header is written after the data, at the start of the same buffer, and sent with it as
    // one response.
    fillReadResponseHeader(buffer.get(), merged.device_id, merged.offset, length);
    if (IOController::getInstance()->setReadResponse(
            static_cast<int>(merged.device_id), buffer.get(), length + kReadResponseHeader) != 0) {
        VANE_LOG(ERROR, kComponent, "setReadResponse to device failed offset %llu length %llu",
                 static_cast<unsigned long long>(merged.offset),
                 static_cast<unsigned long long>(merged.length));
        return Served::Stop;
    }
    return Served::Next;
}

int BackupMacCacheWriteWorker::finish(bool stopped) {
    if (!m_file) {
        // No request came: nothing was written, and nothing may pass for a
        // finished image.
        return stopped || m_controller->getBackupStatus() == kAsrFinished ? kEndError : kEndDone;
    }
    const int asr = m_controller->getBackupStatus();
    // Dummy runs, stopped runs and unfinished copies always discard their cache files.
    if (stopped || m_dummy || asr != kAsrFinished) {
        VANE_LOG(INFO, kComponent, "Image '%s' did not finish (asr status %d), its cache files go",
                 m_imageName.c_str(), asr);
        m_file->discard();
        cacheimages::release(m_imageName);
        // A copy that asks for another try is no failure of the pipeline.
        return !stopped && asr == kAsrRetry ? kEndDone : kEndError;
    }
    if (m_file->finish() != 0) {
        VANE_LOG(ERROR, kComponent, "Cannot close the cache files of image '%s'",
                 m_imageName.c_str());
        m_file->discard();
        cacheimages::release(m_imageName);
        return kEndError;
    }
    std::string header;
    std::string data;
    m_file->getPaths(header, data);
    // The record is edited as a copy and set on the context only after `SystemDB` stores it, so a
    // failed save leaves the context unchanged.
    SnapshotInfo record = m_context->getSnapshotInfo();
    if (!recordCacheImage(record, m_context->getTaskInfo(), m_imageName, header, data) ||
        SystemDB::updateSnapshot(record) != 0) {
        VANE_LOG(ERROR, kComponent, "Failed to record the cache files of image '%s' in %llu",
                 m_imageName.c_str(), static_cast<unsigned long long>(record.id));
        m_file->discard();
        cacheimages::release(m_imageName);
        return kEndError;
    }
    m_context->setSnapshotInfo(record);
    cacheimages::release(m_imageName);
    VANE_LOG(INFO, kComponent, "Image '%s' is in the cache: '%s', '%s'", m_imageName.c_str(),
             header.c_str(), data.c_str());
    return kEndDone;
}

void BackupMacCacheWriteWorker::pause() {
    IOController *bridge = IOController::getInstance();
    bool blocking = false;
    // Blocking is changed only when its current state can be read and differs from the wanted one.
    if (bridge->getWriteBlocking(blocking) == 0 && !blocking) {
        bridge->setWriteBlocking(true);
    }
}

void BackupMacCacheWriteWorker::unpause(BackupContext *context) {
    IOController *bridge = IOController::getInstance();
    bool blocking = false;
    if (bridge->getWriteBlocking(blocking) == 0 && blocking) {
        bridge->setWriteBlocking(false);
    }
    // Unpausing also swaps in the new context used by later writes and recording, and clears the
    // controller's disconnected flag.
    m_context = context;
    m_controller->setDisconnected(false);
}

void BackupMacCacheWriteWorker::setDummy() {
    m_dummy = true;
}

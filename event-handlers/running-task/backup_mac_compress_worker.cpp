/*
 * Runs the compress stage's loop: it pops each request object, swaps the data of every merged
 * write for the LZ4 block that compressed() builds, and hands the object on. The first write that
 * cannot be compressed ends the loop and the object is not handed over.
 */
#include "event-handlers/running-task/backup_mac_compress_worker.h"

#include "core/lib/log/logger.h"
#include "event-handlers/running-task/image_pipeline_owner.h"
#include "event-handlers/running-task/rw_request.h"
#include "pipeline/std/pipeline_manager.h"

#include <lz4.h>

#include <cstdlib>

#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "backup-mac-compress-worker"

namespace {

const char kComponent[] = "running_task_backup";

// The LZ4 form of the request's data, malloc'ed, and its size; null when it
// cannot be made.
char *compressed(const MergedRequest &request, int &size) {
    size = 0;
    // LZ4 takes its input size as an int, so a request longer than LZ4_MAX_INPUT_SIZE gets null,
    // which run() treats as a failed compression.
    if (request.length > static_cast<uint64_t>(LZ4_MAX_INPUT_SIZE)) {
        return nullptr;
    }
    const int length = static_cast<int>(request.length);
    // The bound is LZ4's worst-case output size, so the block always has room; a zero result is
    // still checked, since zero is how LZ4 reports failure.
    const int bound = LZ4_compressBound(length);
    auto *block = static_cast<char *>(std::malloc(static_cast<size_t>(bound)));
    if (block == nullptr) {
        return nullptr;
    }
    size = LZ4_compress_default(request.data, block, length, bound);
    if (size == 0) {
        std::free(block);
        return nullptr;
    }
    return block;
}

} // namespace

BackupMacCompressWorker::BackupMacCompressWorker(ImagePipelineOwner *controller, bool compress)
    : m_controller(controller), m_compress(compress) {}

BackupMacCompressWorker::~BackupMacCompressWorker() = default;

void BackupMacCompressWorker::run() {
    VANE_LOG(INFO, kComponent, "BackupMacCompressWorker: start to run");
    bool failed = false;
    // pop(-1) may still return null; the loop then ends only once no more objects will come.
    while (!failed && !m_manager->isAbort()) {
        auto *object = static_cast<RWRequest *>(m_queue.pop(-1));
        if (object == nullptr) {
            if (noMoreIncomingObject()) {
                break;
            }
            continue;
        }
        for (MergedRequest &request : object->merged) {
            // Only writes that carry data are compressed; with compression off, every object
            // passes through untouched.
            if (!m_compress || request.type == RequestType::kRead || request.data == nullptr) {
                continue;
            }
            int size = 0;
            char *block = compressed(request, size);
            if (block == nullptr) {
                // The object stays with the manager, which frees it.
                VANE_LOG(ERROR, kComponent,
                         "Failed to compress merge_request, action %d, offset %llu, length %llu",
                         static_cast<int>(request.type),
                         static_cast<unsigned long long>(request.offset),
                         static_cast<unsigned long long>(request.length));
                m_controller->setPipelineStatus(PIPELINE_STATUS_ERROR);
                failed = true;
                break;
            }
            // The old buffer is freed only after the new block exists. length keeps the image's
            // size, and compressed_length carries the block's size.
            std::free(request.data);
            request.data = block;
            request.compressed_length = static_cast<uint64_t>(size);
        }
        // On a failure, writes earlier in the same object keep their compressed data, and the
        // object stays with the manager.
        if (!failed) {
            handoverObject(object);
        }
    }
    VANE_LOG(INFO, kComponent, "BackupMacCompressWorker: stop");
}

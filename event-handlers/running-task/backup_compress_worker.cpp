/*
 * Runs the compression stage: each popped segment is LZ4-compressed into a block of fixed size,
 * and the buffer is given that block. Only segments that carry a "buffer" and are not yet marked
 * compressed are touched, and only when the task asks for compression. Every other segment is
 * handed on as it came.
 */
#include "event-handlers/running-task/backup_compress_worker.h"

#include "core/lib/log/logger.h"
#include "lib/protocol/pobject.h"
#include "pipeline/std/pipeline_manager.h"
#include "system-db/backup_context.h"

#include <lz4.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

const char kComponent[] = "running_task_backup";
// Segments are at most 1 MiB: every one fits a block of this bound.
const int kLargestSegment = 1048576;

} // namespace

BackupCompressWorker::BackupCompressWorker(BackupContext *context) : m_context(context) {}

BackupCompressWorker::~BackupCompressWorker() = default;

void BackupCompressWorker::run() {
    VANE_LOG(INFO, kComponent, "BackupCompressWorker: start to run");
    // The bound is computed once, for the largest segment, and every block is allocated at this
    // size.
    const int bound = LZ4_compressBound(kLargestSegment);
    // Read once per run, so a change to the task takes effect on the next run.
    const bool compression = m_context->getTaskInfo().compression;
    while (!m_manager->isAbort()) {
        if (noMoreIncomingObject()) {
            VANE_LOG(INFO, kComponent, "BackupCompressWorker: no more incoming object");
            break;
        }
        auto *segment = static_cast<PObject *>(m_queue.pop(-1));
        if (segment == nullptr) {
            continue;
        }
        const bool compressed =
            segment->hasMember("compressed") && (*segment)["compressed"].asBool();
        if (compression && !compressed && segment->hasMember("buffer")) {
            PObject::buffer_type &buffer = (*segment)["buffer"].asBuffer();
            // Sized for the largest segment whatever this one's size: a larger
            // buffer that does not shrink below the bound fails to compress.
            char *block = static_cast<char *>(std::malloc(static_cast<size_t>(bound)));
            if (block == nullptr) {
                VANE_LOG(ERROR, kComponent, "BackupCompressWorker: failed to mallocate. (%s)",
                         std::strerror(errno));
                m_context->setStatus("error");
                break;
            }
            // LZ4 takes an int length, so a buffer above LZ4_MAX_INPUT_SIZE is not passed in; it
            // is given size 0 and fails like a failed compression.
            const int size =
                buffer.size <= static_cast<uint32_t>(LZ4_MAX_INPUT_SIZE)
                    ? LZ4_compress_default(buffer.data, block, static_cast<int>(buffer.size), bound)
                    : 0;
            // LZ4_compress_default returns 0 when it cannot compress into the given capacity.
            if (size <= 0) {
                VANE_LOG(ERROR, kComponent, "Failed to compress %s", segment->toString().c_str());
                m_context->setStatus("error");
                std::free(block);
                break;
            }
            // The block is not freed here: the buffer is given it together with the compressed
            // length. The "compressed" mark then keeps the segment from being compressed twice.
            buffer.adopt(block, static_cast<uint32_t>(size));
            (*segment)["compressed"] = true;
        }
        handoverObject(segment);
    }
    VANE_LOG(INFO, kComponent, "BackupCompressWorker: stop");
}

/*
 * A pipeline stage that expands LZ4-compressed file chunks in place. run pops each message from
 * its queue, decompresses it, and hands it on whether or not the expansion worked. On failure
 * decompress marks the message with kFileRestoreUndecodable, so that the writing stage fails just
 * that item. The loop ends when the manager aborts or no more input will come.
 */
#include "event-handlers/running-task/file-restore/file_restore_decompress_worker.h"

#include "core/lib/log/logger.h"
#include "event-handlers/running-task/file-restore/file_restore_context.h"
#include "lib/protocol/pobject.h"
#include "pipeline/std/pipeline_manager.h"

#include <lz4.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "file-restore-decompress-worker"

namespace {
const char kComponent[] = "running_task_file_restore";
}

FileRestoreDecompressWorker::FileRestoreDecompressWorker(FileRestoreContext *context)
    : m_context(context) {}

int FileRestoreDecompressWorker::decompress(PObject &message) {
    const PObject &item = static_cast<const PObject &>(message)["file"];
    if (!item["compression"].asBool() || item["skip"].asBool()) {
        // Uncompressed or skipped items pass on unchanged.
        return 0;
    }
    const uint64_t length = item["length"].asUInt64();
    const PObject::buffer_type &packed = item["buffer"].asBuffer();
    // Both sizes come from the server; LZ4 takes them as int.
    if (length > kMaxChunkLength || packed.size > static_cast<uint32_t>(INT_MAX)) {
        VANE_LOG(ERROR, kComponent, "FileRestoreDecompressWorker: chunk too large: %llu %u",
                 static_cast<unsigned long long>(length), packed.size);
        message[kFileRestoreUndecodable] = true;
        return -1;
    }
    // Zero length allocates one byte, so that null means only that the allocation failed.
    char *expanded = static_cast<char *>(std::malloc(length > 0 ? length : 1));
    if (expanded == nullptr) {
        VANE_LOG(ERROR, kComponent, "FileRestoreDecompressWorker: failed to mallocate. (%s)",
                 std::strerror(errno));
        message[kFileRestoreUndecodable] = true;
        return -1;
    }
    const int result = LZ4_decompress_safe(packed.data, expanded, static_cast<int>(packed.size),
                                           static_cast<int>(length));
    // The output must match the declared length exactly. A shorter result fails the item like a
    // corrupt one.
    if (result < 0 || static_cast<uint64_t>(result) != length) {
        VANE_LOG(ERROR, kComponent, "FileRestoreDecompressWorker: length not match: %d %d", result,
                 static_cast<int>(length));
        std::free(expanded);
        message[kFileRestoreUndecodable] = true;
        return -1;
    }
    // The expanded bytes replace the compressed ones in the message's buffer, which takes
    // ownership of them.
    message["file"]["buffer"].asBuffer().adopt(expanded, static_cast<uint32_t>(length));
    return 0;
}

void FileRestoreDecompressWorker::run() {
    VANE_LOG(INFO, kComponent, "FileRestoreDecompressWorker: start to run");
    // When already aborted, no message is taken from the queue.
    if (!m_manager->isAbort()) {
        while (!noMoreIncomingObject()) {
            void *object = m_queue.pop(-1);
            if (object != nullptr) {
                // One bad chunk fails its item, not the restore: the writing
                // stage sees the mark, gives the item its outcome and goes on.
                decompress(*static_cast<PObject *>(object));
                handoverObject(object);
            }
            // Abort is checked after each message. Messages still queued are not handed over.
            if (m_manager->isAbort()) {
                break;
            }
        }
    }
    VANE_LOG(INFO, kComponent, "FileRestoreDecompressWorker: stop");
}

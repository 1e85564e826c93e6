#include "event-handlers/running-task/file-restore/file_restore_write_file_worker.h"

#include "core/lib/log/logger.h"
#include "event-handlers/running-task/file-restore/file_restore_context.h"
#include "pipeline/std/pipeline_manager.h"

#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "file-restore-write-file-worker"

namespace {
const char kComponent[] = "running_task_file_restore";
}

FileRestoreWriteFileWorker::FileRestoreWriteFileWorker(FileRestoreContext *context)
    : m_context(context) {}

void FileRestoreWriteFileWorker::run() {
    bool failed = false;
    while (!m_manager->isAbort() && !noMoreIncomingObject()) {
        void *object = m_queue.pop(-1);
        if (object == nullptr) {
            continue;
        }
        if (!failed) {
            VANE_LOG(ERROR, kComponent, "Writing restored files is not available");
            m_context->setStatus(kFileRestoreStatusError);
            failed = true;
        }
        handoverObject(object);
    }
}

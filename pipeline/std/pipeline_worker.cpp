/*
 * Implements a stage's teardown, its end-of-input test, and the handover of each object to the
 * next stage's queue or, for the last stage, back to the manager to free.
 */
#include "pipeline/std/pipeline_worker.h"

#include "core/lib/log/logger.h"
#include "pipeline/std/pipeline_manager.h"

PipelineWorker::~PipelineWorker() {
    // Queued pointers are dropped: the manager owns the objects.
    while (m_queue.size() > 0) {
        m_queue.pop(0);
    }
    std::lock_guard<std::mutex> lock(m_futureMutex);
    if (m_future.valid()) {
        m_future.wait();
    }
}

bool PipelineWorker::noMoreIncomingObject() {
    if (m_prev == nullptr) {
        return true;
    }
    if (!m_prev->isThreadDone()) {
        return false;
    }
    // The previous stage has ended, so no new input arrives; input is over only once this queue is
    // drained.
    return m_queue.size() == 0;
}

void PipelineWorker::handoverObject(void *object) {
    // A null object is logged, not rejected: it still travels on.
    if (object == nullptr) {
        VANE_LOG(ERROR, "pipeline", "handover a null object");
    }
    if (m_next != nullptr) {
        m_next->m_queue.push(object);
    } else if (m_manager != nullptr) {
        m_manager->freeObject(object);
    }
}

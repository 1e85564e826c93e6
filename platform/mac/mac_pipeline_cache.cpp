/*
 * Holds in one process-wide instance what a stopped pipeline still had: raw request pointers moved
 * out of worker queues, owned here until popped back or deleted by clear, and shared pointers to
 * objects in flight taken from the PipelineManager. The two cache calls park, the two pop calls
 * resume, and hasCache tells whether anything is parked.
 */
#include "platform/mac/mac_pipeline_cache.h"

#include "core/lib/log/logger.h"
#include "lib/protocol/pobject.h"
#include "pipeline/std/pipeline_manager.h"

namespace {

const char kComponent[] = "running_task_backup";

// Appends in order, then empties from; only pointers move, so ownership passes with them and
// nothing is deleted.
void moveAll(std::deque<PObject *> &from, std::deque<PObject *> &to) {
    for (PObject *request : from) {
        to.push_back(request);
    }
    from.clear();
}

} // namespace

MacPipelineCache &MacPipelineCache::getInstance() {
    static MacPipelineCache cache;
    return cache;
}

MacPipelineCache::~MacPipelineCache() {
    clear();
}

void MacPipelineCache::init() {
    clear();
}

void MacPipelineCache::clear() {
    // The objects are shared pointers and are only released, while the requests are deleted
    // because the cache owns them while parked.
    m_objects.clear();
    for (PObject *request : m_requests) {
        delete request;
    }
    m_requests.clear();
}

bool MacPipelineCache::hasCache() const {
    return !m_requests.empty() || !m_objects.empty();
}

void MacPipelineCache::cacheRequestFromWorker(std::deque<PObject *> &first,
                                              std::deque<PObject *> &second) {
    moveAll(first, m_requests);
    moveAll(second, m_requests);
    VANE_LOG(INFO, kComponent, "cache request done, size '%d'",
             static_cast<int>(m_requests.size()));
}

void MacPipelineCache::popRequestToWorker(std::deque<PObject *> &queue) {
    moveAll(m_requests, queue);
    VANE_LOG(INFO, kComponent, "pop request done");
}

void MacPipelineCache::cacheObjectFromPipeline(PipelineManager &manager) {
    std::list<std::shared_ptr<void>> objects;
    manager.getProcessingObject(objects);
    m_objects.insert(m_objects.end(), objects.begin(), objects.end());
    VANE_LOG(INFO, kComponent, "cache object done, size '%d'", static_cast<int>(m_objects.size()));
}

void MacPipelineCache::popObjectToPipeline(PipelineManager &manager, int index) {
    manager.setProcessingObject(m_objects, index);
    m_objects.clear();
    VANE_LOG(INFO, kComponent, "pop object done");
}

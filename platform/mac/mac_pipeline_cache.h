#pragma once

#include <deque>
#include <list>
#include <memory>

class PObject;
class PipelineManager;

// A process-wide parking place for what a stopped image pipeline still holds:
// the requests its workers had queued (owned here while parked) and the
// objects in flight. No lock: one pipeline at a time uses it.
class MacPipelineCache {
public:
    static MacPipelineCache &getInstance();

    // Drops the parked objects and deletes the parked requests.
    void init();
    void clear();
    bool hasCache() const;

    // Moves every request of first, then of second, behind the parked ones.
    void cacheRequestFromWorker(std::deque<PObject *> &first, std::deque<PObject *> &second);
    // Moves every parked request to the back of the queue.
    void popRequestToWorker(std::deque<PObject *> &queue);
    // Parks the manager's objects in flight (shared with it).
    void cacheObjectFromPipeline(PipelineManager &manager);
    // Hands the parked objects back to the manager, queued at the worker at
    // index, and forgets them.
    void popObjectToPipeline(PipelineManager &manager, int index);

    MacPipelineCache(const MacPipelineCache &) = delete;
    MacPipelineCache &operator=(const MacPipelineCache &) = delete;

private:
    MacPipelineCache() = default;
    ~MacPipelineCache();

    std::deque<PObject *> m_requests;
    std::list<std::shared_ptr<void>> m_objects;
};

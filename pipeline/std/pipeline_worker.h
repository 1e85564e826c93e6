#pragma once

#include "pipeline/std/blocking_queue.h"

#include <atomic>
#include <future>
#include <mutex>

class PipelineManager;

// One stage of a pipeline. The manager links the stages and runs each run() on
// a thread of its own. A stage loops until the manager reports abort or
// noMoreIncomingObject() is true, taking objects from m_queue with a time-out
// and passing each on with handoverObject(); the first stage produces objects
// instead, asking PipelineManager::requestNewObject before handing each over.
class PipelineWorker {
public:
    PipelineWorker() = default;
    virtual ~PipelineWorker();
    PipelineWorker(const PipelineWorker &) = delete;
    PipelineWorker &operator=(const PipelineWorker &) = delete;

    virtual void run() = 0;

    // True for the first stage; otherwise once the previous stage's thread has
    // ended and this stage's queue is empty.
    bool noMoreIncomingObject();
    bool isThreadDone() const { return m_threadDone.load(); }
    // To the next stage's queue; the last stage gives the object back to the
    // manager, which frees it.
    void handoverObject(void *object);

    BlockingQueue &getQueue() { return m_queue; }

protected:
    PipelineManager *m_manager = nullptr;
    PipelineWorker *m_prev = nullptr;
    PipelineWorker *m_next = nullptr;
    // Its abort flag doubles as "no more input will come".
    BlockingQueue m_queue;

private:
    friend class PipelineManager;

    std::mutex m_futureMutex;
    std::future<void> m_future;
    std::atomic<bool> m_threadDone{false};
};

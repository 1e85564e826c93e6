#pragma once

#include <atomic>
#include <condition_variable>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

class PipelineWorker;

// Runs a chain of PipelineWorkers, each on its own thread, and owns the objects
// in flight between them. A supervisor started by process() links the chain,
// starts the stages, tells each stage when its predecessor has ended, wakes
// everyone on abort or error, and completes once every stage has ended.
//
// Use: pushWorker() in chain order, setProcessingObjectMax(), process(); poll
// isFinished(); setAbort() to stop early; destroy the manager once finished,
// then the workers.
class PipelineManager {
public:
    typedef void (*Deleter)(void *);

    PipelineManager() = default;
    ~PipelineManager();
    PipelineManager(const PipelineManager &) = delete;
    PipelineManager &operator=(const PipelineManager &) = delete;

    void pushWorker(PipelineWorker *worker);
    // Cap on objects in flight; -1 means no cap.
    void setProcessingObjectMax(int max);

    // Registers a new object with its deleter, waiting while the cap is reached.
    // 0 once registered; -1 when abort or error ended the wait, in which case the
    // object is not registered and the caller still owns it.
    int requestNewObject(void *object, Deleter deleter);
    // Unregisters the object and runs its deleter (unless a copy from
    // getProcessingObject still shares it), making room for a waiting producer.
    // An object the manager does not hold changes nothing.
    void freeObject(void *object);

    void process();
    bool isFinished() const { return m_finished.load(); }

    void setAbort();
    bool isAbort() const { return m_abort.load(); }
    void setError();
    bool isError() const { return m_error.load(); }
    void setCancel() { m_cancel.store(true); }
    bool isCancel() const { return m_cancel.load(); }

    void getProcessingObject(std::list<std::shared_ptr<void>> &objects);
    // Replaces the objects in flight and queues each of them, in order, at the
    // worker at index.
    void setProcessingObject(const std::list<std::shared_ptr<void>> &objects, int index);

    void printStatus();
    // One pass of the supervision: marks and wakes the queue of each stage that
    // follows an ended stage, stopping at the first stage still running. True
    // when every stage has ended.
    bool areAllThreadsDone();

private:
    // Wakes the supervisor early; shared with the stage threads, which signal
    // their end through it and may outlive the manager by a few instructions.
    struct Wakeup {
        std::mutex mutex;
        std::condition_variable cond;
        bool pending = false;
        void signal();
        void waitFor(std::chrono::nanoseconds timeout);
    };

    void startWorkers();
    void wakeEveryone();
    std::vector<PipelineWorker *> workers();

    std::mutex m_mutex;
    std::future<void> m_future;
    std::vector<PipelineWorker *> m_workers;
    int m_processing_object_max = -1;
    int m_processing_object_count = 0;
    std::condition_variable m_cond;
    std::atomic<bool> m_abort{false};
    std::atomic<bool> m_error{false};
    std::atomic<bool> m_cancel{false};
    std::list<std::shared_ptr<void>> m_processing;

    std::atomic<bool> m_finished{false};
    std::shared_ptr<Wakeup> m_wakeup = std::make_shared<Wakeup>();
};

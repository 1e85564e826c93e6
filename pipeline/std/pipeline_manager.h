#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

class ByteBudget;
class PipelineWorker;

// Runs a chain of PipelineWorkers, each on its own thread, and owns the objects
// in flight between them. A supervisor started by process() links the chain,
// starts the stages, tells each stage when its predecessor has ended, wakes
// everyone on abort or error, and completes once every stage has ended.
//
// Use: pushWorker() in chain order, setProcessingObjectMax(), optionally
// setByteBudget(), process(); poll isFinished(); setAbort() to stop early;
// destroy the manager once finished, then the workers.
//
// With a byte budget, every object in flight holds the bytes it was
// registered or resized with until it is freed. A request for bytes waits
// for room only while an object older than the one asking is in flight: the
// stages are first-in-first-out, so older objects leave without waiting for
// younger ones, while the oldest object (and a new one when nothing is in
// flight) would wait for nobody and goes past the limit instead.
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

    // The budget the objects in flight count against (none: bytes are not
    // counted). Set before process(); shared with the holders outside the
    // manager (the stages' own buffers).
    void setByteBudget(std::shared_ptr<ByteBudget> budget);
    std::shared_ptr<ByteBudget> byteBudget() const;

    // Registers a new object with its deleter, waiting while the cap is reached
    // or while its bytes do not fit in the budget (see above). 0 once
    // registered; -1 when abort or error ended the wait, in which case the
    // object is not registered and the caller still owns it.
    int requestNewObject(void *object, Deleter deleter, uint64_t bytes = 0);
    // Sets the bytes an object in flight holds; growing waits for room as a
    // new object does. Call it before allocating what grows. 0, or -1 when
    // abort or error ended the wait (the object keeps its old bytes) or the
    // manager does not hold the object.
    int resizeObject(void *object, uint64_t bytes);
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
    bool stopped() const { return m_abort.load() || m_error.load(); }

    // An object in flight and the bytes it holds in the budget.
    struct Entry {
        std::shared_ptr<void> object;
        uint64_t bytes = 0;
    };

    mutable std::mutex m_mutex;
    std::future<void> m_future;
    std::vector<PipelineWorker *> m_workers;
    int m_processing_object_max = -1;
    int m_processing_object_count = 0;
    std::condition_variable m_cond;
    std::atomic<bool> m_abort{false};
    std::atomic<bool> m_error{false};
    std::atomic<bool> m_cancel{false};
    std::list<Entry> m_processing;
    std::shared_ptr<ByteBudget> m_budget;

    std::atomic<bool> m_finished{false};
    std::shared_ptr<Wakeup> m_wakeup = std::make_shared<Wakeup>();
};

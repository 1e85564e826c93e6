#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>

// A first-in-first-out queue of object pointers with a waiting pop. It does not
// own the objects: pointers still queued at destruction are dropped, not freed.
class BlockingQueue {
public:
    BlockingQueue() = default;
    BlockingQueue(const BlockingQueue &) = delete;
    BlockingQueue &operator=(const BlockingQueue &) = delete;

    // Appends at the tail and wakes one waiter.
    void push(void *object);

    // The oldest object, or null. An object already queued is returned at once,
    // even after abort(). Otherwise timeoutSeconds -1 waits without limit, a
    // positive value waits at most that many seconds, anything else returns null
    // at once. A pop that had to wait returns null when it wakes to an empty
    // queue or to the abort flag, so callers loop around it.
    void *pop(int timeoutSeconds);

    size_t size();

    // Marks the queue aborted without waking anyone; waiters see the mark the
    // next time they wake (see notify()).
    void abort();
    bool isAborted() const { return m_abort.load(); }

    // Sleeps once on the queue's condition variable.
    void wait();
    // Wakes every waiter.
    void notify();

private:
    std::atomic<bool> m_abort{false};
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::list<void *> m_objects;
};

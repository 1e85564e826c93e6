/*
 * Guards the list with one mutex and shares one condition variable among push, pop, wait and
 * notify. The abort flag is atomic and is read without the lock.
 */
#include "pipeline/std/blocking_queue.h"

#include "macsim/clock.h"

#include <chrono>

void BlockingQueue::push(void *object) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_objects.push_back(object);
    }
    m_cond.notify_one();
}

void *BlockingQueue::pop(int timeoutSeconds) {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        if (!m_objects.empty()) {
            void *object = m_objects.front();
            m_objects.pop_front();
            return object;
        }
        if (timeoutSeconds == -1) {
            m_cond.wait(lock);
        } else if (timeoutSeconds > 0) {
            using Clock = std::chrono::system_clock;
            const auto wait = std::chrono::duration_cast<Clock::duration>(
                macsim::scaled(std::chrono::seconds(timeoutSeconds)));
            const Clock::time_point now = Clock::now();
            // Guards against now + wait overflowing system_clock's time_point; a wait that long
            // becomes an untimed one.
            if (now > Clock::time_point::max() - wait) {
                m_cond.wait(lock);
            } else {
                m_cond.wait_until(lock, now + wait);
            }
        } else {
            return nullptr;
        }
        // Tested once per wake-up, whether spurious or timed out: an empty queue returns null
        // rather than sleeping again, and the abort flag wins over an object that has arrived.
        if (m_objects.empty() || m_abort.load()) {
            return nullptr;
        }
    }
}

size_t BlockingQueue::size() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_objects.size();
}

void BlockingQueue::abort() {
    m_abort.store(true);
}

// Returns after any single wake-up, spurious ones included, so callers test their own condition.
void BlockingQueue::wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cond.wait(lock);
}

void BlockingQueue::notify() {
    // Taking the mutex first means a pop that is between its empty check and its
    // sleep cannot miss this wake-up.
    { std::lock_guard<std::mutex> lock(m_mutex); }
    m_cond.notify_all();
}

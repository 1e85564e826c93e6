#include "pipeline/std/pipeline_manager.h"

#include "core/lib/log/logger.h"
#include "macsim/clock.h"
#include "pipeline/std/byte_budget.h"
#include "pipeline/std/pipeline_worker.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <thread>

namespace {

const std::chrono::milliseconds kSupervisorPoll(100);

void noDelete(void *) {}

} // namespace

void PipelineManager::Wakeup::signal() {
    std::lock_guard<std::mutex> lock(mutex);
    pending = true;
    cond.notify_all();
}

void PipelineManager::Wakeup::waitFor(std::chrono::nanoseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    cond.wait_for(lock, timeout, [this] { return pending; });
    pending = false;
}

PipelineManager::~PipelineManager() {
    // Stages may still use objects in flight until the supervisor has seen them
    // all end, so free the objects only after that.
    if (m_future.valid()) {
        m_future.wait();
    }
    std::list<Entry> objects;
    std::shared_ptr<ByteBudget> budget;
    uint64_t bytes = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        objects.swap(m_processing);
        m_processing_object_count = 0;
        m_workers.clear();
        budget = m_budget;
    }
    for (const Entry &entry : objects) {
        bytes += entry.bytes;
    }
    objects.clear();
    if (budget) {
        budget->give(bytes);
    }
}

void PipelineManager::pushWorker(PipelineWorker *worker) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_workers.push_back(worker);
}

void PipelineManager::setProcessingObjectMax(int max) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_processing_object_max = max;
}

void PipelineManager::setByteBudget(std::shared_ptr<ByteBudget> budget) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_budget = std::move(budget);
}

std::shared_ptr<ByteBudget> PipelineManager::byteBudget() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_budget;
}

int PipelineManager::requestNewObject(void *object, Deleter deleter, uint64_t bytes) {
    std::shared_ptr<ByteBudget> budget;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            if (m_processing_object_max == -1 ||
                m_processing_object_count < m_processing_object_max) {
                break;
            }
            // Checked before sleeping too, so a producer arriving after the abort
            // does not wait for a wake-up.
            if (stopped()) {
                return -1;
            }
            m_cond.wait(lock);
            if (stopped()) {
                return -1;
            }
        }
        // The slot is held while the bytes are waited for.
        ++m_processing_object_count;
        budget = m_budget;
    }
    if (!budget) {
        bytes = 0;
    } else if (bytes > 0) {
        // Nothing in flight: no one would give room back, so the object goes
        // past the limit rather than wait for ever.
        const bool taken = budget->waitTake(
            bytes,
            [this] {
                std::lock_guard<std::mutex> lock(m_mutex);
                return m_processing.empty();
            },
            [this] { return stopped(); });
        if (!taken) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                --m_processing_object_count;
            }
            m_cond.notify_one();
            return -1;
        }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // The same pointer registered twice shares one owner, so its deleter runs
    // once, after both entries are gone.
    for (const Entry &entry : m_processing) {
        if (entry.object.get() == object) {
            m_processing.push_back(Entry{entry.object, bytes});
            return 0;
        }
    }
    m_processing.push_back(
        Entry{std::shared_ptr<void>(object, deleter != nullptr ? deleter : &noDelete), bytes});
    return 0;
}

int PipelineManager::resizeObject(void *object, uint64_t bytes) {
    std::shared_ptr<ByteBudget> budget;
    uint64_t held = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found =
            std::find_if(m_processing.begin(), m_processing.end(),
                         [object](const Entry &entry) { return entry.object.get() == object; });
        if (found == m_processing.end()) {
            return -1;
        }
        budget = m_budget;
        held = found->bytes;
        if (!budget) {
            found->bytes = bytes;
            return 0;
        }
        if (bytes <= held) {
            found->bytes = bytes;
        }
    }
    if (bytes <= held) {
        budget->give(held - bytes);
        return 0;
    }
    const uint64_t more = bytes - held;
    // The oldest object in flight waits for nobody: every other one is behind
    // it in the chain and cannot leave before it.
    const bool taken = budget->waitTake(
        more,
        [this, object] {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_processing.empty() || m_processing.front().object.get() == object;
        },
        [this] { return stopped(); });
    if (!taken) {
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (Entry &entry : m_processing) {
            if (entry.object.get() == object) {
                entry.bytes += more;
                return 0;
            }
        }
    }
    // Freed while waiting: the bytes belong to no one.
    budget->give(more);
    return -1;
}

void PipelineManager::freeObject(void *object) {
    std::shared_ptr<void> released;
    std::shared_ptr<ByteBudget> budget;
    uint64_t bytes = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_processing.begin(); it != m_processing.end(); ++it) {
            if (it->object.get() == object) {
                released = std::move(it->object);
                bytes = it->bytes;
                m_processing.erase(it);
                --m_processing_object_count;
                break;
            }
        }
        if (!released) {
            return;
        }
        budget = m_budget;
    }
    // The deleter runs outside the lock: it may be slow, and must not block the
    // other stages.
    released.reset();
    { std::lock_guard<std::mutex> lock(m_mutex); }
    m_cond.notify_one();
    if (budget) {
        // Also with no bytes: the oldest object may have changed.
        budget->give(bytes);
    }
}

void PipelineManager::process() {
    if (m_future.valid()) {
        return; // already running: a second supervisor would start every stage again
    }
    std::promise<void> done;
    m_future = done.get_future();
    std::thread([this, done = std::move(done)]() mutable {
        startWorkers();
        // Last touch of the manager: its destructor may run from here on.
        done.set_value();
    }).detach();
}

void PipelineManager::setAbort() {
    m_abort.store(true);
    for (PipelineWorker *worker : workers()) {
        worker->m_queue.abort();
    }
    m_wakeup->signal();
}

void PipelineManager::setError() {
    m_error.store(true);
    m_wakeup->signal();
}

void PipelineManager::getProcessingObject(std::list<std::shared_ptr<void>> &objects) {
    std::lock_guard<std::mutex> lock(m_mutex);
    objects.clear();
    for (const Entry &entry : m_processing) {
        objects.push_back(entry.object);
    }
}

void PipelineManager::setProcessingObject(const std::list<std::shared_ptr<void>> &objects,
                                          int index) {
    std::list<Entry> previous;
    std::shared_ptr<ByteBudget> budget;
    uint64_t given = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (index < 0 || static_cast<size_t>(index) >= m_workers.size()) {
            VANE_LOG(ERROR, "pipeline", "no worker at index %d", index);
            return;
        }
        previous.swap(m_processing);
        // An object already in flight keeps the bytes it holds; the others
        // come in without any.
        for (const std::shared_ptr<void> &object : objects) {
            Entry entry{object, 0};
            for (Entry &old : previous) {
                if (old.object.get() == object.get() && old.bytes > 0) {
                    std::swap(entry.bytes, old.bytes);
                    break;
                }
            }
            m_processing.push_back(std::move(entry));
        }
        for (const Entry &old : previous) {
            given += old.bytes;
        }
        budget = m_budget;
        m_processing_object_count = static_cast<int>(m_processing.size());
        VANE_LOG(ERROR, "pipeline", "swap into m_processing, size = '%d'",
                 m_processing_object_count);
        for (const Entry &entry : m_processing) {
            m_workers[index]->m_queue.push(entry.object.get());
        }
        VANE_LOG(ERROR, "pipeline", "swap done");
    }
    // Objects of the old list not in the new one are freed here, outside the lock.
    previous.clear();
    if (budget) {
        budget->give(given);
    }
}

void PipelineManager::printStatus() {
    if (!Logger::IsNeedToLog(7, "pipeline")) {
        return;
    }
    std::string text;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        text += "m_processing_object_max:   " + std::to_string(m_processing_object_max) + "\n";
        text += "m_processing_object_count: " + std::to_string(m_processing_object_count) + "\n";
        text += "m_workers: \n";
        for (PipelineWorker *worker : m_workers) {
            char address[32];
            std::snprintf(address, sizeof(address), "%p", static_cast<void *>(worker));
            text +=
                "\t" + std::string(address) + ": " + std::to_string(worker->m_queue.size()) + "\n";
        }
    }
    VANE_LOG(DEBUG, "pipeline", "\n%s", text.c_str());
}

bool PipelineManager::areAllThreadsDone() {
    const std::vector<PipelineWorker *> chain = workers();
    for (PipelineWorker *worker : chain) {
        if (!worker->isThreadDone()) {
            return false;
        }
        if (worker->m_next != nullptr) {
            worker->m_next->m_queue.abort();
            worker->m_next->m_queue.notify();
        }
    }
    return true;
}

std::vector<PipelineWorker *> PipelineManager::workers() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_workers;
}

void PipelineManager::wakeEveryone() {
    std::shared_ptr<ByteBudget> budget;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_cond.notify_all();
        budget = m_budget;
    }
    if (budget) {
        budget->wakeAll();
    }
    for (PipelineWorker *worker : workers()) {
        worker->m_queue.notify();
    }
}

void PipelineManager::startWorkers() {
    const std::vector<PipelineWorker *> chain = workers();
    for (size_t i = 0; i < chain.size(); ++i) {
        chain[i]->m_manager = this;
        chain[i]->m_prev = i > 0 ? chain[i - 1] : nullptr;
        chain[i]->m_next = i + 1 < chain.size() ? chain[i + 1] : nullptr;
    }
    for (PipelineWorker *worker : chain) {
        std::promise<void> done;
        {
            std::lock_guard<std::mutex> lock(worker->m_futureMutex);
            worker->m_future = done.get_future();
        }
        std::thread([worker, wakeup = m_wakeup, done = std::move(done)]() mutable {
            try {
                worker->run();
            } catch (const std::exception &e) {
                VANE_LOG(ERROR, "pipeline", "worker ended by exception: %s", e.what());
            } catch (...) {
                VANE_LOG(ERROR, "pipeline", "worker ended by exception");
            }
            worker->m_threadDone.store(true);
            // From here on the worker may be destroyed; only the shared wake-up
            // is touched.
            done.set_value();
            wakeup->signal();
        }).detach();
    }
    for (;;) {
        m_wakeup->waitFor(macsim::scaled(kSupervisorPoll));
        printStatus();
        if (m_abort.load() || m_error.load()) {
            wakeEveryone();
        }
        if (areAllThreadsDone()) {
            break;
        }
    }
    m_finished.store(true);
}

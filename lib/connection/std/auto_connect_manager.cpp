/*
 * Runs several connection tests at once, each worker on its own detached thread, and picks the
 * success with the smallest priority number. TestConnection sorts the workers, starts them all,
 * then polls IsTestCompleted once a second until a decision is reached or the aborter fires. It
 * then stops, joins and deletes every worker. Each worker keeps its result and future under its
 * own mutex, while its stop flag is written and read with atomic builtins.
 */
#include "lib/connection/std/auto_connect_manager.h"

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "core/lib/log/logger.h"
#include "lib/utils/aborter.h"
#include "macsim/clock.h"

namespace {

const char kComponent[] = "autoconn";

} // namespace

std::string AutoConnectResult::ToString() const {
    // A longer text is cut at 255 characters by snprintf rather than overflowing.
    char text[256];
    std::snprintf(text, sizeof(text),
                  "{ip: %s, port: %d, method: 0x%x, lan: %d, wan: %d, dn: %d, hole_punch: %d, "
                  "relay: %d, proxy: %d}",
                  ip.c_str(), port, method, IsLANConnect(method), IsWANConnect(method),
                  IsDNConnect(method), IsHolePunchConnect(method), IsRelayConnect(method),
                  IsProxyConnect(method));
    return text;
}

AutoConnectWorker::~AutoConnectWorker() {
    WaitForTask();
}

void AutoConnectWorker::DoTask() {
    thread_local std::mt19937 generator{std::random_device{}()};
    unsigned seconds = std::uniform_int_distribution<unsigned>(1, 5)(generator);
    VANE_LOG(DEBUG, kComponent, "thread sleep %u seconds", seconds);
}

void AutoConnectWorker::Stop() {
    // Atomic so that the test's thread, polling m_stop or passing it as an abort flag, reads it
    // without a data race.
    __atomic_store_n(&m_stop, 1, __ATOMIC_RELAXED);
}

bool AutoConnectWorker::IsStopRequested() const {
    return __atomic_load_n(&m_stop, __ATOMIC_RELAXED) != 0;
}

void AutoConnectWorker::SetSuccess(const AutoConnectResult &result) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_result = result;
}

bool AutoConnectWorker::IsSuccess() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A non-empty ip is the only sign of success, so a result with an empty ip counts as no
    // success.
    return !m_result.ip.empty();
}

AutoConnectResult AutoConnectWorker::GetResult() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_result;
}

bool AutoConnectWorker::IsRunning() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Before Start the future is invalid, so this is false. wait_for(0) polls without blocking.
    return m_future.valid() &&
           m_future.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

void AutoConnectWorker::Start() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The task holds only this pointer; once the future is ready the thread no
    // longer touches the worker, so the worker may be deleted from then on.
    std::packaged_task<void()> task([this] { DoTask(); });
    m_future = task.get_future();
    std::thread(std::move(task)).detach();
}

void AutoConnectWorker::WaitForTask() {
    std::future<void> *future = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_future.valid()) {
            return;
        }
        // Waiting outside the lock matters: DoTask's SetSuccess takes the same mutex and would
        // deadlock against a wait held under it.
        future = &m_future;
    }
    // Start() runs once per worker, so the future is not replaced while we wait.
    future->wait();
}

AutoConnectManager::~AutoConnectManager() {
    // A manager dropped before its tests ended must not delete a test whose
    // thread still runs its DoTask.
    StopRunningTasks();
    Join();
    for (AutoConnectWorker *worker : m_tests) {
        delete worker;
    }
}

int AutoConnectManager::AddTest(AutoConnectWorker *worker) {
    worker->m_manager = this;
    m_tests.push_back(worker);
    return 0;
}

int AutoConnectManager::AddTask(AutoConnectWorker *worker) {
    return AddTest(worker);
}

bool AutoConnectManager::CompareTasks(const AutoConnectWorker *a, const AutoConnectWorker *b) {
    // Ascending order puts smaller numbers first. list::sort is stable, so equal priorities keep
    // the order they were added in.
    return a->m_priority < b->m_priority;
}

int AutoConnectManager::TestConnection(AutoConnectResult &result) {
    if (m_tests.empty()) {
        return -1;
    }
    m_tests.sort(CompareTasks);
    Run();
    while (!IsTestCompleted()) {
        // An abort ends the polling early, and whatever success exists by then is still collected
        // by Cleanup.
        if (m_aborter != nullptr && m_aborter->ShouldAbort()) {
            break;
        }
        macsim::sleepFor(std::chrono::seconds(1));
    }
    StopRunningTasks();
    Join();
    Cleanup(result);
    return result.ip.empty() ? -1 : 0;
}

void AutoConnectManager::Run() {
    for (AutoConnectWorker *worker : m_tests) {
        worker->Start();
    }
    VANE_LOG(DEBUG, kComponent, "all threads are running");
}

bool AutoConnectManager::IsTestCompleted() {
    bool earlierRunning = false;
    bool first = true;
    int previousPriority = 0;
    // The walk restarts on each call. For example, with priorities [1, 1, 2], where the first 1 is
    // running, the second has failed and the 2 has succeeded, the walk returns false on reaching
    // the 2. Once the first 1 ends without success, the next call returns true.
    for (AutoConnectWorker *worker : m_tests) {
        if (!first && worker->m_priority != previousPriority && earlierRunning) {
            VANE_LOG(DEBUG, kComponent,
                     "higher priority thread is still running, not yet "
                     "complete");
            return false;
        }
        // A success within a priority group counts even while an earlier test of the same number
        // is still running.
        if (worker->IsSuccess()) {
            VANE_LOG(DEBUG, kComponent,
                     "higher priority thread is successfully stopped, test "
                     "complete");
            return true;
        }
        if (worker->IsRunning()) {
            earlierRunning = true;
        } else {
            VANE_LOG(DEBUG, kComponent, "higher priority thread is stopped by not succeeded");
        }
        previousPriority = worker->m_priority;
        first = false;
    }
    if (earlierRunning) {
        VANE_LOG(DEBUG, kComponent,
                 "lowest priority thread is still running, not yet "
                 "complete");
        return false;
    }
    VANE_LOG(DEBUG, kComponent, "all threads are stopped, test complete");
    return true;
}

void AutoConnectManager::StopRunningTasks() {
    for (AutoConnectWorker *worker : m_tests) {
        worker->Stop();
    }
}

void AutoConnectManager::Join() {
    for (AutoConnectWorker *worker : m_tests) {
        worker->WaitForTask();
    }
}

void AutoConnectManager::Cleanup(AutoConnectResult &result) {
    for (AutoConnectWorker *worker : m_tests) {
        // Takes the first success in sorted order, which is the one IsTestCompleted accepted.
        if (result.ip.empty() && worker->IsSuccess()) {
            result = worker->GetResult();
        }
        delete worker;
    }
    // Clearing keeps the destructor from deleting these workers a second time.
    m_tests.clear();
}

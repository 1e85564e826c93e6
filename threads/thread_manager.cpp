#include "threads/thread_manager.h"

#include "connection/test_connection.h"
#include "core/lib/log/logger.h"
#include "macsim/clock.h"
#include "service/backup_restore_worker.h"
#include "service/schedule_task_backup_trigger.h"
#include "system-db/backup_data_manager.h"
#include "threads/async_event_list.h"
#include "threads/async_worker.h"
#include "threads/thread_communicator.h"

#include <chrono>
#include <exception>

namespace {

const char kComponent[] = "default_component";
constexpr std::chrono::seconds kPumpPeriod{1};

bool isServiceAbort() {
    return BackupDataManager::getInstance()->isServiceAbort();
}

} // namespace

ThreadManager *ThreadManager::getInstance() {
    static ThreadManager instance;
    return &instance;
}

ThreadManager::ThreadManager() {
    // What the threads use is built first, so it is destroyed after this
    // object at exit.
    BackupDataManager::getInstance();
    AsyncEventList::getInstance();
    ThreadCommunicator::getInstance();
}

ThreadManager::~ThreadManager() {
    // A process that leaves without the service stop must not end in
    // std::terminate from a joinable thread.
    std::thread monitorThread;
    {
        std::lock_guard<std::mutex> lock(m_monitorMutex);
        monitorThread = std::move(m_monitorThread);
        if (m_monitor != nullptr && monitorThread.joinable()) {
            m_monitor->abort();
        }
    }
    if (monitorThread.joinable()) {
        monitorThread.join();
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    stopThreadsLocked();
}

int ThreadManager::startAll() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_running) {
        VANE_LOG(ERROR, kComponent, "Worker threads already run");
        return -1;
    }
    // A restart after a change of link may come while the service stops: the
    // service's own stop of the workers may already be over.
    if (m_closed || isServiceAbort()) {
        VANE_LOG(INFO, kComponent, "Service is stopping, worker threads not started");
        return -1;
    }
    m_stopping = false;
    m_running = true;
    try {
        for (int i = 0; i < kAsyncWorkerCount; ++i) {
            m_workers.push_back(std::make_unique<AsyncWorker>(i, &m_stopping));
            m_workerThreads.emplace_back(&AsyncWorker::run, m_workers.back().get());
        }
        // The backup/restore worker starts after the schedule trigger, once
        // it is built (and is stopped in stopAll after the asynchronous
        // workers).
        m_scheduleTrigger = std::make_unique<ScheduleTaskBackupTrigger>(&GetDisconnectTimeout);
        m_scheduleTriggerThread =
            std::thread(&ScheduleTaskBackupTrigger::run, m_scheduleTrigger.get());
        m_backupRestoreWorker = std::make_unique<BackupRestoreWorker>(&m_stopping);
        m_backupRestoreThread = std::thread(&BackupRestoreWorker::run, m_backupRestoreWorker.get());
        m_eventPump = std::async(std::launch::async, &ThreadManager::runEventPump, this);
    } catch (const std::exception &e) {
        // Out of threads: take down what started rather than leave it half up.
        VANE_LOG(ERROR, kComponent, "Failed to start worker threads: %s", e.what());
        m_workers.resize(m_workerThreads.size());
        stopThreadsLocked();
        return -1;
    }
    return 0;
}

void ThreadManager::stopAll() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (isServiceAbort() &&
        BackupDataManager::getInstance()->getServiceAbortReason() == ABORT_REASON_SERVICE_STOP) {
        m_closed = true;
    }
    stopThreadsLocked();
}

void ThreadManager::stopThreadsLocked() {
    if (!m_running) {
        return;
    }
    {
        std::lock_guard<std::mutex> pumpLock(m_pumpMutex);
        m_stopping = true;
    }
    m_pumpWake.notify_all();
    ThreadCommunicator::getInstance()->notifyAllThreads();
    if (m_backupRestoreWorker) {
        m_backupRestoreWorker->stop();
    }
    for (size_t i = 0; i < m_workerThreads.size(); ++i) {
        m_workerThreads[i].join();
        m_workers[i].reset();
    }
    m_workerThreads.clear();
    m_workers.clear();
    if (m_scheduleTrigger) {
        m_scheduleTrigger->stop();
    }
    if (m_scheduleTriggerThread.joinable()) {
        m_scheduleTriggerThread.join();
    }
    m_scheduleTrigger.reset();
    // A running handler is stopped by its own checks; the worker looks at the
    // stop only between events.
    if (m_backupRestoreThread.joinable()) {
        m_backupRestoreThread.join();
    }
    m_backupRestoreWorker.reset();
    if (m_eventPump.valid()) {
        m_eventPump.get();
    }
    m_running = false;
}

bool ThreadManager::isRunning() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_running;
}

bool ThreadManager::pumpShouldStop() {
    return m_stopping.load() || isServiceAbort();
}

void ThreadManager::runEventPump() {
    AsyncEventList *list = AsyncEventList::getInstance();
    while (!pumpShouldStop()) {
        // A command whose deferral ended while every worker sleeps would
        // otherwise wait for a worker's own time-out.
        if (list->hasWaitingEvent()) {
            ThreadCommunicator::getInstance()->notifyNewEvent();
        }
        std::unique_lock<std::mutex> lock(m_pumpMutex);
        m_pumpWake.wait_for(lock, macsim::scaled(kPumpPeriod),
                            [this] { return m_stopping.load(); });
    }
}

void ThreadManager::startConnectionMonitor() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = false;
    }
    std::lock_guard<std::mutex> lock(m_monitorMutex);
    if (m_monitor == nullptr || m_monitorThread.joinable()) {
        return;
    }
    m_monitorThread = std::thread(&Monitor::run, m_monitor);
}

void ThreadManager::stopConnectionMonitor() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
    }
    std::thread monitorThread;
    {
        std::lock_guard<std::mutex> lock(m_monitorMutex);
        monitorThread = std::move(m_monitorThread);
        if (m_monitor != nullptr && monitorThread.joinable()) {
            m_monitor->abort();
        }
    }
    // Joined without the start/stop lock: the monitor may be waiting for it
    // in the middle of restarting the workers.
    if (monitorThread.joinable()) {
        monitorThread.join();
    }
    stopAll();
}

void ThreadManager::setConnectionMonitor(Monitor *monitor) {
    std::lock_guard<std::mutex> lock(m_monitorMutex);
    m_monitor = monitor;
}

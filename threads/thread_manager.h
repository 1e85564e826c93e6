#pragma once

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class AsyncWorker;
class BackupRestoreWorker;
class ScheduleTaskBackupTrigger;

// Owns the daemon's long-lived threads: the asynchronous workers, the
// one-second event pump and the connection-monitor thread. The service
// start-up starts them, the service stop and the connection monitor (on a
// change of link) stop them.
class ThreadManager {
public:
    static constexpr int kAsyncWorkerCount = 10;

    // What the connection-monitor thread runs. The connection monitor
    // registers itself with setConnectionMonitor.
    class Monitor {
    public:
        virtual ~Monitor() = default;
        virtual void run() = 0;
        // Makes run return soon.
        virtual void abort() = 0;
    };

    static ThreadManager *getInstance();

    ThreadManager(const ThreadManager &) = delete;
    ThreadManager &operator=(const ThreadManager &) = delete;

    // 0 when the threads were started; -1 when they were not: the service
    // abort flag is set, the service is stopping, or they already run.
    int startAll();
    // Wakes and joins the threads of startAll. Nothing when none run.
    void stopAll();
    bool isRunning();

    // Opens the manager for starts again (the service start-up) and starts
    // the monitor thread when a monitor is registered.
    void startConnectionMonitor();
    // Closes the manager to starts, stops the monitor thread (waiting for it
    // without holding the start/stop lock, which a restart of the workers on
    // the monitor thread takes) and then stops any workers that restart began.
    void stopConnectionMonitor();
    // The monitor run by startConnectionMonitor; not owned; nullptr for none.
    void setConnectionMonitor(Monitor *monitor);

private:
    ThreadManager();
    ~ThreadManager();

    // Under m_mutex.
    void stopThreadsLocked();
    void runEventPump();
    bool pumpShouldStop();

    // Serialises startAll and stopAll.
    std::mutex m_mutex;
    std::future<void> m_eventPump;
    std::vector<std::unique_ptr<AsyncWorker>> m_workers;
    std::vector<std::thread> m_workerThreads;
    std::unique_ptr<ScheduleTaskBackupTrigger> m_scheduleTrigger;
    std::thread m_scheduleTriggerThread;
    std::unique_ptr<BackupRestoreWorker> m_backupRestoreWorker;
    std::thread m_backupRestoreThread;
    bool m_running = false;
    // Set by the service stop: no start until the service starts again.
    bool m_closed = false;

    // The stop of the current start, seen by the workers and the pump even
    // when someone cleared the service abort flag meanwhile.
    std::atomic<bool> m_stopping{false};
    std::mutex m_pumpMutex;
    std::condition_variable m_pumpWake;

    std::mutex m_monitorMutex;
    Monitor *m_monitor = nullptr;
    std::thread m_monitorThread;
};

#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

// The condition variables through which producers wake the daemon's waiting
// threads. The shared data lives elsewhere (queues, service state), so a wait
// carries no predicate: it ends on a notification, its time-out or spuriously,
// and the waiter looks at its own condition again. A notification nobody
// waits for is lost; the waiter notices the change at its time-out.
class ThreadCommunicator {
public:
    static ThreadCommunicator *getInstance();

    ThreadCommunicator(const ThreadCommunicator &) = delete;
    ThreadCommunicator &operator=(const ThreadCommunicator &) = delete;

    // At most 1 s each, the backup-window wait at most 60 s.
    void waitForEvent();
    void waitForPullEvent();
    void waitForNewLog();
    void waitForDoneEvent();
    void waitForCheckBackupWindowEvent();

    void notifyNewEvent();
    void notifyNewLongPoll();
    void notifyNewLog();
    void notifyDoneEvent();
    void notifyCheckBackupWindowEvent();

    // Wakes every waiter of every pair. Unlike the single notifications this
    // one is never lost for a waiter that took wakeAllCount() before it looked
    // at its stop condition: see waitForEvent(uint64_t).
    void notifyAllThreads();

    // How often notifyAllThreads ran.
    uint64_t wakeAllCount();
    // waitForEvent that also returns at once when notifyAllThreads ran since
    // the caller read `seen` from wakeAllCount(). Stopping the workers relies
    // on it: a worker that found no stop flag and no command, and was about to
    // sleep, would otherwise miss the stop's wake-up and sleep its full second.
    void waitForEvent(uint64_t seen);

private:
    ThreadCommunicator() = default;

    struct Pair {
        std::mutex mutex;
        std::condition_variable condition;
    };

    static void waitOnce(Pair &pair, int seconds, const uint64_t *seen, const uint64_t &count);

    Pair m_newEvent;
    Pair m_pullEvent;
    Pair m_newLog;
    Pair m_doneEvent;
    Pair m_checkBackupWindow;
    // Written under every pair's mutex, so a reader holding any one of them sees it.
    uint64_t m_wakeAllCount = 0;
};

/*
 * Provides a single shared set of five mutex/condition-variable pairs, one for each kind of
 * wake-up. Waits carry no predicate: each waits once for its time-out (1 s, or 60 s for the backup
 * window) and returns on a notification, the time-out or spuriously. Single notifications wake one
 * waiter without taking the mutex. notifyAllThreads increments a counter while holding all five
 * mutexes and then wakes every waiter, and waitForEvent(seen) compares that counter under its own
 * mutex. Together these let a stopping worker never miss the wake-all.
 */
#include "threads/thread_communicator.h"

#include "macsim/clock.h"

#include <chrono>

namespace {

constexpr int kShortWaitSeconds = 1;
constexpr int kBackupWindowWaitSeconds = 60;

} // namespace

ThreadCommunicator *ThreadCommunicator::getInstance() {
    // A function-local static, built on first use; the constructor is private.
    static ThreadCommunicator instance;
    return &instance;
}

// count is passed by reference, so its current value is read only after the pair's mutex is held.
void ThreadCommunicator::waitOnce(Pair &pair, int seconds, const uint64_t *seen,
                                  const uint64_t &count) {
    std::unique_lock<std::mutex> lock(pair.mutex);
    const auto wait = macsim::scaled(std::chrono::seconds(seconds));
    // Checked under the mutex that notifyAllThreads takes to count, so its
    // wake-up cannot fall between this check and the wait.
    if (seen != nullptr && count != *seen) {
        return;
    }
    // Whether the wait ended by notification, time-out or spurious wake-up makes no difference;
    // the caller checks its own state again.
    pair.condition.wait_for(lock, wait);
}

void ThreadCommunicator::waitForEvent() {
    waitOnce(m_newEvent, kShortWaitSeconds, nullptr, m_wakeAllCount);
}

void ThreadCommunicator::waitForEvent(uint64_t seen) {
    // The address of the by-value parameter stays valid for the whole call.
    waitOnce(m_newEvent, kShortWaitSeconds, &seen, m_wakeAllCount);
}

void ThreadCommunicator::waitForPullEvent() {
    waitOnce(m_pullEvent, kShortWaitSeconds, nullptr, m_wakeAllCount);
}

void ThreadCommunicator::waitForNewLog() {
    waitOnce(m_newLog, kShortWaitSeconds, nullptr, m_wakeAllCount);
}

void ThreadCommunicator::waitForDoneEvent() {
    waitOnce(m_doneEvent, kShortWaitSeconds, nullptr, m_wakeAllCount);
}

void ThreadCommunicator::waitForCheckBackupWindowEvent() {
    waitOnce(m_checkBackupWindow, kBackupWindowWaitSeconds, nullptr, m_wakeAllCount);
}

void ThreadCommunicator::notifyNewEvent() {
    // Sent without taking the mutex; with no waiter present the wake-up is simply lost.
    m_newEvent.condition.notify_one();
}

void ThreadCommunicator::notifyNewLongPoll() {
    m_pullEvent.condition.notify_one();
}

void ThreadCommunicator::notifyNewLog() {
    m_newLog.condition.notify_one();
}

void ThreadCommunicator::notifyDoneEvent() {
    m_doneEvent.condition.notify_one();
}

void ThreadCommunicator::notifyCheckBackupWindowEvent() {
    m_checkBackupWindow.condition.notify_one();
}

void ThreadCommunicator::notifyAllThreads() {
    {
        // Holding all five mutexes means any waiter in waitOnce either has not checked the count
        // yet and will see the new value, or is already waiting and will get notify_all.
        // std::scoped_lock takes them without deadlock.
        std::scoped_lock lock(m_newEvent.mutex, m_pullEvent.mutex, m_newLog.mutex,
                              m_doneEvent.mutex, m_checkBackupWindow.mutex);
        ++m_wakeAllCount;
    }
    for (Pair *pair : {&m_newEvent, &m_pullEvent, &m_newLog, &m_doneEvent, &m_checkBackupWindow}) {
        pair->condition.notify_all();
    }
}

uint64_t ThreadCommunicator::wakeAllCount() {
    // Any one mutex is enough, because the counter is written only while all five are held.
    std::lock_guard<std::mutex> lock(m_newEvent.mutex);
    return m_wakeAllCount;
}

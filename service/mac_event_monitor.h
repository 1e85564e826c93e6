#pragma once

#include "macsim/power_events.h"
#include "macsim/run_loop.h"

#include <atomic>
#include <thread>

// Listens to the system on a run-loop thread of its own: the login window's
// log-off, shutdown and restart notifications, the screen lock, and the power
// messages (sleep, wake, power-off). The main loop takes what happened through
// the check functions; the schedule trigger and the backup handler ask
// proceedBackup whether a backup may start now.
class MacEventMonitor {
public:
    static MacEventMonitor *getInstance();

    MacEventMonitor(const MacEventMonitor &) = delete;
    MacEventMonitor &operator=(const MacEventMonitor &) = delete;

    // Starts the thread unless it runs; returns once it runs or has failed.
    void initialize();
    // Stops the run loop, forgets every pending event and joins the thread.
    void deinitialize();

    // Each reports and consumes one pending event. A log-off is reported
    // once it is more than 15 seconds old; a screen lock not while the Mac
    // sleeps; a shutdown or restart once it passed its point of no return.
    bool checkLogoutEvent();
    bool checkScreenLockEvent();
    bool checkShutdownOrRestartEvent();

    // False only on battery power while the Mac goes to sleep or sleeps.
    bool proceedBackup();

    bool isRunning() const { return m_running; }
    bool hasFailed() const { return m_failed; }

private:
    MacEventMonitor() = default;

    void portInitialize();
    // Undoes what portInitialize set up; under the state lock.
    void releasePorts();
    void failStart();

    std::thread m_thread;
    CFRunLoopRef m_runLoop = nullptr;
    CFRunLoopSourceRef m_notificationSource = nullptr;
    CFMachPortRef m_machPort = nullptr;
    IONotificationPortRef m_powerPort = nullptr;
    io_object_t m_powerNotifier = 0;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_failed{false};
};

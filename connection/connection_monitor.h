#pragma once

#include "lib/connection/connection_info.h"
#include "threads/thread_manager.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

// Applies a change of the server link on a thread of its own: stops every
// worker, empties the queues, switches (or forgets) the link and starts the
// workers again. Requesters only store their request and wake it, so a
// worker may ask for the change that stops it.
class ConnectionMonitor : public ThreadManager::Monitor {
public:
    static ConnectionMonitor *getInstance();

    ConnectionMonitor(const ConnectionMonitor &) = delete;
    ConnectionMonitor &operator=(const ConnectionMonitor &) = delete;

    // The thread body: one restart per request until abort.
    void run() override;
    // Ends run after the restart in progress, if any. A later run starts anew.
    void abort() override;

    // Switch to this link; the most recent request wins.
    void setNewConnection(ConnectionInfo &link, ProxyInfo &proxy);
    // Forget the link (logout).
    void clearConnection();

private:
    ConnectionMonitor() = default;

    // One restart for the request copied out of the monitor; false when the
    // service stop came first and nothing was restarted.
    bool apply(const ConnectionInfo &link, const ProxyInfo &proxy, bool clear);

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::atomic<bool> m_abort{false};
    std::atomic<bool> m_clear{false};
    // A request not applied yet: one that comes during a restart is applied
    // right after it instead of waiting for the next one.
    bool m_pending = false;
    ConnectionInfo m_link;
    ProxyInfo m_proxy;
};

/*
 * Serialises changes of the server link onto one monitor thread. setNewConnection and
 * clearConnection only store a request under the mutex, mark it pending and wake run, which copies
 * the request out and calls apply without holding the lock. apply raises the connection-change
 * abort and stops all workers, then empties the queues. It then either stores the new link in the
 * connection manager and the system database, or forgets the link together with its scripts, token
 * and tasks. Finally it clears the abort and starts the workers again. Requests that arrive during
 * a restart merge into the one pending request, and abort ends run after the restart in progress.
 */
#include "connection/connection_monitor.h"

#include "core/lib/log/logger.h"
#include "lib/connection/connection_manager.h"
#include "lib/file-op/file_op.h"
#include "platform/mac/paths.h"
#include "service/backup_restore_event_list.h"
#include "service/session_commands.h"
#include "system-db/backup_data_manager.h"
#include "system-db/system-db.h"
#include "threads/async_event_list.h"

#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "connection-monitor"

namespace {

const char kComponent[] = "default_component";

std::string scriptFolder() {
    return Paths::getInstance()->getWorkingSpacePath() + "/script";
}

} // namespace

// A function-local static, built on first call; C++ makes that construction thread-safe, and with
// copying deleted it stays the only instance.
ConnectionMonitor *ConnectionMonitor::getInstance() {
    static ConnectionMonitor instance;
    return &instance;
}

void ConnectionMonitor::run() {
    VANE_LOG(INFO, kComponent, "ConnectionMonitor: start to run");
    for (;;) {
        ConnectionInfo link;
        ProxyInfo proxy;
        bool clear = false;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // The predicate covers a notify sent before the wait began and spurious wake-ups; when
            // abort and a request are both set, the break below wins and the request is never
            // applied.
            m_wake.wait(lock, [this] { return m_abort.load() || m_pending; });
            if (m_abort) {
                break;
            }
            link = m_link;
            proxy = m_proxy;
            // Taking m_clear together with the link keeps both from one request: setNewConnection
            // then clearConnection ends as a logout, while clearConnection then setNewConnection
            // ends as the new link.
            clear = m_clear;
            m_clear = false;
            m_pending = false;
        }
        // Without the lock: a requester may be one of the workers stopped here.
        if (apply(link, proxy, clear)) {
            VANE_LOG(INFO, kComponent, "Update connection with new ip: %s", link.server_ip.c_str());
        }
    }
    {
        // A later start (the service started again) begins with no request.
        std::lock_guard<std::mutex> lock(m_mutex);
        // Without this reset a later run would return at once, or replay a request that came in
        // while the service was stopping.
        m_abort = false;
        m_pending = false;
    }
    VANE_LOG(INFO, kComponent, "ConnectionMonitor stop");
}

bool ConnectionMonitor::apply(const ConnectionInfo &link, const ProxyInfo &proxy, bool clear) {
    BackupDataManager *state = BackupDataManager::getInstance();
    ThreadManager *threads = ThreadManager::getInstance();
    // Raised before the workers are stopped so that their server requests and connection searches,
    // which read the service abort flag, end early; false means a service stop already holds the
    // flag, and nothing is touched.
    if (!state->raiseServiceAbort(ABORT_REASON_CONN_CHANGE)) {
        VANE_LOG(INFO, kComponent, "Service is stopping, the link change is dropped");
        return false;
    }
    threads->stopAll();

    ConnectionInfo current;
    ProxyInfo currentProxy;
    ConnectionManager::getInstance().getConnectionInfo(current, currentProxy);
    // Backups queued on the Mac belong to the server: they go only when the
    // server itself changes, not when its address, certificate or token does.
    const bool sameServer = !clear && !link.qv_id.empty() && link.qv_id == current.qv_id;
    AsyncEventList::getInstance()->clearAllEvents();
    if (!sameServer) {
        BackupRestoreEventList::getInstance()->clearAllEvents();
    }

    if (clear) {
        // The whole script folder goes, with everything below it; a failure is only logged and the
        // logout carries on.
        if (FSRemove(scriptFolder(), true) < 0) {
            VANE_LOG(ERROR, kComponent, "Failed to clean script folder up");
        }
        state->setToken("");
        state->setServerTimeOffset("");
        state->setServerTimeDiff(0);
        state->clearAllTaskInfos();
        ConnectionManager::getInstance().clearConnectionInfo();
        SystemDB::removeConnection();
    } else {
        ConnectionManager::getInstance().setConnectionInfo(link, proxy);
        SystemDB::updateConnection(link, proxy);
    }

    // A service stop that came during the restart keeps the flag up and the
    // workers down.
    if (!state->clearServiceAbort(ABORT_REASON_CONN_CHANGE)) {
        VANE_LOG(INFO, kComponent, "Service is stopping, worker threads stay down");
        return false;
    }
    // A failed start is only logged: the status or backup start below still runs and apply still
    // returns true.
    if (threads->startAll() < 0) {
        VANE_LOG(ERROR, kComponent, "Failed to start worker threads after the link change");
    }
    if (clear) {
        // Marks both status kinds as not linked; no backup procedure or init event is started
        // without a link.
        state->setServiceData(BackupDataManager::TYPE_BOTH, SERVICE_STATUS_NOT_LINKED, PObject());
    } else {
        StartBackupProcedure();
        pushInitEvent();
    }
    return true;
}

void ConnectionMonitor::abort() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the mutex so it cannot slip between run's predicate check and its wait, which
        // would lose the wake-up.
        m_abort = true;
    }
    m_wake.notify_all();
}

void ConnectionMonitor::setNewConnection(ConnectionInfo &link, ProxyInfo &proxy) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A new link cancels a logout that is still pending.
        m_clear = false;
        m_link = link;
        m_proxy = proxy;
        m_pending = true;
    }
    m_wake.notify_all();
}

void ConnectionMonitor::clearConnection() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // m_link is left as it is; a later setNewConnection replaces it and resets m_clear.
        m_clear = true;
        m_pending = true;
    }
    m_wake.notify_all();
}

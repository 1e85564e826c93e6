#pragma once

#include "lib/protocol/pobject.h"
#include "ui-agent/common/connection_info.h"
#include "ui-agent/common/service_status.h"

#include <QMutex>

// The application's store of what the daemon last reported: its status word
// and content, the link it holds, and the id of the newest activity-log entry
// already taken. The one object that two threads use directly: every
// operation holds the store's mutex for its whole run.
class ServiceStatusManager {
public:
    static ServiceStatusManager *getInstance();

    // Status and content as one consistent pair.
    void getServiceStatus(ServiceStatus &status, PObject &content);
    void setServiceStatus(ServiceStatus status, const PObject &content);

    // -1, with info untouched, while no link is stored (since start or since
    // the last clear); else a copy of the stored link and 0.
    int getConnectionInfo(vaneui::ConnectionInfo &info);
    void setConnectionInfo(const vaneui::ConnectionInfo &info);
    // The stored link can no longer be read, and the log id starts over.
    void clearConnectionInfo();
    bool isConnectionValid();

    void setCurrentLogId(int id);
    int getCurrentLogId();

    ServiceStatusManager(const ServiceStatusManager &) = delete;
    ServiceStatusManager &operator=(const ServiceStatusManager &) = delete;

private:
    ServiceStatusManager() = default;

    QMutex m_mutex;
    ServiceStatus m_status = 0;
    PObject m_content;
    vaneui::ConnectionInfo m_connectionInfo;
    bool m_connectionValid = false;
    int m_currentLogId = 0;
};

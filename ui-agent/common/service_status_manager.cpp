/*
 * Implements the shared store. Each getter and setter takes the one mutex, so a reader on another
 * thread gets a status together with the content stored beside it, and gets a link only while its
 * flag says one is stored.
 */
#include "ui-agent/common/service_status_manager.h"

#include <QMutexLocker>

ServiceStatusManager *ServiceStatusManager::getInstance() {
    // A function-local static is built on the first call, and C++ makes that first construction
    // thread-safe; every caller gets the same address.
    static ServiceStatusManager instance;
    return &instance;
}

void ServiceStatusManager::getServiceStatus(ServiceStatus &status, PObject &content) {
    QMutexLocker lock(&m_mutex);
    status = m_status;
    content = m_content;
}

void ServiceStatusManager::setServiceStatus(ServiceStatus status, const PObject &content) {
    QMutexLocker lock(&m_mutex);
    m_status = status;
    m_content = content;
}

int ServiceStatusManager::getConnectionInfo(vaneui::ConnectionInfo &info) {
    QMutexLocker lock(&m_mutex);
    if (!m_connectionValid) {
        return -1;
    }
    info = m_connectionInfo;
    return 0;
}

void ServiceStatusManager::setConnectionInfo(const vaneui::ConnectionInfo &info) {
    QMutexLocker lock(&m_mutex);
    m_connectionInfo = info;
    m_connectionValid = true;
}

void ServiceStatusManager::clearConnectionInfo() {
    QMutexLocker lock(&m_mutex);
    // The stored ConnectionInfo itself stays in place; only the flag hides it until
    // setConnectionInfo overwrites it.
    m_connectionValid = false;
    m_currentLogId = 0;
}

bool ServiceStatusManager::isConnectionValid() {
    QMutexLocker lock(&m_mutex);
    return m_connectionValid;
}

void ServiceStatusManager::setCurrentLogId(int id) {
    QMutexLocker lock(&m_mutex);
    m_currentLogId = id;
}

int ServiceStatusManager::getCurrentLogId() {
    QMutexLocker lock(&m_mutex);
    return m_currentLogId;
}

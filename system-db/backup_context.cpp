/*
 * Holds the state of one running backup: task settings, event, protocol client, channel stats,
 * snapshot info, status and byte counts. Each setter and getter takes the context's mutex.
 * setEventInfo and increaseCurrentBytes call the BackupDataManager singleton while still holding
 * it, so the context's lock is always taken before the manager's. The current byte count is also
 * an atomic, so getCurrentBytes can read it without the mutex.
 */
#include "system-db/backup_context.h"

#include "core/lib/log/logger.h"
#include "system-db/backup_data_manager.h"

#include <algorithm>

// Log lines of this unit carry the source name "backup-context".
#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "backup-context"

namespace {
// The component name passed to VANE_LOG on this unit's error lines.
const char kComponent[] = "running_task_backup";
} // namespace

TaskInfo BackupContext::getTaskInfo() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_taskInfo;
}

int BackupContext::setEventInfo(const BackupRestoreEvent &event) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_eventInfo = event;
    // The manager's getTaskInfo writes m_taskInfo directly and assigns only when the task is
    // found. On failure the stored event is already replaced, but the task settings stay as they
    // were.
    if (BackupDataManager::getInstance()->getTaskInfo(event.task_id, m_taskInfo) != 0) {
        VANE_LOG(ERROR, kComponent, "BackupHandler: getTaskInfo (%llu) failed",
                 static_cast<unsigned long long>(event.task_id));
        return -1;
    }
    return 0;
}

BackupRestoreEvent BackupContext::getEventInfo() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_eventInfo;
}

void BackupContext::setProtocolClient(ProtocolClient *client) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_protocolClient = client;
}

ProtocolClient *BackupContext::getProtocolClient() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_protocolClient;
}

void BackupContext::setChannelStat(const Connection::ChannelStat &stat) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_channelStat = stat;
}

Connection::ChannelStat BackupContext::getChannelStat() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_channelStat;
}

void BackupContext::setSnapshotInfo(const SnapshotInfo &info) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_snapshotInfo = info;
}

SnapshotInfo BackupContext::getSnapshotInfo() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_snapshotInfo;
}

void BackupContext::setStatus(const std::string &status) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_status = status;
}

std::string BackupContext::getStatus() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_status;
}

void BackupContext::setTotalBytes(uint64_t total) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_totalBytes = total;
}

void BackupContext::increaseCurrentBytes(uint64_t bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Every writer holds the mutex, so relaxed ordering is enough; the atomic only serves the
    // lock-free reader.
    const uint64_t current = m_currentBytes.load(std::memory_order_relaxed);
    // Compared as a difference, so a huge count cannot wrap past the total.
    const uint64_t next =
        bytes >= m_totalBytes - std::min(current, m_totalBytes) ? m_totalBytes : current + bytes;
    m_currentBytes.store(next, std::memory_order_relaxed);
    // The changed amount is passed as 0, so the manager's total equals this context's total.
    BackupDataManager::getInstance()->setTransferProgress(next, m_totalBytes, 0);
}

uint64_t BackupContext::getCurrentBytes() const {
    return m_currentBytes.load(std::memory_order_relaxed);
}

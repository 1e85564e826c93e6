/*
 * Implements the shared restore state. Each accessor takes the one mutex and reads or writes a
 * copy. The abort flag goes through the abort-flag helpers instead, so the channel can poll it
 * without locking.
 */
#include "event-handlers/running-task/file-restore/file_restore_context.h"

#include "core/lib/abort/abort_flag.h"

#include <algorithm>
#include <cstdint>

const char kFileRestoreStatusError[] = "error";
const char kFileRestoreStatusDisconnected[] = "disconnected";
const char kFileRestoreUndecodable[] = "undecodable";

void FileRestoreContext::setEventInfo(const BackupRestoreEvent &event) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_event = event;
}

BackupRestoreEvent FileRestoreContext::getEventInfo() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_event;
}

void FileRestoreContext::updateProgress(uint64_t bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    uint64_t sum = m_event.current_size + bytes;
    // A sum smaller than an addend means the addition wrapped. Example: current 10, total 12,
    // bytes 5 gives 12.
    if (sum < bytes) {
        sum = UINT64_MAX;
    }
    m_event.current_size = std::min(sum, m_event.total_size);
}

void FileRestoreContext::setRestoreIdDone(uint64_t id, RestoreRecordError error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_doneIds[id] = error;
}

void FileRestoreContext::getDoneIds(std::map<uint64_t, RestoreRecordError> &ids) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A full copy of the map: the caller reports these and later passes them to removeDoneIds.
    ids = m_doneIds;
}

void FileRestoreContext::removeDoneIds(const std::map<uint64_t, RestoreRecordError> &ids) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto &entry : ids) {
        // Erases by id only. The results stored in ids are not compared.
        m_doneIds.erase(entry.first);
    }
}

void FileRestoreContext::setStatus(const std::string &status) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_status = status;
}

std::string FileRestoreContext::getStatus() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_status;
}

void FileRestoreContext::setAbort() {
    // The channel polls the flag without taking the mutex.
    vanenvk::SetAbortFlag(&m_abort, 1);
}

bool FileRestoreContext::isAbort() {
    return vanenvk::IsAbortFlagSet(&m_abort);
}

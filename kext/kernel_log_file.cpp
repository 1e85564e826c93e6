/*
 * Holds what both kernel log drains share: the open file, its path and the abort flag, all behind
 * one mutex. The path is set before a drain runs, and each drain hands it to the generation
 * rotation before opening its file.
 */
#include "kext/kernel_log_file.h"

#include "kext/log_rotation.h"
#include "lib/mac-utils/executor.h"

KernelLogFile::~KernelLogFile() {
    if (m_file != nullptr) {
        std::fclose(m_file);
    }
}

void KernelLogFile::resetLocked() {
    if (m_file != nullptr) {
        std::fclose(m_file);
        m_file = nullptr;
    }
    m_abort = false;
    m_path.clear();
}

void KernelLogFile::setLogPath(const std::string &path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_path = path;
}

std::string KernelLogFile::logPath() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_path;
}

void KernelLogFile::setAbort(bool abort) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_abort = abort;
}

bool KernelLogFile::isAbort() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_abort;
}

void KernelLogFile::rotateLog() {
    Executor executor;
    // logPath takes m_mutex, so rotateLog must not be called while the caller holds that
    // non-recursive lock.
    rotateLogGenerations(logPath(), executor);
}

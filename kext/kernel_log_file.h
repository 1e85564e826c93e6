#pragma once

#include <cstdio>
#include <mutex>
#include <string>

// What the kernel extension's two log drains share: the file they write,
// where it lives, and the abort flag their poll loops watch.
class KernelLogFile {
public:
    KernelLogFile() = default;
    ~KernelLogFile();
    KernelLogFile(const KernelLogFile &) = delete;
    KernelLogFile &operator=(const KernelLogFile &) = delete;

    void setLogPath(const std::string &path);
    void setAbort(bool abort);
    bool isAbort();
    // Moves the earlier file into gzip generations.
    void rotateLog();

protected:
    std::string logPath();
    // Closes the file and forgets the path and the abort flag; the caller
    // holds m_mutex.
    void resetLocked();

    std::mutex m_mutex;
    bool m_abort = false;
    FILE *m_file = nullptr;
    std::string m_path;
};

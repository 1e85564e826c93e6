#pragma once

#include <cstdio>
#include <mutex>
#include <string>

class IOConnect;

// Drains the kernel extension's text log into a text file while a backup
// runs, one time-stamped line per entry, polling every 0.5 s. Starting it
// moves the earlier file into gzip generations first.
class KernelLogger {
public:
    static constexpr int kEntrySize = 256;
    static constexpr int kEntriesPerBatch = 500;

    KernelLogger() = default;
    ~KernelLogger();
    KernelLogger(const KernelLogger &) = delete;
    KernelLogger &operator=(const KernelLogger &) = delete;

    void init();
    void setLogPath(const std::string &path);
    void setAbort(bool abort);
    bool isAbort();
    // Polls until the abort flag is set; calls the connection without any
    // other lock.
    void run(IOConnect *connection);
    // Writes the batch's entries: true when it ended before the buffer was
    // full, false for a full batch (poll again at once).
    bool writeLog(const char *buffer);
    void rotateLog();

private:
    std::string logPath();

    std::mutex m_mutex;
    bool m_abort = false;
    FILE *m_file = nullptr;
    std::string m_path;
};

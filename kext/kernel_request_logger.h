#pragma once

#include "kext/kernel_log_file.h"

#include <string>

class IOConnect;

// Drains the kernel extension's request log into a binary file of 32-byte
// records while a backup runs, polling every 0.5 s. Each start moves the
// earlier file into gzip generations (_0.gz newest to _4.gz). One daemon
// process writes at most the record cap; later records are drained and
// dropped.
class KernelRequestLogger : public KernelLogFile {
public:
    static constexpr int kRecordSize = 32;
    static constexpr int kRecordsPerBatch = 500;
    static constexpr int kRecordCap = 10000001;

    // `recordCap` other than the default only in tests.
    explicit KernelRequestLogger(int recordCap = kRecordCap) : m_cap(recordCap) {}

    void init();
    void run(IOConnect *connection);
    // true when the batch ended before the buffer was full, false for a full
    // batch (poll again at once).
    bool writeLog(const char *buffer);
    int recordCount() const { return m_count; }

private:
    int m_count = 0;
    const int m_cap;
};

#pragma once

#include "kext/kernel_log_file.h"

#include <string>

class IOConnect;

// Drains the kernel extension's text log into a text file while a backup
// runs, one time-stamped line per entry, polling every 0.5 s. Starting it
// moves the earlier file into gzip generations first.
class KernelLogger : public KernelLogFile {
public:
    static constexpr int kEntrySize = 256;
    static constexpr int kEntriesPerBatch = 500;

    void init();
    // Polls until the abort flag is set; calls the connection without any
    // other lock.
    void run(IOConnect *connection);
    // Writes the batch's entries: true when it ended before the buffer was
    // full, false for a full batch (poll again at once).
    bool writeLog(const char *buffer);
};

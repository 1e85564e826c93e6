/*
 * Copies the kernel extension's text log into the file set by setLogPath. run polls the connection
 * for a buffer of up to 500 fixed 256-byte entries, and writeLog writes each entry prefixed with
 * the local time and ending in a line feed. An entry whose first byte is zero ends the batch. A
 * short batch makes the loop sleep 0.5 s, and a full one makes it poll again at once. init clears
 * the abort flag before run, and setAbort(true) ends the loop, which then closes the file.
 */
#include "kext/kernel_logger.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/lib/log/logger.h"
#include "kext/io_connect.h"
#include "macsim/clock.h"

namespace {

const char *const kComponent = "default_component";
const auto kPollInterval = std::chrono::milliseconds(500);

// Local time now as asctime writes it, its line feed turned into a space.
std::string timeText() {
    const time_t now = std::chrono::system_clock::to_time_t(macsim::clock().wallNow());
    struct tm local = {};
    char text[64] = "";
    if (localtime_r(&now, &local) == nullptr || asctime_r(&local, text) == nullptr) {
        return " ";
    }
    std::string result(text);
    if (!result.empty() && result.back() == '\n') {
        result.back() = ' ';
    }
    return result;
}

} // namespace

void KernelLogger::init() {
    std::lock_guard<std::mutex> lock(m_mutex);
    resetLocked();
}

void KernelLogger::run(IOConnect *connection) {
    if (connection == nullptr) {
        VANE_LOG(ERROR, kComponent, "ioconnect is nullptr, return KernelLogger");
        return;
    }
    // The text log would otherwise grow across every backup of the daemon's life.
    rotateLog();
    m_file = std::fopen(logPath().c_str(), "ae");
    if (m_file == nullptr) {
        VANE_LOG(ERROR, kComponent, "fopen failed, %d", errno);
        return;
    }
    VANE_LOG(INFO, kComponent, "************kernel logger start running*************");
    while (!isAbort()) {
        // A fresh zeroed buffer each poll means that when fewer than 500 entries arrive, the slot
        // after the last one starts with a zero byte and ends the batch.
        char *buffer = static_cast<char *>(std::calloc(1, IOConnect::kLogBufferSize));
        if (buffer == nullptr || connection->getLog(buffer) != 0) {
            std::free(buffer);
            macsim::sleepFor(kPollInterval);
            continue;
        }
        const bool drained = writeLog(buffer);
        std::free(buffer);
        if (drained) {
            macsim::sleepFor(kPollInterval);
        }
    }
    std::fclose(m_file);
    m_file = nullptr;
}

bool KernelLogger::writeLog(const char *buffer) {
    const std::string stamp = timeText();
    for (int i = 0; i < kEntriesPerBatch; ++i) {
        const char *entry = buffer + i * kEntrySize;
        if (entry[0] == '\0') {
            std::fflush(m_file);
            return true;
        }
        // strnlen stops at 256, because an entry that fills its whole slot carries no terminator.
        const size_t length = strnlen(entry, kEntrySize);
        std::fwrite(stamp.data(), 1, stamp.size(), m_file);
        std::fwrite(entry, 1, length, m_file);
        if (entry[length - 1] != '\n') {
            std::fputc('\n', m_file);
        }
    }
    std::fflush(m_file);
    return false;
}

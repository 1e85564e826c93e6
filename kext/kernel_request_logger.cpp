/*
 * Copies the kernel extension's request log into a binary file. run polls the connection for a
 * buffer of up to 500 fixed 32-byte wire records, and writeLog rewrites each as a packed
 * FileRecord stamped with the current wall-clock seconds. A record whose first word is the end
 * marker ends the batch; a short batch makes the loop sleep 0.5 s, while a full one polls again at
 * once. m_count is reset only by init and limits how many records reach the file until the next
 * init.
 */
#include "kext/kernel_request_logger.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/lib/log/logger.h"
#include "kext/io_connect.h"
#include "macsim/clock.h"

namespace {

const char *const kComponent = "default_component";
const auto kPollInterval = std::chrono::milliseconds(500);
const uint32_t kEndMarker = 0xFFFFFFFF;

#pragma pack(push, 1)
// One record of the file.
struct FileRecord {
    uint32_t deviceFlags;
    uint32_t padding;
    uint64_t offset;
    uint32_t length;
    uint32_t time;
    uint64_t duration;
};
#pragma pack(pop)
// The packed fields are 4+4+8+4+4+8 = 32 bytes, so each fwrite of one record writes exactly one
// record of the file.
static_assert(sizeof(FileRecord) == KernelRequestLogger::kRecordSize, "file record size");

} // namespace

void KernelRequestLogger::init() {
    std::lock_guard<std::mutex> lock(m_mutex);
    resetLocked();
    m_count = 0;
}

void KernelRequestLogger::run(IOConnect *connection) {
    if (connection == nullptr) {
        VANE_LOG(ERROR, kComponent, "ioconnect is nullptr, return KernelRequestLogger");
        return;
    }
    rotateLog();
    // Mode "w" starts the file empty on each run; "b" is binary and "e" is close-on-exec.
    if (m_file == nullptr) {
        m_file = std::fopen(logPath().c_str(), "wbe");
        if (m_file == nullptr) {
            VANE_LOG(ERROR, kComponent, "fopen failed, %d", errno);
            return;
        }
    }
    VANE_LOG(INFO, kComponent, "************kernel request logger start running*************");
    while (!isAbort()) {
        char *buffer = static_cast<char *>(std::calloc(1, IOConnect::kRequestLogBufferSize));
        if (buffer == nullptr || connection->getRequestLog(buffer) != 0) {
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

bool KernelRequestLogger::writeLog(const char *buffer) {
    // Only the low 32 bits of the Unix time are kept, and every record of one batch gets the same
    // stamp.
    const uint32_t now = static_cast<uint32_t>(
        std::chrono::system_clock::to_time_t(macsim::clock().wallNow()) & 0xFFFFFFFF);
    for (int i = 0; i < kRecordsPerBatch; ++i) {
        const char *wire = buffer + i * kRecordSize;
        FileRecord record{};
        // Wire offsets are flags at 0, offset at 4, length at 12 and duration at 20; bytes 16 to
        // 19 are not copied. In the file these fields move to 0, 8, 16 and 24, with the padding at
        // 4 and the time at 20.
        std::memcpy(&record.deviceFlags, wire, 4);
        std::memcpy(&record.offset, wire + 4, 8);
        std::memcpy(&record.length, wire + 12, 4);
        std::memcpy(&record.duration, wire + 20, 8);
        record.time = now;
        if (record.deviceFlags == kEndMarker) {
            std::fflush(m_file);
            return true;
        }
        // Past the cap the records are dropped, but the batch is still read to
        // its end so that a short batch lets the poller rest.
        if (m_count >= m_cap) {
            continue;
        }
        ++m_count;
        if (std::fwrite(&record, 1, sizeof record, m_file) != sizeof record) {
            VANE_LOG(ERROR, kComponent, "wtf fwrite size mismatch in kernel request logger");
        }
    }
    std::fflush(m_file);
    return false;
}

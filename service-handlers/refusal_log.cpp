/*
 * Limits the log lines for refused local requests. admit always passes root and the daemon's
 * effective user. For any other caller it keeps, by (known, uid), the time of the last written
 * line and the refusals since then. leftOutNote turns that count into the ending of the line.
 */
#include "service-handlers/refusal_log.h"

#include "macsim/clock.h"

#include <unistd.h>

namespace {

constexpr std::chrono::seconds kLinePeriod(1);

} // namespace

bool RefusalLog::admit(const LocalCaller &caller, unsigned long long &leftOut) {
    leftOut = 0;
    if (caller.known && (caller.uid == 0 || caller.uid == ::geteuid())) {
        return true;
    }
    const auto now = macsim::steadyNow();
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto key = std::make_pair(caller.known, caller.known ? caller.uid : uid_t(-1));
    const auto found = m_records.find(key);
    if (found == m_records.end()) {
        m_records[key].lastLine = now;
        return true;
    }
    Record &record = found->second;
    // With the last line at t=0, refusals at 0.3 s and 0.8 s are counted and dropped; one at 1.0 s
    // is written with leftOut 2.
    if (now - record.lastLine < kLinePeriod) {
        ++record.leftOut;
        return false;
    }
    leftOut = record.leftOut;
    record.leftOut = 0;
    record.lastLine = now;
    return true;
}

std::string RefusalLog::leftOutNote(unsigned long long leftOut) {
    if (leftOut == 0) {
        return "";
    }
    return " (" + std::to_string(leftOut) +
           " more refused requests of this caller left out of the log)";
}

#pragma once

#include "service-handlers/local_caller.h"

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <utility>

// Bounds the log lines that local callers' refused requests write. Any local
// user may send requests as fast as the socket takes them; a line for each
// refusal would let one rotate the daemon's whole log history away. A caller
// gets at most one line a second, which carries how many of its refusals
// since its last line were left out. Root and the daemon's own user are not
// bounded: they can change every setting of the daemon anyway. Safe from any
// thread.
//
// The lines it lets through are the caller's like all others (see
// Logger::CallerScope) and count against the caller's budget of bytes; this
// bound comes first so that a caller's refusals take at most a line a second
// of that budget, and their note counts refusals, not lines.
class RefusalLog {
public:
    RefusalLog() = default;
    RefusalLog(const RefusalLog &) = delete;
    RefusalLog &operator=(const RefusalLog &) = delete;

    // Counts one refusal of the caller's, at the clock seam's time. True when
    // its line is to be written, with `leftOut` the refusals of the caller
    // not logged since its previous line; false when this one is left out.
    bool admit(const LocalCaller &caller, unsigned long long &leftOut);
    // The end of a written line that tells how many were left out before it;
    // empty for none.
    static std::string leftOutNote(unsigned long long leftOut);

private:
    struct Record {
        std::chrono::steady_clock::time_point lastLine;
        unsigned long long leftOut = 0;
    };

    std::mutex m_mutex;
    // By (known, uid): a caller the kernel could not name is one caller.
    std::map<std::pair<bool, uid_t>, Record> m_records;
};

#pragma once

#include "threads/async_handler.h"

#include <cstdint>
#include <set>

// The "backup_window" command: a loop that lives as long as the server
// session. About once a minute, and at once when the task settings or the
// time zone change, it checks every task against its backup window at the
// server's wall-clock hour and tells the server which tasks to pause, resume
// or cancel.
class BackupWindowHandler : public AsyncHandler {
public:
    // 0 once the service stops or the session ends for good.
    int handle(const AsyncEvent &event) override;

private:
    // Changes the server has not acknowledged yet, by task id: sent again
    // with the next pass until it does.
    std::set<uint64_t> m_pause;
    std::set<uint64_t> m_resume;
    std::set<uint64_t> m_cancel;
};

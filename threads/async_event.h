#pragma once

#include "lib/protocol/pobject.h"

#include <cstdint>
#include <string>

// One asynchronous command, copied by value into and out of the queue.
struct AsyncEvent {
    // Local id given by the queue (1, 2, ...); 0 until queued.
    uint64_t id = 0;
    // The server's id of the event it came from; 0 for a command made here.
    uint64_t server_event_id = 0;
    uint64_t task_id = 0;
    uint64_t version_id = 0;
    // A failed command goes back to the queue instead of being removed.
    bool retry = true;
    // Seconds since the epoch before which it is not handed out; 0 = at once.
    uint32_t not_before = 0;
    std::string type;
    // While this command waits or runs, a new command of the same type is dropped.
    bool unique = false;
    PObject content;
    // Failed runs so far; spaces the retries out (kept by the queue).
    uint32_t fail_count = 0;
};

#pragma once

// The messages of the image stream and the timing of its exchanges.

#include "lib/protocol/pobject.h"

#include <chrono>
#include <map>
#include <string>

namespace DedupEngine {

// Seconds.
constexpr int SEND_TIMEOUT = 90;
constexpr int COMMAND_TIMEOUT = 600;
constexpr int RECV_TIMEOUT = 90;
constexpr int ALIVE_INTERVAL_SECONDS = 5;

// Merged write requests close once they reach this size.
constexpr unsigned long long MAX_MERGED_REQUEST = 2097152;

// A data request: a write ("action" 1) without its buffer yet, or a read
// ("action" 0). "base_image_name" only when the name is not empty.
PObject dataRequest(bool write, unsigned long long seqId, const std::string &imageName,
                    unsigned long long offset, unsigned long long length, bool compressed,
                    const std::string &baseImageName);
// {"type": "recv"}
PObject pullRequest();
// {"alive": 1}
PObject keepAliveRequest();
// {command: 1, "image_name", "base_image_name"[, "target_partition_map"]}
PObject commandRequest(const std::string &command, const std::string &imageName,
                       const std::string &baseImageName,
                       const std::map<std::string, int> &targetPartitionMap);

// Waits between pulls that brought nothing: doubling from a first delay up to
// a cap, through the clock seam. A read whose data stays away past the
// deadline pauses the stream and asks again on a new link; a server that
// shows it is alive (keep-alives, other messages) moves the deadline on.
class PullBackoff {
public:
    static constexpr std::chrono::seconds DEADLINE{90};
    // From 0.1 ms up to about ten pulls a second.
    static constexpr std::chrono::microseconds SHORT_FIRST{100};
    static constexpr std::chrono::milliseconds SHORT_CAP{100};

    explicit PullBackoff(std::chrono::nanoseconds first = SHORT_FIRST,
                         std::chrono::nanoseconds cap = SHORT_CAP);
    void restart();
    // The server was heard from: the deadline counts from now, the pace
    // stays.
    void extend();
    bool expired() const;
    void sleep();

private:
    std::chrono::nanoseconds m_first;
    std::chrono::nanoseconds m_cap;
    std::chrono::steady_clock::time_point m_deadline;
    std::chrono::nanoseconds m_delay;
};

} // namespace DedupEngine

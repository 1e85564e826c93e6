/*
 * Builds the PObject messages of the image stream and paces the pulls that wait for a reply. Each
 * builder returns a new object filled from its arguments. PullBackoff keeps a deadline and the
 * next delay, both taken from the macsim clock: restart resets both, extend moves only the
 * deadline, and sleep waits and then doubles the delay up to the cap.
 */
#include "backup_buffer/stream_protocol.h"

#include "macsim/clock.h"

#include <algorithm>

namespace DedupEngine {

namespace {} // namespace

// Out-of-class definitions of the static constexpr members. Before C++17 they are needed once the
// members are odr-used, as when DEADLINE binds to the const reference of operator+ in restart.
constexpr std::chrono::seconds PullBackoff::DEADLINE;
constexpr std::chrono::microseconds PullBackoff::SHORT_FIRST;
constexpr std::chrono::milliseconds PullBackoff::SHORT_CAP;

PObject dataRequest(bool write, unsigned long long seqId, const std::string &imageName,
                    unsigned long long offset, unsigned long long length, bool compressed,
                    const std::string &baseImageName) {
    PObject request;
    request["type"] = "send";
    request["action"] = static_cast<unsigned long long>(write ? 1 : 0);
    request["seq_id"] = seqId;
    request["offset"] = offset;
    request["length"] = length;
    // Reads always send 0 here, whatever the caller passes, so only a write can claim a compressed
    // buffer.
    request["compressed"] = static_cast<unsigned long long>(write && compressed ? 1 : 0);
    request["image_name"] = imageName;
    if (!baseImageName.empty()) {
        request["base_image_name"] = baseImageName;
    }
    return request;
}

PObject pullRequest() {
    PObject request;
    request["type"] = "recv";
    return request;
}

PObject keepAliveRequest() {
    PObject request;
    request["alive"] = static_cast<unsigned long long>(1);
    return request;
}

PObject commandRequest(const std::string &command, const std::string &imageName,
                       const std::string &baseImageName,
                       const std::map<std::string, int> &targetPartitionMap) {
    PObject request;
    // The command string itself becomes the key, with value 1. Unlike dataRequest, base_image_name
    // is sent even when it is empty; only the partition map is left out when empty.
    request[command] = static_cast<unsigned long long>(1);
    request["image_name"] = imageName;
    request["base_image_name"] = baseImageName;
    if (!targetPartitionMap.empty()) {
        PObject &map = request["target_partition_map"];
        // Assigning map_type makes the new node a map before the entries go in.
        map = PObject::map_type();
        for (const auto &entry : targetPartitionMap) {
            map[entry.first] = entry.second;
        }
    }
    return request;
}

PullBackoff::PullBackoff(std::chrono::nanoseconds first, std::chrono::nanoseconds cap)
    : m_first(first), m_cap(cap) {
    // Sets the deadline and the delay, so a new object can be used at once.
    restart();
}

void PullBackoff::restart() {
    m_deadline = macsim::steadyNow() + DEADLINE;
    m_delay = m_first;
}

void PullBackoff::extend() {
    m_deadline = macsim::steadyNow() + DEADLINE;
}

bool PullBackoff::expired() const {
    return macsim::steadyNow() >= m_deadline;
}

void PullBackoff::sleep() {
    macsim::sleepFor(m_delay);
    // From SHORT_FIRST the sleeps run 100 µs, 200 µs, 400 µs and so on up to 51.2 ms. The next
    // doubling gives 102.4 ms, which the cap cuts to 100 ms, and every later sleep stays at 100
    // ms.
    m_delay = std::min(m_delay * 2, m_cap);
}

} // namespace DedupEngine

/*
 * Implements the slot's deadline rules: a deadline is a wall-clock second in 32 bits, and -1 means
 * expired. The heap order, the expiry test and the setters all read it as unsigned. getChannel
 * substitutes the shared BadChannel for a slot without a channel.
 */
#include "lib/channel/channel_status.h"
#include "lib/connection/bad_channel.h"
#include "lib/connection/connection.h"

#include "macsim/clock.h"

#include <chrono>

namespace {

// One year in seconds: 365 × 86,400 = 31,536,000.
const uint32_t kConnectedSeconds = 365u * 24 * 3600;

// Deadlines are Unix seconds in 32 bits, compared as unsigned.
uint32_t now() {
    return static_cast<uint32_t>(std::chrono::system_clock::to_time_t(macsim::clock().wallNow()));
}

} // namespace

bool Connection::ChannelStat::operator<(const ChannelStat &other) const {
    return static_cast<uint32_t>(m_aliveDeadline) > static_cast<uint32_t>(other.m_aliveDeadline);
}

Channel *Connection::ChannelStat::getChannel() const {
    return m_channel != nullptr ? m_channel : BadChannel::instance();
}

bool Connection::ChannelStat::isExpired() const {
    // For example, with now at 1000 a deadline of 1030 is live and 999 is expired. -1 reads as
    // 4294967295, so the explicit test catches it first.
    return m_aliveDeadline == -1 || static_cast<uint32_t>(m_aliveDeadline) < now();
}

void Connection::ChannelStat::setConnected() {
    // The sum can exceed INT32_MAX and turn negative once stored. Every reader casts it back to
    // uint32_t, so the value round-trips.
    m_aliveDeadline = static_cast<int32_t>(now() + kConnectedSeconds);
}

void Connection::ChannelStat::setAliveInterval(unsigned seconds) {
    if (seconds > 0) {
        m_aliveDeadline = static_cast<int32_t>(now() + seconds);
    } else {
        setExpired();
    }
}

void Connection::ChannelStat::setExpired() {
    m_aliveDeadline = -1;
    if (m_channel != nullptr) {
        m_channel->Close(true);
    }
}

int Connection::ChannelStat::reopenChannel() {
    if (m_channel == nullptr) {
        return ChannelStatus::SYSTEM_ERROR;
    }
    m_channel->Close(true);
    // Reconnects to the address the slot was built with, not to the connection's current info.
    return m_channel->Open(m_connInfo.server_ip.c_str(), m_connInfo.server_port);
}

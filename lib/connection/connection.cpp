/*
 * Implements the Connection handle. The pool is held through a shared_ptr, so all copies borrow
 * and return slots in the same pool. An empty handle has no pool and hands out slots without
 * channels, whose getChannel yields the BadChannel.
 */
#include "lib/connection/connection.h"

#include "lib/connection/channel_pool.h"

Connection::Connection() {
    clear();
}

// The current infos start as copies of the configured ones, and pop builds new channels from the
// current ones.
Connection::Connection(const ConnectionInfo &connInfo, const ProxyInfo &proxyInfo, bool encrypted,
                       int capacity)
    : m_pool(std::make_shared<ChannelPool>(static_cast<unsigned>(capacity))),
      m_encrypted(encrypted), m_connInfo(connInfo), m_proxyInfo(proxyInfo),
      m_currentConnInfo(connInfo), m_currentProxyInfo(proxyInfo) {}

void Connection::clear() {
    m_pool.reset();
    m_connInfo = ConnectionInfo();
    m_proxyInfo = ProxyInfo();
    m_encrypted = false;
    m_changeId = 0;
}

Connection::ChannelStat Connection::pop() {
    if (!m_pool) {
        // Without a pool, a default slot comes back with no channel and deadline -1, so every
        // operation through it fails in BadChannel.
        return ChannelStat();
    }
    return m_pool->pop(m_currentConnInfo, m_currentProxyInfo, m_changeId);
}

void Connection::push(const ChannelStat &stat) {
    // A slot without a channel was never lent by the pool, so there is nothing to return or
    // update.
    if (m_pool && stat.hasChannel()) {
        m_pool->push(stat.getChannel(), stat.getAliveDeadline());
    }
}

void Connection::update(const ChannelStat &stat) {
    if (m_pool && stat.hasChannel()) {
        m_pool->update(stat.getChannel(), stat.getAliveDeadline());
    }
}

bool Connection::isConnected() const {
    return m_pool && m_pool->isConnected();
}

Connection::ScopedStat::~ScopedStat() {
    if (!m_released) {
        // setExpired closes the channel before the push, so the pool gets the slot back with
        // deadline -1 and its channel kept for reuse.
        m_stat.setExpired();
        m_connection.push(m_stat);
    }
}

void Connection::learnCertificateDigest(const std::string &signature, const std::string &digest) {
    // Both the configured and the current info are updated. A digest that is already set is never
    // overwritten, and an empty signature matches nothing.
    for (ConnectionInfo *info : {&m_connInfo, &m_currentConnInfo}) {
        if (!signature.empty() && info->ssl_signature == signature &&
            info->ssl_certificate_sha256.empty())
            info->ssl_certificate_sha256 = digest;
    }
}

#pragma once

#include "lib/connection/connection_info.h"

#include <cstdint>
#include <memory>

class Channel;

// A cheap-to-copy handle on one kind of server link (plain or encrypted) and
// its pool of channels. Copies share the pool: a channel borrowed through one
// copy may be returned through any other, and the pool lives until the last
// copy is gone. A Connection object is used by one thread at a time; the pool
// it shares is thread-safe.
class Connection {
public:
    class ChannelPool;

    // One pool slot: a channel, the address it was built for and the time
    // until which the server keeps its socket open. Copies share the channel,
    // which belongs to the pool. No locking: a borrower owns its copy.
    class ChannelStat {
    public:
        ChannelStat() = default;

        // Heap order: the slot that expires first (read as unsigned, so -1
        // comes last) is the greatest.
        bool operator<(const ChannelStat &other) const;

        // The slot's channel, or the shared BadChannel when it has none, so
        // that callers never test for a missing channel.
        Channel *getChannel() const;
        bool hasChannel() const { return m_channel != nullptr; }
        // Deadline -1, or a deadline (read as unsigned) before now.
        bool isExpired() const;
        // Alive for a year: a freshly connected slot counts as alive while lent.
        void setConnected();
        // Above 0: alive for that many seconds; 0 closes the channel and
        // marks the slot expired.
        void setAliveInterval(unsigned seconds);
        // Closes the channel (kept for reuse) and marks the slot expired.
        void setExpired();
        // Closes the channel and opens it again to the slot's server_ip and
        // server_port; -3 without a channel, else the result of Open.
        int reopenChannel();

        const ConnectionInfo &getConnectionInfo() const { return m_connInfo; }
        const ProxyInfo &getProxyInfo() const { return m_proxyInfo; }
        int32_t getAliveDeadline() const { return m_aliveDeadline; }
        uint32_t getChangeId() const { return m_changeId; }

    private:
        friend class ChannelPool;

        ConnectionInfo m_connInfo;
        ProxyInfo m_proxyInfo;
        int32_t m_aliveDeadline = -1;
        Channel *m_channel = nullptr;
        uint32_t m_changeId = 0;
    };

    // Returns a borrowed slot to its pool, marked expired (which closes its
    // channel), when the borrower leaves its scope without returning it, so
    // that no other borrower and no pool destructor waits for it for ever.
    class ScopedStat {
    public:
        ScopedStat(Connection &connection, ChannelStat &stat)
            : m_connection(connection), m_stat(stat) {}
        ~ScopedStat();
        ScopedStat(const ScopedStat &) = delete;
        ScopedStat &operator=(const ScopedStat &) = delete;

        // The borrower has returned the slot itself.
        void release() { m_released = true; }

    private:
        Connection &m_connection;
        ChannelStat &m_stat;
        bool m_released = false;
    };

    // An empty connection: no pool; every channel operation through it fails.
    Connection();
    Connection(const ConnectionInfo &connInfo, const ProxyInfo &proxyInfo, bool encrypted,
               int capacity);

    // Drops this copy's share of the pool and the configured infos.
    void clear();
    bool isEncrypted() const { return m_encrypted; }

    // Borrows a slot for the current infos; blocks while every slot is lent.
    ChannelStat pop();
    // Gives the slot back with its deadline.
    void push(const ChannelStat &stat);
    // Records the slot's deadline on the pool's entry while it is lent.
    void update(const ChannelStat &stat);
    bool isConnected() const;

    const ConnectionInfo &getConnectionInfo() const { return m_connInfo; }
    const ProxyInfo &getProxyInfo() const { return m_proxyInfo; }
    const ConnectionInfo &getCurrentConnectionInfo() const { return m_currentConnInfo; }
    const ProxyInfo &getCurrentProxyInfo() const { return m_currentProxyInfo; }
    void setCurrentConnectionInfo(const ConnectionInfo &connInfo) { m_currentConnInfo = connInfo; }
    // Fills in the digest of a pin of that signature that has none yet.
    void learnCertificateDigest(const std::string &signature, const std::string &digest);
    void setCurrentProxyInfo(const ProxyInfo &proxyInfo) { m_currentProxyInfo = proxyInfo; }
    uint32_t getChangeId() const { return m_changeId; }

private:
    std::shared_ptr<ChannelPool> m_pool;
    bool m_encrypted = false;
    ConnectionInfo m_connInfo;
    ProxyInfo m_proxyInfo;
    ConnectionInfo m_currentConnInfo;
    ProxyInfo m_currentProxyInfo;
    uint32_t m_changeId = 0;
};

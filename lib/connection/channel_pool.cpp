/*
 * Keeps the pool's slots in two places under one mutex: an idle heap and a list of lent slots. pop
 * moves a slot from the heap to the list, building a fresh channel when the slot has none or was
 * built for another change id. push and update find the lent entry by its channel pointer. reset
 * and the destructor wait on m_slotReturned until every lent slot is back, so the calling thread
 * must not still hold a slot.
 */
#include "lib/connection/channel_pool.h"

#include "core/lib/log/logger.h"
#include "lib/channel/channel.h"
#include "lib/channel/proxy_channel.h"

Connection::ChannelPool::ChannelPool(unsigned capacity) {
    reset(capacity);
}

Connection::ChannelPool::~ChannelPool() {
    reset(0);
}

// Close before delete. The pointer is nulled, so this slot copy reads as empty afterwards.
void Connection::ChannelPool::destroyChannel(ChannelStat &stat) {
    if (stat.m_channel != nullptr) {
        stat.m_channel->Close(true);
        delete stat.m_channel;
        stat.m_channel = nullptr;
    }
}

void Connection::ChannelPool::reset(unsigned capacity) {
    VANE_LOG(DEBUG, "connection", "reset channel pool with capacity %d",
             static_cast<int>(capacity));
    m_mutex.Lock();
    // m_resetting makes concurrent pop calls wait on m_resetFinished instead of taking slots while
    // these are destroyed and rebuilt.
    m_resetting = true;
    // The idle heap is full again only when every lent slot has been pushed back. With capacity 0,
    // as in the constructor's first call, this passes at once.
    while (m_idle.size() < m_capacity) {
        m_slotReturned.Wait(m_mutex);
    }
    while (!m_idle.empty()) {
        ChannelStat stat = m_idle.top();
        m_idle.pop();
        destroyChannel(stat);
    }
    m_capacity = capacity;
    for (unsigned i = 0; i < capacity; ++i) {
        m_idle.push(ChannelStat());
    }
    // Wakes one pop that waits for a slot and every pop that waits for the reset to end.
    m_slotReturned.Signal();
    m_resetFinished.Broadcast();
    m_resetting = false;
    m_mutex.UnLock();
}

Connection::ChannelStat Connection::ChannelPool::pop(const ConnectionInfo &connInfo,
                                                     const ProxyInfo &proxyInfo,
                                                     uint32_t changeId) {
    m_mutex.Lock();
    for (;;) {
        // During a reset, wait for it to finish, then take a slot if one is idle, or else wait for
        // a return.
        if (m_resetting) {
            m_resetFinished.Wait(m_mutex);
            if (!m_idle.empty()) {
                continue;
            }
            m_slotReturned.Wait(m_mutex);
            continue;
        }
        if (!m_idle.empty()) {
            break;
        }
        m_slotReturned.Wait(m_mutex);
    }
    // The top is the idle slot whose unsigned deadline comes first. For example, of deadlines 100,
    // 200 and -1 it takes 100, and a -1 slot is handed out last.
    ChannelStat result = m_idle.top();
    m_idle.pop();

    // A slot built for another change id loses its channel and gets deadline -1, so the caller
    // sees it expired and must open the new channel.
    if (result.m_channel != nullptr && result.m_changeId != changeId) {
        VANE_LOG(INFO, "connection", "Connection info changed, construct a new channel.");
        destroyChannel(result);
        result.m_aliveDeadline = -1;
    }
    if (result.m_channel == nullptr) {
        result.m_connInfo = connInfo;
        result.m_proxyInfo = proxyInfo;
        if (proxyInfo.use_proxy) {
            result.m_channel = new ProxyChannel(proxyInfo);
        } else {
            // New channels are not connected; the caller opens them.
            result.m_channel = new Channel(81920);
        }
        result.m_changeId = changeId;
    }
    // The lent list keeps a copy that shares the same channel pointer, and push and update find
    // the slot by that pointer.
    m_lent.push_back(result);
    m_mutex.UnLock();
    return result;
}

void Connection::ChannelPool::push(Channel *channel, int32_t deadline) {
    m_mutex.Lock();
    // A pointer that is not in the lent list is ignored, so a second push of the same channel
    // finds nothing.
    for (auto it = m_lent.begin(); it != m_lent.end(); ++it) {
        if (it->m_channel == channel) {
            ChannelStat stat = *it;
            m_lent.erase(it);
            stat.m_aliveDeadline = deadline;
            m_idle.push(stat);
            m_slotReturned.Signal();
            break;
        }
    }
    m_mutex.UnLock();
}

int Connection::ChannelPool::update(Channel *channel, int32_t deadline) {
    m_mutex.Lock();
    for (ChannelStat &stat : m_lent) {
        if (stat.m_channel == channel) {
            stat.m_aliveDeadline = deadline;
            break;
        }
    }
    m_mutex.UnLock();
    return 0;
}

int Connection::ChannelPool::disconnectAll() {
    m_mutex.Lock();
    // Each idle slot is replaced by an empty one, so the idle count and the capacity stay the
    // same. Lent slots keep their channels.
    const size_t count = m_idle.size();
    while (!m_idle.empty()) {
        ChannelStat stat = m_idle.top();
        m_idle.pop();
        destroyChannel(stat);
    }
    for (size_t i = 0; i < count; ++i) {
        m_idle.push(ChannelStat());
    }
    m_mutex.UnLock();
    return 0;
}

bool Connection::ChannelPool::isConnected() {
    m_mutex.Lock();
    // Of the idle slots, only the heap's top, the one with the earliest deadline, is tested. After
    // that, each lent slot is tested until one is live.
    bool connected = !m_idle.empty() && !m_idle.top().isExpired();
    for (auto it = m_lent.begin(); !connected && it != m_lent.end(); ++it) {
        connected = !it->isExpired();
    }
    m_mutex.UnLock();
    return connected;
}

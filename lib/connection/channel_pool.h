#pragma once

#include "lib/connection/connection.h"
#include "pipeline/std/condition_variable_wrapper.h"
#include "pipeline/std/mutex_lock_wrapper.h"

#include <list>
#include <queue>
#include <vector>

// A fixed number of slots, each idle (in a heap that hands out the slot
// closest to expiry first, so the other live sockets can idle out) or lent to
// one borrower. Borrowing blocks while every slot is lent; a pool of capacity
// N therefore carries at most N concurrent requests.
class Connection::ChannelPool {
public:
    explicit ChannelPool(unsigned capacity);
    // Waits until every lent slot is back, then closes and deletes every channel.
    ~ChannelPool();
    ChannelPool(const ChannelPool &) = delete;
    ChannelPool &operator=(const ChannelPool &) = delete;

    // Waits for every lent slot, deletes all channels and starts over with
    // `capacity` empty slots.
    void reset(unsigned capacity);
    // A slot for these infos; a slot without a channel (or built for another
    // change id) gets a new, unconnected one and comes back expired.
    ChannelStat pop(const ConnectionInfo &connInfo, const ProxyInfo &proxyInfo, uint32_t changeId);
    // Returns the lent slot holding this channel with the deadline; a channel
    // that is not lent is ignored.
    void push(Channel *channel, int32_t deadline);
    // Sets the deadline of the lent slot holding this channel; 0.
    int update(Channel *channel, int32_t deadline);
    // Closes and deletes the channels of the idle slots; lent ones stay. 0.
    int disconnectAll();
    // An idle or lent slot holds a live deadline.
    bool isConnected();

private:
    static void destroyChannel(ChannelStat &stat);

    MutexLockWrapper m_mutex;
    ConditionVariableWrapper m_slotReturned;
    ConditionVariableWrapper m_resetFinished;
    bool m_resetting = false;
    unsigned m_capacity = 0;
    std::priority_queue<ChannelStat, std::vector<ChannelStat>> m_idle;
    std::list<ChannelStat> m_lent;
};

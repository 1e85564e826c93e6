#pragma once

#include "threads/async_event.h"

#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <set>
#include <string>

// The process-wide queue of asynchronous commands: those that wait and those
// that run, the local ids, and the server event ids from their arrival until
// the server has been told that their handling ended. One mutex serialises
// every operation and no other lock is taken under it.
class AsyncEventList {
public:
    static AsyncEventList *getInstance();

    AsyncEventList(const AsyncEventList &) = delete;
    AsyncEventList &operator=(const AsyncEventList &) = delete;

    // Queues a copy unless it is a duplicate; writes the local id back into
    // `event` (left untouched for a dropped one). Does not wake a worker.
    void addEvent(AsyncEvent &event);
    // addEvent, unless a command of the same type and content waits or runs:
    // for the session's endless loops, of which a second copy would hold a
    // second worker for good. True when queued.
    bool addEventOnce(AsyncEvent &event);
    // Records a server event that will not run as finished at once, so that
    // the server is told and stops listing it. False (and nothing recorded)
    // for id 0 or an id already received.
    bool acknowledgeServerEvent(uint64_t serverId);
    // Moves the first command that may run now to the running list and copies
    // it into `event` (with not_before 0); false when none may.
    bool getNextEvent(AsyncEvent &event);
    // A running command waits again, behind the others, for a back-off that
    // starts at 3 s and doubles with each failure up to 5 minutes.
    void returnEvent(uint64_t id);
    // Drops the command; a server event's id becomes done.
    void removeEvent(uint64_t id);
    bool doesEventFinish(uint64_t id);
    // Some waiting command's time has come (the exclusivity of task updates
    // not taken into account).
    bool hasWaitingEvent();
    bool hasEventType(const std::string &type);
    uint64_t getLastServerEventId();
    void getServerIds(std::set<uint64_t> &out);
    void getDoneServerIds(std::set<uint64_t> &out);
    // Forgets the acknowledged ids in both sets.
    void clearDoneServerIds(const std::set<uint64_t> &ids);
    // Empties the lists and the sets; the local ids and the last server event
    // id go on where they were.
    void clearAllEvents();

    // The wait before the next try of a command that failed `failures` times.
    static std::chrono::seconds retryDelay(uint32_t failures);

private:
    friend class AsyncEventMonitor;

    AsyncEventList() = default;

    // Under m_mutex.
    bool hasRunningEventType(const std::string &type);
    bool isDuplicate(const AsyncEvent &event) const;
    bool isQueued(uint64_t id) const;

    std::mutex m_mutex;
    uint64_t m_lastServerEventId = 0;
    uint64_t m_nextId = 1;
    std::list<AsyncEvent> m_waiting;
    std::list<AsyncEvent> m_running;
    std::set<uint64_t> m_serverIds;
    std::set<uint64_t> m_doneServerIds;
};

// Waits until one queued command has left the queue: for a caller that must
// answer with the command's outcome (a synchronous local "redirect").
class AsyncEventMonitor {
public:
    // A command the caller waits for is given up after this long.
    static constexpr std::chrono::seconds kDefaultLimit{300};

    explicit AsyncEventMonitor(uint64_t id, std::chrono::seconds limit = kDefaultLimit);

    // Looks once a second. True when the command has left the queue; false when
    // the wait was given up: at the limit, on the service abort flag, or when
    // the process was asked to stop.
    bool monitor();

private:
    uint64_t m_id;
    std::chrono::seconds m_limit;
};

#include "threads/async_event_list.h"

#include "core/lib/log/logger.h"
#include "macsim/clock.h"
#include "system-db/backup_data_manager.h"
#include "threads/stop_request.h"
#include "threads/thread_communicator.h"

#include <algorithm>

namespace {

const char kComponent[] = "event_list";

// The first retry of a failed command comes no sooner than this; each further
// failure doubles the wait up to the cap, so a command that keeps failing
// (a server that is down) does not hammer it every few seconds for ever.
constexpr std::chrono::seconds kFirstRetryDelay{3};
constexpr std::chrono::seconds kMaxRetryDelay{300};

constexpr std::chrono::seconds kMonitorPoll{1};

// Only one command of each of these types runs at a time: two would update
// the same task settings or running tasks side by side.
const char *const kExclusiveTypes[] = {"update_task", "update_running_task"};

uint32_t nowSeconds() {
    return static_cast<uint32_t>(std::chrono::system_clock::to_time_t(macsim::clock().wallNow()));
}

bool isExclusiveType(const std::string &type) {
    return std::find(std::begin(kExclusiveTypes), std::end(kExclusiveTypes), type) !=
           std::end(kExclusiveTypes);
}

bool isDue(const AsyncEvent &event, uint32_t now) {
    return event.not_before == 0 || event.not_before < now;
}

// A command that reports to the server the end of work that a unique command
// of its type started (the failed agent update queues one while its unique
// "start" still runs). Dropping it as that command's duplicate would leave the
// server waiting for a notice that never comes.
bool isFinishNotice(const AsyncEvent &event) {
    return event.content.isMap() && event.content.hasMember("subaction") &&
           event.content["subaction"].isString() &&
           event.content["subaction"].asString() == "finish";
}

} // namespace

AsyncEventList *AsyncEventList::getInstance() {
    static AsyncEventList instance;
    return &instance;
}

std::chrono::seconds AsyncEventList::retryDelay(uint32_t failures) {
    std::chrono::seconds delay = kFirstRetryDelay;
    for (uint32_t i = 1; i < failures && delay < kMaxRetryDelay; ++i) {
        delay *= 2;
    }
    return std::min(delay, kMaxRetryDelay);
}

bool AsyncEventList::isDuplicate(const AsyncEvent &event) const {
    if (isFinishNotice(event)) {
        // One waiting copy is enough: it is retried until it gets through.
        const std::string content = event.content.toString();
        return std::any_of(m_waiting.begin(), m_waiting.end(), [&](const AsyncEvent &queued) {
            return queued.type == event.type && queued.content.toString() == content;
        });
    }
    for (const std::list<AsyncEvent> *list : {&m_waiting, &m_running}) {
        for (const AsyncEvent &queued : *list) {
            if (queued.unique && queued.type == event.type) {
                return true;
            }
        }
    }
    return false;
}

bool AsyncEventList::isQueued(uint64_t id) const {
    auto match = [id](const AsyncEvent &event) { return event.id == id; };
    return std::any_of(m_waiting.begin(), m_waiting.end(), match) ||
           std::any_of(m_running.begin(), m_running.end(), match);
}

void AsyncEventList::addEvent(AsyncEvent &event) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (event.server_event_id != 0 && m_serverIds.count(event.server_event_id) != 0) {
        // The server sent the same event again.
        return;
    }
    if (isDuplicate(event)) {
        VANE_LOG(DEBUG, kComponent, "Event (%s) has already existed", event.type.c_str());
        return;
    }
    event.id = m_nextId++;
    m_waiting.push_back(event);
    m_waiting.back().fail_count = 0;
    if (event.server_event_id != 0) {
        m_lastServerEventId = std::max(m_lastServerEventId, event.server_event_id);
        m_serverIds.insert(event.server_event_id);
    }
}

bool AsyncEventList::acknowledgeServerEvent(uint64_t serverId) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (serverId == 0 || m_serverIds.count(serverId) != 0) {
            return false;
        }
        m_lastServerEventId = std::max(m_lastServerEventId, serverId);
        m_serverIds.insert(serverId);
        m_doneServerIds.insert(serverId);
    }
    ThreadCommunicator::getInstance()->notifyDoneEvent();
    return true;
}

bool AsyncEventList::addEventOnce(AsyncEvent &event) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string content = event.content.toString();
    for (const std::list<AsyncEvent> *list : {&m_waiting, &m_running}) {
        for (const AsyncEvent &queued : *list) {
            if (queued.type == event.type && queued.content.toString() == content) {
                VANE_LOG(DEBUG, kComponent, "Event (%s) has already existed", event.type.c_str());
                return false;
            }
        }
    }
    if (isDuplicate(event)) {
        VANE_LOG(DEBUG, kComponent, "Event (%s) has already existed", event.type.c_str());
        return false;
    }
    event.id = m_nextId++;
    m_waiting.push_back(event);
    m_waiting.back().fail_count = 0;
    return true;
}

bool AsyncEventList::hasRunningEventType(const std::string &type) {
    for (const AsyncEvent &event : m_running) {
        if (event.type == type) {
            VANE_LOG(DEBUG, kComponent, "Event type (%s) is running", type.c_str());
            return true;
        }
    }
    return false;
}

bool AsyncEventList::getNextEvent(AsyncEvent &event) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_waiting.empty()) {
        return false;
    }
    const uint32_t now = nowSeconds();
    for (auto it = m_waiting.begin(); it != m_waiting.end(); ++it) {
        if (isExclusiveType(it->type) && hasRunningEventType(it->type)) {
            continue;
        }
        if (!isDue(*it, now)) {
            continue;
        }
        it->not_before = 0;
        event = *it;
        m_running.splice(m_running.end(), m_waiting, it);
        return true;
    }
    return false;
}

void AsyncEventList::returnEvent(uint64_t id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_running.begin(); it != m_running.end(); ++it) {
        if (it->id != id) {
            continue;
        }
        ++it->fail_count;
        const auto delay = retryDelay(it->fail_count);
        it->not_before = nowSeconds() + static_cast<uint32_t>(delay.count());
        VANE_LOG(DEBUG, kComponent, "Event (%llu: %s) failed %u times, retry in %lld s",
                 static_cast<unsigned long long>(id), it->type.c_str(), it->fail_count,
                 static_cast<long long>(delay.count()));
        m_waiting.splice(m_waiting.end(), m_running, it);
        return;
    }
}

void AsyncEventList::removeEvent(uint64_t id) {
    bool done = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (std::list<AsyncEvent> *list : {&m_waiting, &m_running}) {
            auto it = std::find_if(list->begin(), list->end(),
                                   [id](const AsyncEvent &event) { return event.id == id; });
            if (it == list->end()) {
                continue;
            }
            if (it->server_event_id != 0) {
                m_doneServerIds.insert(it->server_event_id);
                done = true;
            }
            list->erase(it);
            break;
        }
    }
    if (done) {
        ThreadCommunicator::getInstance()->notifyDoneEvent();
    }
}

bool AsyncEventList::doesEventFinish(uint64_t id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return !isQueued(id);
}

bool AsyncEventList::hasWaitingEvent() {
    std::lock_guard<std::mutex> lock(m_mutex);
    const uint32_t now = nowSeconds();
    return std::any_of(m_waiting.begin(), m_waiting.end(),
                       [now](const AsyncEvent &event) { return isDue(event, now); });
}

bool AsyncEventList::hasEventType(const std::string &type) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const std::list<AsyncEvent> *list : {&m_waiting, &m_running}) {
        for (const AsyncEvent &event : *list) {
            if (event.type == type) {
                VANE_LOG(DEBUG, kComponent, "Event type (%s) is existed", type.c_str());
                return true;
            }
        }
    }
    return false;
}

uint64_t AsyncEventList::getLastServerEventId() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastServerEventId;
}

void AsyncEventList::getServerIds(std::set<uint64_t> &out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    out = m_serverIds;
}

void AsyncEventList::getDoneServerIds(std::set<uint64_t> &out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    out = m_doneServerIds;
}

void AsyncEventList::clearDoneServerIds(const std::set<uint64_t> &ids) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (uint64_t id : ids) {
        m_serverIds.erase(id);
        m_doneServerIds.erase(id);
    }
}

void AsyncEventList::clearAllEvents() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_waiting.clear();
    m_running.clear();
    m_serverIds.clear();
    m_doneServerIds.clear();
}

AsyncEventMonitor::AsyncEventMonitor(uint64_t id, std::chrono::seconds limit)
    : m_id(id), m_limit(limit) {}

bool AsyncEventMonitor::monitor() {
    AsyncEventList *list = AsyncEventList::getInstance();
    const auto start = macsim::steadyNow();
    for (;;) {
        if (list->doesEventFinish(m_id)) {
            return true;
        }
        // The caller holds the main thread: a command that never ends (or a
        // stop of the daemon) must not keep it, and with it the daemon's stop,
        // waiting for ever.
        // The abort of a restart after a change of link is not a reason: the
        // command (a login) is still settled by its worker before that stop ends.
        BackupDataManager *state = BackupDataManager::getInstance();
        if (vanenvk::IsProcessStopRequested() ||
            (state->isServiceAbort() &&
             state->getServiceAbortReason() == ABORT_REASON_SERVICE_STOP)) {
            VANE_LOG(WARNING, kComponent, "Stop waiting for event (%llu): service stops",
                     static_cast<unsigned long long>(m_id));
            return false;
        }
        if (macsim::steadyNow() - start >= m_limit) {
            VANE_LOG(WARNING, kComponent, "Stop waiting for event (%llu) after %lld s",
                     static_cast<unsigned long long>(m_id),
                     static_cast<long long>(m_limit.count()));
            return false;
        }
        macsim::sleepFor(kMonitorPoll);
    }
}

/*
 * Keeps the process-wide queue of backup and restore events in a std::list under one mutex, with
 * the event handed out last held apart as the current event. getNextEvent picks the first due
 * event that the ordering rules allow and moves it to m_currentEvent. The handler gives it back
 * through returnEvent with an action that sets when it is due again, or it is removed. Events
 * without a server running task are written to the system database when queued, and their rows are
 * dropped on removal or once updateRunningTaskId records a running task.
 * BackupRestoreEventHistoryList keeps a separate list of runs, each taken out once by task and
 * version.
 */
#include "service/backup_restore_event_list.h"

#include "core/lib/log/logger.h"
#include "macsim/clock.h"
#include "system-db/backup_data_manager.h"
#include "system-db/system-db.h"

#include <algorithm>
#include <chrono>
#include <iterator>

namespace {

const char kComponent[] = "event_list";

// Wall-clock seconds from macsim::clock, cut to 32 bits so they compare directly with
// next_retry_time.
uint32_t nowSeconds() {
    return static_cast<uint32_t>(std::chrono::system_clock::to_time_t(macsim::clock().wallNow()));
}

bool isRestore(const BackupRestoreEvent &event) {
    return event.event_type == EVENT_TYPE_RESTORE;
}

// Whether a waiting event of type `blocker` holds back a later one of type
// `later`: backups to the server and into the cache keep their order among
// themselves, uploads of cached backups among themselves, and a backup to the
// server also holds back uploads, which would otherwise overtake it.
bool blocks(EventType blocker, EventType later) {
    // Example: a waiting CACHE_UPLOAD does not hold back a later BACKUP, but a waiting BACKUP
    // holds back a later CACHE_UPLOAD. Restores and every other type fall to default, so they
    // never block and are never blocked.
    switch (blocker) {
    case EVENT_TYPE_BACKUP:
        return later == EVENT_TYPE_BACKUP || later == EVENT_TYPE_CACHE_BACKUP ||
               later == EVENT_TYPE_CACHE_UPLOAD;
    case EVENT_TYPE_CACHE_BACKUP:
        return later == EVENT_TYPE_BACKUP || later == EVENT_TYPE_CACHE_BACKUP;
    case EVENT_TYPE_CACHE_UPLOAD:
        return later == EVENT_TYPE_CACHE_UPLOAD;
    default:
        return false;
    }
}

// Statuses of events whose server run has already started or ended; they go
// before events the server has not taken up.
bool isServerActive(int32_t status) {
    return status == RUNNING_TASK_RUNNING || status == RUNNING_TASK_CANCELING ||
           status == RUNNING_TASK_FORCE_STOPPING || status == RUNNING_TASK_ERROR;
}

// A status outside both sets counts as neither, so a candidate with such a status is never
// replaced by a later event.
bool isServerIdle(int32_t status) {
    return status == RUNNING_TASK_WAITING || status == RUNNING_TASK_PAUSING;
}

// An event skipped during one getNextEvent scan; its type decides which later events it holds
// back, and its task_id is only logged.
struct Blocker {
    uint64_t id;
    uint64_t task_id;
    EventType event_type;
};

} // namespace

// Any value outside the enum gives "", so a log line never gets a null pointer.
const char *runningTaskStatusName(int32_t status) {
    switch (status) {
    case RUNNING_TASK_WAITING:
        return "waiting";
    case RUNNING_TASK_RUNNING:
        return "running";
    case RUNNING_TASK_PAUSING:
        return "pausing";
    case RUNNING_TASK_CANCELING:
        return "canceling";
    case RUNNING_TASK_FORCE_STOPPING:
        return "force_stoping";
    case RUNNING_TASK_ERROR:
        return "error";
    default:
        return "";
    }
}

// A function-local static, built on the first call (which loads the stored events); C++11 makes
// that first construction thread-safe.
BackupRestoreEventList *BackupRestoreEventList::getInstance() {
    static BackupRestoreEventList instance;
    return &instance;
}

// If the database read fails, the queue starts empty and ids start at 1. Otherwise the next id
// follows the last stored event, e.g. stored ids 4 and 7 give 8.
BackupRestoreEventList::BackupRestoreEventList() {
    std::list<BackupRestoreEvent> stored;
    if (SystemDB::getBackupRestoreEventList(stored) != 0) {
        VANE_LOG(WARNING, kComponent,
                 "BackupRestoreEventList SystemDB::getBackupRestoreEventList failed ");
        return;
    }
    for (BackupRestoreEvent &event : stored) {
        VANE_LOG(INFO, kComponent, "BackupRestoreEventList initial add event: '%s' ",
                 event.toString().c_str());
        m_nextEventId = event.id + 1;
        m_events.push_back(std::move(event));
    }
}

void BackupRestoreEventList::addEvent(BackupRestoreEvent &event) {
    std::lock_guard<std::mutex> lock(m_mutex);
    addEventInternal(event);
}

bool BackupRestoreEventList::addEventUnlessBackupQueued(BackupRestoreEvent &event) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (hasBackupEventInternal(event.task_id)) {
        return false;
    }
    addEventInternal(event);
    return true;
}

// The id is written into the caller's record before the copy is queued and stored. A failed
// database write is only logged, and the event stays queued in memory.
void BackupRestoreEventList::addEventInternal(BackupRestoreEvent &event) {
    event.id = m_nextEventId++;
    VANE_LOG(INFO, kComponent, "Add event: %s", event.toString().c_str());
    m_events.push_back(event);
    addDbBackupRestoreEvent(event);
}

void BackupRestoreEventList::addDbBackupRestoreEvent(const BackupRestoreEvent &event) {
    // A run the server already tracks is not stored, so after a restart only events the server has
    // not registered come back from the database.
    if (event.running_task_id != 0) {
        VANE_LOG(INFO, kComponent, "addDbBackupRestoreEvent running_task > 0 return ");
        return;
    }
    if (SystemDB::addBackupRestoreEvent(event) != 0) {
        VANE_LOG(WARNING, kComponent,
                 "addDbBackupRestoreEvent SystemDB::addBackupRestoreEvent failed ");
    }
}

// Walks the queue once in order. Any event that is held back or not yet due becomes a blocker for
// the events after it. Of the remaining events the first wins, unless it is server-idle and a
// later one is server-active. Example: [BACKUP A not due, CACHE_UPLOAD B, RESTORE C] gives A as
// blocker, B blocked by A, and C handed out.
bool BackupRestoreEventList::getNextEvent(BackupRestoreEvent &event) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_events.empty()) {
        return false;
    }
    const uint32_t now = nowSeconds();
    std::vector<Blocker> blockers;
    auto candidate = m_events.end();
    for (auto it = m_events.begin(); it != m_events.end(); ++it) {
        auto blocker = std::find_if(blockers.begin(), blockers.end(), [&](const Blocker &b) {
            return blocks(b.event_type, it->event_type);
        });
        if (blocker != blockers.end()) {
            VANE_LOG(DEBUG, kComponent,
                     "exclude backup event with task_id: %llu because of task_id: %llu",
                     static_cast<unsigned long long>(it->task_id),
                     static_cast<unsigned long long>(blocker->task_id));
            // A held-back event also holds back what follows it, so order is kept along a chain
            // such as BACKUP, CACHE_BACKUP, BACKUP.
            blockers.push_back(Blocker{it->id, it->task_id, it->event_type});
            continue;
        }
        // An event that is not yet due still blocks, so a later event of a blocked type cannot
        // overtake one that is retrying or parked.
        if (it->next_retry_time > now) {
            blockers.push_back(Blocker{it->id, it->task_id, it->event_type});
            continue;
        }
        // Example: idle WAITING event X then RUNNING event Y picks Y; a RUNNING X stays the choice
        // over any later event.
        if (candidate == m_events.end() || (isServerIdle(candidate->running_task_status) &&
                                            isServerActive(it->running_task_status))) {
            candidate = it;
        }
    }
    if (candidate == m_events.end()) {
        return false;
    }
    event = *candidate;
    // The handed-out copy and the current event both show as due; returnEvent sets the new time.
    event.next_retry_time = 0;
    m_currentEvent = event;
    // From here the event lives only in m_currentEvent, which is where the remove, update and
    // status methods look for it.
    m_events.erase(candidate);
    return true;
}

// An event whose id does not match the current one, e.g. because it was removed while its handler
// ran, is dropped instead of requeued.
void BackupRestoreEventList::returnEvent(BackupRestoreEvent &event, EventAction action) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_currentEvent.id != event.id) {
        return;
    }
    const uint32_t now = nowSeconds();
    switch (action) {
    case EVENT_ACTION_RETRY:
    case EVENT_ACTION_RETRY_LATER:
        // Example: a retry time-out of 60 at now = 1000 makes the event due at 1060.
        event.next_retry_time =
            now +
            static_cast<uint32_t>(action == EVENT_ACTION_RETRY ? m_retryTimeout : m_customTimeout);
        // The server synchronisation may have changed the status while the
        // handler ran; the handler's copy is older.
        event.running_task_status = m_currentEvent.running_task_status;
        event.running_task_error_code = m_currentEvent.running_task_error_code;
        break;
    case EVENT_ACTION_DISCONNECTED:
        event.next_retry_time = now + static_cast<uint32_t>(m_disconnectTimeout);
        event.running_task_status = RUNNING_TASK_PAUSING;
        event.running_task_error_code = 0;
        break;
    case EVENT_ACTION_PARK:
        event.next_retry_time = BackupRestoreEvent::kParked;
        event.running_task_status = RUNNING_TASK_PAUSING;
        event.running_task_error_code = 0;
        break;
    // Any other action leaves the handler's time and status as they are.
    default:
        break;
    }
    // The server sync may have queued a second event for the same running task while this one was
    // out; that event is dropped, and its status wins.
    if (event.running_task_id != 0) {
        auto merged = std::find_if(m_events.begin(), m_events.end(), [&](const auto &waiting) {
            return waiting.running_task_id == event.running_task_id;
        });
        if (merged != m_events.end()) {
            VANE_LOG(INFO, kComponent, "Merge event: %s", merged->toString().c_str());
            event.running_task_status = merged->running_task_status;
            event.running_task_error_code = merged->running_task_error_code;
            m_events.erase(merged);
        }
    }
    // The event goes back before the first waiting event with a larger id, e.g. returning 5 into
    // 3, 8 gives 3, 5, 8, so it keeps its place in the queue. It is not written to the database
    // again.
    auto position = std::find_if(m_events.begin(), m_events.end(),
                                 [&](const auto &waiting) { return waiting.id > event.id; });
    VANE_LOG(INFO, kComponent, "Return event: %s", event.toString().c_str());
    m_events.insert(position, event);
    // After this there is no current event until the next getNextEvent.
    m_currentEvent.clear();
}

void BackupRestoreEventList::removeEvent(const BackupRestoreEvent &event) {
    std::lock_guard<std::mutex> lock(m_mutex);
    removeEventInternal(event);
}

// The database row is removed whether or not the event is still in memory; a failure there is only
// logged.
void BackupRestoreEventList::removeEventInternal(const BackupRestoreEvent &event) {
    if (SystemDB::removeBackupRestoreEvent(event) != 0) {
        VANE_LOG(WARNING, kComponent,
                 "removeEventInternal SystemDB::removeBackupRestoreEvent failed ");
    }
    auto found = std::find_if(m_events.begin(), m_events.end(),
                              [&](const auto &waiting) { return waiting.id == event.id; });
    if (found != m_events.end()) {
        VANE_LOG(INFO, kComponent, "Remove event: %s", found->toString().c_str());
        m_events.erase(found);
    } else if (hasCurrentEvent() && m_currentEvent.id == event.id) {
        VANE_LOG(INFO, kComponent, "Remove event: %s", m_currentEvent.toString().c_str());
        m_currentEvent.clear();
    }
}

// Removes every waiting event of that task, the current one if it matches, and all their rows.
void BackupRestoreEventList::removeEventByTaskUuid(const std::string &task_uuid) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_events.begin(); it != m_events.end();) {
        if (it->task_uuid == task_uuid) {
            VANE_LOG(INFO, kComponent, "Remove event: %s", it->toString().c_str());
            it = m_events.erase(it);
        } else {
            ++it;
        }
    }
    if (hasCurrentEvent() && m_currentEvent.task_uuid == task_uuid) {
        VANE_LOG(INFO, kComponent, "Remove event: %s", m_currentEvent.toString().c_str());
        m_currentEvent.clear();
    }
    if (SystemDB::removeBackupRestoreEventByTaskUuid(task_uuid) != 0) {
        VANE_LOG(WARNING, kComponent,
                 "removeEventByTaskUuid SystemDB::removeBackupRestoreEventByTaskUuid failed ");
    }
}

void BackupRestoreEventList::clearAllEvents() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.clear();
    m_currentEvent.clear();
    if (SystemDB::removeAllBackupRestoreEvent() != 0) {
        VANE_LOG(WARNING, kComponent,
                 "clearAllEvents SystemDB::removeAllBackupRestoreEvent failed ");
    }
}

// Events that carry a running task keep their times; they become due through the server's status.
void BackupRestoreEventList::updateEventFromLocal() {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (BackupRestoreEvent &event : m_events) {
        if (event.running_task_id == 0) {
            event.next_retry_time = 0;
        }
    }
}

// Restores of the task keep their times.
void BackupRestoreEventList::updateBackupEventFromLocal(uint64_t task_id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (BackupRestoreEvent &event : m_events) {
        if (event.task_id == task_id && !isRestore(event)) {
            event.next_retry_time = 0;
        }
    }
}

// The current event counts too, so a backup that is running now stops a second one from being
// queued.
bool BackupRestoreEventList::hasBackupEventInternal(uint64_t task_id) const {
    auto ofTask = [task_id](const BackupRestoreEvent &event) {
        return event.task_id == task_id && !isRestore(event);
    };
    return (hasCurrentEvent() && ofTask(m_currentEvent)) ||
           std::any_of(m_events.begin(), m_events.end(), ofTask);
}

bool BackupRestoreEventList::hasBackupEvent(uint64_t task_id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return hasBackupEventInternal(task_id);
}

// The current event is preferred over any waiting one.
int BackupRestoreEventList::getAssignedBackupRunningTaskId(uint64_t task_id,
                                                           BackupRestoreEvent &out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto ofTask = [task_id](const BackupRestoreEvent &event) {
        return event.task_id == task_id && !isRestore(event);
    };
    if (hasCurrentEvent() && ofTask(m_currentEvent)) {
        out = m_currentEvent;
        return 0;
    }
    auto found = std::find_if(m_events.begin(), m_events.end(), ofTask);
    if (found == m_events.end()) {
        return -1;
    }
    out = *found;
    return 0;
}

// Ignored unless the event is still current. The new running task id is kept only in memory,
// because its row is removed.
void BackupRestoreEventList::updateRunningTaskId(uint64_t event_id, uint64_t running_task_id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!hasCurrentEvent() || m_currentEvent.id != event_id) {
        return;
    }
    m_currentEvent.running_task_id = running_task_id;
    if (SystemDB::removeBackupRestoreEvent(m_currentEvent) != 0) {
        VANE_LOG(WARNING, kComponent,
                 "updateRunningTaskId SystemDB::removeBackupRestoreEvent failed ");
    }
}

void BackupRestoreEventList::updateRunningEventType(uint64_t event_id, EventType type) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (hasCurrentEvent() && m_currentEvent.id == event_id) {
        m_currentEvent.event_type = type;
    }
}

uint64_t BackupRestoreEventList::getRunningTaskId() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_currentEvent.running_task_id;
}

EventType BackupRestoreEventList::getRunningEventType() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_currentEvent.event_type;
}

bool BackupRestoreEventList::isRunningTaskRunning() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_currentEvent.running_task_status == RUNNING_TASK_RUNNING;
}

bool BackupRestoreEventList::isRunningTaskCancelled() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_currentEvent.running_task_status == RUNNING_TASK_CANCELING;
}

bool BackupRestoreEventList::isRunningTaskErrorOccured() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_currentEvent.running_task_status == RUNNING_TASK_ERROR;
}

bool BackupRestoreEventList::isRunningTaskErrorOccured(int &code) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_currentEvent.running_task_status != RUNNING_TASK_ERROR) {
        return false;
    }
    code = m_currentEvent.running_task_error_code;
    return true;
}

bool BackupRestoreEventList::isIdle() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return !hasCurrentEvent() && m_events.empty();
}

// True only for a plain backup. Cache backups, uploads and restores are never reported as denied.
bool BackupRestoreEventList::isRunningTaskDenied() {
    uint64_t task_id = 0;
    EventType type = EVENT_TYPE_NONE;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        task_id = m_currentEvent.task_id;
        type = m_currentEvent.event_type;
    }
    // The service state's lock must not be taken under this list's mutex.
    return BackupDataManager::getInstance()->isTaskDeniedByBackupWindow(task_id) &&
           type == EVENT_TYPE_BACKUP;
}

// These time-outs are read only in returnEvent; events already waiting keep their times.
void BackupRestoreEventList::setRetryTimeout(int seconds) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_retryTimeout = seconds;
}

void BackupRestoreEventList::setDisconnectTimeout(int seconds) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_disconnectTimeout = seconds;
}

void BackupRestoreEventList::setCustomTimeout(int seconds) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_customTimeout = seconds;
}

std::vector<BackupRestoreEvent> BackupRestoreEventList::getWaitingEvents() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::vector<BackupRestoreEvent>(m_events.begin(), m_events.end());
}

// An event counts as current when either its type or its task id is set.
bool BackupRestoreEventList::hasCurrentEvent() const {
    return m_currentEvent.event_type != EVENT_TYPE_NONE || m_currentEvent.task_id != 0;
}

BackupRestoreEventHistoryList *BackupRestoreEventHistoryList::getInstance() {
    static BackupRestoreEventHistoryList instance;
    return &instance;
}

// Cached backups are dropped before locking. A later run with the same event id overwrites the
// kept copy instead of adding a second one.
void BackupRestoreEventHistoryList::addRunningEvent(const BackupRestoreEvent &event) {
    if (event.event_type == EVENT_TYPE_CACHE_BACKUP) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = std::find_if(m_events.begin(), m_events.end(),
                              [&](const auto &kept) { return kept.id == event.id; });
    if (found != m_events.end()) {
        *found = event;
    } else {
        m_events.push_back(event);
    }
}

// A found run is taken out, so asking again for the same task and version gives -1.
int BackupRestoreEventHistoryList::getRunningEvent(uint64_t task_id, int version_id,
                                                   BackupRestoreEvent &out) {
    if (task_id == 0 || version_id == 0) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = std::find_if(m_events.begin(), m_events.end(), [&](const auto &kept) {
        return kept.task_id == task_id && kept.version_id == version_id;
    });
    if (found == m_events.end()) {
        return -1;
    }
    out = *found;
    m_events.erase(found);
    return 0;
}

void BackupRestoreEventHistoryList::clearRunningEvents() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.clear();
}

/*
 * Keeps the two in-memory upload queues behind one mutex. Producers append with
 * insertResultDetailLog and insertActivityLog. When a queue holds kMaxQueuedLogs, the oldest
 * entries are popped and counted, and the next get on that queue reports and resets the count. The
 * get calls filter as they move: a log's event text is parsed as JSON and kept if it carries a
 * positive running task id or a task id of at least 1, or the force flag for activity logs. Other
 * logs are erased with a warning. Each get also sets m_uploading, which isUploading combines with
 * whether the queues hold anything.
 */
#include "log/upload_log_manager.h"

#include "core/lib/json/bounded_json.h"
#include "core/lib/log/logger.h"

#include <json/json.h>

#include <memory>
#include <string>

namespace {

// The event text parsed as JSON (comments allowed); whatever the parser
// produced is looked at, so a text that is not JSON lacks every key.
Json::Value parseEvent(const std::string &event) {
    // Starts as a null value, so if parsing leaves it untouched, isObject() is false and every key
    // lookup fails.
    Json::Value value;
    boundedjson::parse(event, value, "an activity log entry");
    return value;
}

// The integer under `key` when the event is an object that holds one.
bool integerMember(const Json::Value &event, const char *key, Json::Int64 &out) {
    if (!event.isObject() || !event.isMember(key))
        return false;
    const Json::Value &member = event[key];
    // A signed integer is taken as it is, negative values included; callers apply their own lower
    // bound.
    if (member.type() == Json::intValue) {
        out = member.asInt64();
        return true;
    }
    // An unsigned value is taken only if it fits in Int64. Real numbers such as 1.5 and strings
    // such as "3" fall through to false.
    if (member.type() == Json::uintValue && member.isInt64()) {
        out = member.asInt64();
        return true;
    }
    return false;
}

// A log that leaves the queue without being sent is gone for good: say which one.
// The event text stays out of the message (it may name users' files).
void warnDropped(const char *queue, const LogData &log, const char *reason) {
    VANE_LOG(WARNING, "default_component", "%s: log of type %d at time %llu is dropped: %s", queue,
             static_cast<int>(log.type), static_cast<unsigned long long>(log.time), reason);
}

} // namespace

UploadLogManager *UploadLogManager::getInstance() {
    static UploadLogManager instance;
    return &instance;
}

void UploadLogManager::append(std::list<LogData> &queue, uint64_t &dropped, const char *name,
                              const LogData &log) {
    // Pops as many as it takes to make room for one more. The warning is written only when the
    // count is still zero, that is, on the first drop since the last report. For example, at the
    // cap one insert pops one log, warns and sets the count to 1; the next insert pops another
    // without a warning.
    while (queue.size() >= kMaxQueuedLogs) {
        if (dropped == 0) {
            VANE_LOG(WARNING, "default_component",
                     "%s: the upload queue is full (%zu logs); the oldest are dropped", name,
                     queue.size());
        }
        queue.pop_front();
        ++dropped;
    }
    queue.push_back(log);
}

void UploadLogManager::reportDropped(uint64_t &dropped, const char *name) {
    // Resetting the count here makes the next overflow warn again with "queue is full".
    if (dropped != 0) {
        VANE_LOG(WARNING, "default_component",
                 "%s: %llu oldest logs were dropped while the upload queue was full", name,
                 static_cast<unsigned long long>(dropped));
        dropped = 0;
    }
}

void UploadLogManager::insertResultDetailLog(const LogData &log) {
    std::lock_guard<std::mutex> lock(m_mutex);
    append(m_resultDetailLogs, m_droppedResultDetail, "insertResultDetailLog", log);
}

void UploadLogManager::returnResultDetailLog(const LogData &log) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Goes straight to push_front, not through append, so neither the cap nor the drop count is
    // applied to returned logs.
    m_resultDetailLogs.push_front(log);
}

void UploadLogManager::getUploadResultDetailLog(std::list<LogData> &out, int max) {
    std::lock_guard<std::mutex> lock(m_mutex);
    reportDropped(m_droppedResultDetail, "getUploadResultDetailLog");
    int taken = 0;
    // A max of 0 or less takes nothing and parses nothing, but still updates the flag below.
    if (max > 0) {
        while (!m_resultDetailLogs.empty() && taken < max) {
            auto front = m_resultDetailLogs.begin();
            Json::Int64 runningTaskId = 0;
            // Refused logs do not count toward max. The loop stops once max logs are taken, so
            // logs behind them are left unparsed and stay queued.
            if (integerMember(parseEvent(front->event), "running_task_id", runningTaskId) &&
                runningTaskId > 0) {
                // splice moves the list node into `out` without copying the LogData.
                out.splice(out.end(), m_resultDetailLogs, front);
                ++taken;
            } else {
                warnDropped("getUploadResultDetailLog", *front, "no running task id");
                m_resultDetailLogs.erase(front);
            }
        }
    }
    // Set from this batch and the activity queue. The remaining result-detail logs are not
    // consulted here, but isUploading still reports them.
    m_uploading = !out.empty() || !m_activityLogs.empty();
}

void UploadLogManager::insertActivityLog(const LogData &log) {
    std::lock_guard<std::mutex> lock(m_mutex);
    append(m_activityLogs, m_droppedActivity, "insertActivityLog", log);
}

void UploadLogManager::getUploadActivityLog(std::list<LogData> &out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    reportDropped(m_droppedActivity, "getUploadActivityLog");
    while (!m_activityLogs.empty()) {
        auto front = m_activityLogs.begin();
        Json::Int64 taskId = 0;
        // A forced log is kept without parsing its event; `||` skips the parse.
        if (front->force_upload ||
            (integerMember(parseEvent(front->event), "task_id", taskId) && taskId >= 1)) {
            out.splice(out.end(), m_activityLogs, front);
        } else {
            warnDropped("getUploadActivityLog", *front, "no task id");
            m_activityLogs.erase(front);
        }
    }
    // Mirrors the result-detail get: this batch or the other queue keeps the flag set.
    m_uploading = !out.empty() || !m_resultDetailLogs.empty();
}

void UploadLogManager::getCachedResultDetailLog(std::list<LogData> &out, uint64_t id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_resultDetailLogs.begin(); it != m_resultDetailLogs.end();) {
        const Json::Value event = parseEvent(it->event);
        // A non-object event yields the shared null value, whose type fails both integer checks
        // below.
        const Json::Value &member = event.isObject() ? event["id"] : Json::Value::nullSingleton();
        // Accepts unsigned values or signed ones of 0 or more, so asUInt64 below is defined. For
        // example, "id": -1 and "id": "5" never match.
        const bool integer = member.type() == Json::uintValue ||
                             (member.type() == Json::intValue && member.asInt64() >= 0);
        const bool match = integer && member.asUInt64() == id;
        // The successor is taken before splice, because after the move `it` belongs to `out` and
        // incrementing it would walk that list.
        auto next = std::next(it);
        if (match)
            out.splice(out.end(), m_resultDetailLogs, it);
        it = next;
    }
}

bool UploadLogManager::isUploading() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_uploading || !m_resultDetailLogs.empty() || !m_activityLogs.empty();
}

void UploadLogManager::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_resultDetailLogs.clear();
    m_activityLogs.clear();
    // Drop counts are zeroed too, so no "oldest logs were dropped" report follows a clear.
    m_uploading = false;
    m_droppedResultDetail = 0;
    m_droppedActivity = 0;
}

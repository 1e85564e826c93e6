#pragma once

#include "shared-struct/log-db-data.h"

#include <cstdint>
#include <list>
#include <mutex>

// The two lines of logs waiting for upload to the server: running-task result
// details and activity logs. Process-wide, in memory only, one lock; every
// member holds it for its whole run.
class UploadLogManager {
public:
    // Each queue holds at most this many logs; a new log beyond it pushes the
    // oldest out (a server that stays away must not exhaust memory).
    static constexpr size_t kMaxQueuedLogs = 100000;

    static UploadLogManager *getInstance();

    // Appends a copy at the back of the result-detail queue (dropping the
    // oldest when full).
    void insertResultDetailLog(const LogData &log);
    // Puts a copy at the front; give a failed batch back from its last log to
    // its first and it returns to the head in its old order.
    void returnResultDetailLog(const LogData &log);
    // Moves up to `max` logs that name a running task (event "running_task_id"
    // above 0) from the front to the back of `out`; logs without one that were
    // passed on the way are dropped, each with a warning.
    void getUploadResultDetailLog(std::list<LogData> &out, int max);
    // Appends a copy at the back of the activity queue (dropping the oldest
    // when full).
    void insertActivityLog(const LogData &log);
    // Empties the activity queue into `out`, keeping logs with the force flag
    // or an event "task_id" of 1 or more and dropping the rest, each with a
    // warning.
    void getUploadActivityLog(std::list<LogData> &out);
    // Moves every result-detail log whose event "id" equals `id` to `out`.
    void getCachedResultDetailLog(std::list<LogData> &out, uint64_t id);
    // An upload is under way or either queue holds a log.
    bool isUploading();
    // Empties both queues (tests).
    void clear();

    UploadLogManager(const UploadLogManager &) = delete;
    UploadLogManager &operator=(const UploadLogManager &) = delete;

private:
    UploadLogManager() = default;

    // Under m_mutex: appends, pushing the oldest out when full.
    void append(std::list<LogData> &queue, uint64_t &dropped, const char *name,
                const LogData &log);
    // Under m_mutex: reports how many were pushed out since the last report.
    static void reportDropped(uint64_t &dropped, const char *name);

    std::mutex m_mutex;
    std::list<LogData> m_resultDetailLogs;
    std::list<LogData> m_activityLogs;
    bool m_uploading = false;
    uint64_t m_droppedResultDetail = 0;
    uint64_t m_droppedActivity = 0;
};

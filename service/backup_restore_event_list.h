#pragma once

#include "system-db/system-db-data.h"

#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <vector>

struct DetailRunningTask;

// What a backup, restore or pre-backup handler returns; returnEvent applies it.
enum EventAction : int {
    // Done: the worker removes the event instead of returning it.
    EVENT_ACTION_DONE = 0,
    // Due again after the retry time-out.
    EVENT_ACTION_RETRY = 1,
    // The server could not be reached: due again after the disconnect time-out.
    EVENT_ACTION_DISCONNECTED = 2,
    // Due again after the custom time-out.
    EVENT_ACTION_RETRY_LATER = 3,
    // Never due until a local trigger or the server wakes it.
    EVENT_ACTION_PARK = 4,
};

// The state of a server running task and of the event that carries it.
enum RunningTaskStatus : int32_t {
    RUNNING_TASK_WAITING = 0,
    RUNNING_TASK_RUNNING = 1,
    RUNNING_TASK_PAUSING = 2,
    RUNNING_TASK_CANCELING = 3,
    RUNNING_TASK_FORCE_STOPPING = 4,
    RUNNING_TASK_ERROR = 5,
};

// The name the log prints for a running-task status; "" for any other value.
const char *runningTaskStatusName(int32_t status);

// The process-wide queue of backup/restore events. Events without a server
// running task are also stored in the system database, written once when
// queued, so that after a restart each comes back as it was first queued.
// One mutex over everything; under it the list calls the system database and
// nothing that takes this mutex.
class BackupRestoreEventList {
public:
    static BackupRestoreEventList *getInstance();

    // Loads the stored events; the singleton is one of these, tests make
    // their own.
    BackupRestoreEventList();
    BackupRestoreEventList(const BackupRestoreEventList &) = delete;
    BackupRestoreEventList &operator=(const BackupRestoreEventList &) = delete;

    // Gives the event the next id, also in the caller's record, and queues it.
    void addEvent(BackupRestoreEvent &event);
    // addEvent unless a waiting or the current event of the same task is not
    // a restore; the test and the add are one step, so two triggers racing
    // for one task never queue two backups. True when queued.
    bool addEventUnlessBackupQueued(BackupRestoreEvent &event);
    // Hands out the next event that may run; it becomes the current event.
    bool getNextEvent(BackupRestoreEvent &event);
    // Puts the current event back, applying the action.
    void returnEvent(BackupRestoreEvent &event, EventAction action);
    void removeEvent(const BackupRestoreEvent &event);
    void removeEventByTaskUuid(const std::string &task_uuid);
    // The next id is kept.
    void clearAllEvents();

    // Every waiting event without a running task becomes due now.
    void updateEventFromLocal();
    // The task's waiting events that are not restores become due now.
    void updateBackupEventFromLocal(uint64_t task_id);
    bool hasBackupEvent(uint64_t task_id);
    // 0 with the current or else first waiting non-restore event of the task;
    // -1 when there is none.
    int getAssignedBackupRunningTaskId(uint64_t task_id, BackupRestoreEvent &out);
    // The server registered the current event's run: its row is no longer needed.
    void updateRunningTaskId(uint64_t event_id, uint64_t running_task_id);
    void updateRunningEventType(uint64_t event_id, EventType type);

    // Of the current event.
    uint64_t getRunningTaskId();
    EventType getRunningEventType();
    bool isRunningTaskRunning();
    bool isRunningTaskCancelled();
    bool isRunningTaskErrorOccured();
    bool isRunningTaskErrorOccured(int &code);
    bool isIdle();
    bool isRunningTaskDenied();

    void setRetryTimeout(int seconds);
    void setDisconnectTimeout(int seconds);
    void setCustomTimeout(int seconds);

    // Copies of the waiting events, in queue order.
    std::vector<BackupRestoreEvent> getWaitingEvents();

    // Merges the server's running tasks: unknown ones become events, known
    // ones take the server's status, and waiting events whose running task
    // the server no longer lists are cancelled.
    void updateEventFromServer(const std::vector<DetailRunningTask> &tasks);
    // Whether the server's (running task id, status) pairs differ from the
    // queue's.
    bool isRunningTaskChanged(const std::vector<DetailRunningTask> &tasks);

private:
    // Under m_mutex.
    bool contains(const DetailRunningTask &task);
    void removeDuplicateEvent(const BackupRestoreEvent &event);
    // Under m_mutex.
    void addEventInternal(BackupRestoreEvent &event);
    void addDbBackupRestoreEvent(const BackupRestoreEvent &event);
    void removeEventInternal(const BackupRestoreEvent &event);
    bool hasBackupEventInternal(uint64_t task_id) const;
    bool hasCurrentEvent() const;

    std::mutex m_mutex;
    uint64_t m_nextEventId = 1;
    std::list<BackupRestoreEvent> m_events;
    BackupRestoreEvent m_currentEvent;
    int32_t m_retryTimeout = 0;
    int32_t m_disconnectTimeout = 0;
    int32_t m_customTimeout = 0;
};

// The last finished run of each event, kept for the server's result queries.
class BackupRestoreEventHistoryList {
public:
    static BackupRestoreEventHistoryList *getInstance();

    BackupRestoreEventHistoryList() = default;
    BackupRestoreEventHistoryList(const BackupRestoreEventHistoryList &) = delete;
    BackupRestoreEventHistoryList &operator=(const BackupRestoreEventHistoryList &) = delete;

    // Cached backups are not kept; a run of a kept event replaces it.
    void addRunningEvent(const BackupRestoreEvent &event);
    // Takes out the run of that task and version: 0, or -1 when none. Either
    // key 0 gives 0 with `out` untouched.
    int getRunningEvent(uint64_t task_id, int version_id, BackupRestoreEvent &out);
    void clearRunningEvents();

private:
    std::mutex m_mutex;
    std::list<BackupRestoreEvent> m_events;
};

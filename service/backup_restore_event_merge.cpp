// The queue's side of the running-task synchronisation: the server is the
// authority on running tasks, and its list is merged into the waiting events
// and the current one here.
#include "service/backup_restore_event_list.h"

#include "core/lib/log/logger.h"
#include "service/running_task.h"
#include "system-db/backup_data_manager.h"
#include "system-db/system-db.h"

#include <algorithm>
#include <map>
#include <set>

namespace {

const char kComponent[] = "event_list";

// Matches the %llu format of the log calls, whatever type uint64_t is on the platform.
unsigned long long ull(uint64_t value) {
    return static_cast<unsigned long long>(value);
}

// The server's ids are signed on the wire; a negative one keeps its bits.
uint64_t widen(int32_t value) {
    // Sign-extends before the unsigned cast: -1 becomes 18446744073709551615 (all bits set), not
    // 4294967295.
    return static_cast<uint64_t>(static_cast<int64_t>(value));
}

// Every type other than backup reads the file-restore part, so a task of any other type yields the
// restore part's error code.
int32_t detailErrorCode(const DetailRunningTask &task) {
    return task.type != RunningTask::TYPE_BACKUP ? task.file_restore_task.error_code
                                                 : task.backup_task.error_code;
}

} // namespace

// Merges in three steps. Waiting events whose running task the server no longer lists are marked
// canceling. Listed tasks that already have an event, waiting or current, are refreshed through
// contains. Unknown tasks become new restore or backup events, and unknown tasks of any other type
// are dropped.
void BackupRestoreEventList::updateEventFromServer(const std::vector<DetailRunningTask> &tasks) {
    // Read before the list's mutex is taken, so that this mutex is never held
    // while waiting for the service state's.
    std::map<uint64_t, TaskInfo> taskInfos;
    BackupDataManager::getInstance()->getAllTaskInfos(taskInfos);

    std::lock_guard<std::mutex> lock(m_mutex);
    // Set of the server's running-task ids for the lookup below; a duplicate id in the list
    // collapses to one entry.
    std::set<uint64_t> listed;
    for (const DetailRunningTask &task : tasks) {
        listed.insert(task.id);
    }
    // Only waiting events are marked here; a current event that the server stopped listing keeps
    // its status. Id 0 means the event is tied to no server task and is left alone.
    for (BackupRestoreEvent &event : m_events) {
        if (event.running_task_id != 0 && listed.count(event.running_task_id) == 0) {
            VANE_LOG(INFO, kComponent,
                     "Running task '%llu' status changed into canceling, update event time and "
                     "status",
                     ull(event.running_task_id));
            // Reset to 0, the value new events are built with.
            event.next_retry_time = 0;
            event.running_task_status = RUNNING_TASK_CANCELING;
        }
    }

    for (const DetailRunningTask &task : tasks) {
        // contains refreshes a known event in place and returns true, so only tasks with no event
        // yet go on to be built.
        if (contains(task)) {
            continue;
        }
        std::string taskUuid;
        // A restore whose target device differs from its source device gets an empty task uuid and
        // needs no task info. Every other task must have a task info, or it is skipped with an
        // error and no event is made for it in this round.
        if (task.type == RunningTask::TYPE_FILE_RESTORE &&
            task.device_id != task.file_restore_task.source_device_id) {
            VANE_LOG(INFO, kComponent, "Restore to other device: set task_uuid empty.");
        } else {
            auto found = taskInfos.find(widen(task.task_id));
            if (found == taskInfos.end()) {
                VANE_LOG(ERROR, kComponent, "Get task info failure, id: %llu",
                         ull(widen(task.task_id)));
                continue;
            }
            taskUuid = found->second.task_uuid;
        }

        BackupRestoreEvent event;
        // Restore events carry device, destination and size fields, while backup events carry
        // version, resume and trigger fields; any other task type makes no event.
        if (task.type == RunningTask::TYPE_FILE_RESTORE) {
            const FileRestoreTask &restore = task.file_restore_task;
            event.event_type = EVENT_TYPE_RESTORE;
            event.running_task_id = task.id;
            event.task_id = widen(task.task_id);
            event.version_id = task.version_id;
            event.result_id = widen(task.result_id);
            event.device_id = widen(task.device_id);
            event.running_task_status = task.status;
            event.task_uuid = taskUuid;
            event.running_task_error_code = restore.error_code;
            event.task_name = restore.task_name;
            event.encryption = restore.encryption;
            event.total_size = restore.total_size;
            event.current_size = restore.current_size;
            event.destination = restore.destination;
            event.conflict_handle = restore.conflict_handle;
            addEventInternal(event);
        } else if (task.type == RunningTask::TYPE_BACKUP) {
            const BackupTask &backup = task.backup_task;
            // A backup the server marks as cache becomes a cache-upload event; any other becomes a
            // plain backup.
            event.event_type = backup.is_cache ? EVENT_TYPE_CACHE_UPLOAD : EVENT_TYPE_BACKUP;
            event.running_task_id = task.id;
            event.task_id = widen(task.task_id);
            event.result_id = widen(task.result_id);
            event.running_task_status = task.status;
            event.task_uuid = taskUuid;
            event.running_task_error_code = backup.error_code;
            event.task_name = backup.task_name;
            event.version_id = backup.version_id;
            event.base_version_id = backup.base_version_id;
            event.resume_info = backup.resume_info;
            event.trigger_type = static_cast<vanenvk::AgentTaskTriggerType>(backup.trigger_type);
            event.trigger_event = static_cast<vanenvk::AgentTriggerEvent>(backup.trigger_event);
            event.data_format = backup.data_format;
            addEventInternal(event);
            // After the add, older non-restore events of the same task and base version are
            // dropped, so the server's entry replaces them.
            removeDuplicateEvent(event);
        }
    }
}

// Runs with m_mutex held by updateEventFromServer. It looks first in the waiting events, then at
// the current event. True means the task is known and has been refreshed; false tells the caller
// to build a new event.
bool BackupRestoreEventList::contains(const DetailRunningTask &task) {
    auto found = std::find_if(m_events.begin(), m_events.end(), [&](const auto &event) {
        return event.running_task_id == task.id;
    });
    if (found != m_events.end()) {
        BackupRestoreEvent &event = *found;
        event.running_task_status = task.status;
        // Running refreshes progress: restores get the sizes, and backups get resume info,
        // version, data format and result id. Statuses other than running, canceling and error
        // only update the status field.
        if (task.status == RUNNING_TASK_RUNNING) {
            VANE_LOG(INFO, kComponent,
                     "Running task '%llu' status changed into running, update event content",
                     ull(task.id));
            event.next_retry_time = 0;
            if (task.type != RunningTask::TYPE_BACKUP) {
                event.total_size = task.file_restore_task.total_size;
                event.current_size = task.file_restore_task.current_size;
            } else {
                event.resume_info = task.backup_task.resume_info;
                event.version_id = task.backup_task.version_id;
                event.data_format = task.backup_task.data_format;
                event.result_id = widen(task.result_id);
            }
        } else if (task.status == RUNNING_TASK_CANCELING || task.status == RUNNING_TASK_ERROR) {
            VANE_LOG(INFO, kComponent,
                     "Running task '%llu' status changed into canceling or error, update event "
                     "time and status",
                     ull(task.id));
            event.next_retry_time = 0;
            // Only error records an error code; canceling keeps the code the event already had.
            if (task.status == RUNNING_TASK_ERROR) {
                event.running_task_error_code = detailErrorCode(task);
            }
        }
        return true;
    }
    // The current event gets only the status and, on error, the error code; its other fields stay
    // as they are.
    if (hasCurrentEvent() && m_currentEvent.running_task_id == task.id) {
        VANE_LOG(INFO, kComponent, "Update running task '%llu' status from '%s' to '%s'",
                 ull(task.id), runningTaskStatusName(m_currentEvent.running_task_status),
                 runningTaskStatusName(task.status));
        m_currentEvent.running_task_status = task.status;
        if (task.status == RUNNING_TASK_ERROR) {
            m_currentEvent.running_task_error_code = detailErrorCode(task);
        }
        return true;
    }
    return false;
}

// Example: a new backup with id 12, task 5 and base version 3. A waiting event with id 7, task 5
// and base 3 is removed, a restore with id 9 is skipped, and an event with id 15 ends the walk.
// Because the walk stops at the first non-restore event whose id is not below the new one, it
// relies on waiting events being in ascending id order.
void BackupRestoreEventList::removeDuplicateEvent(const BackupRestoreEvent &event) {
    auto sameRun = [&](const BackupRestoreEvent &other) {
        return other.task_id == event.task_id && other.base_version_id == event.base_version_id;
    };
    for (auto it = m_events.begin(); it != m_events.end();) {
        if (it->event_type == EVENT_TYPE_RESTORE) {
            ++it;
            continue;
        }
        if (it->id >= event.id) {
            break;
        }
        if (!sameRun(*it)) {
            ++it;
            continue;
        }
        VANE_LOG(INFO, kComponent, "removeDuplicateEvent event: '%s'", it->toString().c_str());
        // A failed database delete is logged, and the event is still erased from memory.
        if (SystemDB::removeBackupRestoreEvent(*it) != 0) {
            VANE_LOG(WARNING, kComponent,
                     "removeEventInternal SystemDB::removeBackupRestoreEvent failed ");
        }
        it = m_events.erase(it);
    }
    // The current event is cleared under the same rule: an older id, not a restore, and the same
    // task and base version.
    if (hasCurrentEvent() && m_currentEvent.id < event.id &&
        m_currentEvent.event_type != EVENT_TYPE_RESTORE && sameRun(m_currentEvent)) {
        VANE_LOG(INFO, kComponent, "removeDuplicateEvent running event: '%s'",
                 m_currentEvent.toString().c_str());
        if (SystemDB::removeBackupRestoreEvent(m_currentEvent) != 0) {
            VANE_LOG(WARNING, kComponent,
                     "removeEventInternal SystemDB::removeBackupRestoreEvent failed ");
        }
        m_currentEvent.clear();
    }
}

// True when the server's list differs from the running tasks the queue knows: a new id, a changed
// status, or a known id the server no longer lists. Example: known {4: running, 6: running}
// against a server list of [4 running] leaves 6, so the result is true; an empty queue with an
// empty list gives false.
bool BackupRestoreEventList::isRunningTaskChanged(const std::vector<DetailRunningTask> &tasks) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Keyed by running-task id, so events sharing an id collapse to one entry, and the current
    // event, written last, wins.
    std::map<uint64_t, int32_t> known;
    for (const BackupRestoreEvent &event : m_events) {
        if (event.running_task_id != 0) {
            known[event.running_task_id] = event.running_task_status;
        }
    }
    if (m_currentEvent.event_type != EVENT_TYPE_NONE && m_currentEvent.running_task_id != 0) {
        known[m_currentEvent.running_task_id] = m_currentEvent.running_task_status;
    }
    if (known.empty()) {
        return !tasks.empty();
    }
    for (const DetailRunningTask &task : tasks) {
        auto found = known.find(task.id);
        if (found == known.end() || found->second != task.status) {
            return true;
        }
        // Erasing each match means a duplicate id in the server's list is not found the second
        // time and counts as a change.
        known.erase(found);
    }
    return !known.empty();
}

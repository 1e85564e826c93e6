/*
 * Holds what every backup step shares: ownership of the chain, the hand-off to the next step, and
 * the query for older snapshot records.
 */
#include "event-handlers/running-task/job.h"

#include "core/lib/log/logger.h"
#include "system-db/system-db-data.h"
#include "system-db/system-db.h"

const char kBackupJobComponent[] = "running_task_backup";

Job::~Job() {
    delete m_next;
}

JobResponse Job::doNext(BackupContext *context) {
    return m_next != nullptr ? m_next->handle(context) : JOB_RESPONSE_FINISHED;
}

int snapshotsBeforeBase(const BackupRestoreEvent &event, std::vector<SnapshotInfo> &older) {
    std::vector<SnapshotInfo> records;
    if (SystemDB::getSnapshotList(event.task_uuid, records) != 0) {
        VANE_LOG(ERROR, kBackupJobComponent, "Failed to get snapshots from DB with task id '%llu'",
                 static_cast<unsigned long long>(event.task_id));
        return -1;
    }
    // The list is cleared only after a successful read, so a failed read leaves older as it was.
    older.clear();
    for (const SnapshotInfo &record : records) {
        // Records are selected by comparing their id with base_snapshot_id: with a base of 5,
        // records 3 and 4 qualify, but 5 does not.
        if (record.id < event.base_snapshot_id) {
            older.push_back(record);
        }
    }
    return 0;
}

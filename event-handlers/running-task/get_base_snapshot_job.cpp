/*
 * Chooses the local snapshot record that a backup builds on and passes on to the next step. The
 * event is copied out of the context, changed, and written back with setEventInfo, so later steps
 * see the choice only after that call. A cache backup takes both base_snapshot_id and
 * base_version_id from the newest usable record. A backup to the server only sets
 * base_snapshot_id, from the record that holds the base version. A failed read of the task's
 * records, or a cache backup with no usable record, ends the chain with a local error.
 */
#include "event-handlers/running-task/get_base_snapshot_job.h"

#include "core/lib/log/logger.h"
#include "log/activity_log.h"
#include "system-db/backup_context.h"
#include "system-db/system-db-data.h"
#include "system-db/system-db.h"

#include <json/value.h>

#include <algorithm>
#include <vector>

namespace {

// Only records of status complete or cached can serve as a cache base; records of any other status
// are passed over.
bool isUsableCacheBase(const SnapshotInfo &record) {
    return record.status == "complete" || record.status == "cached";
}

} // namespace

JobResponse GetBaseSnapshotJob::handle(BackupContext *context) {
    VANE_LOG(INFO, kBackupJobComponent, "Check if GetBaseSnapshotJob is done");
    BackupRestoreEvent event = context->getEventInfo();
    if (event.base_snapshot_id != 0)
        return doNext(context);

    VANE_LOG(INFO, kBackupJobComponent, "Get base snapshot from DB");
    std::vector<SnapshotInfo> records;
    if (SystemDB::getSnapshotList(event.task_uuid, records) != 0) {
        VANE_LOG(ERROR, kBackupJobComponent, "Failed to get snapshot list");
        return JOB_RESPONSE_LOCAL_ERROR;
    }

    if (event.event_type == EVENT_TYPE_CACHE_BACKUP) {
        // Sorting by descending id makes find_if return the newest usable record: with records 4
        // (complete), 7 (failed) and 6 (cached), the base is 6.
        std::sort(records.begin(), records.end(),
                  [](const SnapshotInfo &a, const SnapshotInfo &b) { return a.id > b.id; });
        auto base = std::find_if(records.begin(), records.end(), isUsableCacheBase);
        if (base == records.end()) {
            VANE_LOG(ERROR, kBackupJobComponent, "Can't find appropriate snapshot");
            Json::Value params(Json::objectValue);
            params["task_name"] = event.task_name;
            InsertActivityLog(vanenvk::LOG_PC_CACHE_BASE_SNAPSHOT_NOT_FOUND, params, false, true);
            return JOB_RESPONSE_LOCAL_ERROR;
        }
        event.base_snapshot_id = base->id;
        event.base_version_id = base->version_id;
    } else if (event.event_type == EVENT_TYPE_BACKUP) {
        // Versions the server assigned start at 1; a record without one is
        // no base, and a full backup (base version 0) builds on nothing, or
        // its image would hold only the blocks changed since that record.
        auto base = records.end();
        if (event.base_version_id >= 1)
            base = std::find_if(records.begin(), records.end(), [&](const SnapshotInfo &record) {
                return record.version_id == event.base_version_id;
            });
        if (base != records.end()) {
            // The base's count of incremental backups, plus this one, decides. A count of 19 gives
            // 20, a multiple of kIncrementalsPerFull, so this backup is forced full and no base
            // record is set. A count of 18 gives 19, and the record becomes the base.
            if ((base->cbt_version_count + 1) % kIncrementalsPerFull == 0) {
                VANE_LOG(INFO, kBackupJobComponent,
                         "Forcing full backup after %d cbt, last snapshot_id=%d",
                         kIncrementalsPerFull, static_cast<int>(base->id));
                event.force_full_backup = true;
            } else {
                event.base_snapshot_id = base->id;
            }
        }
        if (event.base_snapshot_id == 0)
            event.base_version_id = 0;
    } else {
        VANE_LOG(ERROR, kBackupJobComponent, "Not support event type");
    }
    context->setEventInfo(event);
    return doNext(context);
}

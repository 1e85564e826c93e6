/*
 * Builds and runs the chain of steps for one backup event. `buildBackupJobChain` picks the steps
 * by event type and links them by constructing each job around the one after it, so the pointer it
 * returns is the first step. `runBackupJobChain` takes that pointer into a `unique_ptr`, starts it
 * with the context through its first step's `handle`, and deletes the first step on return. A type
 * without a chain never reaches `handle`.
 */
#include "event-handlers/running-task/backup_job_chain.h"

#include "core/lib/log/logger.h"
#include "event-handlers/running-task/backup_post_hook_job.h"
#include "event-handlers/running-task/backup_pre_check_job.h"
#include "event-handlers/running-task/backup_pre_hook_job.h"
#include "event-handlers/running-task/get_base_snapshot_job.h"
#include "event-handlers/running-task/get_base_version_job.h"
#include "event-handlers/running-task/handshake_job.h"
#include "event-handlers/running-task/prepare_snapshot_db_job.h"
#include "event-handlers/running-task/prepare_snapshot_job.h"
#include "event-handlers/running-task/prepare_statistics_data_job.h"
#include "event-handlers/running-task/rotate_snapshot_db_job.h"
#include "event-handlers/running-task/rotate_snapshot_job.h"
#include "event-handlers/running-task/run_pipeline_job.h"
#include "event-handlers/running-task/update_resume_info_job.h"
#include "event-handlers/running-task/upload_device_spec_job.h"
#include "system-db/backup_context.h"
#include "system-db/system-db-data.h"

#include <memory>

Job *buildBackupJobChain(EventType type) {
    // Built from the last step to the first, each step taking its successor.
    Job *chain = nullptr;
    switch (type) {
    // A backup to the server has thirteen steps, from `BackupPreCheckJob` first to
    // `BackupPostHookJob` last.
    case EVENT_TYPE_BACKUP:
        chain = new BackupPostHookJob(nullptr);
        chain = new RunPipelineJob(chain);
        chain = new UploadDeviceSpecJob(chain);
        chain = new PrepareSnapshotJob(chain);
        chain = new PrepareSnapshotDBJob(chain);
        chain = new RotateSnapshotDBJob(chain);
        chain = new RotateSnapshotJob(chain);
        chain = new UpdateResumeInfoJob(chain);
        chain = new HandshakeJob(chain);
        chain = new GetBaseSnapshotJob(chain);
        chain = new GetBaseVersionJob(chain);
        chain = new BackupPreHookJob(chain);
        chain = new BackupPreCheckJob(chain);
        break;
    // A backup into the cache has five steps: `GetBaseSnapshotJob`, `RotateSnapshotJob`,
    // `PrepareSnapshotDBJob`, `PrepareSnapshotJob`, then `RunPipelineJob`. It has no handshake, no
    // resume info and no pre or post hooks.
    case EVENT_TYPE_CACHE_BACKUP:
        chain = new RunPipelineJob(nullptr);
        chain = new PrepareSnapshotJob(chain);
        chain = new PrepareSnapshotDBJob(chain);
        chain = new RotateSnapshotJob(chain);
        chain = new GetBaseSnapshotJob(chain);
        break;
    // A cache upload starts at `GetBaseVersionJob` and ends at `RunPipelineJob`. Statistics are
    // prepared between the snapshot and the device spec upload.
    case EVENT_TYPE_CACHE_UPLOAD:
        chain = new RunPipelineJob(nullptr);
        chain = new UploadDeviceSpecJob(chain);
        chain = new PrepareStatisticsDataJob(chain);
        chain = new PrepareSnapshotJob(chain);
        chain = new RotateSnapshotDBJob(chain);
        chain = new UpdateResumeInfoJob(chain);
        chain = new HandshakeJob(chain);
        chain = new GetBaseVersionJob(chain);
        break;
    default:
        // Running another type's event through a backup chain would register
        // a backup the server never asked for.
        VANE_LOG(ERROR, kBackupJobComponent, "No backup job chain for event type %d",
                 static_cast<int>(type));
        break;
    }
    return chain;
}

JobResponse runBackupJobChain(BackupContext *context) {
    // The `unique_ptr` deletes the first step however `handle` returns, so the caller never owns
    // the chain.
    std::unique_ptr<Job> chain(buildBackupJobChain(context->getEventInfo().event_type));
    // Null only for a type the switch has no case for; that case was already logged.
    if (!chain)
        return JOB_RESPONSE_LOCAL_ERROR;
    return chain->handle(context);
}

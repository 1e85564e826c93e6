/*
 * Copies a cached backup's stored statistics into the running task. Each cached file log entry of
 * the context's snapshot record is parsed, stamped with the current event's id and running task
 * id, and queued on UploadLogManager. Each performance counter is added to the running task's data
 * under the record's id. Entries that fail to parse or are not JSON objects are dropped silently,
 * and the chain always goes on.
 */
#include "event-handlers/running-task/prepare_statistics_data_job.h"

#include "core/lib/json/bounded_json.h"
#include "core/lib/log/logger.h"
#include "log/upload_log_manager.h"
#include "system-db/backup_context.h"
#include "system-db/backup_data_manager.h"
#include "system-db/system-db-data.h"

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <memory>
#include <string>

JobResponse PrepareStatisticsDataJob::handle(BackupContext *context) {
    VANE_LOG(INFO, kBackupJobComponent, "Prepare statistics data");
    const SnapshotInfo record = context->getSnapshotInfo();
    // Each log entry is a copy, so the record itself is left unchanged.
    for (LogData log : record.cached_file_log) {
        Json::Value arguments;
        if (!boundedjson::parse(log.event, arguments, "a cached file log entry") ||
            !arguments.isObject())
            continue;
        const BackupRestoreEvent event = context->getEventInfo();
        // Both ids are stored as 32-bit signed JSON integers.
        arguments["id"] = static_cast<Json::Int>(static_cast<int32_t>(event.id));
        arguments["running_task_id"] =
            static_cast<Json::Int>(static_cast<int32_t>(event.running_task_id));
        log.event = arguments.toStyledString();
        UploadLogManager::getInstance()->insertResultDetailLog(log);
    }
    for (const auto &counter : record.cached_file_performance_data.performance_data) {
        BackupDataManager::getInstance()->updateRunningTaskPerformanceData(
            record.id, counter.first, counter.second.time, counter.second.size);
    }
    return doNext(context);
}

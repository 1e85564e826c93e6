/*
 * Fills the service's handler tables with the daemon's concrete handler classes, which the service
 * otherwise knows only by their interfaces. Each asynchronous command gets a row in kEntries
 * holding its command type, its class name and a factory for that class. Each running-task class
 * gets one named row of its own, and the backup controller gets the image pipeline factory.
 * installDaemonHandlers hands all three to the service in one call.
 */
#include "daemon/handler_tables.h"

#include "event-handlers/async/auth_handler.h"
#include "event-handlers/async/backup_window_handler.h"
#include "event-handlers/async/check_going2_backup_handler.h"
#include "event-handlers/async/check_miss_schedule_handler.h"
#include "event-handlers/async/done_event_report_handler.h"
#include "event-handlers/async/get_log_handler.h"
#include "event-handlers/async/list_nodes_handler.h"
#include "event-handlers/async/log_report_handler.h"
#include "event-handlers/async/long_poll_handler.h"
#include "event-handlers/async/pull_event_handler.h"
#include "event-handlers/async/routine_handler.h"
#include "event-handlers/async/update_agent_handler.h"
#include "event-handlers/async/update_backup_bandwidth_handler.h"
#include "event-handlers/async/update_running_task_handler.h"
#include "event-handlers/async/update_task_handler.h"
#include "event-handlers/async/update_timezone_handler.h"
#include "event-handlers/async/upload_debug_handler.h"
#include "event-handlers/running-task/backup_handler.h"
#include "event-handlers/running-task/file-restore/file_restore_handler.h"
#include "event-handlers/running-task/image_pipeline_factory.h"
#include "event-handlers/running-task/pre_backup_handler.h"
#include "platform/mac/backup_controller.h"
#include "service/running_task_handler.h"
#include "threads/async_handler_table.h"

#include <iterator>
#include <memory>

namespace {

// One instance of this template exists per handler class, so a row stores only a function pointer.
// Each call default-constructs a new handler and hands ownership to the caller through the
// unique_ptr, so the table itself keeps no handler objects.
template <typename Handler> std::unique_ptr<AsyncHandler> makeAsync() {
    return std::make_unique<Handler>();
}

// The asynchronous commands' handler classes, in the order their types are
// matched; a row whose factory is null runs the base handler.
const AsyncHandlerTable::Entry kEntries[] = {
    {"auth", "AuthHandler", &makeAsync<AuthHandler>},
    {"long_poll", "LongPollHandler", &makeAsync<LongPollHandler>},
    {"pull_event", "PullEventHandler", &makeAsync<PullEventHandler>},
    {"update_task", "UpdateTaskHandler", &makeAsync<UpdateTaskHandler>},
    {"update_running_task", "UpdateRunningTaskHandler", &makeAsync<UpdateRunningTaskHandler>},
    {"routine", "RoutineHandler", &makeAsync<RoutineHandler>},
    {"list_nodes", "ListNodesHandler", &makeAsync<ListNodesHandler>},
    {"log_report", "LogReportHandler", &makeAsync<LogReportHandler>},
    {"update_agent", "UpdateAgentHandler", &makeAsync<UpdateAgentHandler>},
    {"get_running_task_result", "GetRunningTaskResultHandler",
     &makeAsync<GetRunningTaskResultHandler>},
    {"done_event_report", "DoneEventReportHandler", &makeAsync<DoneEventReportHandler>},
    {"get_log", "GetLogHandler", &makeAsync<GetLogHandler>},
    {"update_timezone", "UpdateTimezoneHandler", &makeAsync<UpdateTimezoneHandler>},
    {"upload_debug", "UploadDebugHandler", &makeAsync<UploadDebugHandler>},
    {"check_going_to_backup", "CheckGoing2BackupHandler", &makeAsync<CheckGoing2BackupHandler>},
    {"check_miss_schedule", "CheckMissScheduleHandler", &makeAsync<CheckMissScheduleHandler>},
    {"update_cached_setting", "UpdateCachedSettingHandler", &makeAsync<UpdateCachedSettingHandler>},
    {"backup_window", "BackupWindowHandler", &makeAsync<BackupWindowHandler>},
    {"update_backup_bandwidth", "UpdateBackupBandwidthHandler",
     &makeAsync<UpdateBackupBandwidthHandler>},
    {"shutdown", "ShutdownHandler", &makeAsync<ShutdownHandler>},
};

// One row per handler class; tests replace a class through ScopedOverride.
template <class Handler> std::unique_ptr<RunningTaskHandler> makeRunningTask() {
    // Same pattern as makeAsync, but returning the running-task interface. BackupHandler, for
    // example, yields a fresh BackupHandler seen as a RunningTaskHandler.
    return std::make_unique<Handler>();
}

// Each row pairs a class name with its factory, and the names match the class names, as in the
// asynchronous table. These rows are file-level constants, so they exist before
// installDaemonHandlers copies them into the table.
const RunningTaskHandlerTable::Entry kBackup{"BackupHandler", &makeRunningTask<BackupHandler>};
const RunningTaskHandlerTable::Entry kPreBackup{"PreBackupHandler",
                                                &makeRunningTask<PreBackupHandler>};
const RunningTaskHandlerTable::Entry kFileRestore{"FileRestoreHandler",
                                                  &makeRunningTask<FileRestoreHandler>};

} // namespace

// Each of the three steps installs into a different table, so none depends on another having run
// first.
void installDaemonHandlers() {
    // std::begin and std::end pass the whole array as one range, so a row added to kEntries is
    // installed with no other change here.
    AsyncHandlerTable::install(std::begin(kEntries), std::end(kEntries));
    // The running-task rows go in as one initializer list, so a class left out of this list has no
    // row in that table.
    RunningTaskHandlerTable::install({kBackup, kPreBackup, kFileRestore});
    // Every image's pipeline: the kernel's requests, their analysis, the stream.
    BackupController::setPipelineFactory(&makeImagePipeline);
}

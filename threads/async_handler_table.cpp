#include "threads/async_handler_table.h"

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

#include <iterator>
#include <map>
#include <mutex>

namespace {

template <typename Handler> std::unique_ptr<AsyncHandler> make() {
    return std::make_unique<Handler>();
}

// Handler classes are registered here as they are built: include the class's
// header and put `&make<ClassName>` in place of the nullptr of its row. Until
// then a row names the class that will run the type.
const AsyncHandlerTable::Entry kEntries[] = {
    {"auth", "AuthHandler", &make<AuthHandler>},
    {"long_poll", "LongPollHandler", &make<LongPollHandler>},
    {"pull_event", "PullEventHandler", &make<PullEventHandler>},
    {"update_task", "UpdateTaskHandler", &make<UpdateTaskHandler>},
    {"update_running_task", "UpdateRunningTaskHandler", &make<UpdateRunningTaskHandler>},
    {"routine", "RoutineHandler", &make<RoutineHandler>},
    {"list_nodes", "ListNodesHandler", &make<ListNodesHandler>},
    {"log_report", "LogReportHandler", &make<LogReportHandler>},
    {"update_agent", "UpdateAgentHandler", &make<UpdateAgentHandler>},
    {"get_running_task_result", "GetRunningTaskResultHandler", &make<GetRunningTaskResultHandler>},
    {"done_event_report", "DoneEventReportHandler", &make<DoneEventReportHandler>},
    {"get_log", "GetLogHandler", &make<GetLogHandler>},
    {"update_timezone", "UpdateTimezoneHandler", &make<UpdateTimezoneHandler>},
    {"upload_debug", "UploadDebugHandler", &make<UploadDebugHandler>},
    {"check_going_to_backup", "CheckGoing2BackupHandler", &make<CheckGoing2BackupHandler>},
    {"check_miss_schedule", "CheckMissScheduleHandler", &make<CheckMissScheduleHandler>},
    {"update_cached_setting", "UpdateCachedSettingHandler", &make<UpdateCachedSettingHandler>},
    {"backup_window", "BackupWindowHandler", &make<BackupWindowHandler>},
    {"update_backup_bandwidth", "UpdateBackupBandwidthHandler",
     &make<UpdateBackupBandwidthHandler>},
    {"shutdown", "ShutdownHandler", &make<ShutdownHandler>},
};

std::mutex g_overrideMutex;
std::map<std::string, std::function<std::unique_ptr<AsyncHandler>()>> g_overrides;

} // namespace

const AsyncHandlerTable::Entry *AsyncHandlerTable::begin() {
    return std::begin(kEntries);
}

const AsyncHandlerTable::Entry *AsyncHandlerTable::end() {
    return std::end(kEntries);
}

const AsyncHandlerTable::Entry *AsyncHandlerTable::find(const std::string &type) {
    for (const Entry *entry = begin(); entry != end(); ++entry) {
        if (type == entry->type) {
            return entry;
        }
    }
    return nullptr;
}

std::unique_ptr<AsyncHandler> AsyncHandlerTable::create(const std::string &type) {
    const Entry *entry = find(type);
    if (entry == nullptr) {
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(g_overrideMutex);
        auto it = g_overrides.find(type);
        if (it != g_overrides.end()) {
            return it->second();
        }
    }
    return entry->create != nullptr ? entry->create() : std::make_unique<AsyncHandler>();
}

AsyncHandlerTable::ScopedOverride::ScopedOverride(
    std::string type, std::function<std::unique_ptr<AsyncHandler>()> factory)
    : m_type(std::move(type)) {
    std::lock_guard<std::mutex> lock(g_overrideMutex);
    g_overrides[m_type] = std::move(factory);
}

AsyncHandlerTable::ScopedOverride::~ScopedOverride() {
    std::lock_guard<std::mutex> lock(g_overrideMutex);
    g_overrides.erase(m_type);
}

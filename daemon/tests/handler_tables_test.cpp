/*
 * Checks the handler tables that installDaemonHandlers fills. The running-task table must build a
 * backup handler for each of the three backup event types, a pre-backup handler that reports its
 * step done, and a file-restore handler for restores. The async command table must list exactly
 * these twenty types, in this order and with these class names, and build a handler for each one.
 * For a type it does not list, it must return null.
 */
#include "daemon/handler_tables.h"

#include "event-handlers/running-task/backup_handler.h"
#include "event-handlers/running-task/file-restore/file_restore_handler.h"
#include "event-handlers/running-task/pre_backup_handler.h"
#include "service/backup_restore_event_list.h"
#include "service/running_task_handler.h"
#include "threads/async_handler_table.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// The tables as the daemon's entry point fills them.
class HandlerTableTest : public ::testing::Test {
protected:
    void SetUp() override { installDaemonHandlers(); }
};

// A restore whose handler is not built yet is parked, never lost; backups
// of every kind and the pre-backup step have theirs, which report a
// pre-backup step done.
TEST_F(HandlerTableTest, BackupEventsRunTheBackupHandlerAndPreBackupStepsAreDone) {
    for (EventType type : {EVENT_TYPE_BACKUP, EVENT_TYPE_CACHE_BACKUP, EVENT_TYPE_CACHE_UPLOAD}) {
        const std::unique_ptr<RunningTaskHandler> handler = RunningTaskHandlerTable::create(type);
        // dynamic_cast gives null when the handler is of another class, so this checks the
        // concrete class built. Streaming the type names the failing event in the message.
        EXPECT_NE(dynamic_cast<BackupHandler *>(handler.get()), nullptr) << type;
    }
    const std::unique_ptr<RunningTaskHandler> pre =
        RunningTaskHandlerTable::create(EVENT_TYPE_PRE_BACKUP);
    ASSERT_NE(dynamic_cast<PreBackupHandler *>(pre.get()), nullptr);
    // A default event with only its type set: the pre-backup handler must answer EVENT_ACTION_DONE
    // with nothing else filled in.
    BackupRestoreEvent event;
    event.event_type = EVENT_TYPE_PRE_BACKUP;
    EXPECT_EQ(pre->handle(event), EVENT_ACTION_DONE);
}

TEST_F(HandlerTableTest, RestoresRunTheFileRestoreHandler) {
    const std::unique_ptr<RunningTaskHandler> handler =
        RunningTaskHandlerTable::create(EVENT_TYPE_RESTORE);
    EXPECT_NE(dynamic_cast<FileRestoreHandler *>(handler.get()), nullptr);
}

TEST_F(HandlerTableTest, NamesTheHandlerClassOfEveryCommandType) {
    // The entries in table order. The vector comparison below fails on any entry that is missing,
    // extra, renamed or moved.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"auth", "AuthHandler"},
        {"long_poll", "LongPollHandler"},
        {"pull_event", "PullEventHandler"},
        {"update_task", "UpdateTaskHandler"},
        {"update_running_task", "UpdateRunningTaskHandler"},
        {"routine", "RoutineHandler"},
        {"list_nodes", "ListNodesHandler"},
        {"log_report", "LogReportHandler"},
        {"update_agent", "UpdateAgentHandler"},
        {"get_running_task_result", "GetRunningTaskResultHandler"},
        {"done_event_report", "DoneEventReportHandler"},
        {"get_log", "GetLogHandler"},
        {"update_timezone", "UpdateTimezoneHandler"},
        {"upload_debug", "UploadDebugHandler"},
        {"check_going_to_backup", "CheckGoing2BackupHandler"},
        {"check_miss_schedule", "CheckMissScheduleHandler"},
        {"update_cached_setting", "UpdateCachedSettingHandler"},
        {"backup_window", "BackupWindowHandler"},
        {"update_backup_bandwidth", "UpdateBackupBandwidthHandler"},
        {"shutdown", "ShutdownHandler"},
    };
    std::vector<std::pair<std::string, std::string>> table;
    // Walks the table from begin to end in its stored order, so that the order and count are
    // checked, not just the names.
    for (auto *entry = AsyncHandlerTable::begin(); entry != AsyncHandlerTable::end(); ++entry) {
        table.emplace_back(entry->type, entry->className);
        // A type the table lists but cannot build a handler for fails here.
        EXPECT_NE(AsyncHandlerTable::create(entry->type), nullptr) << entry->type;
    }
    EXPECT_EQ(table, expected);
    // A type the table does not list gets null, not a default handler.
    EXPECT_EQ(AsyncHandlerTable::create("get_notification"), nullptr);
    EXPECT_EQ(AsyncHandlerTable::create("Shutdown"), nullptr) << "types match byte for byte";
}

} // namespace

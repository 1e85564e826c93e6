/*
 * Step 4 only creates backup_restore_event_table in the system database and leaves every existing
 * table as it is.
 */
#include "updater/agent_updater_v4.h"

namespace {

// IF NOT EXISTS keeps an existing table of that name unchanged. The table has 23 columns, the
// count the test checks. Because id is INTEGER PRIMARY KEY ON CONFLICT REPLACE, an insert with an
// id already present replaces that row.
const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS system_db.backup_restore_event_table ("
    "id INTEGER PRIMARY KEY ON CONFLICT REPLACE, running_task_id INTEGER NOT NULL, "
    "task_id INTEGER NOT NULL, task_uuid VARCHAR NOT NULL, result_id INTEGER NOT NULL, "
    "running_task_status INTEGER NOT NULL, running_task_error_code INTEGER NOT NULL, "
    "task_name VARCHAR NOT NULL, event_type INTEGER NOT NULL, next_retry_time INTEGER NOT NULL, "
    "snapshot_id INTEGER NOT NULL, base_snapshot_id INTEGER NOT NULL, version_id INTEGER NOT NULL, "
    "base_version_id INTEGER NOT NULL, resume_info VARCHAR NOT NULL, trigger_type INTEGER NOT "
    "NULL, "
    "trigger_event INTEGER NOT NULL, data_format INTEGER NOT NULL, encryption INTEGER NOT NULL, "
    "total_size INTEGER NOT NULL, current_size INTEGER NOT NULL, destination VARCHAR NOT NULL, "
    "conflict_handle VARCHAR NOT NULL);";

} // namespace

AgentUpdaterV4::AgentUpdaterV4(const std::string &workingSpace, const std::string &systemDb,
                               const std::string &logDb)
    : AgentUpdaterStep(4, kSchema, workingSpace, systemDb, logDb) {}

int AgentUpdaterV4::UpdateSystemDBSchema() {
    return RunSchemaChange();
}

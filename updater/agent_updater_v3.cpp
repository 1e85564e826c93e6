/*
 * Step 3 adds three link columns to connection_table, replaces task_table with an empty table that
 * has backup_external and last_backup_success_time, drops cbt_table, and rebuilds snapshot_table
 * with base_snapshot_id and status, all run through RunSchemaChange.
 */
#include "updater/agent_updater_v3.h"

namespace {

// task_table is dropped and not copied, so no task row survives this step; the test expects a
// count of 0 after the chain. snapshot_table rows are copied with base_snapshot_id 0 and status
// '', because status is NOT NULL with no default. cbt_table is dropped and not created again here.
// The three connection_table columns have defaults, so ALTER TABLE can add them to a table that
// already has rows.
const char kSchema[] =
    "ALTER TABLE system_db.connection_table ADD conn_mode INTEGER DEFAULT 0;"
    "ALTER TABLE system_db.connection_table ADD ssl_allow_untrust INTEGER DEFAULT 1;"
    "ALTER TABLE system_db.connection_table ADD ssl_signature TEXT DEFAULT '';"
    "DROP TABLE IF EXISTS system_db.cbt_table;"
    "DROP TABLE IF EXISTS system_db.task_table;"
    "CREATE TABLE IF NOT EXISTS system_db.task_table ("
    "id INTEGER PRIMARY KEY ON CONFLICT REPLACE, name VARCHAR NOT NULL, task_uuid VARCHAR NOT "
    "NULL, "
    "enabled INTEGER NOT NULL, source_type INTEGER NOT NULL, custom_volume VARCHAR NOT NULL, "
    "backup_external INTEGER NOT NULL, trigger_type INTEGER NOT NULL, compression INTEGER NOT "
    "NULL, "
    "encryption INTEGER NOT NULL, schedule_content VARCHAR NOT NULL, app_aware_bkp INTEGER NOT "
    "NULL, "
    "last_backup_success_time INTEGER NOT NULL);"
    "ALTER TABLE system_db.snapshot_table RENAME TO snapshot_table_old;"
    "CREATE TABLE IF NOT EXISTS system_db.snapshot_table ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, task_id INTEGER NOT NULL, qv_id VARCHAR NOT NULL, "
    "task_uuid VARCHAR NOT NULL, version_id INTEGER DEFAULT 0, base_version_id INTEGER DEFAULT 0, "
    "base_snapshot_id INTEGER DEFAULT 0, create_time INTEGER DEFAULT 0, error INTEGER DEFAULT 0, "
    "status VARCHAR NOT NULL, content TEXT DEFAULT '');"
    "INSERT INTO system_db.snapshot_table (id, task_id, qv_id, task_uuid, version_id, "
    "base_version_id, base_snapshot_id, create_time, error, status, content) "
    "SELECT id, task_id, qv_id, task_uuid, version_id, base_version_id, 0, create_time, error, '', "
    "content FROM system_db.snapshot_table_old;"
    "DROP TABLE system_db.snapshot_table_old;";

} // namespace

// Step number 3 means the base class expects release 3 and writes release 4.
AgentUpdaterV3::AgentUpdaterV3(const std::string &workingSpace, const std::string &systemDb,
                               const std::string &logDb)
    : AgentUpdaterStep(3, kSchema, workingSpace, systemDb, logDb) {}

int AgentUpdaterV3::UpdateSystemDBSchema() {
    return RunSchemaChange();
}

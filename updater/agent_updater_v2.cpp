/*
 * Step 2 of the chain rebuilds task_table and snapshot_table so that each gains a NOT NULL
 * task_uuid column, and recreates cbt_table with more columns. The statement text is handed to the
 * base class's RunSchemaChange, which runs it in one transaction, so a failing statement leaves
 * the system database unchanged. Every table name carries the system_db prefix under which the
 * base class attaches the system database.
 */
#include "updater/agent_updater_v2.h"

namespace {

// SQLite's ALTER TABLE cannot add a NOT NULL column without a default, so each table is renamed,
// recreated and refilled, with '' as task_uuid for old rows. The renames must come before the
// CREATE TABLE IF NOT EXISTS statements, which would otherwise find the old tables and do nothing.
// cbt_table is dropped and recreated empty, so its rows are not kept. The copy reads app_aware_bkp
// from task_table_old, so step 1 must already have run.
const char kSchema[] =
    "ALTER TABLE system_db.task_table RENAME TO task_table_old;"
    "ALTER TABLE system_db.snapshot_table RENAME TO snapshot_table_old;"
    "DROP TABLE IF EXISTS system_db.cbt_table;"
    "CREATE TABLE IF NOT EXISTS system_db.task_table ("
    "id INTEGER PRIMARY KEY ON CONFLICT REPLACE, name VARCHAR NOT NULL, task_uuid VARCHAR NOT "
    "NULL, "
    "enabled INTEGER NOT NULL, source_type INTEGER NOT NULL, custom_volume VARCHAR NOT NULL, "
    "trigger_type INTEGER NOT NULL, compression INTEGER NOT NULL, encryption INTEGER NOT NULL, "
    "schedule_content VARCHAR NOT NULL, app_aware_bkp INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS system_db.snapshot_table ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, task_id INTEGER NOT NULL, qv_id VARCHAR NOT NULL, "
    "task_uuid VARCHAR NOT NULL, version_id INTEGER DEFAULT 0, base_version_id INTEGER DEFAULT 0, "
    "create_time INTEGER DEFAULT 0, error INTEGER DEFAULT 0, content TEXT DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS system_db.cbt_table ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, version_id INTEGER, task_uuid VARCHAR, "
    "volume TEXT DEFAULT '', is_pre INTEGER, path TEXT DEFAULT '');"
    "INSERT INTO system_db.task_table (id, name, task_uuid, enabled, source_type, custom_volume, "
    "trigger_type, compression, encryption, schedule_content, app_aware_bkp) "
    "SELECT id, name, '', enabled, source_type, custom_volume, trigger_type, compression, "
    "encryption, schedule_content, app_aware_bkp FROM system_db.task_table_old;"
    "INSERT INTO system_db.snapshot_table (id, task_id, qv_id, task_uuid, version_id, "
    "base_version_id, create_time, error, content) "
    "SELECT id, task_id, qv_id, '', version_id, base_version_id, create_time, error, content "
    "FROM system_db.snapshot_table_old;"
    "DROP TABLE system_db.task_table_old;"
    "DROP TABLE system_db.snapshot_table_old;";

} // namespace

AgentUpdaterV2::AgentUpdaterV2(const std::string &workingSpace, const std::string &systemDb,
                               const std::string &logDb)
    : AgentUpdaterStep(2, kSchema, workingSpace, systemDb, logDb) {}

// Gives the step's statements to the base class unchanged; the result is 0 on success and -1 on
// failure.
int AgentUpdaterV2::UpdateSystemDBSchema() {
    return RunSchemaChange();
}

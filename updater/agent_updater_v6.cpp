/*
 * Step 6 adds three integer columns to task_table, each NOT NULL with default 0. SQLite needs that
 * default to add a NOT NULL column with ALTER TABLE.
 */
#include "updater/agent_updater_v6.h"

namespace {

const char kSchema[] =
    "ALTER TABLE system_db.task_table ADD windows_working_state INTEGER NOT NULL default 0;"
    "ALTER TABLE system_db.task_table ADD shutdown_after_complete INTEGER NOT NULL default 0;"
    "ALTER TABLE system_db.task_table ADD wake_up INTEGER NOT NULL default 0;";

} // namespace

AgentUpdaterV6::AgentUpdaterV6(const std::string &workingSpace, const std::string &systemDb,
                               const std::string &logDb)
    : AgentUpdaterStep(6, kSchema, workingSpace, systemDb, logDb) {}

int AgentUpdaterV6::UpdateSystemDBSchema() {
    return RunSchemaChange();
}

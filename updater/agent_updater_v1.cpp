/*
 * Step 1 of the upgrade chain adds app_aware_bkp to task_table with default 0 and inserts
 * release_version '2' into system_table, both run through the base class's RunSchemaChange.
 */
#include "updater/agent_updater_v1.h"

namespace {

const char kSchema[] =
    "ALTER TABLE system_db.task_table ADD app_aware_bkp INTEGER NOT NULL default 0;"
    "INSERT OR IGNORE INTO system_db.system_table (key, value) VALUES ('release_version', '2');";

} // namespace

AgentUpdaterV1::AgentUpdaterV1(const std::string &workingSpace, const std::string &systemDb,
                               const std::string &logDb)
    : AgentUpdaterStep(1, kSchema, workingSpace, systemDb, logDb) {}

int AgentUpdaterV1::UpdateSystemDBSchema() {
    return RunSchemaChange();
}

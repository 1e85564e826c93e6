/*
 * Step 7 adds backup_type, NOT NULL with default 0, to task_table, where it becomes the last
 * column.
 */
#include "updater/agent_updater_v7.h"

namespace {

const char kSchema[] =
    "ALTER TABLE system_db.task_table ADD backup_type INTEGER NOT NULL default 0;";

} // namespace

AgentUpdaterV7::AgentUpdaterV7(const std::string &workingSpace, const std::string &systemDb,
                               const std::string &logDb)
    : AgentUpdaterStep(7, kSchema, workingSpace, systemDb, logDb) {}

int AgentUpdaterV7::UpdateSystemDBSchema() {
    return RunSchemaChange();
}

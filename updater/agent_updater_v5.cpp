/*
 * Step 5 adds pre_post_script_setting and backup_cache_content to task_table. Each is NOT NULL
 * with a default, so existing rows are filled with that default.
 */
#include "updater/agent_updater_v5.h"

namespace {

const char kSchema[] =
    "ALTER TABLE system_db.task_table ADD pre_post_script_setting VARCHAR NOT NULL default 'null';"
    "ALTER TABLE system_db.task_table ADD backup_cache_content VARCHAR NOT NULL default "
    "'{\"cached_enabled\":false}';";

} // namespace

AgentUpdaterV5::AgentUpdaterV5(const std::string &workingSpace, const std::string &systemDb,
                               const std::string &logDb)
    : AgentUpdaterStep(5, kSchema, workingSpace, systemDb, logDb) {}

int AgentUpdaterV5::UpdateSystemDBSchema() {
    return RunSchemaChange();
}

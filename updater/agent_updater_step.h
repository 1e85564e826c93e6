#pragma once

#include "updater/agent_updater_base.h"

#include <string>

// What every step of the chain does: open a scratch database with both
// database copies attached ("system_db", "log_db"), read the release from the
// activity-log database, change the system database's schema when the step
// has a change, and write the next release into both databases.
class AgentUpdaterStep : public AgentUpdaterBase {
public:
    int Open();
    void Close();
    // The release in log_db.config_table, or -1.
    int GetCurrentVersion();
    int UpdateDBVersion();
    int Update() override;

protected:
    // Step n takes release n to n + 1. `schema` holds the statements of the
    // schema change without the transaction around them; null for a step
    // without a change.
    AgentUpdaterStep(int step, const char *schema, const std::string &workingSpace,
                     const std::string &systemDb, const std::string &logDb);

    // Runs the schema change in one transaction: 0 or -1.
    int RunSchemaChange();

    std::string m_workingSpace;
    std::string m_systemDb;
    std::string m_logDb;

private:
    int m_step;
    const char *m_schema;
};

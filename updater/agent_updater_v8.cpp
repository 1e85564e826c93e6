/*
 * Step 8 of the chain: it is built with an empty schema text and the extra reserved string, and
 * forwards UpdateSystemDBSchema to RunSchemaChange.
 */
#include "updater/agent_updater_v8.h"

AgentUpdaterV8::AgentUpdaterV8(const std::string &workingSpace, const std::string &systemDb,
                               const std::string &logDb, const std::string &reserved)
    : AgentUpdaterStep(8, "", workingSpace, systemDb, logDb), m_reserved(reserved) {}

int AgentUpdaterV8::UpdateSystemDBSchema() {
    return RunSchemaChange();
}

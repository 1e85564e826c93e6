/*
 * Step 9 of the chain. Its null schema marks a step without a schema change.
 */
#include "updater/agent_updater_v9.h"

AgentUpdaterV9::AgentUpdaterV9(const std::string &workingSpace, const std::string &systemDb,
                               const std::string &logDb)
    : AgentUpdaterStep(9, nullptr, workingSpace, systemDb, logDb) {}

#pragma once

#include "updater/agent_updater_step.h"

#include <string>

// Raises the databases from release 2 to release 3.
class AgentUpdaterV2 : public AgentUpdaterStep {
public:
    AgentUpdaterV2(const std::string &workingSpace, const std::string &systemDb,
                   const std::string &logDb);

    // The step's change of the system database's schema: 0 or -1.
    int UpdateSystemDBSchema();
};

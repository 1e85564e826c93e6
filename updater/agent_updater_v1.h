#pragma once

#include "updater/agent_updater_step.h"

#include <string>

// Raises the databases from release 1 to release 2.
class AgentUpdaterV1 : public AgentUpdaterStep {
public:
    AgentUpdaterV1(const std::string &workingSpace, const std::string &systemDb,
                   const std::string &logDb);

    // The step's change of the system database's schema: 0 or -1.
    int UpdateSystemDBSchema();
};

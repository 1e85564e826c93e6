#pragma once

#include "updater/agent_updater_step.h"

#include <string>

// Raises the databases from release 6 to release 7.
class AgentUpdaterV6 : public AgentUpdaterStep {
public:
    AgentUpdaterV6(const std::string &workingSpace, const std::string &systemDb,
                   const std::string &logDb);

    // The step's change of the system database's schema: 0 or -1.
    int UpdateSystemDBSchema();
};

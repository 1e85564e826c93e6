#pragma once

#include "updater/agent_updater_step.h"

#include <string>

// Raises the databases from release 7 to release 8.
class AgentUpdaterV7 : public AgentUpdaterStep {
public:
    AgentUpdaterV7(const std::string &workingSpace, const std::string &systemDb,
                   const std::string &logDb);

    // The step's change of the system database's schema: 0 or -1.
    int UpdateSystemDBSchema();
};

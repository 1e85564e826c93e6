#pragma once

#include "updater/agent_updater_step.h"

#include <string>

// Raises the databases from release 4 to release 5.
class AgentUpdaterV4 : public AgentUpdaterStep {
public:
    AgentUpdaterV4(const std::string &workingSpace, const std::string &systemDb,
                   const std::string &logDb);

    // The step's change of the system database's schema: 0 or -1.
    int UpdateSystemDBSchema();
};

#pragma once

#include "updater/agent_updater_step.h"

#include <string>

// Raises the databases from release 9 to release 10.
class AgentUpdaterV9 : public AgentUpdaterStep {
public:
    AgentUpdaterV9(const std::string &workingSpace, const std::string &systemDb,
                   const std::string &logDb);
};

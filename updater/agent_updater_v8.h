#pragma once

#include "updater/agent_updater_step.h"

#include <string>

// Raises the databases from release 8 to release 9.
class AgentUpdaterV8 : public AgentUpdaterStep {
public:
    AgentUpdaterV8(const std::string &workingSpace, const std::string &systemDb,
                   const std::string &logDb, const std::string &reserved);

    // The step's change of the system database's schema: 0 or -1.
    int UpdateSystemDBSchema();

private:
    std::string m_reserved;
};

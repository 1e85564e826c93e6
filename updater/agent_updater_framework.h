#pragma once

#include "updater/agent_updater_base.h"

#include <memory>
#include <vector>

// The chain of upgrade steps, run in the order they were added.
class AgentUpdaterFramework {
public:
    AgentUpdaterFramework() = default;
    AgentUpdaterFramework(const AgentUpdaterFramework &) = delete;
    AgentUpdaterFramework &operator=(const AgentUpdaterFramework &) = delete;

    // Appends the step and takes ownership of it.
    void Add(AgentUpdaterBase *step);
    // Runs every step; the first non-zero result stops the chain and is returned.
    int DoUpdate();

private:
    std::vector<std::unique_ptr<AgentUpdaterBase>> m_steps;
};

/*
 * Owns the upgrade steps and runs them in the order they were added, stopping at the first
 * failure.
 */
#include "updater/agent_updater_framework.h"

#include "core/lib/log/logger.h"

void AgentUpdaterFramework::Add(AgentUpdaterBase *step) {
    // The unique_ptr frees each step when the chain is destroyed.
    m_steps.emplace_back(step);
}

int AgentUpdaterFramework::DoUpdate() {
    for (const std::unique_ptr<AgentUpdaterBase> &step : m_steps) {
        int result = step->Update();
        if (result != 0) {
            VANE_LOG(ERROR, "updater", "Failed to update agent, %d", result);
            return result;
        }
    }
    return 0;
}

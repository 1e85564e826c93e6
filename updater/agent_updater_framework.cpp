#include "updater/agent_updater_framework.h"

#include "core/lib/log/logger.h"

void AgentUpdaterFramework::Add(AgentUpdaterBase *step) {
    m_steps.emplace_back(step);
}

int AgentUpdaterFramework::DoUpdate() {
    for (const std::unique_ptr<AgentUpdaterBase> &step : m_steps) {
        int result = step->Update();
        if (result != 0) {
            Logger::LogMsg(3, "updater", "[ERROR] %s (%d): Failed to update agent, %d\n", __FILE__,
                           __LINE__, result);
            return result;
        }
    }
    return 0;
}

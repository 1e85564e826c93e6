#pragma once

namespace vanenvk {

// The system event that started an event-triggered backup, stored in an
// event's trigger_event and written by the daemon under "trigger_event".
enum AgentTriggerEvent : int {
    AGENT_TRIGGER_NONE = 0,
    AGENT_TRIGGER_SCREEN_LOCK = 1,
    AGENT_TRIGGER_SIGN_OUT = 2,
    AGENT_TRIGGER_STARTUP = 3,
};

// Why a backup event exists, stored in an event's trigger_type. Events made
// from the server's running tasks carry whatever value the server gives, so
// a variable of this type may hold values not named here.
enum AgentTaskTriggerType : int {
    AGENT_TASK_TRIGGER_NONE = 0,
    AGENT_TASK_TRIGGER_SCHEDULE = 2,
    AGENT_TASK_TRIGGER_SYSTEM_EVENT = 3,
    AGENT_TASK_TRIGGER_CONTINUOUS = 4,
};

} // namespace vanenvk

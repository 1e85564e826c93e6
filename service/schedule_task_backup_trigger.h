#pragma once

#include "shared-struct/agent_trigger.h"
#include "system-db/system-db-data.h"

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <utility>

// The worker thread that turns schedules into backup events: once a minute
// it matches each task's weekly schedule against the server's wall clock,
// every five seconds it looks for tasks that back up continuously. The
// thread manager runs one per start of the workers.
class ScheduleTaskBackupTrigger {
public:
    // A task found due, and why.
    typedef std::pair<TaskInfo, vanenvk::AgentTaskTriggerType> Candidate;

    static constexpr int kDefaultDisconnectTimeout = 1800;

    // `disconnectTimeout` reads the disconnect time-out when the thread
    // starts; null reads the default.
    explicit ScheduleTaskBackupTrigger(int (*disconnectTimeout)() = nullptr);
    virtual ~ScheduleTaskBackupTrigger() = default;
    ScheduleTaskBackupTrigger(const ScheduleTaskBackupTrigger &) = delete;
    ScheduleTaskBackupTrigger &operator=(const ScheduleTaskBackupTrigger &) = delete;

    // The thread body: returns when the service abort flag is set or stop()
    // was called.
    void run();
    // Makes run return at its next pass, without waiting out its pause.
    void stop();

    // 0, or -1 when the server's date is not known.
    int findNeedTriggeredSchedTask(std::list<Candidate> &out);
    // Always 0.
    int findNeedTriggeredContinuousTask(std::list<Candidate> &out);
    bool checkTaskScheduleMatch(int weekday, int hour, int minute, const TaskInfo &task);
    bool checkTaskContinuousOnlineMatch(const TaskInfo &task);

protected:
    // The one-second pause between two passes; ends early on stop().
    virtual void pause();
    bool stopRequested();

private:
    int (*m_readDisconnectTimeout)();
    int m_disconnectTimeout = kDefaultDisconnectTimeout;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
};

#pragma once

#include "threads/async_handler.h"
#include "threads/timeout_checker.h"

// A loop of the server session that lives as long as the link, run on the
// worker that took its "routine" command.
class Runner {
public:
    explicit Runner(int workerId) : m_workerId(workerId) {}
    virtual ~Runner() = default;
    Runner(const Runner &) = delete;
    Runner &operator=(const Runner &) = delete;

    // Returns when the loop ends.
    virtual void run() = 0;

protected:
    // Sleeps `seconds` in steps of one, ending early on the service abort.
    static void sleepFor(int seconds);

    int m_workerId;
};

// Tells the server every few seconds that the agent is alive, slower while
// requests fail.
class HeartBeatRunner : public Runner {
public:
    using Runner::Runner;
    void run() override;
};

// Logs in with the stored token every minute and, after each success, queues
// the other session loops again.
class AuthByTokenRunner : public Runner {
public:
    explicit AuthByTokenRunner(int workerId) : Runner(workerId), m_timezoneChecker(3600) {}
    void run() override;
    void pushRoutineEvent();

private:
    TimeoutChecker m_timezoneChecker;
};

// The "routine" command: {"subaction": "heart_beat"} or "auth_by_token".
class RoutineHandler : public AsyncHandler {
public:
    // 0 when the loop ended, -1 for an unknown subaction.
    int handle(const AsyncEvent &event) override;

private:
    Runner *m_runner = nullptr;
};

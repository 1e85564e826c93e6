#pragma once

#include <condition_variable>

class MutexLockWrapper;

// A condition variable paired with a MutexLockWrapper. Wake-ups may be spurious
// and a Signal with no waiter is lost: callers test their condition in a loop
// before and after Wait.
class ConditionVariableWrapper {
public:
    ConditionVariableWrapper() = default;
    ConditionVariableWrapper(const ConditionVariableWrapper &) = delete;
    ConditionVariableWrapper &operator=(const ConditionVariableWrapper &) = delete;

    // The caller holds the mutex; it is released while sleeping and held again
    // on return. Always 0.
    int Wait(MutexLockWrapper &mutex);
    // Wakes one waiter; always 0.
    int Signal();
    // Wakes every waiter; always 0.
    int Broadcast();

private:
    std::condition_variable m_cond;
};

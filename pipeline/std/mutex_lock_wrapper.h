#pragma once

#include <mutex>

class ConditionVariableWrapper;

// A non-recursive mutex behind explicit Lock/UnLock calls, for code that holds
// it across several statements or pairs it with a ConditionVariableWrapper.
class MutexLockWrapper {
public:
    MutexLockWrapper() = default;
    MutexLockWrapper(const MutexLockWrapper &) = delete;
    MutexLockWrapper &operator=(const MutexLockWrapper &) = delete;

    // Blocks until the mutex is held; always 0.
    int Lock();
    void UnLock();
    MutexLockWrapper &ReturnMutex() { return *this; }

private:
    friend class ConditionVariableWrapper;
    std::mutex m_mutex;
};

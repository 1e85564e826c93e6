#include "pipeline/std/condition_variable_wrapper.h"

#include "pipeline/std/mutex_lock_wrapper.h"

int ConditionVariableWrapper::Wait(MutexLockWrapper &mutex) {
    // The caller already owns the mutex: adopt it for the wait and hand it back
    // still locked.
    std::unique_lock<std::mutex> lock(mutex.ReturnMutex().m_mutex, std::adopt_lock);
    m_cond.wait(lock);
    lock.release();
    return 0;
}

int ConditionVariableWrapper::Signal() {
    m_cond.notify_one();
    return 0;
}

int ConditionVariableWrapper::Broadcast() {
    m_cond.notify_all();
    return 0;
}

/*
 * Lock and UnLock pass straight to the held std::mutex.
 */
#include "pipeline/std/mutex_lock_wrapper.h"

int MutexLockWrapper::Lock() {
    m_mutex.lock();
    return 0;
}

void MutexLockWrapper::UnLock() {
    m_mutex.unlock();
}

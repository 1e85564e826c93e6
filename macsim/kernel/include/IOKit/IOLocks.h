#pragma once

// A plain kernel mutex. Not recursive; the holder must not sleep or free
// memory the caller could wait on while holding it.
struct IOLock;

IOLock *IOLockAlloc();
void IOLockFree(IOLock *lock);
void IOLockLock(IOLock *lock);
bool IOLockTryLock(IOLock *lock);
void IOLockUnlock(IOLock *lock);

#pragma once

#include <libkern/OSTypes.h>

// A plain kernel mutex. Not recursive; the holder must not sleep or free
// memory the caller could wait on while holding it.
struct IOLock;

// A point in the kernel's time base (nanoseconds of uptime here), as
// clock_interval_to_deadline gives it.
typedef UInt64 AbsoluteTime;

// How a sleep may be interrupted, and how it ended.
#define THREAD_UNINT 0
#define THREAD_INTERRUPTIBLE 1
#define THREAD_AWAKENED 0
#define THREAD_TIMED_OUT 1

IOLock *IOLockAlloc();
void IOLockFree(IOLock *lock);
void IOLockLock(IOLock *lock);
bool IOLockTryLock(IOLock *lock);
void IOLockUnlock(IOLock *lock);

// Called with the lock held: releases it, sleeps until IOLockWakeup is called
// on the lock or the deadline passes, and takes the lock again before it
// returns THREAD_AWAKENED or THREAD_TIMED_OUT. A wakeup may end the sleeps
// of other events on the same lock too, so the caller re-checks what it waits
// for. The wait goes through the simulated machine's clock, as IOSleep does.
int IOLockSleepDeadline(IOLock *lock, void *event, AbsoluteTime deadline, UInt32 interType);
// Wakes the threads sleeping on `event` of the lock. Called with the lock
// held, it cannot fall between a sleeper's check and its sleep; without it, such
// a sleeper may sleep on until its deadline.
void IOLockWakeup(IOLock *lock, void *event, bool oneThread);

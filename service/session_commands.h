#pragma once

// Fixed sets of asynchronous commands queued at moments of the server session.

// Sets the status to idle and queues the session loops (heart beat, token
// re-authentication, backup window), then wakes a worker. A loop that already
// waits or runs is not queued again. Always 0.
int StartBackupProcedure();
// Queues the requests for what the daemon may have missed, then wakes a worker.
void pushInitEvent();
// Queues the server's check of which task is about to back up, unless one
// waits or runs. Always 0.
int checkGoing2Backup(bool fromHibernation);
// Queues the server's check for a scheduled backup missed while the Mac was
// off or asleep, when a next backup time is known and no check waits or
// runs. Always 0.
int checkMissSchedule();

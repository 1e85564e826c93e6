#pragma once

#include "event-handlers/running-task/job.h"
#include "system-db/event_type.h"

// The chain of steps of one run of a backup event of that type, first step
// first; the caller deletes it through its first step. Null (logged) for a
// type that is not a backup to the server, into the cache or a cache upload.
Job *buildBackupJobChain(EventType type);

// One run of the context's event: builds the chain of its type, runs it and
// deletes it. A type without a chain gives JOB_RESPONSE_LOCAL_ERROR.
JobResponse runBackupJobChain(BackupContext *context);

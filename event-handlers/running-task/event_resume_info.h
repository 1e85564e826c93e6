#pragma once

class BackupRestoreEvent;

// The lookup of an event's running task on the server, which copies what a
// resumed run needs into the event: 0; -7 when the server refused; -49 or -51
// when the running task is not known; another negative code when the request
// failed. The server's running-task lookup unless replaced (tests do).
typedef int (*EventResumeInfoLookup)(BackupRestoreEvent &event);
void setEventResumeInfoLookup(EventResumeInfoLookup lookup);
int lookUpEventResumeInfo(BackupRestoreEvent &event);

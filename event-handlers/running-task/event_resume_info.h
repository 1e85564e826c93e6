#pragma once

#include <functional>

class BackupRestoreEvent;

// The lookup of an event's running task on the server, which copies what a
// resumed run needs into the event: 0; -7 when the server refused; -49 or -51
// when the running task is not known; another negative code when the request
// failed. Backups and restores both ask through it: the server's running-task
// lookup unless replaced (tests do); empty, a lookup fails as a request that
// did not reach the server.
using EventResumeInfoLookup = std::function<int(BackupRestoreEvent &)>;
void setEventResumeInfoLookup(EventResumeInfoLookup lookup);
int lookUpEventResumeInfo(BackupRestoreEvent &event);

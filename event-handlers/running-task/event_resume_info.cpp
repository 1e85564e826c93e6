/*
 * Holds the process-wide function that fills an event with resume info, replaceable through
 * setEventResumeInfoLookup. A lookup copies the function under the mutex and calls it outside, so
 * a slow request blocks no replacement, and a replacement made during a call does not affect that
 * call.
 */
#include "event-handlers/running-task/event_resume_info.h"

#include "core/lib/log/logger.h"
#include "event-handlers/running-task/job.h"
#include "lib/channel/channel_status.h"
#include "service/running_task.h"

#include <mutex>

namespace {

// The server's running task, unless a test put something else in its place.
std::mutex g_lookupMutex;
EventResumeInfoLookup g_lookup = &getEventResumeInfo;

} // namespace

void setEventResumeInfoLookup(EventResumeInfoLookup lookup) {
    std::lock_guard<std::mutex> lock(g_lookupMutex);
    g_lookup = std::move(lookup);
}

int lookUpEventResumeInfo(BackupRestoreEvent &event) {
    EventResumeInfoLookup lookup;
    {
        std::lock_guard<std::mutex> lock(g_lookupMutex);
        lookup = g_lookup;
    }
    if (!lookup) {
        VANE_LOG(ERROR, kBackupJobComponent, "No running-task lookup installed");
        // An empty function fails with the code for a request that did not reach the server.
        return ChannelStatus::SYSTEM_ERROR;
    }
    return lookup(event);
}

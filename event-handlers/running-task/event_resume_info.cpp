#include "event-handlers/running-task/event_resume_info.h"

#include "core/lib/log/logger.h"
#include "event-handlers/running-task/job.h"
#include "lib/channel/channel_status.h"
#include "service/running_task.h"

#include <atomic>

namespace {

// The server's running task, unless a test put something else in its place.
std::atomic<EventResumeInfoLookup> g_lookup{&getEventResumeInfo};

} // namespace

void setEventResumeInfoLookup(EventResumeInfoLookup lookup) {
    g_lookup = lookup;
}

int lookUpEventResumeInfo(BackupRestoreEvent &event) {
    const EventResumeInfoLookup lookup = g_lookup;
    if (lookup == nullptr) {
        VANE_LOG(ERROR, kBackupJobComponent, "No running-task lookup installed");
        return ChannelStatus::SYSTEM_ERROR;
    }
    return lookup(event);
}

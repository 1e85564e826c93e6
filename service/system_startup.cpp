/*
 * Service start-up steps that reload state from the system database into the BackupDataManager
 * singleton: the task list, the server's time offset and clock difference, and the last boot time.
 * checkSystemStartup compares the kernel's boot time with the stored one. It hands
 * AGENT_TRIGGER_STARTUP to HandleSystemEvent only when the stored time is older, and then stores
 * the current boot time for the next start. A first start only stores the time.
 */
#include "service/system_startup.h"

#include "core/lib/log/logger.h"
#include "macsim/sysctl.h"
#include "service/backup_trigger.h"
#include "system-db/backup_data_manager.h"
#include "system-db/system-db.h"

#include <sys/time.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

// Log lines of this unit carry the source name "backup-service".
#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "backup-service"

namespace {

const char kComponent[] = "default_component";
// Config key under which the boot time is kept as decimal text between daemon starts.
const char kLastBootTime[] = "last_boot_time";

// A failed write is only logged, so the next start compares against the old value again.
void storeBootTime(uint32_t bootTime) {
    const std::string value = std::to_string(bootTime);
    if (SystemDB::setConfig(kLastBootTime, value) != 0) {
        VANE_LOG(ERROR, kComponent, "SystemDB::setConfig failed key: %s value:%s", kLastBootTime,
                 value.c_str());
    }
}

} // namespace

int initTaskInfos() {
    std::vector<TaskInfo> tasks;
    if (SystemDB::getTaskList(tasks) != 0) {
        VANE_LOG(ERROR, kComponent, "get tasklist from db failed\n");
        return -1;
    }
    // The list replaces the service state's tasks only when it was read; on failure the old state
    // is kept.
    BackupDataManager::getInstance()->updateAllTaskInfos(tasks);
    return 0;
}

int initServerTimeOffset() {
    BackupDataManager *state = BackupDataManager::getInstance();
    std::string text;
    if (SystemDB::getConfig("server_timeoffset", text) != 0) {
        VANE_LOG(ERROR, kComponent, "Failed to get server time offset from db\n");
        return -1;
    }
    // The offset is stored before the difference is read, so it stays set even when this function
    // then returns -1.
    state->setServerTimeOffset(text);
    if (SystemDB::getConfig("server_timediff", text) != 0) {
        VANE_LOG(ERROR, kComponent, "Failed to get server time offset from db\n");
        return -1;
    }
    const char *begin = text.c_str();
    char *end = nullptr;
    // Cleared first so that ERANGE can only come from this strtoll call.
    errno = 0;
    const long long diff = std::strtoll(begin, &end, 10);
    // An empty or non-numeric text gives end == begin. Trailing text is accepted: "120x" is read
    // as 120.
    if (end == begin || errno == ERANGE) {
        VANE_LOG(INFO, kComponent, "server time diff is not set\n");
        return -1;
    }
    state->setServerTimeDiff(diff);
    return 0;
}

void checkSystemStartup() {
    VANE_LOG(INFO, kComponent, "checkSystemStartup()");
    struct timeval boot {};
    size_t length = sizeof boot;
    // kern.boottime fills a struct timeval with the boot moment in seconds since the epoch.
    if (sysctlbyname("kern.boottime", &boot, &length, nullptr, 0) != 0) {
        VANE_LOG(ERROR, kComponent, "get kern.boottime failed");
        return;
    }
    // Truncated to 32 bits, the same width as the stored value and the comparison below.
    const uint32_t bootTime = static_cast<uint32_t>(boot.tv_sec);
    std::string text;
    if (SystemDB::getConfig(kLastBootTime, text) != 0) {
        VANE_LOG(ERROR, kComponent, "SystemDB::getConfig failed key: %s", kLastBootTime);
        return;
    }
    // Empty text means no start since the key was created: the time is stored and no trigger is
    // sent.
    if (text.empty()) {
        storeBootTime(bootTime);
        return;
    }
    // Text that is not a number reads as 0, which is older than any boot time and so sends the
    // trigger.
    const uint32_t last = static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
    if (last == bootTime) {
        VANE_LOG(INFO, kComponent, "not system startup");
        return;
    }
    // Example: stored 1000 and booted at 2000 means a reboot since the last start, so the trigger
    // is sent.
    if (last < bootTime) {
        VANE_LOG(INFO, kComponent, "system startup send event!");
        HandleSystemEvent(vanenvk::AGENT_TRIGGER_STARTUP);
    } else {
        VANE_LOG(ERROR, kComponent, "strange case last_boot_time: %u > boot_time: %u", last,
                 bootTime);
    }
    storeBootTime(bootTime);
}

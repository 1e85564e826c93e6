/*
 * Queues the service's commands on the async event list for the worker threads.
 * StartBackupProcedure marks the service idle and adds the long-running heart-beat, token-auth and
 * backup-window commands once each. pushInitEvent adds three refresh commands on every call.
 * checkGoing2Backup and checkMissSchedule each add a non-retrying unique command carrying a
 * snapshot of every task's info. They skip when a command of their type is already queued. Only
 * StartBackupProcedure and pushInitEvent wake the workers through ThreadCommunicator.
 */
#include "service/session_commands.h"

#include "core/lib/log/logger.h"
#include "macsim/clock.h"
#include "system-db/backup_data_manager.h"
#include "system-db/system-db.h"
#include "threads/async_event_list.h"
#include "threads/thread_communicator.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>

// Log lines of this unit carry the source name "session-commands".
#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "session-commands"

namespace {

const char kComponent[] = "default_component";

// The callers pass retry true for recurring commands and unique true only for the two check
// commands.
AsyncEvent makeCommand(const std::string &type, bool retry, bool unique, PObject content) {
    AsyncEvent command;
    command.type = type;
    command.retry = retry;
    command.unique = unique;
    command.content = std::move(content);
    return command;
}

PObject subaction(const char *name) {
    PObject content;
    content["subaction"] = name;
    return content;
}

PObject taskInfos() {
    std::map<uint64_t, TaskInfo> tasks;
    BackupDataManager::getInstance()->getAllTaskInfos(tasks);
    PObject infos;
    // Made an array before the loop, so with no tasks the content still holds an empty array.
    infos = PObject::array_type{};
    for (const auto &entry : tasks) {
        infos.asArray().push_back(entry.second.toPObject());
    }
    return infos;
}

uint32_t nowSeconds() {
    // Seconds from the macsim wall clock, truncated to 32 bits for the command content.
    return static_cast<uint32_t>(std::chrono::system_clock::to_time_t(macsim::clock().wallNow()));
}

// Decimal digits only, within 32 bits; anything else reads as 0.
uint32_t parseTime(const std::string &text) {
    // Rejects an empty text, signs and spaces before strtoull, which would otherwise accept a
    // leading minus or whitespace. "4294967295" parses; "4294967296" and "12a" give 0.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return 0;
    }
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    // errno is cleared first so that a range error from strtoull can be detected, and the
    // UINT32_MAX test catches values that fit a 64-bit result but not 32 bits.
    return errno == 0 && value <= UINT32_MAX ? static_cast<uint32_t>(value) : 0;
}

} // namespace

int StartBackupProcedure() {
    BackupDataManager::getInstance()->setServiceData(BackupDataManager::TYPE_BOTH,
                                                     SERVICE_STATUS_IDLE, PObject());
    AsyncEventList *queue = AsyncEventList::getInstance();
    AsyncEvent heartBeat = makeCommand("routine", true, false, subaction("heart_beat"));
    AsyncEvent authByToken = makeCommand("routine", true, false, subaction("auth_by_token"));
    AsyncEvent backupWindow = makeCommand("backup_window", true, false, PObject());
    // Each of these runs for as long as the link: linking again must not start
    // a second copy, or the copies would end up holding every worker.
    queue->addEventOnce(heartBeat);
    queue->addEventOnce(authByToken);
    queue->addEventOnce(backupWindow);
    // One wake-up after all three commands are queued.
    ThreadCommunicator::getInstance()->notifyNewEvent();
    return 0;
}

void pushInitEvent() {
    AsyncEventList *queue = AsyncEventList::getInstance();
    // Uses addEvent, not addEventOnce, so each call queues another copy of all three.
    for (const char *type : {"get_running_task_result", "update_task", "update_running_task"}) {
        AsyncEvent command = makeCommand(type, true, false, PObject());
        queue->addEvent(command);
    }
    ThreadCommunicator::getInstance()->notifyNewEvent();
}

int checkGoing2Backup(bool fromHibernation) {
    VANE_LOG(INFO, kComponent, "checkGoing2Backup start");
    AsyncEventList *queue = AsyncEventList::getInstance();
    // Only the type is compared, so a pending command keeps its older from_hibernation flag and
    // task snapshot.
    if (queue->hasEventType("check_going_to_backup")) {
        VANE_LOG(INFO, kComponent, "checkGoing2Backup event is existed.");
        return 0;
    }
    PObject content;
    content["from_hibernation"] = fromHibernation;
    content["task_infos"] = taskInfos();
    AsyncEvent command = makeCommand("check_going_to_backup", false, true, std::move(content));
    queue->addEvent(command);
    return 0;
}

int checkMissSchedule() {
    VANE_LOG(INFO, kComponent, "checkMissSchedule start");
    AsyncEventList *queue = AsyncEventList::getInstance();
    if (queue->hasEventType("check_miss_schedule")) {
        VANE_LOG(INFO, kComponent, "checkMissSchedule event is existed.");
        return 0;
    }
    std::string text;
    // A failed read, an empty text or an unparsable time each log and return 0 without queuing;
    // every path returns 0.
    if (SystemDB::getConfig("server_next_backup_time", text) != 0) {
        VANE_LOG(ERROR, kComponent, "SystemDB::getConfig next_backup_time failed");
        return 0;
    }
    if (text.empty()) {
        VANE_LOG(INFO, kComponent, "checkMissSchedule: server_next_backup_time_str is empty. skip");
        return 0;
    }
    const uint32_t nextBackupTime = parseTime(text);
    if (nextBackupTime == 0) {
        VANE_LOG(INFO, kComponent, "checkMissSchedule: server_next_backup_time is 0. skip");
        return 0;
    }
    PObject content;
    // The current Mac time travels next to the stored next backup time, so the command carries
    // both values.
    content["wakeup_time"] = nowSeconds();
    content["last_server_next_backup_time"] = nextBackupTime;
    content["task_infos"] = taskInfos();
    AsyncEvent command = makeCommand("check_miss_schedule", false, true, std::move(content));
    queue->addEvent(command);
    return 0;
}

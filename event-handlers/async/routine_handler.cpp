/*
 * Runs one of two session loops, chosen by the subaction. The heart-beat loop reports the driver
 * status, reads the stored service status and waits longer after each failure; an upgrade or
 * token-not-found error code ends it. The token loop authenticates by token about once a minute
 * and backs off after failures. Each success records the online time, queues the long-poll,
 * log-report and done-event loops (and a time-zone update when due), and queues the init work
 * again after an error or a disconnect. Both loops sleep in one-second steps that check for an
 * abort.
 */
#include "event-handlers/async/routine_handler.h"

#include "connection/server_requester.h"
#include "core/lib/log/logger.h"
#include "event-handlers/async/auth_handler.h"
#include "log/activity_log.h"
#include "macsim/clock.h"
#include "service/backup_restore_event_list.h"
#include "service/session_commands.h"
#include "system-db/backup_data_manager.h"
#include "threads/async_event.h"
#include "threads/async_event_list.h"
#include "threads/thread_communicator.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>

#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "routine-handler"

namespace {

const char kComponent[] = "default_component";
constexpr int kHeartBeatTimeout = 10;
constexpr int kMaxHeartBeatWait = 420;
constexpr int kMaxTokenBackOff = 60;
constexpr int kTokenBackOffStep = 5;
constexpr int kTokenPeriod = 60;
constexpr int kServerErrorUpgradeAgent = 16385;
constexpr int kServerErrorUserTokenNotFound = 4106;

// 0, 1 or 2: spreads the heart beats of many Macs. One engine per thread,
// as rand() is not safe across the session's threads.
int jitter() {
    thread_local std::minstd_rand engine{std::random_device{}()};
    return static_cast<int>(engine() % 3);
}

bool aborted() {
    return BackupDataManager::getInstance()->isServiceAbort();
}

// The TYPE_SERVICE error code when the status is the error status, else 0.
int serviceErrorCode(ServiceStatus &status) {
    PObject content;
    BackupDataManager::getInstance()->getServiceData(BackupDataManager::TYPE_SERVICE, status,
                                                     content);
    return status == SERVICE_STATUS_ERROR ? static_cast<int>(content["error"]["code"].asInt32())
                                          : 0;
}

bool endsTheSession(int code) {
    return code == kServerErrorUpgradeAgent || code == kServerErrorUserTokenNotFound;
}

AsyncEvent routineCommand(const char *type, PObject content) {
    AsyncEvent command;
    command.type = type;
    command.retry = false;
    command.unique = true;
    command.not_before = 0;
    command.content = std::move(content);
    return command;
}

} // namespace

void Runner::sleepFor(int seconds) {
    // Stops early once the service aborts; a count of 0 or less returns at once.
    for (int i = 0; i < seconds && !aborted(); ++i) {
        macsim::sleepFor(std::chrono::seconds(1));
    }
}

void HeartBeatRunner::run() {
    int failures = 0;
    while (!aborted()) {
        PObject request;
        request["action"] = "heart_beat";
        request["driver_status"] = getDriverStatus();
        PObject response;
        if (requestServer(request, response, true, kHeartBeatTimeout, "") != 0) {
            VANE_LOG(ERROR, kComponent, "Failed to send heartbeat");
            ++failures;
        } else {
            ServiceStatus status = 0;
            const int code = serviceErrorCode(status);
            // An error status with any other code counts as a failure, the same as a failed
            // request.
            if (status == SERVICE_STATUS_ERROR) {
                if (endsTheSession(code)) {
                    return;
                }
                ++failures;
            } else {
                failures = 0;
            }
        }
        // The wait grows by 5 seconds per consecutive failure, plus 0 to 2 seconds of jitter,
        // capped at 420. No failures gives 5 to 7 seconds, 3 failures gives 20 to 22, and from 83
        // failures on it is always 420.
        sleepFor(std::min(kMaxHeartBeatWait, 5 * failures + jitter() + 5));
    }
}

void AuthByTokenRunner::run() {
    BackupDataManager *state = BackupDataManager::getInstance();
    int backOff = 0;
    while (!aborted()) {
        AuthHandler handler;
        handler.setWorkerId(m_workerId);
        AsyncEvent event;
        event.type = "auth";
        event.retry = false;
        event.content["subaction"] = "auth_by_token";
        const int result = handler.handle(event);
        ServiceStatus status = 0;
        const int code = serviceErrorCode(status);
        if (result < 0) {
            // backOff counts consecutive failures up to 60, so the waits are 5, 10, 15 seconds and
            // so on, at most 300.
            backOff = std::min(backOff + 1, kMaxTokenBackOff);
            if (endsTheSession(code)) {
                // A session-ending error also discards the queued backup and restore events before
                // the loop stops.
                BackupRestoreEventList::getInstance()->clearAllEvents();
                return;
            }
            sleepFor(kTokenBackOffStep * backOff);
            continue;
        }
        // On success, the running-task abort flag is cleared and the last online time is stamped
        // in wall-clock seconds.
        state->setRunningTaskAbort(false);
        state->setLastOnlineTime(
            static_cast<uint32_t>(std::chrono::system_clock::to_time_t(macsim::clock().wallNow())));
        BackupRestoreEventList::getInstance()->updateEventFromLocal();
        pushRoutineEvent();
        // On return from an error status or a disconnect, the flag is cleared, an error status is
        // replaced by idle, and the init work is queued again.
        if (status == SERVICE_STATUS_ERROR || state->isDisconnected()) {
            state->setDisconnected(false);
            state->setServiceData(BackupDataManager::TYPE_SERVICE,
                                  status == SERVICE_STATUS_ERROR ? SERVICE_STATUS_IDLE : status,
                                  PObject());
            pushInitEvent();
        }
        backOff = 0;
        sleepFor(kTokenPeriod);
    }
}

void AuthByTokenRunner::pushRoutineEvent() {
    AsyncEventList *queue = AsyncEventList::getInstance();
    PObject poll;
    poll["last_event_id"] = static_cast<unsigned long long>(queue->getLastServerEventId());
    // Routine commands are unique and do not retry, and the long poll starts from the last server
    // event id the queue knows.
    AsyncEvent longPoll = routineCommand("long_poll", poll);
    AsyncEvent logReport = routineCommand("log_report", PObject());
    AsyncEvent doneEvent = routineCommand("done_event_report", PObject());
    queue->addEvent(longPoll);
    queue->addEvent(logReport);
    queue->addEvent(doneEvent);
    // The time-zone update is queued only when the checker reports it due.
    if (m_timezoneChecker.check()) {
        AsyncEvent timezone = routineCommand("update_timezone", PObject());
        queue->addEvent(timezone);
    }
    ThreadCommunicator::getInstance()->notifyNewEvent();
}

int RoutineHandler::handle(const AsyncEvent &event) {
    const std::string subaction = event.content["subaction"].asString();
    VANE_LOG(INFO, kComponent, "AsyncWorker (%d): RoutineHandler(%s) start", m_workerId,
             subaction.c_str());
    std::unique_ptr<Runner> runner;
    if (subaction == "heart_beat") {
        runner = std::make_unique<HeartBeatRunner>(m_workerId);
    } else if (subaction == "auth_by_token") {
        runner = std::make_unique<AuthByTokenRunner>(m_workerId);
    } else {
        VANE_LOG(ERROR, kComponent, "Unknown subaction '%s'", subaction.c_str());
        return -1;
    }
    // m_runner points at the live runner only while run() lasts; the runner itself is freed when
    // handle returns.
    m_runner = runner.get();
    m_runner->run();
    m_runner = nullptr;
    VANE_LOG(INFO, kComponent, "AsyncWorker (%d): RoutineHandler(%s) stop", m_workerId,
             subaction.c_str());
    return 0;
}

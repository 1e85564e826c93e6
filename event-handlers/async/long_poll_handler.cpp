#include "event-handlers/async/long_poll_handler.h"

#include "connection/server_requester.h"
#include "core/lib/log/logger.h"
#include "lib/protocol/pobject.h"
#include "macsim/clock.h"
#include "system-db/backup_data_manager.h"
#include "threads/async_event.h"
#include "threads/async_event_list.h"
#include "threads/thread_communicator.h"

#include <chrono>
#include <mutex>

#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "long-poll-handler"

namespace {

const char kComponent[] = "default_component";
constexpr int kServerHold = 400;
constexpr int kRequestTimeout = 600;
// A server that answers at once, or a link that fails at once, would
// otherwise be polled in a tight loop.
constexpr std::chrono::seconds kMinPollGap{1};

// Process-wide, as a loop that ended on a failure is followed by a new one.
std::mutex g_pacingMutex;
bool g_pauseBeforeNextPoll = false;

bool aborted() {
    return BackupDataManager::getInstance()->isServiceAbort();
}

void pauseIfDue() {
    bool pause = false;
    {
        std::lock_guard<std::mutex> lock(g_pacingMutex);
        pause = g_pauseBeforeNextPoll;
        g_pauseBeforeNextPoll = false;
    }
    if (pause) {
        macsim::sleepFor(kMinPollGap);
    }
}

// A poll that failed, or that the server did not hold for a second, makes the
// next one wait.
void notePoll(bool failed, std::chrono::steady_clock::time_point start) {
    const bool quick = macsim::steadyNow() - start < macsim::scaled(kMinPollGap);
    std::lock_guard<std::mutex> lock(g_pacingMutex);
    g_pauseBeforeNextPoll = failed || quick;
}

} // namespace

void LongPollHandler::resetPacing() {
    std::lock_guard<std::mutex> lock(g_pacingMutex);
    g_pauseBeforeNextPoll = false;
}

int LongPollHandler::handle(const AsyncEvent &) {
    VANE_LOG(INFO, kComponent, "AsyncWorker (%d): LongPollHandler", m_workerId);
    PObject request;
    request["action"] = "long_poll";
    request["timeout"] = kServerHold;
    VANE_LOG(INFO, kComponent, "Start long_poll");
    AsyncEventList *queue = AsyncEventList::getInstance();
    ThreadCommunicator *signals = ThreadCommunicator::getInstance();
    while (!aborted()) {
        pauseIfDue();
        if (aborted()) {
            break;
        }
        request["last_event_id"] = static_cast<unsigned long long>(queue->getLastServerEventId());
        PObject response;
        const auto start = macsim::steadyNow();
        const bool failed = requestServer(request, response, true, kRequestTimeout, "") != 0 ||
                            response.hasMember("error");
        notePoll(failed, start);
        if (failed) {
            break;
        }
        if (response["has_event"].asInteger() == 0) {
            continue;
        }
        AsyncEvent pull;
        pull.type = "pull_event";
        pull.retry = true;
        pull.unique = false;
        queue->addEvent(pull);
        signals->notifyNewEvent();
        while (!aborted() && !queue->doesEventFinish(pull.id)) {
            signals->waitForPullEvent();
        }
    }
    VANE_LOG(INFO, kComponent, "Stop LongPollHandler");
    return 0;
}

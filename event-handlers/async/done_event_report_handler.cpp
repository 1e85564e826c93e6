/*
 * Loops until the service aborts. Each pass takes the set of server event ids the queue marks
 * done, sends them in one "done_event" request, and clears only those ids once the server accepts
 * them. With nothing done, it blocks on the done-event signal. A failed request or an error reply
 * ends the loop and leaves the ids queued for a later run.
 */
#include "event-handlers/async/done_event_report_handler.h"

#include "connection/server_requester.h"
#include "core/lib/log/logger.h"
#include "lib/protocol/pobject.h"
#include "system-db/backup_data_manager.h"
#include "threads/async_event_list.h"
#include "threads/thread_communicator.h"

#include <set>

#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "done-event-report-handler"

namespace {

const char kComponent[] = "default_component";
constexpr int kRequestTimeout = 10;

} // namespace

int DoneEventReportHandler::handle(const AsyncEvent &) {
    VANE_LOG(INFO, kComponent, "AsyncWorker (%d): DoneEventReportHandler", m_workerId);
    PObject request;
    request["action"] = "done_event";
    VANE_LOG(INFO, kComponent, "Start DoneEventReportHandler");
    AsyncEventList *queue = AsyncEventList::getInstance();
    while (!BackupDataManager::getInstance()->isServiceAbort()) {
        std::set<uint64_t> done;
        queue->getDoneServerIds(done);
        if (done.empty()) {
            ThreadCommunicator::getInstance()->waitForDoneEvent();
            continue;
        }
        PObject &ids = request["done_events"];
        // Reset to an empty array on every pass, so ids sent in an earlier pass are not sent
        // again.
        ids = PObject::array_type();
        for (uint64_t id : done) {
            ids.asArray().push_back(PObject(static_cast<unsigned long long>(id)));
        }
        PObject response;
        if (requestServer(request, response, true, kRequestTimeout, "") != 0 ||
            response.hasMember("error")) {
            break;
        }
        queue->clearDoneServerIds(done);
    }
    VANE_LOG(INFO, kComponent, "Stop DoneEventReportHandler");
    return 0;
}

#include "threads/async_worker.h"

#include "core/lib/log/logger.h"
#include "system-db/backup_data_manager.h"
#include "threads/async_event_list.h"
#include "threads/async_handler_table.h"
#include "threads/thread_communicator.h"

#include <exception>
#include <memory>

namespace {

const char kComponent[] = "default_component";

} // namespace

AsyncWorker::AsyncWorker(int id, const std::atomic<bool> *stop) : m_id(id), m_stop(stop) {}

bool AsyncWorker::shouldStop() const {
    return (m_stop != nullptr && m_stop->load()) ||
           BackupDataManager::getInstance()->isServiceAbort();
}

void AsyncWorker::run() {
    VANE_LOG(INFO, kComponent, "AsyncWorker (%d): start to run", m_id);
    ThreadCommunicator *communicator = ThreadCommunicator::getInstance();
    AsyncEventList *list = AsyncEventList::getInstance();
    for (;;) {
        AsyncEvent event;
        // Read before the stop check, so a stop's wake-up that comes between
        // the check and the wait still ends the wait at once.
        const uint64_t wakeAllSeen = communicator->wakeAllCount();
        if (shouldStop()) {
            break;
        }
        if (!list->getNextEvent(event)) {
            communicator->waitForEvent(wakeAllSeen);
            continue;
        }
        VANE_LOG(INFO, kComponent, "Worker (%d): get event '%llu: %s %s', start processing", m_id,
                 static_cast<unsigned long long>(event.id), event.type.c_str(),
                 event.content.toString().c_str());
        communicator->notifyNewEvent();
        process(event);
    }
    VANE_LOG(INFO, kComponent, "AsyncWorker (%d): stop", m_id);
}

void AsyncWorker::process(const AsyncEvent &event) {
    AsyncEventList *list = AsyncEventList::getInstance();
    std::unique_ptr<AsyncHandler> handler;
    int result = -1;
    // Handlers read server data with conversions that throw (JSON access,
    // number parsing). A throw is this command's failure, not the worker's
    // end: the daemon would otherwise lose a worker or terminate.
    try {
        handler = AsyncHandlerTable::create(event.type);
        if (handler == nullptr) {
            VANE_LOG(ERROR, kComponent, "Cannot handle event of type '%s'", event.type.c_str());
            list->removeEvent(event.id);
            return;
        }
        handler->setWorkerId(m_id);
        result = handler->handle(event);
    } catch (const std::exception &e) {
        VANE_LOG(ERROR, kComponent, "Worker (%d): event '%llu: %s' failed with exception: %s", m_id,
                 static_cast<unsigned long long>(event.id), event.type.c_str(), e.what());
        result = -1;
    } catch (...) {
        VANE_LOG(ERROR, kComponent, "Worker (%d): event '%llu: %s' failed with unknown exception",
                 m_id, static_cast<unsigned long long>(event.id), event.type.c_str());
        result = -1;
    }
    if (result != 0 && event.retry) {
        list->returnEvent(event.id);
    } else {
        list->removeEvent(event.id);
    }
    handler.reset();
}

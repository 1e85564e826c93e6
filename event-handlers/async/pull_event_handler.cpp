/*
 * Sends the server the ids of the server events already in the local queue, then turns each entry
 * of the returned event_list into a local command. The kActions table maps a server action to the
 * local command type, whether it retries, what content it carries and whether task and version ids
 * are copied. Unknown actions, and act_client commands outside the allowed list, are acknowledged
 * without being run, so the server stops listing them. After the list is processed, the long-poll
 * signal is raised.
 */
#include "event-handlers/async/pull_event_handler.h"

#include "connection/server_requester.h"
#include "core/lib/log/logger.h"
#include "lib/protocol/pobject.h"
#include "threads/async_event.h"
#include "threads/async_event_list.h"
#include "threads/thread_communicator.h"

#include <set>
#include <string>

#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "pull-event-handler"

namespace {

const char kComponent[] = "default_component";
constexpr int kRequestTimeout = 10;

// When type is null, the command type comes from the element's webapi_task subaction. content
// selects what the command's content is built from, and taskIds copies task_id and version_id from
// the element.
struct ServerAction {
    const char *action;
    const char *type; // nullptr: the "webapi_task" names it
    bool retry;
    enum Content { Null, WebApiTask, StartSubaction, GetLogSubaction } content;
    bool taskIds;
};

// Looked up by exact action name, and the first matching row wins.
const ServerAction kActions[] = {
    {"change_task", "update_task", true, ServerAction::Null, false},
    {"update_running_task", "update_running_task", true, ServerAction::Null, false},
    {"act_client", nullptr, true, ServerAction::WebApiTask, false},
    {"update_agent", "update_agent", false, ServerAction::StartSubaction, false},
    {"get_running_task_result", "get_running_task_result", true, ServerAction::Null, true},
    {"get_log", "get_log", true, ServerAction::GetLogSubaction, false},
    {"upload_debug", "upload_debug", false, ServerAction::Null, false},
    {"update_backup_bandwidth", "update_backup_bandwidth", false, ServerAction::Null, false},
    {"get_notification", "get_notification", true, ServerAction::Null, false},
};

// The commands the server's web interface may have the agent run. The other
// local types are the daemon's own (session loops, shutdown, ...), which a
// server event must never start.
bool isWebApiCommand(const std::string &type) {
    // Only list_nodes passes; any other subaction, an empty one included, is refused.
    return type == "list_nodes";
}

const ServerAction *findAction(const std::string &action) {
    for (const ServerAction &entry : kActions) {
        if (action == entry.action) {
            return &entry;
        }
    }
    return nullptr;
}

// A server event the agent will not run: the server is told it is finished,
// else it would list it in every pull for good.
void refuse(uint64_t serverId, const std::string &what) {
    VANE_LOG(WARNING, kComponent, "Server event %llu (%s) is not run",
             static_cast<unsigned long long>(serverId), what.c_str());
    AsyncEventList::getInstance()->acknowledgeServerEvent(serverId);
}

} // namespace

int PullEventHandler::handle(const AsyncEvent &) {
    VANE_LOG(INFO, kComponent, "AsyncWorker (%d): PullEventHandler", m_workerId);
    std::set<uint64_t> ids;
    AsyncEventList::getInstance()->getServerIds(ids);
    PObject request;
    request["action"] = "pull_event";
    PObject &list = request["event_list"];
    list = PObject::array_type();
    for (uint64_t id : ids) {
        list.asArray().push_back(PObject(static_cast<unsigned long long>(id)));
    }
    PObject response;
    if (requestServer(request, response, true, kRequestTimeout, "") != 0) {
        return -1;
    }
    return processEventList(response);
}

int PullEventHandler::processEventList(const PObject &reply) {
    AsyncEventList *queue = AsyncEventList::getInstance();
    ThreadCommunicator *signals = ThreadCommunicator::getInstance();
    PObject::array_type elements;
    // A reply without an event_list array queues nothing but still raises the long-poll signal
    // below.
    if (reply["event_list"].isArray()) {
        elements = reply["event_list"].asArray();
    }
    for (const PObject &element : elements) {
        const std::string action = element["action"].asString();
        const uint64_t serverId = element["id"].asUInt64();
        const ServerAction *entry = findAction(action);
        if (entry == nullptr) {
            refuse(serverId, "unknown action '" + action + "'");
            continue;
        }
        AsyncEvent event;
        event.server_event_id = serverId;
        event.not_before = 0;
        event.unique = false;
        event.retry = entry->retry;
        if (entry->type != nullptr) {
            event.type = entry->type;
        } else {
            // For act_client, the local type is the webapi_task subaction, and the whole
            // webapi_task object becomes the command's content.
            event.type = element["webapi_task"]["subaction"].asString();
            if (!isWebApiCommand(event.type)) {
                refuse(serverId, "command '" + event.type + "'");
                continue;
            }
        }
        switch (entry->content) {
        case ServerAction::Null:
            break;
        case ServerAction::WebApiTask:
            event.content = element["webapi_task"];
            break;
        case ServerAction::StartSubaction:
            event.content["subaction"] = "start";
            break;
        case ServerAction::GetLogSubaction:
            event.content["subaction"] = "get_log";
            break;
        }
        if (entry->taskIds) {
            event.task_id = element["task_id"].asUInt64();
            event.version_id = element["version_id"].asUInt64();
        }
        queue->addEvent(event);
        // Each queued command wakes the workers on its own.
        signals->notifyNewEvent();
    }
    // Raised after every processed reply, whether or not anything was queued.
    signals->notifyNewLongPoll();
    return 0;
}

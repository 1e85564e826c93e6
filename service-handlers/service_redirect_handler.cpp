#include "service-handlers/service_redirect_handler.h"

#include "core/lib/log/logger.h"
#include "lib/protocol/pobject.h"
#include "system-db/backup_data_manager.h"
#include "threads/async_event_list.h"
#include "threads/thread_communicator.h"

#include <set>
#include <string>

#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "service-handlers"

namespace {

const char kComponent[] = "default_component";

// A local client may start only the link steps of the desktop application
// and the shutdown notice, which the daemon never queues itself: any other
// command of the server session (its endless loops, updates, uploads) is the
// server's or the daemon's own to start.
bool isLocalCommand(const PObject &content) {
    static const std::set<std::string> kSubactions = {"auth_by_password", "confirm_auth",
                                                      "cancel_auth", "edit_connection"};
    if (!content.isMap() || !content["type"].isString()) {
        return false;
    }
    const std::string type = content["type"].asString();
    return type == "shutdown" || (type == "auth" && content["subaction"].isString() &&
                                  kSubactions.count(content["subaction"].asString()));
}

} // namespace

int ServiceRedirectHandler::handle(const PObject &request, PObject &response) {
    const PObject &content = request["content"];
    if (!isLocalCommand(content)) {
        VANE_LOG(ERROR, kComponent, "Refused to redirect a command of type '%s' subaction '%s'",
                 content["type"].asString().c_str(), content["subaction"].asString().c_str());
        return -1;
    }
    AsyncEvent command;
    command.server_event_id = 0;
    command.task_id = 0;
    command.version_id = 0;
    command.retry = false;
    command.not_before = 0;
    command.type = content["type"].asString();
    command.unique = false;
    command.content = content;
    AsyncEventList::getInstance()->addEvent(command);
    ThreadCommunicator::getInstance()->notifyNewEvent();

    if (!request["synchronization"].asBool()) {
        return 0;
    }
    // Bounded, and ended by a stop: the main thread answers nobody else
    // while it waits here.
    const bool finished = AsyncEventMonitor(command.id).monitor();
    ServiceStatus status = SERVICE_STATUS_NONE;
    PObject outcome;
    BackupDataManager::getInstance()->getServiceData(BackupDataManager::TYPE_AUTH, status, outcome);
    response["status"] = status;
    response["content"] = outcome;
    if (!finished) {
        VANE_LOG(ERROR, kComponent, "Gave up waiting for command %llu",
                 static_cast<unsigned long long>(command.id));
        return -1;
    }
    return 0;
}

#include "service-handlers/service_command_dispatcher.h"

#include "core/lib/log/logger.h"
#include "lib/protocol/pobject.h"
#include "macsim/console_user.h"
#include "service-handlers/prepare_log_export_handler.h"
#include "service-handlers/secure_token_handlers.h"
#include "service-handlers/service_auth_admin_handler.h"
#include "service-handlers/service_generate_event_handler.h"
#include "service-handlers/service_get_connection_info_handler.h"
#include "service-handlers/service_get_portal_link_handler.h"
#include "service-handlers/service_get_status_handler.h"
#include "service-handlers/service_logout_handler.h"
#include "service-handlers/service_redirect_handler.h"
#include "service-handlers/service_shut_down_handler.h"
#include "service-handlers/service_system_resume_handler.h"

#include <unistd.h>

// Log lines of this unit carry the source name "service-handlers".
#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "service-handlers"

namespace {

const char kComponent[] = "default_component";

thread_local LocalCaller t_currentCaller;

// A request's own text is quoted only so far in a log line: a local user
// sends up to megabytes.
constexpr size_t kQuotedChars = 256;

std::string shortened(const std::string &text) {
    return text.size() <= kQuotedChars ? text : text.substr(0, kQuotedChars) + "...";
}

// Forgets the caller when its request has been handled.
struct CallerScope {
    explicit CallerScope(const LocalCaller &caller) { t_currentCaller = caller; }
    ~CallerScope() { t_currentCaller = LocalCaller(); }
};

class DaemonCommandDispatcher : public ServiceCommandDispatcher {
public:
    DaemonCommandDispatcher() {
        registerHandler("get_status", std::make_unique<ServiceGetStatusHandler>(),
                        ACCESS_ANY_LOCAL_USER);
        registerHandler("generate_event", std::make_unique<ServiceGenerateEventHandler>());
        registerHandler("auth_admin", std::make_unique<ServiceAuthAdminHandler>());
        registerHandler("logout", std::make_unique<ServiceLogoutHandler>());
        registerHandler("redirect", std::make_unique<ServiceRedirectHandler>());
        // Notices of the desktop session: they change no link, account or
        // backup, and the application of a user who is no administrator
        // sends them too.
        registerHandler("system_resume", std::make_unique<ServiceSystemResumeHandler>(),
                        ACCESS_ANY_LOCAL_USER);
        registerHandler("shutdown", std::make_unique<ServiceShutDownHandler>(),
                        ACCESS_ANY_LOCAL_USER);
        // Reports only: no stored password goes back.
        registerHandler("get_connection_info", std::make_unique<ServiceGetConnectionInfoHandler>(),
                        ACCESS_ANY_LOCAL_USER);
        // Reads the portal's address from the linked server; changes nothing.
        // It waits on the server (twice 10 s at worst) and reads the link
        // settings only through the connection manager's lock.
        registerHandler("get_portal_link", std::make_unique<ServiceGetPortalLinkHandler>(),
                        ACCESS_ANY_LOCAL_USER, SERVED_ASIDE);
        registerHandler("check_secure_token", std::make_unique<CheckSecureTokenHandler>(),
                        ACCESS_ANY_LOCAL_USER);
        registerHandler("check_full_disk_access", std::make_unique<CheckFullDiskAccessHandler>(),
                        ACCESS_ANY_LOCAL_USER);
        // They make or remove a user of the Mac, with an administrator's password.
        registerHandler("create_secure_token", std::make_unique<CreateSecureTokenHandler>());
        registerHandler("remove_secure_token", std::make_unique<RemoveSecureTokenHandler>());
        // Copies that leave every secret behind, for the export of the user
        // at the console, who cannot read the daemon's own files. Copying the
        // whole log folder takes a while: it runs beside the other requests,
        // one export of a user at a time.
        registerHandler("prepare_log_export", std::make_unique<PrepareLogExportHandler>(),
                        ACCESS_CONSOLE_USER, SERVED_ASIDE);
    }
};

} // namespace

ServiceCommandDispatcher *ServiceCommandDispatcher::getInstance() {
    static DaemonCommandDispatcher instance;
    return &instance;
}

const LocalCaller &ServiceCommandDispatcher::currentCaller() {
    return t_currentCaller;
}

bool ServiceCommandDispatcher::isPrivileged(const LocalCaller &caller) {
    if (!caller.known) {
        return false;
    }
    if (caller.uid == 0 || caller.uid == ::geteuid()) {
        return true;
    }
    return isConsoleAdministrator(caller.uid);
}

bool ServiceCommandDispatcher::isConsoleUser(uid_t uid) {
    std::string name;
    uid_t console = 0;
    return macsim::copyConsoleUser(name, console) == 0 && console == uid;
}

bool ServiceCommandDispatcher::isConsoleAdministrator(uid_t uid) {
    if (!isConsoleUser(uid)) {
        return false;
    }
    bool admin = false;
    return macsim::checkGroupMembership(uid, "admin", admin) == 0 && admin;
}

void ServiceCommandDispatcher::registerHandler(const std::string &action,
                                               std::unique_ptr<ServiceHandler> prototype,
                                               Access access, Serving serving) {
    m_handlers[action] = Entry{std::move(prototype), access, serving};
}

bool ServiceCommandDispatcher::servedAside(const PObject &request) const {
    if (!request.hasMember("action") || !request["action"].isString()) {
        return false;
    }
    const auto found = m_handlers.find(request["action"].asString());
    return found != m_handlers.end() && found->second.serving == SERVED_ASIDE;
}

int ServiceCommandDispatcher::handleRequest(const PObject &request, PObject &response,
                                            const LocalCaller &caller) {
    // Every line of the request, the handler's too, is the caller's,
    // whichever thread handles it.
    Logger::CallerScope lines(caller.known, caller.uid);
    unsigned long long leftOut = 0;
    if (!request.hasMember("action")) {
        if (m_refusals.admit(caller, leftOut)) {
            VANE_LOG(ERROR, kComponent, "No action in request '%s'%s",
                     shortened(request.toString()).c_str(),
                     RefusalLog::leftOutNote(leftOut).c_str());
        }
        return -1;
    }
    const std::string action = request["action"].asString();
    auto found = m_handlers.find(action);
    if (found == m_handlers.end()) {
        if (m_refusals.admit(caller, leftOut)) {
            VANE_LOG(ERROR, kComponent, "No handler registered for action '%s'%s",
                     shortened(action).c_str(), RefusalLog::leftOutNote(leftOut).c_str());
        }
        return -1;
    }
    const Access access = found->second.access;
    const bool allowed =
        access == ACCESS_ANY_LOCAL_USER || isPrivileged(caller) ||
        (access == ACCESS_CONSOLE_USER && caller.known && isConsoleUser(caller.uid));
    if (!allowed) {
        if (m_refusals.admit(caller, leftOut)) {
            VANE_LOG(ERROR, kComponent,
                     "Refused action '%s' from uid %ld pid %ld: root or the "
                     "console user who is an administrator only%s",
                     action.c_str(), caller.known ? long(caller.uid) : -1L, long(caller.pid),
                     RefusalLog::leftOutNote(leftOut).c_str());
        }
        // Named, so that the application tells the caller why instead of
        // reading an empty answer as done or as a lost link.
        response = PObject();
        response[kRefusedKey] = kRefusedNotPrivileged;
        return -1;
    }

    CallerScope scope(caller);
    std::unique_ptr<ServiceHandler> handler(found->second.prototype->clone());
    const int result = handler->handle(request, response);
    handler.reset();
    if (result < 0) {
        VANE_LOG(ERROR, kComponent, "Failed to handle request");
        return -1;
    }
    return 0;
}

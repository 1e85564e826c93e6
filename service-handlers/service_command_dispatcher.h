#pragma once

#include "service-handlers/local_caller.h"
#include "service-handlers/refusal_log.h"
#include "service-handlers/service_handler.h"

#include <map>
#include <memory>
#include <string>

class PObject;

// Maps the "action" of a local request to its handler and runs it.
//
// Any local user can connect to the daemon's socket, so every command is
// registered with who may run it: commands that only report state are open
// to every local user; every other command (changing the link, the account,
// events or users, or carrying secrets) runs only for root (the daemon's own
// user) or for the user logged in at the console when that user is an
// administrator. A command registered without saying so is privileged.
class ServiceCommandDispatcher {
public:
    // ACCESS_CONSOLE_USER: also the user at the console who is no administrator.
    enum Access { ACCESS_PRIVILEGED, ACCESS_ANY_LOCAL_USER, ACCESS_CONSOLE_USER };
    // Most handlers share the daemon's state and run one at a time. A handler
    // that mostly waits on the backup server or on the disk, and touches
    // shared state only through what is safe from any thread, may run beside
    // the others, so that a slow server or a long copy holds only the
    // requests that need it.
    enum Serving { SERVED_IN_TURN, SERVED_ASIDE };

    // The daemon's command table, built on first use.
    static ServiceCommandDispatcher *getInstance();

    virtual ~ServiceCommandDispatcher() = default;
    ServiceCommandDispatcher(const ServiceCommandDispatcher &) = delete;
    ServiceCommandDispatcher &operator=(const ServiceCommandDispatcher &) = delete;

    // A refused caller gets only {kRefusedKey: kRefusedNotPrivileged}.
    static constexpr const char *kRefusedKey = "refused";
    static constexpr const char *kRefusedNotPrivileged = "administrator_or_root_only";

    // 0 when a handler ran and succeeded, -1 otherwise. A missing or unknown
    // action leaves the response as it was (null for a fresh response); a
    // caller refused a privileged action gets the named refusal above.
    int handleRequest(const PObject &request, PObject &response, const LocalCaller &caller);

    // Root, the daemon's own user, or the console user who is an administrator.
    static bool isPrivileged(const LocalCaller &caller);
    // The caller of the request being handled on this thread; an unknown
    // caller outside a request.
    static const LocalCaller &currentCaller();
    // The user logged in at the console is `uid` and belongs to "admin".
    static bool isConsoleAdministrator(uid_t uid);
    // Whether the request's handler was registered SERVED_ASIDE.
    bool servedAside(const PObject &request) const;
    // The user logged in at the console is `uid`.
    static bool isConsoleUser(uid_t uid);
    // What bounds the lines of requests refused to local callers: those of
    // this table and those the socket's loop refuses before it.
    RefusalLog &refusals() { return m_refusals; }

protected:
    // An empty table.
    ServiceCommandDispatcher() = default;
    // Only while constructing: the table is read-only once requests come.
    void registerHandler(const std::string &action, std::unique_ptr<ServiceHandler> prototype,
                         Access access = ACCESS_PRIVILEGED, Serving serving = SERVED_IN_TURN);

private:
    struct Entry {
        std::unique_ptr<ServiceHandler> prototype;
        Access access;
        Serving serving;
    };

    std::map<std::string, Entry> m_handlers;
    RefusalLog m_refusals;
};

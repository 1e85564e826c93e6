/*
 * Logs the Mac out in two phases: it asks the server to unlink, then undoes the link locally
 * through unlinkConnection and clears the activity log. The server phase only logs its failure, so
 * a refused or unreachable server never stops the local unlink; only a local failure returns -1.
 */
#include "service-handlers/service_logout_handler.h"

#include "connection/connection_monitor.h"
#include "connection/server_requester.h"
#include "core/lib/log/logger.h"
#include "lib/protocol/pobject.h"
#include "log/log-db.h"
#include "system-db/system-db.h"

#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "service-handlers"

namespace {

const char kComponent[] = "default_component";
constexpr int kRequestTimeout = 10;

} // namespace

int ServiceLogoutHandler::handle(const PObject &, PObject &response) {
    PObject request;
    request["action"] = "unlink_connection";
    // The server's reply is written into response itself, so a server error reaches the local
    // client as well.
    if (requestServer(request, response, true, kRequestTimeout, "") < 0) {
        VANE_LOG(ERROR, kComponent, "Failed to request '%s'", request.toString().c_str());
    } else {
        const PObject &answer = response;
        if (answer.hasMember("error")) {
            VANE_LOG(ERROR, kComponent, "Unlink failed (%d: '%s')",
                     static_cast<int>(answer["error"]["code"].asInt32()),
                     answer["error"]["reason"].asString().c_str());
        }
    }
    // On failure the activity log is kept, and local steps already done stay done.
    if (unlinkConnection() != 0) {
        VANE_LOG(ERROR, kComponent, "unlinkConnection failed");
        return -1;
    }
    LogDB::clearLogs();
    return 0;
}

// Stops at the first failing step and leaves the earlier ones done; the monitor's in-memory link
// is cleared last, once every stored value is gone.
int ServiceLogoutHandler::unlinkConnection() {
    if (SystemDB::removeConnection() != 0) {
        VANE_LOG(ERROR, kComponent, "Failed to remove connection");
        return -1;
    }
    if (SystemDB::removeAllTasks() != 0) {
        VANE_LOG(ERROR, kComponent, "Failed to clear tasks");
        return -1;
    }
    if (SystemDB::setConfig("server_timeoffset", "") != 0) {
        VANE_LOG(ERROR, kComponent, "Failed to clear server trim offset");
        return -1;
    }
    if (SystemDB::setConfig("server_timediff", "") != 0) {
        VANE_LOG(ERROR, kComponent, "Failed to clear server diff");
        return -1;
    }
    ConnectionMonitor::getInstance()->clearConnection();
    return 0;
}

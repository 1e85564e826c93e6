/*
 * Sends one "get_log" request and writes each returned entry of a known integer type into the
 * local activity log. A string event is passed as it is, and any other event is passed as JSON
 * text.
 */
#include "event-handlers/async/get_log_handler.h"

#include "connection/server_requester.h"
#include "core/lib/log/logger.h"
#include "lib/protocol/pobject.h"
#include "log/activity_log.h"
#include "shared-struct/log_type.h"

#include <string>

#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "get-log-handler"

namespace {

const char kComponent[] = "default_component";
constexpr int kRequestTimeout = 10;

} // namespace

int GetLogHandler::handle(const AsyncEvent &) {
    VANE_LOG(INFO, kComponent, "AsyncWorker (%d): GetLogHandler", m_workerId);
    PObject request;
    request["action"] = "get_log";
    PObject response;
    if (requestServer(request, response, true, kRequestTimeout, "") != 0) {
        VANE_LOG(ERROR, kComponent, "GetLogHandler Failed to request '%s'",
                 request.toString().c_str());
        return -1;
    }
    if (response.hasMember("error")) {
        VANE_LOG(ERROR, kComponent, "GetLogHandler Failed to update running task result");
        return -1;
    }
    // A reply without a logs array is not an error; there is simply nothing to copy.
    if (!response["logs"].isArray()) {
        return 0;
    }
    for (const PObject &entry : response["logs"].asArray()) {
        const int32_t type = static_cast<int32_t>(entry["type"].asInt64());
        // An entry with a non-integer or unknown type is skipped on its own, and the rest of the
        // list is still copied.
        if (!entry["type"].isInteger() || !vanenvk::isKnownLogType(type)) {
            VANE_LOG(ERROR, kComponent, "Get unknown log type, %s", entry.toString().c_str());
            continue;
        }
        const PObject &event = entry["event"];
        InsertActivityLog(static_cast<vanenvk::LogType>(type),
                          event.isString() ? event.asString() : event.toJsonString(), false, true);
    }
    return 0;
}

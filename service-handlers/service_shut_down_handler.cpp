/*
 * Logs the subaction and user, then records a coming shutdown or restart with the shutdown
 * manager; the response stays empty and the result is always 0.
 */
#include "service-handlers/service_shut_down_handler.h"

#include "core/lib/log/logger.h"
#include "lib/protocol/pobject.h"
#include "platform/bitmap/shutdown_manager.h"

#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "service-handlers"

namespace {

constexpr ShutdownStatus kShutdownStatusRestart = 1;
constexpr ShutdownStatus kShutdownStatusShutdown = 2;

} // namespace

int ServiceShutDownHandler::handle(const PObject &request, PObject &) {
    const std::string subaction = request["subaction"].asString();
    const std::string user =
        request.hasMember("username") ? request["username"].asString() : std::string("unknown");
    VANE_LOG(INFO, "default_component", "ServiceShutDownHandler: handle %s user %s request",
             subaction.c_str(), user.c_str());
    // Only the exact subaction "shutdown" picks the shutdown status; anything else, an empty or
    // absent one included, picks restart.
    ShutdownManager::getInstance().setShutdownStatus(
        subaction == "shutdown" ? kShutdownStatusShutdown : kShutdownStatusRestart);
    return 0;
}

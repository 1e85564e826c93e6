/*
 * The base handler logs an error and reports the command done.
 */
#include "threads/async_handler.h"

#include "core/lib/log/logger.h"

int AsyncHandler::handle(const AsyncEvent &) {
    VANE_LOG(ERROR, "default_component", "Dummy handler");
    return 0;
}

/*
 * On a wake-up notice, logs it and runs checkMissSchedule; the response stays empty and the result
 * is always 0.
 */
#include "service-handlers/service_system_resume_handler.h"

#include "core/lib/log/logger.h"
#include "service/session_commands.h"

#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "service-handlers"

int ServiceSystemResumeHandler::handle(const PObject &, PObject &) {
    VANE_LOG(INFO, "default_component", "ServiceSystemResumeHandler: ResumeNotify ");
    checkMissSchedule();
    return 0;
}

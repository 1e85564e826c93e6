#pragma once

#include "service-handlers/service_handler.h"

// "prepare_log_export": what the log export of the user at the console may
// carry of the daemon's own files, which are root's alone: a copy of the
// daemon's log folder and copies of its two databases with their secrets
// blanked, in a new folder in the Mac's "/tmp" that belongs to the caller.
// Answers {"export_folder": <the folder's path on the Mac>}; a failure
// {"error": {"code": -1}}. The caller removes the folder when done.
class PrepareLogExportHandler : public ServiceHandler {
public:
    ServiceHandler *clone() const override { return new PrepareLogExportHandler(); }
    int handle(const PObject &request, PObject &response) override;
};

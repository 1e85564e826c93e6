#pragma once

#include "service-handlers/service_handler.h"

// "prepare_log_export": what the log export of the user at the console may
// carry of the daemon's own files, which are root's alone: a copy of the
// daemon's log folder with secrets masked as the debug upload masks them and
// copies of its two databases with their secrets blanked, in a new folder in
// the Mac's "/tmp" that belongs to the caller. Answers {"export_folder": <the
// folder's path on the Mac>}; a failure, or a request while the same user's
// last one is still being prepared, {"error": {"code": -1}}. The caller
// removes the folder when done; the folder a user was handed before goes
// when the same user asks again. Safe from any thread.
class PrepareLogExportHandler : public ServiceHandler {
public:
    ServiceHandler *clone() const override { return new PrepareLogExportHandler(); }
    int handle(const PObject &request, PObject &response) override;
};

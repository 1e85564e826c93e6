#pragma once

#include "threads/async_handler.h"

// The "update_backup_bandwidth" command: learns the server's upload bandwidth
// limit and keeps it in the service state.
class UpdateBackupBandwidthHandler : public AsyncHandler {
public:
    // 0, or -1 when the server could not be asked or refused.
    int handle(const AsyncEvent &event) override;
};

#pragma once

#include "service/running_task_handler.h"

// The step the server asks for before a backup: sets the Mac's power state
// as the event says.
class PreBackupHandler : public RunningTaskHandler {
public:
    EventAction handle(BackupRestoreEvent &event) override;
};

/*
 * Sets the power state carried by the event through PowerConf and always reports the event as
 * done, without checking the result.
 */
#include "event-handlers/running-task/pre_backup_handler.h"

#include "platform/mac/power_conf.h"
#include "system-db/system-db-data.h"

EventAction PreBackupHandler::handle(BackupRestoreEvent &event) {
    PowerConf::setPowerState(event.power_state);
    return EVENT_ACTION_DONE;
}

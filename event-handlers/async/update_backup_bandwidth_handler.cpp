/*
 * Asks the server for the backup upload bandwidth limit and stores it in the shared backup state
 * through one "get_backup_bandwidth" request with a ten-second timeout. A failed request or an
 * "error" member gives -1. A reply without "backup_bandwidth" still gives 0 and leaves the stored
 * limit unchanged.
 */
#include "event-handlers/async/update_backup_bandwidth_handler.h"

#include "connection/server_requester.h"
#include "core/lib/log/logger.h"
#include "lib/protocol/pobject.h"
#include "system-db/backup_data_manager.h"

#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "update-backup-bandwidth-handler"

namespace {

const char kComponent[] = "default_component";
constexpr int kRequestTimeout = 10;

} // namespace

int UpdateBackupBandwidthHandler::handle(const AsyncEvent &) {
    VANE_LOG(INFO, kComponent, "AsyncWorker (%d): UpdateBackupBandwidthHandler", m_workerId);
    PObject request;
    request["action"] = "get_backup_bandwidth";
    PObject response;
    // Any nonzero return from requestServer counts as a failure here, not only a negative one.
    if (requestServer(request, response, true, kRequestTimeout, "") != 0) {
        VANE_LOG(ERROR, kComponent, "UpdateBackupBandwidthHandler Failed to request '%s'",
                 request.toString().c_str());
        return -1;
    }
    if (response.hasMember("error")) {
        VANE_LOG(ERROR, kComponent,
                 "UpdateBackupBandwidthHandler Failed to update backup bandwidth");
        return -1;
    }
    if (response.hasMember("backup_bandwidth")) {
        // 0 means no limit.
        BackupDataManager::getInstance()->setBackupBandwidth(
            response["backup_bandwidth"].asUInt64());
    }
    return 0;
}

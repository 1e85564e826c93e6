#include "service/service_link.h"

#include "connection/connection_monitor.h"
#include "core/lib/log/logger.h"
#include "lib/channel/channel.h"
#include "lib/connection/connection_info.h"
#include "lib/connection/connection_manager.h"
#include "platform/mac/device_info.h"
#include "service/session_commands.h"
#include "system-db/backup_data_manager.h"
#include "system-db/system-db-data.h"
#include "system-db/system-db.h"
#include "threads/thread_manager.h"

namespace {

// The CA bundle in the working space, as the Mac's path.
const char kCaBundle[] = "/Library/Norvane/Halcyra/data/certs.pem";
constexpr int kNoStoredLink = -2;

int checkConnection() {
    ConnectionInfo link;
    ProxyInfo proxy;
    const int stored = SystemDB::getConnection(link, proxy);
    if (stored == -1) {
        return -1;
    }
    const std::string uuid = DeviceInfo::getInstance().getUuid();
    if (SystemDB::setConfig("device_uuid", uuid) != 0) {
        return -1;
    }
    BackupDataManager *state = BackupDataManager::getInstance();
    state->setDeviceUuid(uuid);
    if (stored == kNoStoredLink) {
        state->setServiceData(BackupDataManager::TYPE_SERVICE, SERVICE_STATUS_NOT_LINKED,
                              PObject());
        return 0;
    }
    state->setToken(link.token);
    ConnectionManager::getInstance().setConnectionInfo(link, proxy);
    StartBackupProcedure();
    return 0;
}

} // namespace

int restoreStoredLink() {
    Channel::SetVerifyCAPath(kCaBundle);
    // A pin of an older release is bound to the first certificate accepted
    // for it on disk at once, so a restart cannot open it again.
    ConnectionManager::getInstance().setPinStore(
        [](const std::string &signature, const std::string &digest) {
            if (SystemDB::bindPinDigest(signature, digest) != 0) {
                VANE_LOG(ERROR, "default_component",
                         "Cannot store the digest of the pinned certificate");
            }
        });
    checkConnection();
    ThreadManager::getInstance()->setConnectionMonitor(ConnectionMonitor::getInstance());
    return 0;
}

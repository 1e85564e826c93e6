/*
 * Helpers around the server link. TestConnection searches for a reachable address of the named
 * server, optionally through the proxy, and stops early when the service abort flag is raised.
 * UpdateConnection writes the connection manager's current link to the system database.
 * GetDisconnectTimeout reads a minute count from a settings file, and MapToProtocolError turns
 * channel statuses into the codes of the header.
 */
#include "connection/test_connection.h"

#include "core/lib/config/config.h"
#include "core/lib/log/logger.h"
#include "lib/channel/channel_status.h"
#include "lib/connection/connection_info.h"
#include "lib/connection/connection_manager.h"
#include "lib/connection/std/connection_finder.h"
#include "lib/file-op/file_op.h"
#include "log/activity_log.h"
#include "platform/mac/paths.h"
#include "system-db/backup_data_manager.h"
#include "system-db/system-db.h"

#include <json/value.h>

#include <climits>
#include <cstdlib>
#include <sys/stat.h>

namespace {

const char kComponent[] = "default_component";
const char kSettingsFile[] = "/bin/agent.config";
constexpr int kDefaultDisconnectTimeout = 1800;
// Beyond this the time-out in seconds would not fit its 32-bit number.
constexpr long kMaxDisconnectMinutes = INT_MAX / 60;

} // namespace

int TestConnection(ConnectionInfo *link, const ProxyInfo &proxy) {
    ConnectionFinder finder;
    // The aborter only reads the service abort flag, so a raised stop or link change ends the
    // search.
    FlagAborter aborter(BackupDataManager::getInstance()->getServiceAbortInstance());
    if (proxy.use_proxy) {
        finder.SetProxy(proxy);
    }
    finder.SetAborter(&aborter);
    ConnectionFinder::Connection result;
    // The link's server_name and server_ip are the search input; on failure the link's fields are
    // left unchanged.
    if (finder.FindConnection(link->server_name, link->server_ip, result) != 0) {
        VANE_LOG(ERROR, kComponent, "TestConnection: Fail to FindConnection '%s'",
                 finder.GetLastErrorMessage().c_str());
        return -1;
    }
    link->server_ip = result.ip;
    link->server_port = static_cast<int32_t>(result.port);
    link->conn_mode = result.method;
    return 0;
}

int UpdateConnection(bool add) {
    ConnectionInfo link;
    ProxyInfo proxy;
    // Stores what the manager holds, not a caller's link, so the manager's link has to be set
    // first.
    ConnectionManager::getInstance().getConnectionInfo(link, proxy);
    if (!add) {
        if (SystemDB::updateConnection(link, proxy) < 0) {
            VANE_LOG(ERROR, kComponent, "Failed to update connection");
            return -1;
        }
        return 0;
    }
    if (SystemDB::addConnection(link, proxy) < 0) {
        VANE_LOG(ERROR, kComponent, "Failed to add connection");
        return -1;
    }
    Json::Value entry;
    entry["server_ip"] = link.server_ip;
    entry["username"] = link.username;
    InsertActivityLog(vanenvk::LOG_LOG_CONNECTION, entry, false, true);
    return 0;
}

int GetDisconnectTimeout() {
    const std::string path = Paths::getInstance()->getAppFolderPath() + kSettingsFile;
    struct stat info {};
    // A missing file gives the default without any parsing.
    if (::stat(path.c_str(), &info) != 0) {
        return kDefaultDisconnectTimeout;
    }
    Config settings;
    settings.read(path);
    const std::string text = settings["EventTimeout"];
    // A value that is not a number (or has trailing text) is no setting.
    char *end = nullptr;
    const long minutes = std::strtol(text.c_str(), &end, 10);
    // Examples: "5" gives 300; "0" and "-3" are below 1; "5min" stops parsing at 'm';
    // "99999999999" exceeds the limit; a missing key yields empty text; each of these gives 1800.
    if (text.empty() || end == nullptr || *end != '\0' || minutes < 1 ||
        minutes > kMaxDisconnectMinutes) {
        return kDefaultDisconnectTimeout;
    }
    // The limit keeps this product in range: with a 32-bit int, 35791394 minutes is 2147483640
    // seconds, just under INT_MAX.
    return static_cast<int>(minutes * 60);
}

int MapToProtocolError(int error) {
    switch (error) {
    case ChannelStatus::CERTIFICATE_VERIFY_FAILED:
        return PROTOCOL_ERROR_CERT_UNTRUSTED;
    case ChannelStatus::CERTIFICATE_CHANGED:
        return PROTOCOL_ERROR_CERT_CHANGED;
    case ChannelStatus::CERTIFICATE_HOSTNAME_MISMATCH:
        return PROTOCOL_ERROR_HOSTNAME_MISMATCH;
    // Every other status, 0 included, counts as no connection.
    default:
        return PROTOCOL_ERROR_NO_CONNECTION;
    }
}

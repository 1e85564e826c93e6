/*
 * Answers "get_status" with the service status and content, the last backup result, transfer
 * figures while backing up or restoring, log entries after a given id when asked, the next backup
 * time and the link and proxy settings. Times held in the server's clock are shifted into the
 * Mac's clock by the stored server time difference.
 */
#include "service-handlers/service_get_status_handler.h"

#include "lib/connection/connection_info.h"
#include "lib/connection/connection_manager.h"
#include "lib/protocol/pobject.h"
#include "log/log-db.h"
#include "system-db/backup_data_manager.h"

#include <list>

namespace {

constexpr int kDefaultLogLimit = 100;

// Server clock to the Mac's clock.
uint64_t toClientTime(uint64_t serverTime, int64_t serverTimeDiff) {
    return serverTime - static_cast<uint64_t>(serverTimeDiff);
}

// Under the key names of the desktop application's settings.
void writeLinkSettings(const ConnectionInfo &link, const ProxyInfo &proxy, PObject &reply) {
    PObject &connection = reply["connection"];
    connection["address"] = link.server_name;
    connection["username"] = link.username;
    connection["port"] = static_cast<int>(link.server_port);

    PObject &settings = reply["proxy"];
    settings["use_proxy"] = proxy.use_proxy;
    settings["use_sys_proxy"] = proxy.use_sys_proxy;
    settings["active_auth"] = proxy.active_auth;
    settings["proxy_ip"] = proxy.proxy_ip;
    settings["proxy_port"] = static_cast<int>(proxy.proxy_port);
    settings["proxy_username"] = proxy.user_name;
    // Any local user may ask for the status: a stored password never goes
    // back out. The key stays, so clients keep finding the field, and
    // "has_proxy_password" tells whether one is stored.
    settings["proxy_password"] = "";
    settings["has_proxy_password"] = !proxy.password.empty();
    settings["host"] = proxy.host;
    settings["domain"] = proxy.domain;
}

} // namespace

int ServiceGetStatusHandler::handle(const PObject &request, PObject &response) {
    BackupDataManager *state = BackupDataManager::getInstance();
    BackupResult lastResult = state->getLastBackupResult();
    const int64_t timeDiff = state->getServerTimeDiff();
    ServiceStatus status = SERVICE_STATUS_NONE;
    PObject content;
    state->getServiceData(BackupDataManager::TYPE_SERVICE, status, content);

    // Zero stands for no successful backup and stays zero instead of being shifted.
    if (lastResult.last_success_time != 0) {
        lastResult.last_success_time = toClientTime(lastResult.last_success_time, timeDiff);
    }
    response["status"] = status;
    response["content"] = content;
    PObject &replyContent = response["content"];
    replyContent["last_backup_result"] = lastResult.toPObject();

    // Only the category bits are compared, so every sub-state of backing up or restoring brings
    // the transfer block.
    const ServiceStatus category = status & kServiceStatusCategoryMask;
    if (category == kServiceStatusBackingUp || category == kServiceStatusRestoring) {
        uint64_t progress = 0;
        uint64_t total = 0;
        int speed = 0;
        state->getTransferInfo(progress, total, speed);
        PObject &transfer = replyContent["transfer"];
        transfer["progress"] = static_cast<unsigned long long>(progress);
        transfer["total"] = static_cast<unsigned long long>(total);
        transfer["speed"] = speed;
    }

    if (request.hasMember("log_id")) {
        // Both values are narrowed to int; without "log_limit" the limit passed is 100.
        const int afterId = static_cast<int>(request["log_id"].asInt64());
        const int limit = request.hasMember("log_limit")
                              ? static_cast<int>(request["log_limit"].asInt64())
                              : kDefaultLogLimit;
        std::list<LogData> entries;
        // A failed log dump returns 0 early, so that answer lacks logs, log_count,
        // next_backup_time and the link settings.
        if (LogDB::dumpLogs(entries, afterId, limit) < 0) {
            return 0;
        }
        PObject::array_type &logs = replyContent["logs"].asArray();
        for (const LogData &entry : entries) {
            PObject log;
            log["id"] = static_cast<int>(entry.id);
            log["time"] = static_cast<unsigned long long>(toClientTime(entry.time, timeDiff));
            log["type"] = static_cast<int>(entry.type);
            log["event"] = entry.event;
            logs.push_back(log);
        }
        // Comes from a separate countLogs call, not from the number of entries sent.
        replyContent["log_count"] = LogDB::countLogs();
    }

    uint32_t nextBackupTime = 0;
    // Set only when getNextBackupTime returns 0, and not shifted like the other times.
    if (state->getNextBackupTime(nextBackupTime) == 0) {
        replyContent["next_backup_time"] = static_cast<unsigned int>(nextBackupTime);
    }

    ConnectionInfo link;
    ProxyInfo proxy;
    ConnectionManager::getInstance().getConnectionInfo(link, proxy);
    // Unlike get_connection_info, the link settings are written even when no server name is
    // stored.
    writeLinkSettings(link, proxy, response);

    return 0;
}

/*
 * Writes activity entries and run-result entries to the local log database and the upload queue.
 * Each entry is stamped with macsim's wall clock shifted by the server time difference that
 * BackupDataManager holds, and JSON events are serialised with StyledWriter first. The file also
 * holds small platform answers: the connection identifier from ConnectionManager, a check of the
 * server build against kOldestServerBuild, and fixed replies for notifications and driver status.
 */
#include "log/activity_log.h"

#include "core/lib/log/logger.h"
#include "lib/connection/connection_manager.h"
#include "log/log-db.h"
#include "log/upload_log_manager.h"
#include "macsim/clock.h"
#include "shared-struct/log-db-data.h"
#include "system-db/backup_data_manager.h"
#include "system-db/system-db-data.h"

#include <json/json.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>

namespace {

const char kComponent[] = "default_component";

uint64_t serverNow() {
    const auto wall = macsim::clock().wallNow().time_since_epoch();
    const int64_t mac = std::chrono::duration_cast<std::chrono::seconds>(wall).count();
    // Adding the stored difference to the local seconds gives entries the server's time rather
    // than the local time.
    return static_cast<uint64_t>(mac + BackupDataManager::getInstance()->getServerTimeDiff());
}

std::string styled(const Json::Value &value) {
    return Json::StyledWriter().write(value);
}

// Decimal text as an int; anything that does not start with a number is 0.
int buildNumberOf(const std::string &text) {
    // strtol sets errno only on a range error, so it is cleared first; a stale ERANGE would
    // otherwise turn a valid build into INT_MAX.
    errno = 0;
    char *end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    // No digits were consumed: '' or 'beta' gives 0, which is below kOldestServerBuild and so is
    // reported as too old.
    if (end == text.c_str())
        return 0;
    // Where long is wider than int, out-of-range values are caught by these comparisons rather
    // than by ERANGE.
    if (errno == ERANGE || value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

} // namespace

int InsertActivityLog(vanenvk::LogType type, const std::string &event, bool upload, bool local) {
    // With neither destination wanted, no entry is built or stamped.
    if (!upload && !local)
        return 0;
    LogData entry;
    entry.time = serverNow();
    entry.type = type;
    entry.event = event;
    // The local store and the upload get the same entry with the same timestamp.
    if (local)
        LogDB::insertLog(entry);
    if (upload)
        UploadLogManager::getInstance()->insertActivityLog(entry);
    return 0;
}

int InsertActivityLog(vanenvk::LogType type, const Json::Value &event, bool upload, bool local) {
    return InsertActivityLog(type, styled(event), upload, local);
}

int InsertRunningTaskLog(vanenvk::LogType type, const Json::Value &params,
                         const BackupRestoreEvent &event, bool upload) {
    // Params that are not an object (null, an array, a string) are replaced by an empty object,
    // because the run's identifiers have to be added as keys.
    Json::Value stamped = params.isObject() ? params : Json::Value(Json::objectValue);
    stamped["id"] = Json::UInt64(event.id);
    // The ids are cast through int32_t, so they appear as signed 32-bit JSON numbers.
    stamped["running_task_id"] =
        static_cast<Json::Int>(static_cast<int32_t>(event.running_task_id));
    stamped["task_id"] = static_cast<Json::Int>(static_cast<int32_t>(event.task_id));
    stamped["task_uuid"] = event.task_uuid;
    stamped["result_id"] = static_cast<Json::Int>(static_cast<int32_t>(event.result_id));

    LogData entry;
    entry.time = serverNow();
    entry.type = type;
    entry.event = styled(stamped);
    // The block list answers for both the local store and the upload.
    const bool blocked = LogDB::checkInBlockList(type, event.check_point_backup);
    if (!blocked)
        LogDB::insertLog(entry);
    if (upload && !blocked)
        UploadLogManager::getInstance()->insertResultDetailLog(entry);
    return 0;
}

bool SendNotification(const std::string &, const std::map<std::string, std::string> &) {
    return true;
}

int GetQvID(std::string &out) {
    ConnectionInfo connInfo;
    ProxyInfo proxyInfo;
    ConnectionManager::getInstance().getConnectionInfo(connInfo, proxyInfo);
    // Copies whatever qv_id the connection info holds, empty or not, and the result is always 0.
    out = connInfo.qv_id;
    return 0;
}

int CheckServerTooOld(const std::string &build) {
    const int number = buildNumberOf(build);
    // For example, '3078' and '3100' pass, while '3077' is logged and returns -1.
    if (number >= kOldestServerBuild)
        return 0;
    VANE_LOG(ERROR, kComponent, "Server version too old %d < %d", number, kOldestServerBuild);
    return -1;
}

std::string getDriverStatus() {
    return "enable";
}

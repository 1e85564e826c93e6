/*
 * Each new-log signal starts one upload pass. A pass takes up to 10000 result-detail logs,
 * translates them for the connected server's version and sends them, then sends all queued
 * activity logs. A transport failure puts the taken batches back and ends the loop. An error reply
 * is counted per queue in process-wide counters: the batch goes back until its third consecutive
 * refusal, then it is dropped and the pass goes on. A delivery resets that queue's counter.
 */
#include "event-handlers/async/log_report_handler.h"

#include "connection/server_requester.h"
#include "core/lib/json/bounded_json.h"
#include "core/lib/log/logger.h"
#include "lib/connection/connection_info.h"
#include "lib/connection/connection_manager.h"
#include "lib/protocol/pobject.h"
#include "log/translate_log.h"
#include "log/upload_log_manager.h"
#include "shared-struct/log-db-data.h"
#include "system-db/backup_data_manager.h"
#include "threads/thread_communicator.h"

#include <json/json.h>

#include <list>
#include <memory>
#include <mutex>
#include <string>

#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "log-report-handler"

namespace {

const char kComponent[] = "default_component";
constexpr int kMaxResultDetailLogs = 10000;
constexpr int kResultDetailTimeout = 20;
constexpr int kActivityTimeout = 10;

enum class Outcome { Delivered, Failed, Refused };

// Consecutive refusals of the head batch of each queue; process-wide, since
// the loop that was refused ends and a new one sends the batch again.
std::mutex g_refusalMutex;
int g_detailRefusals = 0;
int g_activityRefusals = 0;

// Reads one integer member from a log's JSON event text. Text that is not a JSON object, or a
// member that is missing or not integral, gives 0.
Json::Int64 eventInteger(const std::string &text, const char *key) {
    Json::Value value;
    if (!boundedjson::parse(text, value, "a log entry to report") || !value.isObject() ||
        !value[key].isIntegral()) {
        return 0;
    }
    return value[key].asInt64();
}

// Failed means the request did not complete; Refused means the server answered with an error
// member.
Outcome send(PObject &request, int timeout) {
    PObject response;
    if (requestServer(request, response, true, timeout, "") != 0) {
        return Outcome::Failed;
    }
    return response.hasMember("error") ? Outcome::Refused : Outcome::Delivered;
}

Outcome sendResultDetails(const std::list<LogData> &logs) {
    PObject request;
    request["action"] = "log_report";
    request["subaction"] = "result_detail";
    PObject &array = request["logs"];
    array = PObject::array_type();
    for (const LogData &log : logs) {
        PObject entry;
        entry["running_task_id"] =
            static_cast<int>(static_cast<int32_t>(eventInteger(log.event, "running_task_id")));
        entry["log_type"] = static_cast<int>(log.type);
        entry["log_time"] = static_cast<unsigned long long>(log.time);
        entry["other_params"] = log.event;
        array.asArray().push_back(entry);
    }
    return send(request, kResultDetailTimeout);
}

Outcome sendActivities(const std::list<LogData> &logs) {
    PObject request;
    request["action"] = "log_report";
    request["subaction"] = "activity_log";
    PObject &array = request["logs"];
    array = PObject::array_type();
    for (const LogData &log : logs) {
        PObject entry;
        entry["task_id"] =
            static_cast<int>(static_cast<int32_t>(eventInteger(log.event, "task_id")));
        entry["log_type"] = static_cast<int>(log.type);
        entry["log_time"] = static_cast<unsigned long long>(log.time);
        entry["other_params"] = log.event;
        entry["force_upload"] = log.force_upload ? 1 : 0;
        array.asArray().push_back(entry);
    }
    return send(request, kActivityTimeout);
}

// After a refusal: true when the batch goes back for another try, false when
// it has been refused too often and is to be dropped.
bool keepRefused(int &refusals, const char *kind, size_t count) {
    std::lock_guard<std::mutex> lock(g_refusalMutex);
    // With kMaxRefusals at 3, the first and second refusals keep the batch. The third drops it and
    // resets the count to 0, so the next batch starts fresh.
    if (++refusals < LogReportHandler::kMaxRefusals) {
        VANE_LOG(WARNING, kComponent, "The server refused %zu %s logs (%d of %d tries)", count,
                 kind, refusals, LogReportHandler::kMaxRefusals);
        return true;
    }
    VANE_LOG(WARNING, kComponent, "Dropping %zu %s logs the server refused %d times", count, kind,
             refusals);
    refusals = 0;
    return false;
}

void delivered(int &refusals) {
    std::lock_guard<std::mutex> lock(g_refusalMutex);
    refusals = 0;
}

// Result-detail logs go back to the head of their queue in their order.
void returnResultDetails(const std::list<LogData> &logs) {
    UploadLogManager *manager = UploadLogManager::getInstance();
    // Walked in reverse because each log goes back to the head: putting back A, B, C as C, B, A
    // leaves the queue starting A, B, C.
    for (auto it = logs.rbegin(); it != logs.rend(); ++it) {
        manager->returnResultDetailLog(*it);
    }
}

void returnActivities(const std::list<LogData> &logs) {
    UploadLogManager *manager = UploadLogManager::getInstance();
    // Activity logs go back through the normal insertion call, in their original order.
    for (const LogData &log : logs) {
        manager->insertActivityLog(log);
    }
}

VersionInfo serverVersion() {
    ConnectionInfo link;
    ProxyInfo proxy;
    // The version fields are copied from the connection information the manager currently holds.
    ConnectionManager::getInstance().getConnectionInfo(link, proxy);
    VersionInfo version;
    version.major = link.major;
    version.minor = link.minor;
    version.mini = link.mini;
    version.build_number = link.build_number;
    return version;
}

// One pass over both queues; false when the loop is to stop.
bool uploadPass() {
    UploadLogManager *manager = UploadLogManager::getInstance();
    std::list<LogData> taken;
    manager->getUploadResultDetailLog(taken, kMaxResultDetailLogs);
    // The queue keeps the logs as written: a batch that goes back is
    // translated afresh next time, never twice.
    std::list<LogData> translated = taken;
    translateLog(serverVersion(), translated);
    std::list<LogData> activities;
    manager->getUploadActivityLog(activities);

    if (!translated.empty()) {
        const Outcome outcome = sendResultDetails(translated);
        if (outcome == Outcome::Delivered) {
            delivered(g_detailRefusals);
        } else if (outcome == Outcome::Failed ||
                   keepRefused(g_detailRefusals, "result-detail", translated.size())) {
            returnResultDetails(taken);
            returnActivities(activities);
            return false;
        }
    }
    // Returning true keeps the loop waiting for the next new-log signal.
    if (activities.empty()) {
        return true;
    }
    const Outcome outcome = sendActivities(activities);
    if (outcome == Outcome::Delivered) {
        delivered(g_activityRefusals);
    } else if (outcome == Outcome::Failed ||
               keepRefused(g_activityRefusals, "activity", activities.size())) {
        returnActivities(activities);
        return false;
    }
    return true;
}

} // namespace

void LogReportHandler::resetRefusals() {
    std::lock_guard<std::mutex> lock(g_refusalMutex);
    g_detailRefusals = 0;
    g_activityRefusals = 0;
}

int LogReportHandler::handle(const AsyncEvent &) {
    VANE_LOG(INFO, kComponent, "AsyncWorker (%d): LogReportHandler", m_workerId);
    VANE_LOG(INFO, kComponent, "Start LogReportHandler");
    BackupDataManager *state = BackupDataManager::getInstance();
    ThreadCommunicator *signals = ThreadCommunicator::getInstance();
    while (true) {
        signals->waitForNewLog();
        // The abort is checked after the wait, so a signal that arrives during shutdown starts no
        // pass.
        if (state->isServiceAbort() || !uploadPass()) {
            break;
        }
    }
    VANE_LOG(INFO, kComponent, "Stop LogReportHandler");
    return 0;
}

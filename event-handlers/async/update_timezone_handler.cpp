/*
 * Fetches the server's time-zone offset and clock reading, and turns them into a stored offset and
 * clock difference. The handler times the request on both sides with macNow, checks both reply
 * fields with parseField, and compares the results with the values BackupDataManager holds. Each
 * value that changed is written to SystemDB first and only then to memory. Any change triggers the
 * follow-up rescheduling calls; a modest shift of the offset also triggers the missed-schedule
 * check.
 */
#include "event-handlers/async/update_timezone_handler.h"

#include "connection/server_requester.h"
#include "core/lib/log/logger.h"
#include "lib/protocol/pobject.h"
#include "macsim/clock.h"
#include "service/backup_trigger.h"
#include "service/session_commands.h"
#include "system-db/backup_data_manager.h"
#include "system-db/system-db.h"
#include "threads/thread_communicator.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <string>

#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "update-timezone-handler"

namespace {

const char kComponent[] = "default_component";
// Time-out passed to requestServer for the get_timezone request.
constexpr int kRequestTimeout = 10;
// Clocks that agree this closely count as equal.
constexpr int64_t kClockTolerance = 300;
// A larger shift of the offset is a change of zone, not a clock correction:
// there is no missed schedule to look for.
constexpr int64_t kMissedScheduleWindow = 10800;
// Far beyond any clock or zone, and small enough that the arithmetic below
// cannot overflow.
constexpr int64_t kLargestValue = int64_t(1) << 50;

// Wall time of macsim::clock() in whole seconds since the epoch, read just before and just after
// the request.
int64_t macNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               macsim::clock().wallNow().time_since_epoch())
        .count();
}

// The whole text as a signed decimal number, nothing else.
bool parseNumber(const std::string &text, int64_t &out) {
    // from_chars takes a leading minus but no plus sign or spaces. So "12" and "-7" pass, while
    // "+7", " 7" and "12a" fail; the empty test turns "" away as well.
    const char *end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, out);
    return !text.empty() && result.ec == std::errc() && result.ptr == end;
}

// Takes an integer member as it is, or a string that parseNumber reads in full; any other type
// fails. Both paths then face the same ±2^50 bound.
bool parseField(const PObject &value, int64_t &out) {
    if (value.isInteger()) {
        out = value.asInt64();
    } else if (!value.isString() || !parseNumber(value.asString(), out)) {
        return false;
    }
    return out <= kLargestValue && out >= -kLargestValue;
}

} // namespace

int UpdateTimezoneHandler::handle(const AsyncEvent &) {
    VANE_LOG(INFO, kComponent, "AsyncWorker (%d): UpdateTimezoneHandler", m_workerId);
    PObject request;
    request["action"] = "get_timezone";
    PObject response;
    const int64_t t0 = macNow();
    // A transport failure ends the run with nothing stored or rescheduled.
    if (requestServer(request, response, true, kRequestTimeout, "") != 0) {
        return -1;
    }
    const int64_t t1 = macNow();
    // An error reply is logged with its code and reason, and nothing is changed.
    if (response.hasMember("error")) {
        VANE_LOG(ERROR, kComponent, "get timezone failed (%d: '%s')",
                 response["error"]["code"].asInt32(),
                 response["error"]["reason"].asString().c_str());
        return -1;
    }
    int64_t zone = 0;
    int64_t epoch = 0;
    if (!parseField(response["timezone"], zone) || !parseField(response["epoch"], epoch)) {
        VANE_LOG(ERROR, kComponent, "Failed to update parse server time info");
        return -1;
    }
    // The server's epoch is set against the midpoint of the request. For example, t0 = 1000, t1 =
    // 1004 and epoch = 1402 give 1402 - 500 - 502 = 400, which is kept; epoch = 1100 gives 98,
    // which the tolerance check turns into 0.
    int64_t diff = epoch - t0 / 2 - t1 / 2;
    if (diff <= kClockTolerance && diff >= -kClockTolerance) {
        diff = 0;
    }
    const int64_t offset = zone + diff;
    const std::string offsetText = std::to_string(offset);

    // The previous offset text is read before any write, because the missed-schedule check below
    // needs the old value.
    BackupDataManager *state = BackupDataManager::getInstance();
    const std::string previous = state->getServerTimeOffset();
    bool changed = false;
    // Compared as text, so the comparison matches what is stored under server_timeoffset. The
    // database write comes first: if it fails, memory keeps the old value and -1 is returned.
    if (offsetText != previous) {
        if (SystemDB::setConfig("server_timeoffset", offsetText) != 0) {
            VANE_LOG(ERROR, kComponent, "Failed to update server timezone into db");
            return -1;
        }
        state->setServerTimeOffset(offsetText);
        changed = true;
    }
    if (diff != state->getServerTimeDiff()) {
        if (SystemDB::setConfig("server_timediff", std::to_string(diff)) != 0) {
            VANE_LOG(ERROR, kComponent, "Failed to update server diff into db");
            return -1;
        }
        state->setServerTimeDiff(diff);
        changed = true;
    }
    // Nothing changed, so schedules, alarms and backup windows are left alone.
    if (!changed) {
        return 0;
    }
    int64_t before = 0;
    // An empty or non-numeric previous offset means no earlier value to compare with, so only the
    // missed-schedule check is skipped. For example, before = 3600 and offset = 7200 is a shift of
    // 3600, within 10800, so checkMissSchedule runs.
    if (!parseNumber(previous, before)) {
        VANE_LOG(WARNING, kComponent, "server time offset is not yet ready");
    } else if (before - offset <= kMissedScheduleWindow &&
               offset - before <= kMissedScheduleWindow) {
        checkMissSchedule();
    }
    // These run on every change, whether or not the missed-schedule check ran.
    updateNextBackupTime();
    updateWakeUpAlarms();
    ThreadCommunicator::getInstance()->notifyCheckBackupWindowEvent();
    return 0;
}

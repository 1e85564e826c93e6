/*
 * Answers schedule questions on the server's calendar: whether the weekly backup window allows a
 * task now, and when a schedule next runs. serverDate shifts a Mac time by the server's offset,
 * read as text from the backup data store, and takes the date fields from gmtime_r;
 * getNextTriggerTime walks candidate times on that calendar and shifts each one back. The allow
 * checks let the backup run when a schedule, window, task or offset cannot be read, while
 * getNextTriggerTime then returns -1.
 */
#include "service/backup_window.h"

#include "core/lib/log/logger.h"
#include "macsim/clock.h"
#include "system-db/backup_data_manager.h"
#include "system-db/lenient_json.h"

#include <json/writer.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>

// Log lines of this unit carry the source name "backup-window".
#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "backup-window"

namespace {

const char kComponent[] = "default_component";
constexpr int kHoursOfWeek = 168;
constexpr long long kSecondsPerDay = 86400;
// How far ahead the next run is looked for: a whole week and a day, so that
// every hour of the week is tried once from any starting point.
constexpr long long kSearchSpan = 8 * kSecondsPerDay;
// Candidates of that span (hourly steps, plus the moves to a day's first run),
// and a margin for schedules whose hours lie outside the day.
constexpr int kMaxCandidates = 8 * 24 * 2 + 64;
// Beyond these a schedule's hour or minute is not a time of day at all, and
// the calendar arithmetic below would overflow.
constexpr int kMaxScheduleField = 100000;

// Rounded down to a whole minute, towards minus infinity.
long long wholeMinutes(long long offset) {
    // For -90 the remainder is -30, lifted to 30, so the result is -120; 125 gives 120.
    long long rest = offset % 60;
    if (rest < 0) {
        rest += 60;
    }
    return offset - rest;
}

// Adds the offset to t and reads the sum as UTC, which gives the server's wall-clock fields; -1
// for a negative t, an overflowing sum or a date gmtime_r cannot form.
int serverDate(time_t t, long long offset, tm &date) {
    if (t < 0) {
        return -1;
    }
    long long shifted = 0;
    if (__builtin_add_overflow(static_cast<long long>(t), wholeMinutes(offset), &shifted)) {
        return -1;
    }
    const time_t when = static_cast<time_t>(shifted);
    return gmtime_r(&when, &date) == nullptr ? -1 : 0;
}

// Counts hours from Sunday 00:00, so Tuesday (2) at 05 is index 53; the modulo wraps indexes past
// the end, so a shorter string repeats, and the correction brings a negative index back into
// range. Callers pass only a non-empty window.
bool windowAllows(const std::string &window, long long weekday, long long hour) {
    const long long length = static_cast<long long>(window.size());
    long long index = (hour + weekday * 24) % length;
    if (index < 0) {
        index += length;
    }
    return window[static_cast<size_t>(index)] != '0';
}

std::string styled(const Json::Value &value) {
    return Json::StyledWriter().write(value);
}

time_t macNow() {
    return std::chrono::system_clock::to_time_t(macsim::clock().wallNow());
}

} // namespace

// strtoll stops at the first character that is not part of the number, so "3600x" reads as 3600;
// text with no leading number, or a value out of range, counts as not ready and leaves offset as
// it was.
int getServerTimeOffset(long long &offset) {
    const std::string text = BackupDataManager::getInstance()->getServerTimeOffset();
    const char *begin = text.c_str();
    char *end = nullptr;
    errno = 0;
    const long long value = std::strtoll(begin, &end, 10);
    if (end == begin || errno == ERANGE) {
        VANE_LOG(INFO, kComponent, "server time offset is not yet ready");
        return -1;
    }
    offset = value;
    return 0;
}

int getDateForSchedule(time_t t, tm &date) {
    if (t < 0) {
        return -1;
    }
    long long offset = 0;
    if (getServerTimeOffset(offset) != 0) {
        return -1;
    }
    return serverDate(t, offset, date);
}

// No "enable_backup_window" gives no window; false gives 168 allowing hours; true uses the stored
// "backup_window" string, or no window when that is not a string.
std::string getBackupWindow(const Json::Value &schedule) {
    const Json::Value &enabled = dbjson::member(schedule, "enable_backup_window");
    if (enabled.isNull()) {
        return std::string();
    }
    if (!dbjson::boolOf(enabled)) {
        return std::string(kHoursOfWeek, '1');
    }
    const Json::Value &window = dbjson::member(schedule, "backup_window");
    return window.isString() ? window.asString() : std::string();
}

bool isBackupWindowEnabled(const std::string &scheduleText) {
    Json::Value schedule;
    // An unparsable schedule counts as having no window enabled.
    if (!dbjson::parse(scheduleText, schedule, "a task's backup window")) {
        VANE_LOG(ERROR, kComponent, "Failed to parse schedule from %s",
                 dbjson::shown(scheduleText).c_str());
        return false;
    }
    return dbjson::boolOf(dbjson::member(schedule, "enable_backup_window"));
}

bool isBackupWindowAllow(int weekday, int hour, const std::string &scheduleText) {
    Json::Value schedule;
    if (!dbjson::parse(scheduleText, schedule, "a task's backup window")) {
        VANE_LOG(ERROR, kComponent, "Failed to parse schedule from %s",
                 dbjson::shown(scheduleText).c_str());
        return true;
    }
    const std::string window = getBackupWindow(schedule);
    if (window.empty()) {
        VANE_LOG(ERROR, kComponent, "Failed to fetch backup window from %s",
                 styled(schedule).c_str());
        return true;
    }
    return windowAllows(window, weekday, hour);
}

bool isTaskAllowedByBackupWindow(uint64_t taskId) {
    tm date{};
    if (getDateForSchedule(macNow(), date) != 0) {
        return true;
    }
    TaskInfo task;
    if (BackupDataManager::getInstance()->getTaskInfo(taskId, task) != 0) {
        VANE_LOG(ERROR, kComponent, "Failed to get task %llu",
                 static_cast<unsigned long long>(taskId));
        return true;
    }
    return isBackupWindowAllow(date.tm_wday, date.tm_hour, task.sched_content);
}

// Starts from the server's date of `from` with the time set to run_hour:run_min, then steps by an
// hour when repeat_hour is nonzero and by a day otherwise; timegm also normalizes the fields, so
// hours past 23 roll into the next day and tm_wday follows. Example, no repeat, 09:00 on days
// [1,3], from Monday 10:00: Monday 09:00 is not later and steps a day, Tuesday is unmarked and
// moves a day, and Wednesday 09:00 is returned if the window allows it.
time_t getNextTriggerTime(const Json::Value &schedule, time_t from) {
    const long long repeatHour = dbjson::integerOf(dbjson::member(schedule, "repeat_hour"));
    const std::string window = getBackupWindow(schedule);
    if (window.empty()) {
        VANE_LOG(ERROR, kComponent, "Failed to fetch backup window from %s",
                 styled(schedule).c_str());
        return -1;
    }
    long long offset = 0;
    tm candidate{};
    if (from < 0 || getServerTimeOffset(offset) != 0 || serverDate(from, offset, candidate) != 0) {
        VANE_LOG(ERROR, kComponent, "Failed to get server date");
        return -1;
    }
    const long long runHour = dbjson::integerOf(dbjson::member(schedule, "run_hour"));
    const long long runMin = dbjson::integerOf(dbjson::member(schedule, "run_min"));
    if (runHour < -kMaxScheduleField || runHour > kMaxScheduleField ||
        runMin < -kMaxScheduleField || runMin > kMaxScheduleField) {
        return -1;
    }
    // Only integral entries from 0 (Sunday) to 6 mark a day; duplicates change nothing and other
    // entries are ignored.
    bool marked[7] = {};
    const Json::Value &weekdays = dbjson::member(schedule, "run_weekday");
    if (weekdays.isArray()) {
        for (const Json::Value &day : weekdays) {
            const long long value = dbjson::integerOf(day);
            if (day.isIntegral() && value >= 0 && value <= 6) {
                marked[value] = true;
            }
        }
    }
    // With repeat_hour set, every hour from run_hour to the end of a marked day is a candidate;
    // otherwise there is one per marked day.
    const int step = repeatHour != 0 ? 1 : 24;
    candidate.tm_hour = static_cast<int>(runHour);
    candidate.tm_min = static_cast<int>(runMin);
    candidate.tm_sec = 0;

    // A schedule without a marked weekday, or a window that denies every
    // marked hour, has no run: the search gives up past its span.
    for (int tried = 0; tried < kMaxCandidates; ++tried) {
        const time_t serverInstant = timegm(&candidate);
        const long long instant = static_cast<long long>(serverInstant) - offset;
        if (instant < 0 || instant - static_cast<long long>(from) > kSearchSpan) {
            return -1;
        }
        if (marked[candidate.tm_wday]) {
            // Reached when an hourly step rolls into a new day at 00:00: the walk jumps to
            // run_hour, so hourly runs never start earlier in the day.
            if (candidate.tm_hour < runHour) {
                candidate.tm_hour = static_cast<int>(runHour);
                continue;
            }
            if (windowAllows(window, candidate.tm_wday, candidate.tm_hour) &&
                instant > static_cast<long long>(from)) {
                return static_cast<time_t>(instant);
            }
            candidate.tm_hour += step;
        } else {
            // An unmarked day moves to run_hour:run_min of the next day; the minutes are reset
            // because normalization may have carried them into the hour.
            candidate.tm_hour = static_cast<int>(runHour) + 24;
            candidate.tm_min = static_cast<int>(runMin);
        }
    }
    return -1;
}

// The result of getAllTaskInfos is not checked; only whether the map holds any task counts.
bool isTaskExist() {
    std::map<uint64_t, TaskInfo> tasks;
    BackupDataManager::getInstance()->getAllTaskInfos(tasks);
    return !tasks.empty();
}

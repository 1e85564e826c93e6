#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace Json {
class Value;
}

// The schedule rules on the server's calendar: the server sends its time-zone
// offset, and the weekday and hour of a schedule or of the weekly backup
// window are those of the server's wall clock, not the Mac's. Stateless; any
// thread. Times are seconds since the epoch on the Mac's clock.

// The stored offset (seconds east of UTC): 0, or -1 when it does not parse.
int getServerTimeOffset(long long &offset);
// The server's calendar date and time of `t`; -1 when t is negative, the
// offset is unknown or the date cannot be formed.
int getDateForSchedule(time_t t, tm &date);
// 168 characters, one per hour of the week from Sunday 00:00; '0' denies.
// Empty when no window can be read from the schedule.
std::string getBackupWindow(const Json::Value &schedule);
bool isBackupWindowEnabled(const std::string &scheduleText);
// A schedule or window that cannot be read allows the backup.
bool isBackupWindowAllow(int weekday, int hour, const std::string &scheduleText);
// Also true when the server's calendar is not known yet.
bool isTaskAllowedByBackupWindow(uint64_t taskId);
// The first scheduled run strictly after `from` that the window allows; -1
// when none lies within the next eight days or none can be computed.
time_t getNextTriggerTime(const Json::Value &schedule, time_t from);
bool isTaskExist();

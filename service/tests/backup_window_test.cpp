/*
 * Tests the backup-window helpers against a fake clock and a server time offset held in the
 * BackupDataManager singleton. The offset turns a time into the server's calendar, and a
 * 168-character string of '1' and '0' allows or denies each hour of the week. Schedules built from
 * both give the next trigger time. Each test drives one helper through a table of cases. The
 * fixture resets the shared offset and task list around every test, and log captures check the
 * messages written when a helper falls back to allowing.
 */
#include "service/backup_window.h"

#include "macsim/clock.h"
#include "system-db/backup_data_manager.h"
#include "system-db/system-db.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

namespace {

// Seconds since the epoch of a UTC calendar time.
time_t utcTime(int year, int month, int day, int hour, int minute, int second = 0) {
    // Zero-initialised so the fields not set below are zero rather than indeterminate when timegm
    // reads them as UTC.
    tm date{};
    // tm counts years from 1900 and months from 0, so utcTime(2024, 1, 8, ...) stores 124 and 0.
    date.tm_year = year - 1900;
    date.tm_mon = month - 1;
    date.tm_mday = day;
    date.tm_hour = hour;
    date.tm_min = minute;
    date.tm_sec = second;
    return timegm(&date);
}

// 2024-01-07 is a Sunday, 2024-01-08 a Monday.
const time_t kMonday0930 = utcTime(2024, 1, 8, 9, 30);

// A parse failure is reported with the text, and the test goes on with the returned value.
Json::Value parseJson(const std::string &text) {
    Json::Value value;
    EXPECT_TRUE(Json::Reader().parse(text, value)) << text;
    return value;
}

// Index is weekday * 24 + hour with Sunday as day 0, so {33} denies Monday 09:00. Indexes must lie
// in 0..167, since operator[] does no bounds check.
std::string windowDenying(std::vector<int> hours) {
    std::string window(168, '1');
    for (int hour : hours) {
        window[hour] = '0';
    }
    return window;
}

// Offset and task list live in a singleton shared by every test, so SetUp starts each test on UTC
// with offset "0", and TearDown empties the offset and clears all task infos.
class BackupWindowTest : public ::testing::Test {
protected:
    void SetUp() override { setOffset("0"); }
    void TearDown() override {
        setOffset("");
        BackupDataManager::getInstance()->clearAllTaskInfos();
    }
    static void setOffset(const std::string &text) {
        BackupDataManager::getInstance()->setServerTimeOffset(text);
    }
    // The advance is the difference from the current wall time, so this sets an absolute time
    // rather than stepping from the current one.
    void setMacTime(time_t t) {
        m_clock->advance(std::chrono::system_clock::from_time_t(t) - m_clock->wallNow());
    }

    macsim::ScopedFakeClock m_clock;
};

// getDateForSchedule adds the offset after rounding it down to whole minutes toward negative
// infinity, then breaks the sum into weekday, hour and minute. It returns -1 for an offset that is
// empty or not numeric, or for a time of -1.
TEST_F(BackupWindowTest, ServerCalendarFollowsTheOffsetRoundedDownToAMinute) {
    const time_t sunday2230 = utcTime(2024, 1, 7, 22, 30);
    struct Case {
        const char *offset;
        time_t t;
        int result, weekday, hour, minute;
    };
    // Traces: Sunday 22:30 plus 7200 s is Monday 00:30, weekday 1. An offset of -30 rounds to -60,
    // giving 22:29. An offset of 59 rounds to 0. Leading spaces and trailing text around 3600 are
    // tolerated, giving 23:30.
    const Case cases[] = {
        {"7200", sunday2230, 0, 1, 0, 30}, // Monday 00:30 on the server
        {"-30", sunday2230, 0, 0, 22, 29}, // a whole minute back
        {"-60", sunday2230, 0, 0, 22, 29},
        {"59", sunday2230, 0, 0, 22, 30}, // less than a minute: none
        {"  3600 east", sunday2230, 0, 0, 23, 30},
        {"", sunday2230, -1, 0, 0, 0},
        {"east", sunday2230, -1, 0, 0, 0},
        {"0", -1, -1, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("offset '") + c.offset + "'");
        setOffset(c.offset);
        tm date{};
        ASSERT_EQ(getDateForSchedule(c.t, date), c.result);
        if (c.result == 0) {
            EXPECT_EQ(date.tm_wday, c.weekday);
            EXPECT_EQ(date.tm_hour, c.hour);
            EXPECT_EQ(date.tm_min, c.minute);
        }
    }
    // getServerTimeOffset returns 0 and writes the parsed seconds through its out parameter.
    long long offset = 0;
    setOffset("-19800");
    EXPECT_EQ(getServerTimeOffset(offset), 0);
    EXPECT_EQ(offset, -19800);
}

// getBackupWindow gives the stored string only when the window is enabled. When the window is
// explicitly disabled it gives an all-'1' week, ignoring the stored "000". It gives an empty
// string for a missing flag, a missing string or a non-object. isBackupWindowEnabled reads just
// the flag, so it is true even with no string.
TEST_F(BackupWindowTest, WindowFromTheSchedule) {
    const std::string own = windowDenying({33});
    struct Case {
        std::string schedule;
        std::string window;
        bool enabled;
    };
    const Case cases[] = {
        {R"({"run_hour": 9})", "", false},
        {R"({"enable_backup_window": false, "backup_window": "000"})", std::string(168, '1'),
         false},
        {R"({"enable_backup_window": true, "backup_window": ")" + own + "\"}", own, true},
        {R"({"enable_backup_window": true})", "", true},
        {R"(["not", "an", "object"])", "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.schedule);
        EXPECT_EQ(getBackupWindow(parseJson(c.schedule)), c.window);
        EXPECT_EQ(isBackupWindowEnabled(c.schedule), c.enabled);
    }
}

// The allowed hour is looked up at weekday * 24 + hour. For the daily schedule, (3, 9) and (6, 9)
// both land on index 9 of its 24 characters, the only '0'. Unparsable text and an enabled window
// without a string are allowed.
TEST_F(BackupWindowTest, WindowAllowsByWeekdayAndHourAndFailsOpen) {
    vanetest::LogCapture log;
    const std::string denyMonday9 =
        R"({"enable_backup_window": true, "backup_window": ")" + windowDenying({33}) + "\"}";
    // A window of another length repeats: 24 characters are the same day
    // for every weekday.
    const std::string daily = R"({"enable_backup_window": true, "backup_window": ")" +
                              std::string(9, '1') + "0" + std::string(14, '1') + "\"}";
    struct Case {
        int weekday, hour;
        const std::string &schedule;
        bool allowed;
    };
    const std::string broken = "{not json";
    const std::string noWindow = R"({"enable_backup_window": true})";
    const Case cases[] = {
        {1, 9, denyMonday9, false}, {1, 8, denyMonday9, true}, {1, 10, denyMonday9, true},
        {0, 9, denyMonday9, true},  {2, 9, denyMonday9, true}, {3, 9, daily, false},
        {6, 9, daily, false},       {3, 10, daily, true},      {1, 9, broken, true},
        {1, 9, noWindow, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.schedule + " " + std::to_string(c.weekday) + " " + std::to_string(c.hour));
        EXPECT_EQ(isBackupWindowAllow(c.weekday, c.hour, c.schedule), c.allowed);
    }
    // The second message prints the parsed JSON in its styled form, hence the newline and
    // three-space indent in the expected text.
    const std::string text = log.text();
    EXPECT_NE(text.find("[ERROR] backup-window ("), std::string::npos) << text;
    EXPECT_NE(text.find("Failed to parse schedule from {not json"), std::string::npos);
    EXPECT_NE(text.find("Failed to fetch backup window from {\n   \"enable_backup_window\" : true"),
              std::string::npos)
        << text;
}

// isTaskAllowedByBackupWindow finds the task stored through updateAllTaskInfos and judges its
// window at the hour given by the fake clock plus the offset. SystemDB is opened in a temporary
// folder for the test and destroyed at its end.
TEST_F(BackupWindowTest, TaskWindowIsJudgedOnTheServersCurrentHour) {
    vanetest::LogCapture log;
    vanetest::TempDir dir;
    ASSERT_EQ(SystemDB::initialize(dir.file("system-db.sqlite")), 0);
    TaskInfo task;
    task.id = 7;
    task.name = "Mondays";
    task.sched_content =
        R"({"enable_backup_window": true, "backup_window": ")" + windowDenying({33}) + "\"}";
    BackupDataManager::getInstance()->updateAllTaskInfos({task});
    EXPECT_TRUE(isTaskExist());

    // UTC Monday 07:15 plus two hours is 09:15, denied index 33. UTC 09:15 reads as 11:15, index
    // 35, which is allowed.
    setOffset("7200"); // the server is two hours ahead
    setMacTime(utcTime(2024, 1, 8, 7, 15));
    EXPECT_FALSE(isTaskAllowedByBackupWindow(7)) << "Monday 09:15 on the server";
    setMacTime(utcTime(2024, 1, 8, 9, 15));
    EXPECT_TRUE(isTaskAllowedByBackupWindow(7)) << "Monday 11:15 on the server";

    // An unknown id is allowed, and the lookup failure is logged with the id.
    EXPECT_TRUE(isTaskAllowedByBackupWindow(8));
    EXPECT_NE(log.text().find("Failed to get task 8"), std::string::npos);

    // No server calendar yet: allowed, and said each time.
    setOffset("");
    setMacTime(utcTime(2024, 1, 8, 7, 15));
    EXPECT_TRUE(isTaskAllowedByBackupWindow(7));
    EXPECT_TRUE(isTaskAllowedByBackupWindow(7));
    const std::string text = log.text();
    // The search restarts one past each match, so every occurrence is counted: two calls must
    // leave two lines.
    size_t count = 0;
    for (size_t at = text.find("server time offset is not yet ready"); at != std::string::npos;
         at = text.find("server time offset is not yet ready", at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 2u) << text;

    // TearDown clears the list as well; this clear checks that isTaskExist turns false.
    BackupDataManager::getInstance()->clearAllTaskInfos();
    EXPECT_FALSE(isTaskExist());
    SystemDB::destroy();
}

// getNextTriggerTime returns the first run strictly after `from`, in UTC seconds, or -1 when none
// exists. Runs fall on run_weekday at run_hour:run_min on the server calendar. With repeat_hour 1,
// runs repeat every hour to the end of that day, skipping hours the window denies.
TEST_F(BackupWindowTest, NextTriggerTime) {
    // A fragment rather than an object: it is spliced before the closing brace of the schedules
    // below.
    const std::string allowAll = R"("enable_backup_window": false)";
    const std::string daily = R"({"repeat_hour": 0, "run_hour": 9, "run_min": 30, )"
                              R"("run_weekday": [1], )" +
                              allowAll + "}";
    const std::string hourly22 = R"({"repeat_hour": 1, "run_hour": 22, "run_min": 30, )"
                                 R"("run_weekday": [1, 3], )" +
                                 allowAll + "}";
    const std::string hourlyDenied10 =
        R"({"repeat_hour": 1, "run_hour": 9, "run_min": 30, "run_weekday": [1], )"
        R"("enable_backup_window": true, "backup_window": ")" +
        windowDenying({24 + 10}) + "\"}";
    const std::string dailyDenied =
        R"({"repeat_hour": 0, "run_hour": 9, "run_min": 30, "run_weekday": [1], )"
        R"("enable_backup_window": true, "backup_window": ")" +
        windowDenying({24 + 9}) + "\"}";
    // 7, -1 and the string "1" are all rejected as weekdays, so no run exists and the result is
    // -1.
    const std::string noWeekday = R"({"repeat_hour": 1, "run_hour": 0, "run_min": 0, )"
                                  R"("run_weekday": [7, -1, "1"], )" +
                                  allowAll + "}";
    const std::string noWindow = R"({"run_hour": 9, "run_min": 30, "run_weekday": [1], )"
                                 R"("enable_backup_window": true})";
    struct Case {
        const char *name;
        const std::string &schedule;
        const char *offset;
        time_t from;
        time_t next;
    };
    // With offset 7200, UTC 06:00 reads as 08:00 on the server. The run at 09:30 server time is
    // then UTC 07:30.
    const Case cases[] = {
        {"daily, from the run itself", daily, "0", kMonday0930, utcTime(2024, 1, 15, 9, 30)},
        {"daily, a second before", daily, "0", kMonday0930 - 1, kMonday0930},
        {"daily, from Sunday", daily, "0", utcTime(2024, 1, 7, 12, 0), kMonday0930},
        {"daily, server two hours ahead", daily, "7200", utcTime(2024, 1, 8, 6, 0),
         utcTime(2024, 1, 8, 7, 30)},
        {"hourly, within the day", hourly22, "0", utcTime(2024, 1, 8, 22, 40),
         utcTime(2024, 1, 8, 23, 30)},
        {"hourly, after the last run of the day", hourly22, "0", utcTime(2024, 1, 8, 23, 45),
         utcTime(2024, 1, 10, 22, 30)},
        {"hourly, before the first run", hourly22, "0", utcTime(2024, 1, 8, 3, 0),
         utcTime(2024, 1, 8, 22, 30)},
        {"hourly, a denied hour is skipped", hourlyDenied10, "0", utcTime(2024, 1, 8, 9, 45),
         utcTime(2024, 1, 8, 11, 30)},
        {"the only run denied", dailyDenied, "0", utcTime(2024, 1, 8, 9, 0), -1},
        {"no valid weekday", noWeekday, "0", utcTime(2024, 1, 8, 9, 0), -1},
        {"no window", noWindow, "0", utcTime(2024, 1, 8, 9, 0), -1},
        {"no server offset", daily, "", utcTime(2024, 1, 8, 9, 0), -1},
        {"negative start", daily, "0", -5, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        setOffset(c.offset);
        EXPECT_EQ(getNextTriggerTime(parseJson(c.schedule), c.from), c.next);
    }
}

} // namespace

#pragma once

#include "shared-struct/log-db-data.h"

#include <list>
#include <mutex>
#include <string>

struct sqlite3;

// The newest activity-log entries of the Mac (at most 100), kept in a SQLite
// file of their own for the desktop application's status view. All members are
// static: one connection and one lock for the process. Results are 0 on
// success and -1 on failure; failures are logged here.
class LogDB {
public:
    LogDB() = delete;

    // Opens (creating when missing) the file at `path` and applies the schema;
    // returns 0 also when the database is open already.
    static int initialize(const std::string &path);
    // Closes the database when it is open; only while no other thread uses it.
    static void destroy();

    // Deletes every entry; ids given out later still continue above the old ones.
    static int clearLogs();
    // Stores the type, event and time of `entry` as the newest row and keeps
    // the 100 newest rows.
    static int insertLog(const LogData &entry);
    // Whether entries of `type` are to be left out of the database: never.
    static bool checkInBlockList(vanenvk::LogType type, bool flag);
    // Appends to `out` (not cleared) the rows with an id above `after_id`,
    // newest first, at most `limit` of them (a negative limit means all).
    static int dumpLogs(std::list<LogData> &out, int after_id, int limit);
    // The number of rows, or -1.
    static int countLogs();

private:
    static sqlite3 *m_db;
    static std::string m_db_path;
    static std::mutex m_mutex;
};

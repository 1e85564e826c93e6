/*
 * Keeps one process-wide SQLite connection for the activity log behind a static mutex. initialize
 * opens it once with the schema and destroy closes it. Every other call takes the mutex and
 * returns -1 while no connection is open. Each insert runs in a transaction that also trims the
 * table to its newest 100 rows. dumpLogs reads entries above a given id, newest first, countLogs
 * returns the row count, and checkInBlockList blocks no type.
 */
#include "log/log-db.h"

#include "core/lib/log/logger.h"
#include "system-db/database_file.h"
#include "system-db/sql_statement.h"

#include <sqlite3.h>

namespace {

const char kComponent[] = "default_component";

// WAL mode and NORMAL sync are set first. Then the tables and the default release_version row are
// created in one immediate transaction; IF NOT EXISTS and INSERT OR IGNORE let a repeat open keep
// the existing data.
const char kSchema[] =
    "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
    "BEGIN IMMEDIATE;"
    "CREATE TABLE IF NOT EXISTS config_table ( \tkey \tVARCHAR PRIMARY KEY ON CONFLICT REPLACE, "
    "\tvalue \tVARCHAR DEFAULT '' );"
    "CREATE TABLE IF NOT EXISTS log_table (\tid\t\tINTEGER PRIMARY KEY AUTOINCREMENT, "
    "\ttype\tINTEGER "
    "DEFAULT 0, \tevent\tTEXT DEFAULT '', \ttime\tINTEGER DEFAULT 0);"
    "INSERT OR IGNORE INTO config_table (key, value) VALUES ('release_version', '10');"
    "COMMIT;";

// Numbered parameters: ?1 is the type, ?2 the event text and ?3 the time.
const char kInsert[] = "INSERT INTO log_table (type, event, time) VALUES (?1, ?2, ?3);";
// Ids only grow, so the 100 highest ids are the 100 newest entries.
const char kTrim[] = "DELETE FROM log_table WHERE id IN "
                     "(SELECT id FROM log_table ORDER BY id DESC LIMIT -1 OFFSET 100);";
// Returns at most ?2 rows with ids above ?1, newest first. A negative ?2 means no limit in SQLite.
const char kDump[] =
    "SELECT id, type, event, time FROM log_table WHERE id > ?1 ORDER BY id DESC LIMIT ?2;";
// count(id) always yields one row, and that row holds 0 on an empty table.
const char kCount[] = "SELECT count(id) FROM log_table";

} // namespace

sqlite3 *LogDB::m_db = nullptr;
std::string LogDB::m_db_path;
std::mutex LogDB::m_mutex;

int LogDB::initialize(const std::string &path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A second initialize keeps the first connection and its path, even when the new path differs.
    if (m_db != nullptr) {
        VANE_LOG(INFO, kComponent, "LogDB has been initialized (no-op)");
        return 0;
    }

    // A null result leaves the statics unset, so a later initialize can try again.
    sqlite3 *db = vanenvk::openPrivateDatabase("LogDB", path, kSchema);
    if (db == nullptr) {
        return -1;
    }

    m_db = db;
    m_db_path = path;
    VANE_LOG(INFO, kComponent, "LogDB has been initialized with location '%s'", path.c_str());
    return 0;
}

void LogDB::destroy() {
    // Callers guarantee no other thread is inside; the lock costs nothing then
    // and keeps a stray late caller from using a closed connection.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_db == nullptr) {
        return;
    }
    // Closing under the mutex means no insert or dump can use the handle between the close and the
    // reset to null.
    sqlite3_close(m_db);
    m_db = nullptr;
    m_db_path.clear();
    VANE_LOG(INFO, kComponent, "LogDB has been deinitialzed");
}

int LogDB::clearLogs() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_db == nullptr) {
        return -1;
    }
    // Every row is removed, but AUTOINCREMENT keeps its counter, so later ids go on growing and
    // the trim's newest-first order still holds.
    int rc = sqlite3_exec(m_db, "DELETE FROM log_table;", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        VANE_LOG(ERROR, kComponent, "clearLogs: sqlite3_exec failed (%d: %s)", rc,
                 sqlite3_errmsg(m_db));
        return -1;
    }
    return 0;
}

int LogDB::insertLog(const LogData &entry) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_db == nullptr) {
        return -1;
    }

    // Insert and trim in one transaction, so the table never holds more than
    // 100 rows and a failure leaves it as it was.
    int rc = sqlite3_exec(m_db, "BEGIN TRANSACTION;", nullptr, nullptr, nullptr);
    // Holds the error text taken at the failing step, before a ROLLBACK can replace what
    // sqlite3_errmsg reports.
    std::string message;
    if (rc != SQLITE_OK) {
        message = sqlite3_errmsg(m_db);
    } else {
        SqlStatement insert;
        rc = insert.prepare(m_db, kInsert);
        if (rc == SQLITE_OK) {
            insert.bindInt(1, entry.type);
            insert.bindText(2, entry.event);
            insert.bindUInt64(3, entry.time);
            rc = insert.step();
            // SQLITE_DONE means success for an INSERT. Mapping it to SQLITE_OK lets one rc carry
            // the outcome through the later steps.
            rc = rc == SQLITE_DONE ? SQLITE_OK : rc;
        }
        if (rc != SQLITE_OK) {
            message = insert.errorMessage();
        }
        if (rc == SQLITE_OK) {
            // The trim runs only after a successful insert, so the 101st row goes within the same
            // transaction.
            rc = sqlite3_exec(m_db, kTrim, nullptr, nullptr, nullptr);
            if (rc == SQLITE_OK) {
                rc = sqlite3_exec(m_db, "END TRANSACTION;", nullptr, nullptr, nullptr);
            }
            if (rc != SQLITE_OK) {
                message = sqlite3_errmsg(m_db);
            }
        }
        if (rc != SQLITE_OK) {
            // Any failure after BEGIN undoes both the insert and the trim. The result of the
            // rollback itself is not checked.
            sqlite3_exec(m_db, "ROLLBACK;", nullptr, nullptr, nullptr);
        }
    }

    // The entry is dropped, not retried; its type and time are logged so the loss can be traced.
    if (rc != SQLITE_OK) {
        VANE_LOG(ERROR, kComponent, "insertLog: sqlite3_exec failed (%d: %s)", rc, message.c_str());
        VANE_LOG(WARNING, kComponent, "insertLog: log entry of type %d at time %llu is lost",
                 static_cast<int>(entry.type), static_cast<unsigned long long>(entry.time));
        return -1;
    }
    return 0;
}

// Every type passes, and in InsertRunningTaskLog both the local insert and the upload depend on
// this returning false.
bool LogDB::checkInBlockList(vanenvk::LogType, bool) {
    return false;
}

int LogDB::dumpLogs(std::list<LogData> &out, int after_id, int limit) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_db == nullptr) {
        return -1;
    }
    SqlStatement statement;
    int rc = statement.prepare(m_db, kDump);
    if (rc != SQLITE_OK) {
        VANE_LOG(ERROR, kComponent, "sqlite3_prepare_v2: %s (%d)", statement.errorMessage().c_str(),
                 rc);
        return -1;
    }
    statement.bindInt(1, after_id);
    statement.bindInt(2, limit);
    // Rows are appended to `out` without clearing it first, so entries already in the list stay in
    // front.
    while ((rc = statement.step()) == SQLITE_ROW) {
        LogData entry;
        entry.id = static_cast<int32_t>(statement.columnInt64(0));
        entry.type = static_cast<vanenvk::LogType>(static_cast<int32_t>(statement.columnInt64(1)));
        entry.event = statement.columnText(2);
        entry.time = statement.columnUInt64(3);
        out.push_back(std::move(entry));
    }
    // Rows read before a failing step stay in `out`, even though -1 is returned.
    if (rc != SQLITE_DONE) {
        VANE_LOG(ERROR, kComponent, "sqlite3_step: [%d] %s", rc, statement.errorMessage().c_str());
        return -1;
    }
    return 0;
}

int LogDB::countLogs() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_db == nullptr) {
        return -1;
    }
    SqlStatement statement;
    int rc = statement.prepare(m_db, kCount);
    if (rc != SQLITE_OK) {
        VANE_LOG(ERROR, kComponent, "sqlite3_prepare_v2: %s (%d)", statement.errorMessage().c_str(),
                 rc);
        return -1;
    }
    // -1 remains only when step yields no row. A step error after a row has been read is logged,
    // and the count is still returned.
    int count = -1;
    while ((rc = statement.step()) == SQLITE_ROW) {
        count = static_cast<int>(statement.columnInt64(0));
    }
    if (rc != SQLITE_DONE) {
        VANE_LOG(ERROR, kComponent, "sqlite3_step: [%d] %s", rc, statement.errorMessage().c_str());
    }
    return count;
}

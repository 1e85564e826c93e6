#pragma once

#include <functional>
#include <list>
#include <mutex>
#include <string>

struct sqlite3;
class BackupRestoreEvent;
class SqlStatement;

// The daemon's persistent state: one SQLite file, one connection and one lock
// for the whole process (all members are static). Every operation holds the
// lock from start to end and takes no other lock meanwhile but the logger's,
// so callers may use it while holding any lock of their own. Operations return
// 0 on success and -1 on failure, and log their failures themselves.
class SystemDB {
public:
    SystemDB() = delete;

    // Opens (creating when missing) the file at `path` and applies the schema.
    // A second call while open changes nothing and returns 0.
    static int initialize(const std::string &path);
    static void destroy();

    // Backup/restore events the server does not know yet, so that they
    // survive a restart. The list comes back in ascending id.
    static int getBackupRestoreEventList(std::list<BackupRestoreEvent> &list);
    // Writes the event's row, replacing a row with the same id.
    static int addBackupRestoreEvent(const BackupRestoreEvent &event);
    // Deletes the row of the event's id; nothing else of the event is looked at.
    static int removeBackupRestoreEvent(const BackupRestoreEvent &event);
    static int removeBackupRestoreEventByTaskUuid(const std::string &task_uuid);
    static int removeAllBackupRestoreEvent();

private:
    // The helpers below expect the caller to hold m_mutex. Failures are logged
    // under the operation's label, never with the statement text or its values.

    // Prepares `sql`; logs "<label>: sqlite3_prepare_v2: ..." on failure.
    static int prepareLocked(const char *label, const char *sql, SqlStatement &statement);
    // Runs a prepared statement that returns no rows.
    static int writeLocked(const char *label, SqlStatement &statement);
    // Prepares `sql`, lets `bind` bind its values and runs it.
    static int writeLocked(const char *label, const char *sql,
                           const std::function<void(SqlStatement &)> &bind);
    // Runs a statement without values through sqlite3_exec.
    static int execLocked(const char *label, const char *sql);
    // Prepares `sql`, binds through `bind` (may be empty) and calls `row` for
    // every row; rows read before a failure have been handed out.
    static int readLocked(const char *label, const char *sql,
                          const std::function<void(SqlStatement &)> &bind,
                          const std::function<void(const SqlStatement &)> &row);

    static sqlite3 *m_db;
    static std::string m_db_path;
    static std::mutex m_mutex;
};

#include "system-db/system-db.h"

#include "core/lib/log/logger.h"
#include "system-db/database_file.h"
#include "system-db/sql_statement.h"
#include "system-db/system-db-data.h"

#include <sqlite3.h>

namespace {

const char kComponent[] = "default_component";

// Schema release 10. Column order matters: one reader selects * and reads by position.
const char kSchema[] =
    "BEGIN IMMEDIATE;"
    "CREATE TABLE IF NOT EXISTS connection_table ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "server_name TEXT DEFAULT '', "
    "server_ip TEXT DEFAULT '', "
    "server_port INTEGER DEFAULT 0, "
    "username TEXT COLLATE NOCASE DEFAULT '', "
    "qv_id TEXT DEFAULT '', "
    "token TEXT NOT NULL DEFAULT '', "
    "encrypt_backup INTEGER DEFAULT 0, "
    "proxy_info TEXT DEFAULT '', "
    "conn_mode INTEGER DEFAULT 0, "
    "ssl_allow_untrust INTEGER DEFAULT 1, "
    "ssl_signature TEXT DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS task_table ("
    "id INTEGER PRIMARY KEY ON CONFLICT REPLACE, "
    "name VARCHAR NOT NULL, "
    "task_uuid VARCHAR NOT NULL, "
    "enabled INTEGER NOT NULL, "
    "backup_type INTEGER NOT NULL, "
    "source_type INTEGER NOT NULL, "
    "custom_volume VARCHAR NOT NULL, "
    "backup_external INTEGER NOT NULL, "
    "trigger_type INTEGER NOT NULL, "
    "compression INTEGER NOT NULL, "
    "encryption INTEGER NOT NULL, "
    "schedule_content VARCHAR NOT NULL, "
    "app_aware_bkp INTEGER NOT NULL, "
    "last_backup_success_time INTEGER NOT NULL, "
    "pre_post_script_setting VARCHAR NOT NULL, "
    "backup_cache_content VARCHAR NOT NULL, "
    "windows_working_state INTEGER NOT NULL, "
    "shutdown_after_complete INTEGER NOT NULL, "
    "wake_up INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS snapshot_table ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "task_id INTEGER NOT NULL, "
    "qv_id VARCHAR NOT NULL, "
    "task_uuid VARCHAR NOT NULL, "
    "version_id INTEGER DEFAULT 0, "
    "base_version_id INTEGER DEFAULT -1, "
    "base_snapshot_id INTEGER DEFAULT 0, "
    "create_time INTEGER DEFAULT 0, "
    "error INTEGER DEFAULT 0, "
    "status VARCHAR NOT NULL, "
    "content TEXT DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS backup_restore_event_table ("
    "id INTEGER PRIMARY KEY ON CONFLICT REPLACE, "
    "running_task_id INTEGER NOT NULL, "
    "task_id INTEGER NOT NULL, "
    "task_uuid VARCHAR NOT NULL, "
    "result_id INTEGER NOT NULL, "
    "running_task_status INTEGER NOT NULL, "
    "running_task_error_code INTEGER NOT NULL, "
    "task_name VARCHAR NOT NULL, "
    "event_type INTEGER NOT NULL, "
    "next_retry_time INTEGER NOT NULL, "
    "snapshot_id INTEGER NOT NULL, "
    "base_snapshot_id INTEGER NOT NULL, "
    "version_id INTEGER NOT NULL, "
    "base_version_id INTEGER NOT NULL, "
    "resume_info VARCHAR NOT NULL, "
    "trigger_type INTEGER NOT NULL, "
    "trigger_event INTEGER NOT NULL, "
    "data_format INTEGER NOT NULL, "
    "encryption INTEGER NOT NULL, "
    "total_size INTEGER NOT NULL, "
    "current_size INTEGER NOT NULL, "
    "destination VARCHAR NOT NULL, "
    "conflict_handle VARCHAR NOT NULL);"
    "CREATE TABLE IF NOT EXISTS system_table ("
    "key VARCHAR PRIMARY KEY ON CONFLICT IGNORE, "
    "value VARCHAR NOT NULL);"
    "CREATE TABLE IF NOT EXISTS cbt_table ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "snapshot_id INTEGER NOT NULL, "
    "base_snapshot_id INTEGER NOT NULL, "
    "task_uuid VARCHAR NOT NULL, "
    "volume_name VARCHAR NOT NULL, "
    "block_size INTEGER NOT NULL, "
    "path VARCHAR NOT NULL);"
    "CREATE TABLE IF NOT EXISTS mac_cache_table ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "snapshot_id INTEGER NOT NULL, "
    "folder VARCHAR NOT NULL, "
    "file_path VARCHAR NOT NULL, "
    "mtime VARCHAR NOT NULL, "
    "md5 VARCHAR NOT NULL);"
    "INSERT OR IGNORE INTO system_table (key, value) VALUES ('release_version', '10');"
    "COMMIT;";

// Another connection to the file (the upgrade chain, a tool) may hold its lock.
constexpr int kBusyTimeoutMs = 300000;

} // namespace

sqlite3 *SystemDB::m_db = nullptr;
std::string SystemDB::m_db_path;
std::mutex SystemDB::m_mutex;

int SystemDB::initialize(const std::string &path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_db != nullptr) {
        Logger::LogMsg(6, kComponent, "[INFO] %s (%d): SystemDB has been initialized (no-op)\n",
                       __FILE__, __LINE__);
        return 0;
    }

    std::string failure;
    int error = vanenvk::preparePrivateDatabaseFile(path, failure);
    if (error != 0) {
        Logger::LogMsg(3, kComponent,
                       "[ERROR] %s (%d): SystemDB: Failed to open database at '%s'. [%d] %s\n",
                       __FILE__, __LINE__, path.c_str(), SQLITE_CANTOPEN, failure.c_str());
        return -1;
    }

    sqlite3 *db = nullptr;
    int rc = sqlite3_open(path.c_str(), &db);
    if (rc != SQLITE_OK) {
        Logger::LogMsg(
            3, kComponent, "[ERROR] %s (%d): SystemDB: Failed to open database at '%s'. [%d] %s\n",
            __FILE__, __LINE__, path.c_str(), rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close(db);
        return -1;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);

    rc = sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        Logger::LogMsg(3, kComponent,
                       "[ERROR] %s (%d): SystemDB: Failed to initialize database at '%s'. [%d] "
                       "%s\n",
                       __FILE__, __LINE__, path.c_str(), rc, sqlite3_errmsg(db));
        // Closing rolls back the transaction the script may have left open.
        sqlite3_close(db);
        return -1;
    }

    m_db = db;
    m_db_path = path;
    Logger::LogMsg(6, kComponent,
                   "[INFO] %s (%d): SystemDB has been initialized with location '%s'\n", __FILE__,
                   __LINE__, path.c_str());
    return 0;
}

void SystemDB::destroy() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_db == nullptr) {
        return;
    }
    sqlite3_close(m_db);
    m_db = nullptr;
    m_db_path.clear();
    Logger::LogMsg(6, kComponent, "[INFO] %s (%d): SystemDB has been deinitialzed\n", __FILE__,
                   __LINE__);
}

int SystemDB::prepareLocked(const char *label, const char *sql, SqlStatement &statement) {
    int rc = statement.prepare(m_db, sql);
    if (rc != SQLITE_OK) {
        Logger::LogMsg(3, kComponent, "[ERROR] %s (%d): %s: sqlite3_prepare_v2: %s (%d)\n",
                       __FILE__, __LINE__, label, statement.errorMessage().c_str(), rc);
        return -1;
    }
    return 0;
}

int SystemDB::writeLocked(const char *label, SqlStatement &statement) {
    int rc = statement.step();
    if (rc != SQLITE_DONE) {
        Logger::LogMsg(3, kComponent, "[ERROR] %s (%d): %s: sqlite3_exec failed (%d: %s)\n",
                       __FILE__, __LINE__, label, rc, statement.errorMessage().c_str());
        return -1;
    }
    return 0;
}

int SystemDB::writeLocked(const char *label, const char *sql,
                          const std::function<void(SqlStatement &)> &bind) {
    SqlStatement statement;
    if (prepareLocked(label, sql, statement) != 0) {
        return -1;
    }
    if (bind) {
        bind(statement);
    }
    return writeLocked(label, statement);
}

int SystemDB::execLocked(const char *label, const char *sql) {
    if (m_db == nullptr) {
        Logger::LogMsg(3, kComponent, "[ERROR] %s (%d): %s: sqlite3_exec failed (%d: %s)\n",
                       __FILE__, __LINE__, label, SQLITE_MISUSE, "database is not open");
        return -1;
    }
    int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        Logger::LogMsg(3, kComponent, "[ERROR] %s (%d): %s: sqlite3_exec failed (%d: %s)\n",
                       __FILE__, __LINE__, label, rc, sqlite3_errmsg(m_db));
        return -1;
    }
    return 0;
}

int SystemDB::readLocked(const char *label, const char *sql,
                         const std::function<void(SqlStatement &)> &bind,
                         const std::function<void(const SqlStatement &)> &row) {
    SqlStatement statement;
    if (prepareLocked(label, sql, statement) != 0) {
        return -1;
    }
    if (bind) {
        bind(statement);
    }
    int rc;
    while ((rc = statement.step()) == SQLITE_ROW) {
        row(statement);
    }
    if (rc != SQLITE_DONE) {
        Logger::LogMsg(3, kComponent, "[ERROR] %s (%d): sqlite3_step: [%d] %s\n", __FILE__,
                       __LINE__, rc, statement.errorMessage().c_str());
        return -1;
    }
    return 0;
}

// Backup/restore events. Columns in table order; next_retry_time is an
// unsigned 32-bit value, so the parked value all-ones is stored as 4294967295.

namespace {

const char kEventColumns[] =
    "id, running_task_id, task_id, task_uuid, result_id, running_task_status, "
    "running_task_error_code, task_name, event_type, next_retry_time, snapshot_id, "
    "base_snapshot_id, version_id, base_version_id, resume_info, trigger_type, trigger_event, "
    "data_format, encryption, total_size, current_size, destination, conflict_handle";

} // namespace

int SystemDB::getBackupRestoreEventList(std::list<BackupRestoreEvent> &list) {
    std::lock_guard<std::mutex> lock(m_mutex);
    list.clear();
    // No ORDER BY needed: rows come in ascending id, and the event queue numbers
    // new events after the last one read.
    const std::string sql =
        std::string("SELECT ") + kEventColumns + " FROM backup_restore_event_table";
    return readLocked("getBackupRestoreEventList", sql.c_str(), nullptr,
                      [&list](const SqlStatement &row) {
                          BackupRestoreEvent event;
                          event.id = row.columnUInt64(0);
                          event.running_task_id = row.columnUInt64(1);
                          event.task_id = row.columnUInt64(2);
                          event.task_uuid = row.columnText(3);
                          event.result_id = row.columnUInt64(4);
                          event.running_task_status = static_cast<int32_t>(row.columnInt64(5));
                          event.running_task_error_code = static_cast<int32_t>(row.columnInt64(6));
                          event.task_name = row.columnText(7);
                          event.event_type = static_cast<int32_t>(row.columnInt64(8));
                          event.next_retry_time = static_cast<uint32_t>(row.columnInt64(9));
                          event.snapshot_id = row.columnUInt64(10);
                          event.base_snapshot_id = row.columnUInt64(11);
                          event.version_id = static_cast<int32_t>(row.columnInt64(12));
                          event.base_version_id = static_cast<int32_t>(row.columnInt64(13));
                          event.resume_info = row.columnText(14);
                          event.trigger_type = static_cast<int32_t>(row.columnInt64(15));
                          event.trigger_event = static_cast<int32_t>(row.columnInt64(16));
                          event.data_format = static_cast<int32_t>(row.columnInt64(17));
                          event.encryption = row.columnInt64(18) != 0;
                          event.total_size = row.columnUInt64(19);
                          event.current_size = row.columnUInt64(20);
                          event.destination = row.columnText(21);
                          event.conflict_handle = row.columnText(22);
                          list.push_back(std::move(event));
                      });
}

int SystemDB::addBackupRestoreEvent(const BackupRestoreEvent &event) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string sql = std::string("INSERT OR REPLACE INTO backup_restore_event_table (") +
                            kEventColumns +
                            ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
                            "?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23);";
    int result = writeLocked("addBackupRestoreEvent", sql.c_str(), [&event](SqlStatement &s) {
        s.bindUInt64(1, event.id);
        s.bindUInt64(2, event.running_task_id);
        s.bindUInt64(3, event.task_id);
        s.bindText(4, event.task_uuid);
        s.bindUInt64(5, event.result_id);
        s.bindInt(6, event.running_task_status);
        s.bindInt(7, event.running_task_error_code);
        s.bindText(8, event.task_name);
        s.bindInt(9, event.event_type);
        s.bindInt(10, static_cast<int64_t>(event.next_retry_time));
        s.bindUInt64(11, event.snapshot_id);
        s.bindUInt64(12, event.base_snapshot_id);
        s.bindInt(13, event.version_id);
        s.bindInt(14, event.base_version_id);
        s.bindText(15, event.resume_info);
        s.bindInt(16, event.trigger_type);
        s.bindInt(17, event.trigger_event);
        s.bindInt(18, event.data_format);
        s.bindInt(19, event.encryption ? 1 : 0);
        s.bindUInt64(20, event.total_size);
        s.bindUInt64(21, event.current_size);
        s.bindText(22, event.destination);
        s.bindText(23, event.conflict_handle);
    });
    if (result != 0) {
        // The queue keeps the event in memory only; a restart loses it.
        Logger::LogMsg(4, kComponent,
                       "[WARNING] %s (%d): addBackupRestoreEvent: event %llu (type %d) of task "
                       "'%s' is not saved and will be lost at the next restart\n",
                       __FILE__, __LINE__, static_cast<unsigned long long>(event.id),
                       event.event_type, event.task_name.c_str());
    }
    return result;
}

int SystemDB::removeBackupRestoreEvent(const BackupRestoreEvent &event) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return writeLocked("removeBackupRestoreEvent",
                       "DELETE FROM backup_restore_event_table WHERE id = ?1;",
                       [&event](SqlStatement &s) { s.bindUInt64(1, event.id); });
}

int SystemDB::removeBackupRestoreEventByTaskUuid(const std::string &task_uuid) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return writeLocked("removeBackupRestoreEventByTaskUuid",
                       "DELETE FROM backup_restore_event_table WHERE task_uuid = ?1;",
                       [&task_uuid](SqlStatement &s) { s.bindText(1, task_uuid); });
}

int SystemDB::removeAllBackupRestoreEvent() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return execLocked("removeAllBackupRestoreEvent", "DELETE FROM backup_restore_event_table; ");
}

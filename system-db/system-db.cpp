/*
 * Keeps the agent's local SQLite database behind one process-wide handle and one mutex. initialize
 * opens the file with the schema and destroy closes it. Every public method takes the mutex, then
 * works only through the Locked and Internal helpers, which turn prepare, bind, step and row
 * callbacks into a 0 or -1 result with a log line; transactionLocked wraps a group of writes in
 * BEGIN IMMEDIATE, committing on success and rolling back otherwise. The tables hold
 * backup/restore events, the one server link and its pinned certificate digest, task settings,
 * backup versions, change-tracking bitmaps and cache files, and file-local helpers map rows to and
 * from the structs of system-db-data.h.
 */
#include "system-db/system-db.h"

#include "core/lib/log/logger.h"
#include "lib/connection/connection_info.h"
#include "system-db/database_file.h"
#include "system-db/proxy_info_json.h"
#include "system-db/sql_statement.h"
#include "system-db/system-db-data.h"

#include <sqlite3.h>

namespace {

// Tag passed to every log call of this file.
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

} // namespace

// The one connection shared by all callers: null until initialize succeeds and null again after
// destroy. execLocked and transactionLocked check it themselves and log SQLITE_MISUSE when it is
// null.
sqlite3 *SystemDB::m_db = nullptr;
// Path of the open file; set only by a successful initialize and emptied by destroy.
std::string SystemDB::m_db_path;
// Serializes every public method. std::mutex is not recursive, so code that already holds it must
// call the Locked or Internal variants and never a public method; otherwise the thread blocks on
// itself.
std::mutex SystemDB::m_mutex;

// A second call while open is a no-op that returns 0, even for a different path: the first file
// stays in use. On failure m_db stays null and -1 is returned, so a later call can try again.
int SystemDB::initialize(const std::string &path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_db != nullptr) {
        VANE_LOG(INFO, kComponent, "SystemDB has been initialized (no-op)");
        return 0;
    }

    // The schema text creates tables only IF NOT EXISTS and seeds release_version with INSERT OR
    // IGNORE, so running it against an existing file keeps its rows and its stored release value.
    sqlite3 *db = vanenvk::openPrivateDatabase("SystemDB", path, kSchema);
    if (db == nullptr) {
        return -1;
    }

    m_db = db;
    m_db_path = path;
    VANE_LOG(INFO, kComponent, "SystemDB has been initialized with location '%s'", path.c_str());
    return 0;
}

// Closing when nothing is open is a no-op. Clearing the handle and path lets initialize open a
// file again, possibly a different one.
void SystemDB::destroy() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_db == nullptr) {
        return;
    }
    sqlite3_close(m_db);
    m_db = nullptr;
    m_db_path.clear();
    VANE_LOG(INFO, kComponent, "SystemDB has been deinitialzed");
}

// Only prepares the statement. On failure the caller gets -1, and the log line carries the
// caller's label with SQLite's message and code.
int SystemDB::prepareLocked(const char *label, const char *sql, SqlStatement &statement) {
    int rc = statement.prepare(m_db, sql);
    if (rc != SQLITE_OK) {
        VANE_LOG(ERROR, kComponent, "%s: sqlite3_prepare_v2: %s (%d)", label,
                 statement.errorMessage().c_str(), rc);
        return -1;
    }
    return 0;
}

// Runs the statement once. Only SQLITE_DONE counts as success, so a statement that yields a row
// (SQLITE_ROW) or hits a busy or constraint error returns -1.
int SystemDB::writeLocked(const char *label, SqlStatement &statement) {
    int rc = statement.step();
    if (rc != SQLITE_DONE) {
        VANE_LOG(ERROR, kComponent, "%s: sqlite3_exec failed (%d: %s)", label, rc,
                 statement.errorMessage().c_str());
        return -1;
    }
    return 0;
}

// Prepare, bind and a single step in one call. bind may be empty for statements without
// parameters. The label names the public caller in every log line.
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

// For statements without parameters. sqlite3_exec runs every statement in the text in turn and
// stops at the first error. The handle is checked here because sqlite3 is called directly rather
// than through SqlStatement.
int SystemDB::execLocked(const char *label, const char *sql) {
    if (m_db == nullptr) {
        VANE_LOG(ERROR, kComponent, "%s: sqlite3_exec failed (%d: %s)", label, SQLITE_MISUSE,
                 "database is not open");
        return -1;
    }
    int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        VANE_LOG(ERROR, kComponent, "%s: sqlite3_exec failed (%d: %s)", label, rc,
                 sqlite3_errmsg(m_db));
        return -1;
    }
    return 0;
}

// Calls row once per result row, in the order SQLite returns them. An error after some rows still
// returns -1, but the rows already handed to row stay in the caller's output, so a list may be
// partly filled.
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
        VANE_LOG(ERROR, kComponent, "sqlite3_step: [%d] %s", rc, statement.errorMessage().c_str());
        return -1;
    }
    return 0;
}

// The body returns 0 to commit. Any other value, or a failed COMMIT, leads to a rollback and -1;
// the body's own code is not passed on. SQLite refuses BEGIN inside an open transaction, so a body
// must never call transactionLocked again.
int SystemDB::transactionLocked(const std::function<int()> &body) {
    if (m_db == nullptr) {
        VANE_LOG(ERROR, kComponent, "Begin immediate a transation failed (%d: %s)", SQLITE_MISUSE,
                 "database is not open");
        return -1;
    }
    // IMMEDIATE takes the write lock now, so lock waits happen before the
    // first row rather than halfway through.
    int rc = sqlite3_exec(m_db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        VANE_LOG(ERROR, kComponent, "Begin immediate a transation failed (%d: %s)", rc,
                 sqlite3_errmsg(m_db));
        return -1;
    }
    if (body() == 0) {
        rc = sqlite3_exec(m_db, "COMMIT;", nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) {
            return 0;
        }
        VANE_LOG(ERROR, kComponent, "Commit a transation failed (%d: %s)", rc,
                 sqlite3_errmsg(m_db));
    }
    // Reached both when the body fails and when COMMIT fails. A failed rollback is only logged;
    // the result stays -1.
    rc = sqlite3_exec(m_db, "ROLLBACK;", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        VANE_LOG(ERROR, kComponent, "Rollback a transation failed (%d: %s)", rc,
                 sqlite3_errmsg(m_db));
    }
    return -1;
}

// Writes every element with its own prepared statement inside one transaction, so either all
// elements are stored or none. For example, if the second of three CbtInfo fails, the first is
// rolled back and -1 is returned. An empty list commits an empty transaction and returns 0.
template <typename T>
int SystemDB::writeListLocked(const char *label, const char *sql, const std::vector<T> &list,
                              const std::function<void(SqlStatement &, const T &)> &bind) {
    return transactionLocked([&]() {
        for (const T &element : list) {
            // bind receives the element by reference; the per-statement lambda only adapts it to
            // writeLocked's one-argument callback.
            int result = writeLocked(label, sql, [&](SqlStatement &s) { bind(s, element); });
            if (result != 0) {
                return result;
            }
        }
        return 0;
    });
}

// Backup/restore events. Columns in table order; next_retry_time is an
// unsigned 32-bit value, so the parked value all-ones is stored as 4294967295.

namespace {

// Shared by the reader's SELECT and the writer's INSERT: the column at position i is read at index
// i and bound as ?(i+1), so reordering it means moving the reader's indexes and the binds
// together. Event members outside this list (device_id, the disconnect times, force_full_backup,
// the check-point fields, selected_paths, partition_map, power_state) are not stored, and events
// read back carry their defaults.
const char kEventColumns[] =
    "id, running_task_id, task_id, task_uuid, result_id, running_task_status, "
    "running_task_error_code, task_name, event_type, next_retry_time, snapshot_id, "
    "base_snapshot_id, version_id, base_version_id, resume_info, trigger_type, trigger_event, "
    "data_format, encryption, total_size, current_size, destination, conflict_handle";

} // namespace

// The list is emptied first, so a failure leaves only the events read before the error.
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
                          event.event_type = static_cast<EventType>(row.columnInt64(8));
                          // The cast keeps the low 32 bits, so every uint32 stored as a
                          // non-negative integer comes back unchanged.
                          event.next_retry_time = static_cast<uint32_t>(row.columnInt64(9));
                          event.snapshot_id = row.columnUInt64(10);
                          event.base_snapshot_id = row.columnUInt64(11);
                          event.version_id = static_cast<int32_t>(row.columnInt64(12));
                          // Stored as a signed integer, so the default -1, meaning no base
                          // version, comes back as -1.
                          event.base_version_id = static_cast<int32_t>(row.columnInt64(13));
                          event.resume_info = row.columnText(14);
                          event.trigger_type = vanenvk::AgentTaskTriggerType(row.columnInt64(15));
                          event.trigger_event = vanenvk::AgentTriggerEvent(row.columnInt64(16));
                          event.data_format = static_cast<int32_t>(row.columnInt64(17));
                          // Any nonzero value reads as true.
                          event.encryption = row.columnInt64(18) != 0;
                          event.total_size = row.columnUInt64(19);
                          event.current_size = row.columnUInt64(20);
                          event.destination = row.columnText(21);
                          event.conflict_handle = row.columnText(22);
                          list.push_back(std::move(event));
                      });
}

// Both adds and updates: id is an INTEGER PRIMARY KEY ON CONFLICT REPLACE, so saving an event
// whose id already has a row overwrites that row whole.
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
        // Stored as 1 or 0; the reader treats any nonzero value as true.
        s.bindInt(19, event.encryption ? 1 : 0);
        s.bindUInt64(20, event.total_size);
        s.bindUInt64(21, event.current_size);
        s.bindText(22, event.destination);
        s.bindText(23, event.conflict_handle);
    });
    if (result != 0) {
        // The queue keeps the event in memory only; a restart loses it.
        VANE_LOG(WARNING, kComponent,
                 "addBackupRestoreEvent: event %llu (type %d) of task "
                 "'%s' is not saved and will be lost at the next restart",
                 static_cast<unsigned long long>(event.id), event.event_type,
                 event.task_name.c_str());
    }
    return result;
}

// Matches on id alone; the other fields of event are ignored. Deleting an id that has no row still
// returns 0.
int SystemDB::removeBackupRestoreEvent(const BackupRestoreEvent &event) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return writeLocked("removeBackupRestoreEvent",
                       "DELETE FROM backup_restore_event_table WHERE id = ?1;",
                       [&event](SqlStatement &s) { s.bindUInt64(1, event.id); });
}

// Removes every queued event of one task. An empty uuid matches only rows whose task_uuid is
// empty.
int SystemDB::removeBackupRestoreEventByTaskUuid(const std::string &task_uuid) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return writeLocked("removeBackupRestoreEventByTaskUuid",
                       "DELETE FROM backup_restore_event_table WHERE task_uuid = ?1;",
                       [&task_uuid](SqlStatement &s) { s.bindText(1, task_uuid); });
}

// A single DELETE without a transaction; returns 0 on an empty table.
int SystemDB::removeAllBackupRestoreEvent() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return execLocked("removeAllBackupRestoreEvent", "DELETE FROM backup_restore_event_table; ");
}

// Link and settings.

namespace {

// Ten columns without id and encrypt_backup: an insert leaves encrypt_backup at its default 0, and
// an update never touches it.
const char kConnectionColumns[] = "server_name, server_ip, server_port, username, qv_id, token, "
                                  "proxy_info, conn_mode, ssl_allow_untrust, ssl_signature";

// The stored columns in kConnectionColumns order, as ?1 to ?10.
void bindConnection(SqlStatement &s, const ConnectionInfo &connection, const ProxyInfo &proxy) {
    s.bindText(1, connection.server_name);
    s.bindText(2, connection.server_ip);
    s.bindInt(3, connection.server_port);
    s.bindText(4, connection.username);
    s.bindText(5, connection.qv_id);
    s.bindText(6, connection.token);
    // The proxy is stored as JSON text; getConnection parses it back with fromJsonString.
    s.bindText(7, toString(proxy));
    // The connection method is stored as its integer value and cast back on reading.
    s.bindInt(8, static_cast<int32_t>(connection.conn_mode));
    s.bindInt(9, connection.ssl_allow_untrust ? 1 : 0);
    s.bindText(10, connection.ssl_signature);
}

// The digest of the pinned certificate lives in the settings table, beside
// (not in) the link's row, so databases of every release keep their schema. It
// is stored with the signature it belongs to and read only for that one.
const char kPinDigestKey[] = "ssl_certificate_sha256";

// Binds the digest to its signature with one space between them, e.g. digest "ab12" and signature
// "sig" give "ab12 sig".
std::string pinDigestValue(const ConnectionInfo &connection) {
    return connection.ssl_certificate_sha256 + " " + connection.ssl_signature;
}

// Splits at the first space and returns the part before it only when the rest equals signature
// exactly. With "ab12 sig": signature "sig" gives "ab12", "other" gives "". A missing or empty
// stored value has no space and also gives "".
std::string pinDigestFor(const std::string &stored, const std::string &signature) {
    const size_t space = stored.find(' ');
    if (space == std::string::npos || stored.compare(space + 1, std::string::npos, signature) != 0)
        return "";
    return stored.substr(0, space);
}

} // namespace

// Runs inside the caller's transaction with the mutex held and has three outcomes: keep the stored
// pin, delete it, or replace it with "<digest> <signature>". add, update and removeConnection and
// bindPinDigest all end with it.
int SystemDB::writePinDigestLocked(const ConnectionInfo &connection) {
    if (connection.ssl_certificate_sha256.empty() && !connection.ssl_signature.empty()) {
        // Written from settings read before the pin was bound: the binding
        // stays, or the pin could be taken over again.
        std::string stored;
        // If the read fails, or the stored pin belongs to another signature, control goes on to
        // the delete below.
        if (readLocked(
                "writePinDigest", "SELECT value FROM system_table WHERE key = ?1;",
                [](SqlStatement &s) { s.bindText(1, kPinDigestKey); },
                [&stored](const SqlStatement &row) { stored = row.columnText(0); }) == 0 &&
            !pinDigestFor(stored, connection.ssl_signature).empty()) {
            return 0;
        }
    }
    // A link without a digest or without a signature keeps no pin: the key is removed. Deleting an
    // absent key still returns 0.
    if (connection.ssl_certificate_sha256.empty() || connection.ssl_signature.empty()) {
        return writeLocked("writePinDigest", "DELETE FROM system_table WHERE key = ?1;",
                           [](SqlStatement &s) { s.bindText(1, kPinDigestKey); });
    }
    // OR REPLACE overrides system_table's IGNORE clause, so the new binding replaces the old one.
    return writeLocked("writePinDigest", "INSERT OR REPLACE INTO system_table VALUES (?1, ?2);",
                       [&](SqlStatement &s) {
                           s.bindText(1, kPinDigestKey);
                           s.bindText(2, pinDigestValue(connection));
                       });
}

// Returns 0 when a link was read, -2 when the table has no row and -1 on a database error. Only
// the first row is read. A proxy text that does not parse is logged and still gives 0.
int SystemDB::getConnection(ConnectionInfo &connection, ProxyInfo &proxy) {
    std::lock_guard<std::mutex> lock(m_mutex);
    SqlStatement statement;
    // id is selected but not read, which is why the indexes below start at 1.
    if (prepareLocked("getConnection",
                      "SELECT id, server_name, server_ip, server_port, username, qv_id, token, "
                      "proxy_info, conn_mode, ssl_allow_untrust, ssl_signature FROM "
                      "connection_table; ",
                      statement) != 0) {
        return -1;
    }
    int rc = statement.step();
    if (rc == SQLITE_DONE) {
        return -2;
    }
    if (rc != SQLITE_ROW) {
        VANE_LOG(ERROR, kComponent, "sqlite3_step: [%d] %s", rc, statement.errorMessage().c_str());
        return -1;
    }
    connection.server_name = statement.columnText(1);
    connection.server_ip = statement.columnText(2);
    connection.server_port = static_cast<int32_t>(statement.columnInt64(3));
    connection.username = statement.columnText(4);
    connection.qv_id = statement.columnText(5);
    connection.token = statement.columnText(6);
    if (fromJsonString(statement.columnText(7), proxy) != 0) {
        VANE_LOG(ERROR, kComponent, "Failed to convert json string to proxy");
    }
    connection.conn_mode = static_cast<ConnectMethod>(statement.columnInt64(8));
    // Only exactly 1 allows an untrusted certificate.
    connection.ssl_allow_untrust = statement.columnInt64(9) == 1;
    connection.ssl_signature = statement.columnText(10);
    // Cleared first, so a digest left in the caller's struct never survives; it is filled only
    // when the stored pin belongs to this row's signature.
    connection.ssl_certificate_sha256.clear();
    SqlStatement pin;
    // A failed prepare or a missing pin row is not an error: the link comes back without a digest
    // and the result stays 0.
    if (prepareLocked("getConnection", "SELECT value FROM system_table WHERE key = ?1;", pin) ==
        0) {
        pin.bindText(1, kPinDigestKey);
        if (pin.step() == SQLITE_ROW) {
            connection.ssl_certificate_sha256 =
                pinDigestFor(pin.columnText(0), connection.ssl_signature);
        }
    }
    return 0;
}

// The link row and its pin change together in one transaction. With an empty table the UPDATE
// changes nothing yet succeeds, so this never creates a link; addConnection does.
int SystemDB::updateConnection(const ConnectionInfo &connection, const ProxyInfo &proxy) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return transactionLocked([&]() {
        // No WHERE: the table holds the one link.
        if (writeLocked("updateConnection",
                        "UPDATE connection_table SET server_name = ?1, server_ip = ?2, "
                        "server_port = ?3, username = ?4, qv_id = ?5, token = ?6, "
                        "proxy_info = ?7, conn_mode = ?8, ssl_allow_untrust = ?9, "
                        "ssl_signature = ?10;",
                        [&](SqlStatement &s) { bindConnection(s, connection, proxy); }) != 0) {
            return -1;
        }
        return writePinDigestLocked(connection);
    });
}

int SystemDB::addConnection(const ConnectionInfo &connection, const ProxyInfo &proxy) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A new link replaces the old one whole: the reader takes the first row,
    // so a row left behind would bring back the old server and token.
    const std::string sql = std::string("INSERT INTO connection_table (") + kConnectionColumns +
                            ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10);";
    // The delete, the insert and the pin write commit together; any failure rolls back and leaves
    // the old link and pin in place.
    return transactionLocked([&]() {
        if (execLocked("addConnection", "DELETE FROM connection_table;") != 0) {
            return -1;
        }
        if (writeLocked("addConnection", sql.c_str(),
                        [&](SqlStatement &s) { bindConnection(s, connection, proxy); }) != 0) {
            return -1;
        }
        return writePinDigestLocked(connection);
    });
}

// Passing an empty ConnectionInfo makes writePinDigestLocked remove the pin along with the link.
int SystemDB::removeConnection() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return transactionLocked([&]() {
        if (execLocked("removeConnection", "DELETE FROM connection_table;") != 0) {
            return -1;
        }
        return writePinDigestLocked(ConnectionInfo());
    });
}

// Records a digest for signature only when the stored link has that signature and no digest is yet
// bound to it; an existing binding is never replaced here. Empty arguments return 0 before the
// mutex is taken and without touching the database.
int SystemDB::bindPinDigest(const std::string &signature, const std::string &digest) {
    if (signature.empty() || digest.empty()) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    return transactionLocked([&]() {
        bool pinned = false;
        if (readLocked("bindPinDigest", "SELECT ssl_signature FROM connection_table;", nullptr,
                       [&](const SqlStatement &row) {
                           // True as soon as any row of the table carries the signature.
                           pinned = pinned || row.columnText(0) == signature;
                       }) != 0) {
            return -1;
        }
        std::string stored;
        if (readLocked(
                "bindPinDigest", "SELECT value FROM system_table WHERE key = ?1;",
                [](SqlStatement &s) { s.bindText(1, kPinDigestKey); },
                [&stored](const SqlStatement &row) { stored = row.columnText(0); }) != 0) {
            return -1;
        }
        // Both "not the current link" and "already bound" return 0, so the result does not tell a
        // caller whether the digest was stored.
        if (!pinned || !pinDigestFor(stored, signature).empty()) {
            return 0;
        }
        ConnectionInfo connection;
        connection.ssl_signature = signature;
        connection.ssl_certificate_sha256 = digest;
        return writePinDigestLocked(connection);
    });
}

int SystemDB::setConfig(const std::string &key, const std::string &value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // OR REPLACE overrides the table's IGNORE clause: a new value wins.
    return writeLocked("setConfig", "INSERT OR REPLACE INTO system_table VALUES (?1, ?2);",
                       [&](SqlStatement &s) {
                           s.bindText(1, key);
                           s.bindText(2, value);
                       });
}

// A missing key clears value and returns 0, so an absent key and an empty value look the same to
// the caller; -1 only on a database error.
int SystemDB::getConfig(const std::string &key, std::string &value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    SqlStatement statement;
    if (prepareLocked("getLastBackupInfo", "SELECT value FROM system_table WHERE key = ?1;",
                      statement) != 0) {
        return -1;
    }
    statement.bindText(1, key);
    int rc = statement.step();
    if (rc == SQLITE_ROW) {
        value = statement.columnText(0);
        return 0;
    }
    if (rc == SQLITE_DONE) {
        value.clear();
        return 0;
    }
    VANE_LOG(ERROR, kComponent, "sqlite3_step: [%d] %s", rc, statement.errorMessage().c_str());
    return -1;
}

// Tasks.

int SystemDB::getTaskList(std::vector<TaskInfo> &list) {
    // The list is emptied first; on an error it holds the tasks read before it.
    std::lock_guard<std::mutex> lock(m_mutex);
    list.clear();
    // The SELECT order differs from the table's (app_aware_bkp comes before schedule_content), and
    // the indexes below follow the SELECT. Pre/post script and cache settings come out of the two
    // text columns; is_paused has no column and keeps its default.
    return readLocked(
        "getTaskList",
        "SELECT id, name, task_uuid, enabled, backup_type, source_type, custom_volume, "
        "backup_external, trigger_type, compression, encryption, app_aware_bkp, "
        "schedule_content, last_backup_success_time, pre_post_script_setting, "
        "backup_cache_content, windows_working_state, shutdown_after_complete, wake_up FROM "
        "task_table",
        nullptr, [&list](const SqlStatement &row) {
            TaskInfo task;
            task.id = row.columnUInt64(0);
            task.name = row.columnText(1);
            task.task_uuid = row.columnText(2);
            task.enabled = row.columnInt64(3) != 0;
            task.backup_type = static_cast<int32_t>(row.columnInt64(4));
            task.source_type = static_cast<int32_t>(row.columnInt64(5));
            // The parser is handed an empty list, so the volumes come only from this row's text.
            task.custom_volume.clear();
            task.stringToCustomVolume(row.columnText(6));
            task.backup_external = row.columnInt64(7) != 0;
            task.trigger_type = static_cast<int32_t>(row.columnInt64(8));
            task.compression = row.columnInt64(9) != 0;
            task.encryption = row.columnInt64(10) != 0;
            task.app_aware_bkp = row.columnInt64(11) != 0;
            task.sched_content = row.columnText(12);
            task.last_backup_success_time = row.columnUInt64(13);
            task.stringToPrePostScriptSetting(row.columnText(14));
            task.stringToBackupCacheContent(row.columnText(15));
            task.windows_working_state = row.columnInt64(16) != 0;
            task.shutdown_after_complete = row.columnInt64(17) != 0;
            task.wake_up = row.columnInt64(18) != 0;
            list.push_back(std::move(task));
        });
}

// Reads the whole table and copies the first task whose id matches. -1 covers both a read failure
// and a missing id, told apart only by the log line.
int SystemDB::getTaskInfo(uint64_t task_id, TaskInfo &info) {
    // getTaskList takes the lock.
    std::vector<TaskInfo> list;
    if (getTaskList(list) != 0) {
        VANE_LOG(ERROR, kComponent, "getTaskInfo: getTaskList failed");
        return -1;
    }
    for (const TaskInfo &task : list) {
        if (task.id == task_id) {
            info = task;
            return 0;
        }
    }
    VANE_LOG(ERROR, kComponent, "getTaskInfo: task_id %llu is not exist in task_list",
             static_cast<unsigned long long>(task_id));
    return -1;
}

// Public entry point; the body lives in updateTaskInternal so that updateAllTasks can reuse it
// inside its own transaction while already holding the mutex.
int SystemDB::updateTask(const TaskInfo &info) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return updateTaskInternal(info);
}

// Takes no lock: the caller must hold m_mutex. INSERT OR REPLACE keyed on id creates the row or
// replaces it whole.
int SystemDB::updateTaskInternal(const TaskInfo &info) {
    return writeLocked(
        "updateTask",
        "INSERT OR REPLACE INTO task_table (id, name, task_uuid, enabled, backup_type, "
        "source_type, custom_volume, backup_external, trigger_type, compression, encryption, "
        "app_aware_bkp, schedule_content, last_backup_success_time, pre_post_script_setting, "
        "backup_cache_content, windows_working_state, shutdown_after_complete, wake_up) VALUES "
        "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19);",
        [&info](SqlStatement &s) {
            s.bindUInt64(1, info.id);
            s.bindText(2, info.name);
            s.bindText(3, info.task_uuid);
            s.bindInt(4, info.enabled ? 1 : 0);
            s.bindInt(5, info.backup_type);
            s.bindInt(6, info.source_type);
            // The custom volumes, the script settings and the cache settings are stored as text
            // made by TaskInfo's own serializers, which getTaskList parses back with the matching
            // string-to-member methods.
            s.bindText(7, info.customVolumeToString());
            s.bindInt(8, info.backup_external ? 1 : 0);
            s.bindInt(9, info.trigger_type);
            s.bindInt(10, info.compression ? 1 : 0);
            s.bindInt(11, info.encryption ? 1 : 0);
            s.bindInt(12, info.app_aware_bkp ? 1 : 0);
            s.bindText(13, info.sched_content);
            s.bindUInt64(14, info.last_backup_success_time);
            s.bindText(15, info.prePostScriptSettingToString());
            s.bindText(16, info.backupCacheContentToString());
            s.bindInt(17, info.windows_working_state ? 1 : 0);
            s.bindInt(18, info.shutdown_after_complete ? 1 : 0);
            s.bindInt(19, info.wake_up ? 1 : 0);
        });
}

int SystemDB::updateAllTasks(const std::vector<TaskInfo> &list) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // One transaction: a failure keeps the previous list instead of leaving
    // part of the new one.
    return transactionLocked([&list]() {
        // Deletes every row first, so tasks missing from list disappear; duplicated ids in list
        // end with the last one written.
        if (removeAllTasksInternal() != 0) {
            VANE_LOG(ERROR, kComponent, "updateAllTasks: cannot remove all tasks");
            return -1;
        }
        for (const TaskInfo &task : list) {
            if (updateTaskInternal(task) != 0) {
                VANE_LOG(ERROR, kComponent, "updateAllTasks: failed to update task %llu",
                         static_cast<unsigned long long>(task.id));
                return -1;
            }
        }
        return 0;
    });
}

// Changes only that column. An id without a row changes nothing and still returns 0.
int SystemDB::updateLastBackupSuccessTime(const uint64_t &task_id, const uint64_t &time) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return writeLocked("updateTask",
                       "UPDATE task_table SET last_backup_success_time = ?1 WHERE id = ?2;",
                       [&](SqlStatement &s) {
                           s.bindUInt64(1, time);
                           s.bindUInt64(2, task_id);
                       });
}

int SystemDB::removeAllTasks() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return removeAllTasksInternal();
}

// Takes no lock, for use inside updateAllTasks' transaction.
int SystemDB::removeAllTasksInternal() {
    return execLocked("updateTask", "DELETE FROM task_table; ");
}

// Snapshots.

namespace {

// Column order here is the one snapshotFromRow indexes by; it differs from bindSnapshot's
// parameter order (task_uuid and qv_id swap with task_id).
const char kSnapshotSelect[] = "SELECT id, task_uuid, qv_id, task_id, version_id, "
                               "base_version_id, base_snapshot_id, create_time, error, status, "
                               "content FROM snapshot_table";

// Starts from a default record, so images, counters and cached log entries come only from this
// row's content text.
SnapshotInfo snapshotFromRow(const SqlStatement &row) {
    SnapshotInfo info;
    info.id = row.columnUInt64(0);
    info.task_uuid = row.columnText(1);
    info.qv_id = row.columnText(2);
    info.task_id = row.columnUInt64(3);
    info.version_id = static_cast<int32_t>(row.columnInt64(4));
    info.base_version_id = static_cast<int32_t>(row.columnInt64(5));
    info.base_snapshot_id = row.columnUInt64(6);
    info.create_time = static_cast<int32_t>(row.columnInt64(7));
    info.error = static_cast<int32_t>(row.columnInt64(8));
    info.status = row.columnText(9);
    // fromContentString never fails; a content text that does not parse leaves those members empty
    // and enable_app_aware false.
    info.fromContentString(row.columnText(10));
    return info;
}

// ?1 to ?10 in the column order of the insert and the update.
void bindSnapshot(SqlStatement &s, const SnapshotInfo &info) {
    s.bindText(1, info.task_uuid);
    s.bindUInt64(2, info.task_id);
    s.bindText(3, info.qv_id);
    s.bindInt(4, info.version_id);
    s.bindInt(5, info.base_version_id);
    s.bindUInt64(6, info.base_snapshot_id);
    s.bindInt(7, info.create_time);
    s.bindInt(8, info.error);
    s.bindText(9, info.status);
    // The members not stored in columns (images, device description, cached log entries and
    // counters) all travel in this one text.
    s.bindText(10, info.toContentString());
}

} // namespace

int SystemDB::getSnapshotList(const std::string &task_uuid, std::vector<SnapshotInfo> &list) {
    std::lock_guard<std::mutex> lock(m_mutex);
    list.clear();
    // "WHERE 1" lets the optional condition be appended with AND. An empty task_uuid selects every
    // version of every task.
    std::string sql = std::string(kSnapshotSelect) + " WHERE 1 ";
    if (!task_uuid.empty()) {
        sql += " AND task_uuid = ?1";
    }
    sql += ";";
    return readLocked(
        "getSnapshotList", sql.c_str(),
        [&task_uuid](SqlStatement &s) {
            if (!task_uuid.empty()) {
                s.bindText(1, task_uuid);
            }
        },
        [&list](const SqlStatement &row) { list.push_back(snapshotFromRow(row)); });
}

int SystemDB::getSnapshotByID(uint64_t id, SnapshotInfo &info) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Read into a fresh record: reading the content into the caller's would
    // append its cached log entries a second time.
    bool found = false;
    SnapshotInfo read;
    const std::string sql = std::string(kSnapshotSelect) + " WHERE id = ?1;";
    int result = readLocked(
        "getSnapshotByID", sql.c_str(), [id](SqlStatement &s) { s.bindUInt64(1, id); },
        [&](const SqlStatement &row) {
            read = snapshotFromRow(row);
            found = true;
        });
    if (result != 0) {
        return result;
    }
    // A missing id still returns 0. clear resets only the column fields, so the caller's record
    // then has id 0, while its images, device description and cached log entries stay as they
    // were.
    if (found) {
        info = std::move(read);
    } else {
        info.clear();
    }
    return 0;
}

// info.id is ignored: the row gets the next AUTOINCREMENT id, returned in id. On failure id is
// left untouched.
int SystemDB::addSnapshot(const SnapshotInfo &info, uint64_t &id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    int result = writeLocked("addSnapshot",
                             "INSERT INTO snapshot_table (task_uuid, task_id, qv_id, version_id, "
                             "base_version_id, base_snapshot_id, create_time, error, status, "
                             "content) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10);",
                             [&info](SqlStatement &s) { bindSnapshot(s, info); });
    if (result == 0) {
        // Read under the mutex right after the insert, so no other insert through this handle can
        // come in between.
        id = static_cast<uint64_t>(sqlite3_last_insert_rowid(m_db));
    }
    return result;
}

// Rewrites every column of the row whose id is info.id. An id without a row changes nothing and
// still returns 0.
int SystemDB::updateSnapshot(const SnapshotInfo &info) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return writeLocked("updateSnapshot",
                       "UPDATE snapshot_table SET task_uuid = ?1, task_id = ?2, qv_id = ?3, "
                       "version_id = ?4, base_version_id = ?5, base_snapshot_id = ?6, "
                       "create_time = ?7, error = ?8, status = ?9, content = ?10 WHERE id = ?11;",
                       [&info](SqlStatement &s) {
                           bindSnapshot(s, info);
                           s.bindUInt64(11, info.id);
                       });
}

int SystemDB::updateSnapshotStatus(uint64_t id, const std::string &status) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Changes the status column alone and leaves content as it is; a missing id still returns 0.
    return writeLocked("updateSnapshot", "UPDATE snapshot_table SET status = ?1 WHERE id = ?2;",
                       [&](SqlStatement &s) {
                           s.bindText(1, status);
                           s.bindUInt64(2, id);
                       });
}

int SystemDB::updateSnapshotTaskUuid(uint64_t task_id, const std::string &qv_id,
                                     const std::string &task_uuid) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Moves every version of one task on one backup server to a new task_uuid in a single
    // statement.
    return writeLocked(
        "updateTask", "UPDATE snapshot_table SET task_uuid = ?1 WHERE task_id = ?2 AND qv_id = ?3;",
        [&](SqlStatement &s) {
            s.bindText(1, task_uuid);
            s.bindUInt64(2, task_id);
            s.bindText(3, qv_id);
        });
}

int SystemDB::removeSnapshot(uint64_t id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Removes the version row only; cbt_table and mac_cache_table rows with its id are not touched
    // here.
    return writeLocked("removeSnapshot", "DELETE FROM snapshot_table WHERE id = ?1;",
                       [id](SqlStatement &s) { s.bindUInt64(1, id); });
}

// Change-tracking bitmaps and cache files.

int SystemDB::addCbtFile(const std::vector<CbtInfo> &list) {
    // CbtInfo::id is ignored; each row gets a new AUTOINCREMENT id. The whole list is stored or
    // none of it.
    std::lock_guard<std::mutex> lock(m_mutex);
    return writeListLocked<CbtInfo>(
        "setCbtFile",
        "INSERT INTO cbt_table (snapshot_id, base_snapshot_id, task_uuid, volume_name, "
        "block_size, path) VALUES (?1, ?2, ?3, ?4, ?5, ?6);",
        list, [](SqlStatement &s, const CbtInfo &cbt) {
            s.bindUInt64(1, cbt.snapshot_id);
            s.bindUInt64(2, cbt.base_snapshot_id);
            s.bindText(3, cbt.task_uuid);
            s.bindText(4, cbt.volume_name);
            s.bindInt(5, cbt.block_size);
            s.bindText(6, cbt.path);
        });
}

// A zero id or empty text skips that filter. The id filters select bitmaps lying inside a span,
// e.g. base 5 and snapshot 9 keep rows with base_snapshot_id at least 5 and snapshot_id at most 9,
// such as 5 to 7 and 7 to 9, returned in ascending base order.
int SystemDB::getCbtFile(uint64_t base_snapshot_id, uint64_t snapshot_id,
                         const std::string &task_uuid, const std::string &volume_name,
                         std::vector<CbtInfo> &list) {
    std::lock_guard<std::mutex> lock(m_mutex);
    list.clear();
    // Only the given filters become conditions; each is a numbered parameter.
    std::string sql = "SELECT id, snapshot_id, base_snapshot_id, task_uuid, volume_name, "
                      "block_size, path FROM cbt_table WHERE 1 ";
    std::vector<std::function<void(SqlStatement &, int)>> binds;
    auto add = [&](const char *condition, std::function<void(SqlStatement &, int)> bind) {
        sql += " AND ";
        sql += condition;
        // A placeholder's number is the filter's position in binds, e.g. snapshot 9 and uuid "u"
        // alone give "snapshot_id <= ?1 AND task_uuid = ?2", and the bind loop below fills them in
        // the same order.
        sql += " ?" + std::to_string(binds.size() + 1);
        binds.push_back(std::move(bind));
    };
    if (base_snapshot_id != 0) {
        add("base_snapshot_id >=",
            [base_snapshot_id](SqlStatement &s, int i) { s.bindUInt64(i, base_snapshot_id); });
    }
    if (snapshot_id != 0) {
        add("snapshot_id <=",
            [snapshot_id](SqlStatement &s, int i) { s.bindUInt64(i, snapshot_id); });
    }
    if (!task_uuid.empty()) {
        add("task_uuid =", [&task_uuid](SqlStatement &s, int i) { s.bindText(i, task_uuid); });
    }
    if (!volume_name.empty()) {
        add("volume_name =",
            [&volume_name](SqlStatement &s, int i) { s.bindText(i, volume_name); });
    }
    sql += " ORDER BY base_snapshot_id ASC;";
    return readLocked(
        "getCbtFile", sql.c_str(),
        [&binds](SqlStatement &s) {
            // Parameter numbers start at 1, so element i fills ?(i+1), matching the number written
            // into the SQL.
            for (size_t i = 0; i < binds.size(); ++i) {
                binds[i](s, static_cast<int>(i + 1));
            }
        },
        [&list](const SqlStatement &row) {
            CbtInfo cbt;
            cbt.id = row.columnUInt64(0);
            cbt.snapshot_id = row.columnUInt64(1);
            cbt.base_snapshot_id = row.columnUInt64(2);
            cbt.task_uuid = row.columnText(3);
            cbt.volume_name = row.columnText(4);
            cbt.block_size = static_cast<int32_t>(row.columnInt64(5));
            cbt.path = row.columnText(6);
            list.push_back(std::move(cbt));
        });
}

int SystemDB::removeCbtFile(const std::vector<CbtInfo> &list) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Deletes by id only; the other fields of each element are ignored. The list is removed as a
    // whole or not at all.
    return writeListLocked<CbtInfo>(
        "removeCbtFile", "DELETE FROM cbt_table WHERE id = ?1;", list,
        [](SqlStatement &s, const CbtInfo &cbt) { s.bindUInt64(1, cbt.id); });
}

// Same optional-filter scheme as getCbtFile, but every filter is an exact match and rows come in
// ascending id, i.e. insertion order.
int SystemDB::getMacCacheFile(uint64_t snapshot_id, const std::string &folder,
                              const std::string &file_path, std::vector<MacCacheInfo> &list) {
    std::lock_guard<std::mutex> lock(m_mutex);
    list.clear();
    std::string sql =
        "SELECT id, snapshot_id, folder, file_path, mtime, md5 FROM mac_cache_table WHERE 1 ";
    std::vector<std::function<void(SqlStatement &, int)>> binds;
    auto add = [&](const char *condition, std::function<void(SqlStatement &, int)> bind) {
        sql += " AND ";
        sql += condition;
        sql += " ?" + std::to_string(binds.size() + 1);
        binds.push_back(std::move(bind));
    };
    if (snapshot_id != 0) {
        add("snapshot_id =",
            [snapshot_id](SqlStatement &s, int i) { s.bindUInt64(i, snapshot_id); });
    }
    if (!folder.empty()) {
        add("folder =", [&folder](SqlStatement &s, int i) { s.bindText(i, folder); });
    }
    if (!file_path.empty()) {
        add("file_path =", [&file_path](SqlStatement &s, int i) { s.bindText(i, file_path); });
    }
    sql += " ORDER BY id ASC;";
    // The prepare failure shares the change-tracking lookup's label.
    return readLocked(
        "getCbtFile", sql.c_str(),
        [&binds](SqlStatement &s) {
            for (size_t i = 0; i < binds.size(); ++i) {
                binds[i](s, static_cast<int>(i + 1));
            }
        },
        [&list](const SqlStatement &row) {
            MacCacheInfo file;
            file.id = row.columnUInt64(0);
            file.snapshot_id = row.columnUInt64(1);
            file.folder = row.columnText(2);
            file.file_path = row.columnText(3);
            file.mtime = row.columnText(4);
            file.md5 = row.columnText(5);
            list.push_back(std::move(file));
        });
}

int SystemDB::addMacCacheFile(const std::vector<MacCacheInfo> &list) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // MacCacheInfo::id is ignored and assigned by AUTOINCREMENT; all files are added in one
    // transaction.
    return writeListLocked<MacCacheInfo>(
        "setMacCacheFile",
        "INSERT INTO mac_cache_table (snapshot_id, folder, file_path, mtime, md5) VALUES (?1, "
        "?2, ?3, ?4, ?5);",
        list, [](SqlStatement &s, const MacCacheInfo &file) {
            s.bindUInt64(1, file.snapshot_id);
            s.bindText(2, file.folder);
            s.bindText(3, file.file_path);
            s.bindText(4, file.mtime);
            s.bindText(5, file.md5);
        });
}

int SystemDB::updateMacCacheFile(const std::string &folder, const std::string &file_path,
                                 const std::string &mtime, const std::string &md5) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Updates every row with this folder and path, whatever its snapshot_id. No match changes
    // nothing and still returns 0.
    return writeLocked("updateMacCache",
                       "UPDATE mac_cache_table SET mtime = ?1, md5 = ?2 WHERE folder = ?3 AND "
                       "file_path = ?4;",
                       [&](SqlStatement &s) {
                           s.bindText(1, mtime);
                           s.bindText(2, md5);
                           s.bindText(3, folder);
                           s.bindText(4, file_path);
                       });
}

int SystemDB::removeMacCacheFile(const std::vector<MacCacheInfo> &list) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Deletes by id only; the list goes in one transaction.
    return writeListLocked<MacCacheInfo>(
        "removeCacheFile", "DELETE FROM mac_cache_table WHERE id = ?1;", list,
        [](SqlStatement &s, const MacCacheInfo &file) { s.bindUInt64(1, file.id); });
}

int SystemDB::removeMacCacheFolder(const std::vector<std::string> &folders) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Each folder removes all its file rows; all folders go in one transaction, so a failure keeps
    // every folder.
    return writeListLocked<std::string>(
        "removeMacCacheFolder", "DELETE FROM mac_cache_table WHERE folder = ?1;", folders,
        [](SqlStatement &s, const std::string &folder) { s.bindText(1, folder); });
}

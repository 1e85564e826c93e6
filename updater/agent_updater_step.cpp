/*
 * Carries out one release step of the upgrade. Open connects to a scratch file in the working
 * space and attaches the two databases as system_db and log_db. GetCurrentVersion reads the
 * release from log_db. Update then runs the step's schema text and writes the next release into
 * both databases, each in its own transaction. Update opens and closes the connection itself, so a
 * step's connection is gone before the next step opens the same scratch file.
 */
#include "updater/agent_updater_step.h"

#include "core/lib/log/logger.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace {

const char kComponent[] = "updater";
// The release of the log database alone decides what the step does; the system database's row is
// only written.
const char kVersionQuery[] = "SELECT value FROM log_db.config_table WHERE key = 'release_version';";

} // namespace

AgentUpdaterStep::AgentUpdaterStep(int step, const char *schema, const std::string &workingSpace,
                                   const std::string &systemDb, const std::string &logDb)
    : m_workingSpace(workingSpace), m_systemDb(systemDb), m_logDb(logDb), m_step(step),
      m_schema(schema) {}

int AgentUpdaterStep::Open() {
    // Drops a connection left from an earlier Open, whose attachments would make the new ATTACH
    // fail.
    Close();
    const std::string scratch = m_workingSpace + "/temp.sqlite";
    // Made by us first, so it is private like the databases it is used on.
    int fd = ::open(scratch.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Only the file's creation matters here. If open fails, sqlite3_open below still creates the
    // file.
    if (fd >= 0)
        ::close(fd);
    // On failure m_db may still hold a handle; the Close at the end of Update releases it.
    int code = sqlite3_open(scratch.c_str(), &m_db);
    if (code != SQLITE_OK) {
        VANE_LOG(ERROR, kComponent, "Failed to open database: %s failed (error code %d)",
                 scratch.c_str(), code);
        return -1;
    }
    // %Q quotes the paths as SQL strings. The aliases are the names every schema text and the
    // version query use.
    if (SQLExecute("ATTACH DATABASE %Q AS system_db;ATTACH DATABASE %Q AS log_db;",
                   m_systemDb.c_str(), m_logDb.c_str()) != 0) {
        VANE_LOG(ERROR, kComponent, "Failed to attach db, system_db '%s', log_db '%s'",
                 m_systemDb.c_str(), m_logDb.c_str());
        return -1;
    }
    return 0;
}

void AgentUpdaterStep::Close() {
    if (m_db == nullptr)
        return;
    // A failed detach is only logged; the connection is closed anyway.
    if (SQLExecute("DETACH DATABASE system_db;DETACH DATABASE log_db;") != 0) {
        VANE_LOG(ERROR, kComponent, "Failed to detach db, system_db '%s', log_db '%s'",
                 m_systemDb.c_str(), m_logDb.c_str());
    }
    // Closing rolls back a transaction that a failed text left open.
    sqlite3_close(m_db);
    m_db = nullptr;
}

int AgentUpdaterStep::GetCurrentVersion() {
    sqlite3_stmt *statement = nullptr;
    // Reads the value as an integer, so a stored '5' gives 5. If there is no row, the result is -1
    // and an error is logged.
    int code = sqlite3_prepare_v2(m_db, kVersionQuery, -1, &statement, nullptr);
    if (code == SQLITE_OK) {
        code = sqlite3_step(statement);
        if (code == SQLITE_ROW) {
            int version = sqlite3_column_int(statement, 0);
            sqlite3_finalize(statement);
            return version;
        }
    }
    VANE_LOG(ERROR, kComponent, "sqlite3_prepare_v2(%s): %s (%d)", kVersionQuery,
             sqlite3_errmsg(m_db), code);
    sqlite3_finalize(statement);
    return -1;
}

int AgentUpdaterStep::UpdateDBVersion() {
    // Step 4, for example, writes '5' into both tables inside one transaction, so the pair carries
    // one release.
    const int target = m_step + 1;
    if (SQLExecute("BEGIN TRANSACTION; UPDATE system_db.system_table SET value = '%d' WHERE key = "
                   "'release_version';UPDATE log_db.config_table SET value = '%d' WHERE key = "
                   "'release_version';END TRANSACTION;",
                   target, target) != 0) {
        VANE_LOG(ERROR, kComponent, "Failed to update db version to %d", target);
        return -1;
    }
    return 0;
}

// A null or empty text runs nothing and counts as success. The text is pasted raw, so its last
// statement must end with a semicolon for END TRANSACTION to stand apart.
int AgentUpdaterStep::RunSchemaChange() {
    if (m_schema == nullptr || *m_schema == '\0')
        return 0;
    if (SQLExecute("BEGIN TRANSACTION;%sEND TRANSACTION;", m_schema) != 0) {
        VANE_LOG(ERROR, kComponent, "Failed to update system dbschema");
        return -1;
    }
    return 0;
}

int AgentUpdaterStep::Update() {
    const int expected = m_step;
    const int target = m_step + 1;
    int result = UPDATE_OK;
    int version = -1;
    if (Open() < 0) {
        VANE_LOG(ERROR, kComponent, "Failed to open db");
        result = UPDATE_INTERNAL_ERROR;
        goto done;
    }
    version = GetCurrentVersion();
    if (version < 0) {
        VANE_LOG(ERROR, kComponent, "Failed to get current version");
        result = UPDATE_INTERNAL_ERROR;
        goto done;
    }
    VANE_LOG(INFO, kComponent,
             "UpdaterV%d: db curr ver = %d, expect ver = %d, target ver = "
             "%d",
             m_step, version, expected, target);
    // With m_step 3, a release of 4 or higher skips the step as done. A release of 3 runs it and
    // writes 4, and a release of 2 is a mismatch.
    if (version >= target) {
        VANE_LOG(INFO, kComponent, "current version %d  >= target version %d, do nothing", version,
                 target);
        goto done;
    }
    if (version != expected) {
        VANE_LOG(ERROR, kComponent, "current version %d does not match expect version %d", version,
                 expected);
        result = UPDATE_VERSION_MISMATCH;
        goto done;
    }
    // The schema change and the release write are separate transactions, so a failed release write
    // leaves the schema applied in the working copies.
    if (m_schema != nullptr && RunSchemaChange() < 0) {
        VANE_LOG(ERROR, kComponent, "Failed to update system db");
        result = UPDATE_INTERNAL_ERROR;
        goto done;
    }
    if (UpdateDBVersion() < 0) {
        if (m_step == 9)
            VANE_LOG(ERROR, kComponent, "Failed to update db version");
        else
            VANE_LOG(ERROR, kComponent, "Faeild to update db version");
        result = UPDATE_INTERNAL_ERROR;
        goto done;
    }
    VANE_LOG(INFO, kComponent, "Successfully upgrade database schema version from %d to %d",
             expected, target);
// Every path, including a skip, releases the connection here.
done:
    Close();
    return result;
}

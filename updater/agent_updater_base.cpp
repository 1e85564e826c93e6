/*
 * Manages the SQLite connection of one upgrade step. SQLExecute formats the SQL, reports an "sql"
 * step with an empty path to the test hook, and runs the text. The destructor closes any
 * connection still open.
 */
#include "updater/agent_updater_base.h"

#include "core/lib/log/logger.h"
#include "updater/agent_updater.h"

#include <sqlite3.h>

#include <cstdarg>

namespace {
const char kComponent[] = "updater";
} // namespace

AgentUpdaterBase::~AgentUpdaterBase() {
    if (m_db != nullptr) {
        sqlite3_close(m_db);
        m_db = nullptr;
    }
}

int AgentUpdaterBase::SQLExecute(const char *format, ...) {
    va_list args;
    va_start(args, format);
    // Returns null only when SQLite cannot allocate the formatted text.
    char *sql = sqlite3_vmprintf(format, args);
    va_end(args);
    if (sql == nullptr) {
        VANE_LOG(ERROR, kComponent, "sqlite3_vmprintf: %s (%d)", sqlite3_errmsg(m_db), 0);
        return -1;
    }
    VANE_LOG(DEBUG, kComponent, "execute: %s", sql);
    int result = 0;
    char *error = nullptr;
    UpdaterStep("sql", "");
    // Runs the statements in order and stops at the first failure. Earlier statements stay applied
    // unless the text wrapped them in a transaction.
    int code = sqlite3_exec(m_db, sql, nullptr, nullptr, &error);
    if (code != SQLITE_OK) {
        VANE_LOG(ERROR, kComponent, "sqlite3_exec(%s): %s (%d)", sql,
                 error != nullptr ? error : sqlite3_errmsg(m_db), code);
        result = -1;
    }
    sqlite3_free(error);
    sqlite3_free(sql);
    return result;
}

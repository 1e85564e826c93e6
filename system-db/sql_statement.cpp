/*
 * Wraps one SQLite prepared statement and keeps the first bind failure in m_bindResult, so that
 * step() and errorMessage() can report it later. prepare() resets that result and discards any
 * earlier statement, so one object can be prepared again.
 */
#include "system-db/sql_statement.h"

#include <sqlite3.h>

SqlStatement::~SqlStatement() {
    sqlite3_finalize(m_stmt);
}

int SqlStatement::prepare(sqlite3 *db, const char *sql) {
    // sqlite3_finalize accepts a null statement, so the first prepare needs no special case; later
    // ones release the statement held before.
    sqlite3_finalize(m_stmt);
    m_stmt = nullptr;
    m_db = db;
    m_bindResult = SQLITE_OK;
    if (db == nullptr) {
        return SQLITE_MISUSE;
    }
    return sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr);
}

void SqlStatement::bindInt(int index, int64_t value) {
    int rc = m_stmt ? sqlite3_bind_int64(m_stmt, index, value) : SQLITE_MISUSE;
    // Only the first failure is kept. Later binds still run, but their result codes are dropped.
    if (m_bindResult == SQLITE_OK) {
        m_bindResult = rc;
    }
}

void SqlStatement::bindUInt64(int index, uint64_t value) {
    // Reinterpreted as signed, so 18446744073709551615 is stored as -1 and columnUInt64 turns it
    // back.
    bindInt(index, static_cast<int64_t>(value));
}

void SqlStatement::bindText(int index, const std::string &value) {
    int rc = SQLITE_MISUSE;
    if (m_stmt != nullptr) {
        rc = sqlite3_bind_text64(m_stmt, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
    }
    if (m_bindResult == SQLITE_OK) {
        m_bindResult = rc;
    }
}

int SqlStatement::step() {
    if (m_stmt == nullptr) {
        return SQLITE_MISUSE;
    }
    if (m_bindResult != SQLITE_OK) {
        return m_bindResult;
    }
    return sqlite3_step(m_stmt);
}

int64_t SqlStatement::columnInt64(int column) const {
    return sqlite3_column_int64(m_stmt, column);
}

std::string SqlStatement::columnText(int column) const {
    const unsigned char *text = sqlite3_column_text(m_stmt, column);
    if (text == nullptr) {
        return std::string();
    }
    return std::string(reinterpret_cast<const char *>(text),
                       static_cast<size_t>(sqlite3_column_bytes(m_stmt, column)));
}

std::string SqlStatement::errorMessage() const {
    if (m_db == nullptr) {
        return "database is not open";
    }
    if (m_bindResult != SQLITE_OK) {
        // A kept bind failure takes precedence and is described from its code alone.
        return sqlite3_errstr(m_bindResult);
    }
    return sqlite3_errmsg(m_db);
}

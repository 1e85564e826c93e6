#pragma once

#include <cstdint>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

// One prepared SQLite statement, finalised when the object goes away. Values
// are always bound to the statement's parameters, never written into its text,
// so no value (a name with quotes, a session token) can change what the
// statement does or show up in a statement text.
class SqlStatement {
public:
    SqlStatement() = default;
    ~SqlStatement();
    SqlStatement(const SqlStatement &) = delete;
    SqlStatement &operator=(const SqlStatement &) = delete;

    // Prepares the whole of `sql` on `db`; SQLITE_MISUSE when `db` is null (a
    // closed database). Returns the SQLite result code.
    int prepare(sqlite3 *db, const char *sql);

    // Parameters are numbered from 1. A failed bind is kept and reported by the
    // next step(), so callers bind all values and check once.
    void bindInt(int index, int64_t value);
    // 64-bit unsigned values are stored with their bit pattern, so every value
    // reads back unchanged through columnUInt64().
    void bindUInt64(int index, uint64_t value);
    void bindText(int index, const std::string &value);

    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step();

    int64_t columnInt64(int column) const;
    uint64_t columnUInt64(int column) const { return static_cast<uint64_t>(columnInt64(column)); }
    // NULL reads as the empty text.
    std::string columnText(int column) const;

    // The message that goes with the last failure of prepare(), a bind or step().
    std::string errorMessage() const;

private:
    sqlite3 *m_db = nullptr;
    sqlite3_stmt *m_stmt = nullptr;
    int m_bindResult = 0;
};

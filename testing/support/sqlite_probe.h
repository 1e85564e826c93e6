#pragma once

#include <sqlite3.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace dbtest {

using Rows = std::vector<std::vector<std::string>>;

// Runs `sql` on the file through a connection of its own, as another process
// would, and returns every row as texts (NULL as "<null>"). A failure comes
// back as one row {"error", message}. A missing file is an error unless
// `create` asks for a new database.
inline Rows query(const std::string &path, const std::string &sql, bool create = false) {
    Rows rows;
    sqlite3 *db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        rows.push_back({"error", db ? sqlite3_errmsg(db) : "open"});
        sqlite3_close(db);
        return rows;
    }
    sqlite3_busy_timeout(db, 10000);
    char *error = nullptr;
    auto collect = [](void *out, int count, char **values, char **) {
        std::vector<std::string> row;
        for (int i = 0; i < count; ++i) {
            row.push_back(values[i] ? values[i] : "<null>");
        }
        static_cast<Rows *>(out)->push_back(row);
        return 0;
    };
    if (sqlite3_exec(db, sql.c_str(), collect, &rows, &error) != SQLITE_OK) {
        rows.push_back({"error", error ? error : "exec"});
        sqlite3_free(error);
    }
    sqlite3_close(db);
    return rows;
}

// The permission bits of a file or folder, -1 when it does not exist.
inline int modeOf(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return -1;
    }
    return static_cast<int>(st.st_mode & 07777);
}

// The schema as SQLite keeps it, in the order it was made: type, name, table
// and statement of every table, index and trigger but SQLite's own.
inline Rows schemaOf(const std::string &path) {
    return query(path, "SELECT type, name, tbl_name, sql FROM sqlite_master "
                       "WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid;");
}

// Every column of every table: table, position, name, type, not-null, default
// and key flag, tables by name.
inline Rows columnsOf(const std::string &path) {
    return query(path, "SELECT m.name, c.cid, c.name, c.type, c.\"notnull\", "
                       "COALESCE(c.dflt_value, '<null>'), c.pk "
                       "FROM sqlite_master AS m JOIN pragma_table_info(m.name) AS c "
                       "WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite_%' "
                       "ORDER BY m.name, c.cid;");
}

} // namespace dbtest

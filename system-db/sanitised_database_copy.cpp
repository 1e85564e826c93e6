#include "system-db/sanitised_database_copy.h"

#include "core/lib/log/logger.h"
#include "macsim/clock.h"

#include <sqlite3.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

const char kComponent[] = "default_component";

// Tries of a backup step that finds the daemon writing, 100 ms apart.
constexpr int kBusyTries = 50;

struct Blanking {
    const char *table;
    const char *column;
    const char *sql;
};

// What the daemon stores that must not leave the Mac. Statements run only
// when their table and column exist, so both databases and older releases
// pass through the same list.
const Blanking kBlankings[] = {
    {"connection_table", "token", "UPDATE connection_table SET token = '';"},
    {"connection_table", "ssl_signature", "UPDATE connection_table SET ssl_signature = '';"},
    // The proxy record is JSON holding the (reversibly encoded) password.
    {"connection_table", "proxy_info",
     "UPDATE connection_table SET proxy_info = CASE WHEN json_valid(proxy_info) "
     "THEN json_set(proxy_info, '$.password', '') ELSE '' END;"},
    // The pinned certificate's digest and signature, and secrets kept as settings.
    {"system_table", "value",
     "UPDATE system_table SET value = '' WHERE key = 'ssl_certificate_sha256' "
     "OR key LIKE '%password%' OR key LIKE '%token%' OR key LIKE '%pswd%';"},
    {"config_table", "value",
     "UPDATE config_table SET value = '' WHERE key LIKE '%password%' OR key LIKE '%token%' "
     "OR key LIKE '%pswd%';"},
};

bool hasColumn(sqlite3 *db, const char *table, const char *column) {
    return sqlite3_table_column_metadata(db, "main", table, column, nullptr, nullptr, nullptr,
                                         nullptr, nullptr) == SQLITE_OK;
}

bool exec(sqlite3 *db, const char *sql) {
    char *error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        VANE_LOG(ERROR, kComponent, "Cannot clean the database copy (%s).",
                 error != nullptr ? error : "unknown error");
        sqlite3_free(error);
        return false;
    }
    return true;
}

bool backup(sqlite3 *from, sqlite3 *to) {
    sqlite3_backup *job = sqlite3_backup_init(to, "main", from, "main");
    if (job == nullptr) {
        return false;
    }
    int rc = SQLITE_OK;
    for (int tries = 0; tries < kBusyTries; ++tries) {
        rc = sqlite3_backup_step(job, -1);
        if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) {
            break;
        }
        macsim::sleepFor(std::chrono::milliseconds(100));
    }
    sqlite3_backup_finish(job);
    return rc == SQLITE_DONE;
}

bool copyAndClean(const std::string &source, const std::string &target) {
    sqlite3 *from = nullptr;
    sqlite3 *to = nullptr;
    bool ok = sqlite3_open_v2(source.c_str(), &from, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK;
    if (!ok) {
        VANE_LOG(ERROR, kComponent, "Cannot open database %s (%s).",
                 source.c_str(), from != nullptr ? sqlite3_errmsg(from) : "out of memory");
    }
    if (ok) {
        ok = sqlite3_open_v2(target.c_str(), &to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                             nullptr) == SQLITE_OK;
    }
    if (ok) {
        sqlite3_busy_timeout(from, 100);
        ok = backup(from, to);
        if (!ok) {
            VANE_LOG(ERROR, kComponent, "Cannot copy database %s (%s).",
                     source.c_str(), sqlite3_errmsg(to));
        }
    }
    sqlite3_close(from);
    // Blanked values must not survive in freed pages: overwrite, then rebuild.
    if (ok) {
        ok = exec(to, "PRAGMA secure_delete = ON;");
    }
    for (const Blanking &b : kBlankings) {
        if (ok && hasColumn(to, b.table, b.column)) {
            ok = exec(to, b.sql);
        }
    }
    if (ok) {
        ok = exec(to, "VACUUM;");
    }
    if (to != nullptr && sqlite3_close(to) != SQLITE_OK) {
        ok = false;
    }
    return ok;
}

} // namespace

int SanitisedDatabaseCopy::make(const std::string &source, const std::string &target) {
    // The copy is created here, private and fresh, before SQLite opens it: a
    // file or link someone placed at the name is never written through, and
    // the journal SQLite makes beside it takes the same mode.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        VANE_LOG(ERROR, kComponent, "Cannot create the database copy %s (%d).", target.c_str(),
                 errno);
        return -1;
    }
    ::close(fd);
    if (copyAndClean(source, target)) {
        return 0;
    }
    ::unlink(target.c_str());
    ::unlink((target + "-journal").c_str());
    return -1;
}

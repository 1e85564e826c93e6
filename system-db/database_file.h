#pragma once

#include <string>

struct sqlite3;

namespace vanenvk {

// Gets the file of a local database ready before SQLite opens it: the folder is
// created 0711 when missing (and an existing folder of ours that others could
// list or write is narrowed to that), the file is created 0600 when missing (and an
// existing one is narrowed to 0600). SQLite gives its journal, WAL and shared
// memory files the mode of the database file, so they stay private too.
// Returns 0, or an errno with `failure` saying which step failed.
int preparePrivateDatabaseFile(const std::string &path, std::string &failure);

// Opens a local database the way both of the daemon's databases are opened:
// a private file (above), the busy time-out, then the schema script. Failures
// are logged under `owner` ("SystemDB", "LogDB") with the path, never with a
// statement. Returns the open connection, or null.
sqlite3 *openPrivateDatabase(const char *owner, const std::string &path, const char *schema);

} // namespace vanenvk

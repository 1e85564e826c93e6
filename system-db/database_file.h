#pragma once

#include <string>

namespace vanenvk {

// Gets the file of a local database ready before SQLite opens it: the folder is
// created 0711 when missing (and an existing folder of ours that others could
// list or write is narrowed to that), the file is created 0600 when missing (and an
// existing one is narrowed to 0600). SQLite gives its journal, WAL and shared
// memory files the mode of the database file, so they stay private too.
// Returns 0, or an errno with `failure` saying which step failed.
int preparePrivateDatabaseFile(const std::string &path, std::string &failure);

} // namespace vanenvk

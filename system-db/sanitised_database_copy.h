#pragma once

#include <string>

// A copy of one of the daemon's SQLite databases that can leave the Mac: taken
// through SQLite's backup interface (a consistent state even while the daemon
// writes), with the session token, the stored proxy password, the pinned
// certificate's signature and every setting named like a password or token
// blanked, and the file rebuilt so the old values leave no trace in free pages.
class SanitisedDatabaseCopy {
public:
    // Writes the copy of `source` to `target` (which must not exist; its folder
    // should be private), created with mode 0600. 0 on success; -1 when the
    // target exists, the source cannot be read or the copy cannot be cleaned;
    // a copy this call created is then removed.
    static int make(const std::string &source, const std::string &target);

    SanitisedDatabaseCopy() = delete;
};

#pragma once

struct sqlite3;

// One step of the database upgrade chain. Holds the step's SQLite connection
// (null while closed); the destructor closes a connection still open.
class AgentUpdaterBase {
public:
    AgentUpdaterBase() = default;
    virtual ~AgentUpdaterBase();
    AgentUpdaterBase(const AgentUpdaterBase &) = delete;
    AgentUpdaterBase &operator=(const AgentUpdaterBase &) = delete;

    // Results of Update.
    enum : int {
        UPDATE_OK = 0,                // also when nothing was to do
        UPDATE_VERSION_MISMATCH = -2, // the databases carry another release than expected
        UPDATE_INTERNAL_ERROR = -3
    };

    // Raises the databases by one release: one of the results above.
    virtual int Update() = 0;

    // Formats the text with SQLite's formatter (%q and %Q quote texts), logs it
    // and runs every statement of it on the connection: 0 or -1.
    int SQLExecute(const char *format, ...);

protected:
    sqlite3 *m_db = nullptr;
};

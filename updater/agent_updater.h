#pragma once

#include <string>

// Brings the system database and the activity-log database of the working
// space to the current release before the daemon opens them. The upgrade runs
// on private copies; the copies replace the live files only when every step
// succeeded, and the originals are kept until both files are in place, so a
// failure at any point leaves the live databases as they were.
class AgentUpdater {
public:
    AgentUpdater() = delete;

    // 0 when the databases are current (or there is no system database), -1
    // on failure. The service-status file reads "updating" meanwhile and
    // "running" or "update_error" afterwards.
    static int update();

    // Test seam: called before every file-system step of the upgrade ("link",
    // "rename", "unlink", "write", "sql") with the path it touches, so that a
    // test can stop the process at each of them. Null (the default): nothing.
    using StepHook = void (*)(const char *step, const std::string &path);
    static void setStepHook(StepHook hook);
};

// Reports one file-system step to the hook above.
void UpdaterStep(const char *step, const std::string &path);

// Writes the word (no line end) into working_space + "/service-status";
// failures are ignored.
void writeServiceStatus(const std::string &working_space, const std::string &word);
// Makes a private (0600) working copy of the database and its companions: 0 or -1.
int BackupDB(const std::string &database, const std::string &copy);
// Puts the copy and its companions in place of the database, removing the
// database's own companions first: 0 or -1 (the first failed move stops).
int RenameDB(const std::string &copy, const std::string &database);
// Removes path and every file SQLite keeps beside it ("-shm", "-wal",
// "-journal").
void CleanupDB(const std::string &path);

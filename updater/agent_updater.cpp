#include "updater/agent_updater.h"

#include "core/lib/log/logger.h"
#include "lib/file-op/file_op.h"
#include "log/log-db.h"
#include "platform/mac/paths.h"
#include "platform/mac/utilities.h"
#include "updater/agent_updater_framework.h"
#include "updater/agent_updater_v1.h"
#include "updater/agent_updater_v2.h"
#include "updater/agent_updater_v3.h"
#include "updater/agent_updater_v4.h"
#include "updater/agent_updater_v5.h"
#include "updater/agent_updater_v6.h"
#include "updater/agent_updater_v7.h"
#include "updater/agent_updater_v8.h"
#include "updater/agent_updater_v9.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

const char kComponent[] = "updater";
const int kCurrentRelease = 10;
// The live databases, kept under this suffix while the upgraded copies take
// their place, so that a failed or interrupted swap can be undone.
const char kOriginalSuffix[] = ".orig";
const char *const kFiles[] = {"", "-shm", "-wal"};
// Every file SQLite may keep beside a database. A rollback journal left by a
// killed run would be replayed into the next fresh file of that name.
const char *const kAllFiles[] = {"", "-shm", "-wal", "-journal"};
// Renamed into place once both upgraded databases are in place: from then on
// the swap counts as done, however far the removal of the originals got.
const char kCommittedName[] = "upgrade-committed";
// A damaged activity-log database is kept under this suffix.
const char kDamagedSuffix[] = ".damaged";

AgentUpdater::StepHook g_stepHook = nullptr;

// Removes the file when it is there: 0, or -1 when it stays.
int removeIfThere(const std::string &path) {
    if (!IsFileExist(path))
        return 0;
    UpdaterStep("unlink", path);
    return FSRemove(path) == 0 ? 0 : -1;
}

int copyFile(const std::string &source, const std::string &target) {
    UpdaterStep("write", target);
    return FSCopy(source, target, false);
}

// Creates (or empties) a file that only the daemon's user may read.
int createPrivateFile(const std::string &path) {
    UpdaterStep("write", path);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    int result = ::fchmod(fd, 0600);
    ::close(fd);
    return result;
}

// Takes group and other bits away from a file or folder of ours.
void narrowMode(const std::string &path, mode_t mode) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || info.st_uid != ::geteuid())
        return;
    if ((info.st_mode & 077) != 0 && ::chmod(path.c_str(), mode) != 0) {
        VANE_LOG(WARNING, kComponent, "Cannot close '%s' to other users: %s", path.c_str(),
                 strerror(errno));
    }
}

// Folds the live database's write-ahead log into the file and closes it, so
// the file alone holds every row before it is copied, and reads its release
// (-1 when it has none). A database that cannot be opened is left as it is.
void settleLiveDatabase(const std::string &path, const char *releaseQuery, int &release) {
    release = -1;
    UpdaterStep("write", path);
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        VANE_LOG(WARNING, kComponent, "Cannot open '%s' before the upgrade: %s", path.c_str(),
                 db != nullptr ? sqlite3_errmsg(db) : "");
        sqlite3_close(db);
        return;
    }
    sqlite3_busy_timeout(db, 10000);
    char *error = nullptr;
    if (sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, &error) !=
        SQLITE_OK) {
        VANE_LOG(WARNING, kComponent, "Cannot checkpoint '%s': %s", path.c_str(),
                 error != nullptr ? error : "");
    }
    sqlite3_free(error);
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(db, releaseQuery, -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
        release = sqlite3_column_int(statement, 0);
    sqlite3_finalize(statement);
    sqlite3_close(db);
}

// Keeps the live database's files under the original suffix (as second names
// of the same files, or copies where links cannot be made).
int keepOriginal(const std::string &database) {
    const std::string original = database + kOriginalSuffix;
    CleanupDB(original);
    for (const char *suffix : kFiles) {
        const std::string live = database + suffix;
        const std::string kept = original + suffix;
        if (!IsFileExist(live))
            continue;
        narrowMode(live, 0600);
        UpdaterStep("link", kept);
        if (::link(live.c_str(), kept.c_str()) == 0)
            continue;
        if (createPrivateFile(kept) != 0 || copyFile(live, kept) != 0) {
            VANE_LOG(ERROR, kComponent, "Failed to keep '%s' as '%s' (%x)", live.c_str(),
                     kept.c_str(), errno);
            return -1;
        }
    }
    return 0;
}

// Puts the kept original back in place of the database; 0 when nothing is
// left under the original suffix.
int restoreOriginal(const std::string &database) {
    const std::string original = database + kOriginalSuffix;
    if (!IsFileExist(original))
        return 0;
    int result = 0;
    for (const char *suffix : kAllFiles) {
        const std::string live = database + suffix;
        const std::string kept = original + suffix;
        if (IsFileExist(kept)) {
            UpdaterStep("rename", live);
            // rename(2) between two names of one file does nothing; the
            // second name then goes on its own.
            if (FSRename(kept, live, true) != 0 || (IsFileExist(kept) && FSRemove(kept) != 0)) {
                VANE_LOG(ERROR, kComponent, "Failed to restore '%s' -> '%s' (%x)", kept.c_str(),
                         live.c_str(), errno);
                result = -1;
            }
        } else if (*suffix != '\0' && removeIfThere(live) != 0) {
            // A companion that came with the copy does not belong to the original.
            result = -1;
        }
    }
    return result;
}

// Writes the commit marker: a whole file renamed into place, so it is either
// there or not.
int writeCommitted(const std::string &workingSpace) {
    const std::string marker = workingSpace + "/" + kCommittedName;
    const std::string temporary = marker + ".tmp";
    UpdaterStep("write", temporary);
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    static const char kText[] = "committed";
    bool written = ::write(fd, kText, sizeof(kText) - 1) == static_cast<ssize_t>(sizeof(kText) - 1);
    written = ::fsync(fd) == 0 && written;
    ::close(fd);
    UpdaterStep("rename", marker);
    if (!written || ::rename(temporary.c_str(), marker.c_str()) != 0)
        return -1;
    int folder = ::open(workingSpace.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    return 0;
}

// After the commit point: the originals go, then the marker.
void finishSwap(const std::string &workingSpace, const std::string &systemDb,
                const std::string &logDb) {
    CleanupDB(systemDb + kOriginalSuffix);
    CleanupDB(logDb + kOriginalSuffix);
    const std::string marker = workingSpace + "/" + kCommittedName;
    removeIfThere(marker);
}

// Both upgraded copies take the place of the live databases, or neither does.
int swapDatabases(const std::string &workingSpace, const std::string &systemCopy,
                  const std::string &systemDb, const std::string &logCopy,
                  const std::string &logDb) {
    bool done = keepOriginal(systemDb) == 0 && keepOriginal(logDb) == 0 &&
                RenameDB(systemCopy, systemDb) == 0 && RenameDB(logCopy, logDb) == 0 &&
                writeCommitted(workingSpace) == 0;
    if (!done) {
        VANE_LOG(ERROR, kComponent,
                 "The upgraded databases could not both be put in place, "
                 "restoring the originals");
        int restored = restoreOriginal(systemDb);
        restored |= restoreOriginal(logDb);
        if (restored != 0) {
            VANE_LOG(CRIT, kComponent,
                     "The original databases are kept as '%s%s' and "
                     "'%s%s'",
                     systemDb.c_str(), kOriginalSuffix, logDb.c_str(), kOriginalSuffix);
        }
        return -1;
    }
    finishSwap(workingSpace, systemDb, logDb);
    return 0;
}

// How a live database looks before the upgrade touches it.
enum class DatabaseState { kMissing, kUsable, kDamaged };

// Damaged: not a SQLite database at all, failing its quick check, or holding
// no table (an empty file). A database that merely lacks a release keeps
// failing the upgrade as it always did, and one that cannot be read for any
// other reason (busy, no access) is not judged.
DatabaseState inspectDatabase(const std::string &path) {
    if (!IsFileExist(path))
        return DatabaseState::kMissing;
    sqlite3 *db = nullptr;
    int code = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    auto judged = [&code](bool damaged) {
        if (code == SQLITE_NOTADB || code == SQLITE_CORRUPT)
            return DatabaseState::kDamaged;
        return damaged ? DatabaseState::kDamaged : DatabaseState::kUsable;
    };
    DatabaseState state = DatabaseState::kUsable;
    sqlite3_stmt *statement = nullptr;
    if (code == SQLITE_OK)
        code = sqlite3_prepare_v2(db, "PRAGMA quick_check;", -1, &statement, nullptr);
    if (code == SQLITE_OK)
        code = sqlite3_step(statement);
    if (code == SQLITE_ROW) {
        const unsigned char *text = sqlite3_column_text(statement, 0);
        state = judged(text == nullptr || std::strcmp(reinterpret_cast<const char *>(text), "ok"));
        sqlite3_finalize(statement);
        statement = nullptr;
        code =
            sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master;", -1, &statement, nullptr);
        if (code == SQLITE_OK)
            code = sqlite3_step(statement);
        if (state == DatabaseState::kUsable)
            state = judged(code == SQLITE_ROW && sqlite3_column_int(statement, 0) == 0);
    } else {
        state = judged(false);
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return state;
}

// The release the system database carries itself: its own row, which the
// first upgrade step adds, or the first release when it has none. -1 when it
// cannot be read.
int systemDatabaseRelease(const std::string &systemDb) {
    sqlite3 *db = nullptr;
    int release = -1;
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_open_v2(systemDb.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT value FROM system_table WHERE key = 'release_version';", -1,
                           &statement, nullptr) == SQLITE_OK) {
        const int code = sqlite3_step(statement);
        release =
            code == SQLITE_ROW ? sqlite3_column_int(statement, 0) : (code == SQLITE_DONE ? 1 : -1);
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return release;
}

// Keeps a damaged activity-log database (with its companions) under the
// damaged suffix and puts a fresh one in its place, at the release of the
// system database so that the chain raises the pair together: the log is the
// desktop application's view of recent events, never worth the daemon not
// starting. 0 or -1.
int replaceDamagedLog(const std::string &logDb, const std::string &systemDb) {
    const int release = systemDatabaseRelease(systemDb);
    if (release < 0) {
        VANE_LOG(ERROR, kComponent, "Cannot read the release of '%s'", systemDb.c_str());
        return -1;
    }
    const std::string kept = logDb + kDamagedSuffix;
    for (const char *suffix : kAllFiles) {
        const std::string from = logDb + suffix;
        const std::string to = kept + suffix;
        removeIfThere(to);
        if (!IsFileExist(from))
            continue;
        UpdaterStep("rename", to);
        if (FSRename(from, to, true) != 0) {
            VANE_LOG(ERROR, kComponent, "Failed to move '%s' aside (%x)", from.c_str(), errno);
            return -1;
        }
    }
    VANE_LOG(ERROR, kComponent,
             "The activity-log database '%s' is damaged; it is kept as '%s' and a fresh one "
             "takes its place",
             logDb.c_str(), kept.c_str());
    UpdaterStep("write", logDb);
    const int made = LogDB::initialize(logDb);
    LogDB::destroy();
    if (made != 0)
        return -1;
    sqlite3 *db = nullptr;
    int result = -1;
    if (sqlite3_open_v2(logDb.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        char *text = sqlite3_mprintf(
            "UPDATE config_table SET value = '%d' WHERE key = 'release_version';", release);
        result = text != nullptr && sqlite3_exec(db, text, nullptr, nullptr, nullptr) == SQLITE_OK
                     ? 0
                     : -1;
        sqlite3_free(text);
    }
    sqlite3_close(db);
    return result;
}

// Everything between the start and the clean-up of the driver: 0 or -1.
int upgrade(const std::string &workingSpace, const std::string &systemDb, const std::string &logDb,
            const std::string &systemCopy, const std::string &logCopy) {
    if (!IsFileExist(systemDb))
        return 0;

    const std::string slash = getSystemPathsSlash();
    const std::string logFolder = workingSpace + slash + "log";
    if (!IsFileExist(logFolder)) {
        if (FSMKDirP(logFolder, nullptr, false, 0700) != 0)
            return -1;
    } else {
        narrowMode(logFolder, 0700);
    }
    const std::string logFile = logFolder + slash + "log.txt";
    if (!IsFileExist(logFile)) {
        int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0)
            ::close(fd);
    }
    const std::string levels = Paths::getInstance()->getAppFolderPath() + slash + "service.debug";
    if (Logger::Initialize(Logger::TYPE_FILE, logFile, levels, "", 70, 1) < 0) {
        VANE_LOG(ERROR, kComponent, "initialize log failed");
        return -1;
    }

    // A swap that an earlier run could not finish: past its commit point it
    // is finished, before it undone, so the pair carries one release again.
    const std::string committed = workingSpace + "/" + kCommittedName;
    if (IsFileExist(committed)) {
        VANE_LOG(WARNING, kComponent, "Finishing an upgrade that was interrupted after its end");
        finishSwap(workingSpace, systemDb, logDb);
    } else if (IsFileExist(systemDb + kOriginalSuffix) || IsFileExist(logDb + kOriginalSuffix)) {
        VANE_LOG(WARNING, kComponent,
                 "Restoring the databases kept by an interrupted "
                 "upgrade");
        if ((restoreOriginal(systemDb) | restoreOriginal(logDb)) != 0)
            return -1;
    }
    removeIfThere(committed + ".tmp");

    // The system database holds the link, the tasks and their history: a
    // damaged one is reported, never replaced.
    if (inspectDatabase(systemDb) == DatabaseState::kDamaged) {
        VANE_LOG(ERROR, kComponent, "The system database '%s' is damaged; it is left as it is",
                 systemDb.c_str());
        return -1;
    }
    if (inspectDatabase(logDb) == DatabaseState::kDamaged &&
        replaceDamagedLog(logDb, systemDb) != 0)
        return -1;

    int systemRelease = -1;
    int logRelease = -1;
    settleLiveDatabase(systemDb, "SELECT value FROM system_table WHERE key = 'release_version';",
                       systemRelease);
    if (IsFileExist(logDb)) {
        settleLiveDatabase(logDb, "SELECT value FROM config_table WHERE key = 'release_version';",
                           logRelease);
    }
    if (systemRelease >= kCurrentRelease && logRelease >= kCurrentRelease) {
        VANE_LOG(INFO, kComponent, "Databases are at release %d and %d, nothing to upgrade",
                 systemRelease, logRelease);
        return 0;
    }

    if (BackupDB(systemDb, systemCopy) < 0) {
        VANE_LOG(ERROR, kComponent, "Failed to backup system db '%s', %X", systemDb.c_str(), errno);
        return -1;
    }
    if (BackupDB(logDb, logCopy) < 0) {
        VANE_LOG(ERROR, kComponent, "Failed to backup log db '%s', %X", logDb.c_str(), errno);
        return -1;
    }

    AgentUpdaterFramework chain;
    chain.Add(new AgentUpdaterV1(workingSpace, systemCopy, logCopy));
    chain.Add(new AgentUpdaterV2(workingSpace, systemCopy, logCopy));
    chain.Add(new AgentUpdaterV3(workingSpace, systemCopy, logCopy));
    chain.Add(new AgentUpdaterV4(workingSpace, systemCopy, logCopy));
    chain.Add(new AgentUpdaterV5(workingSpace, systemCopy, logCopy));
    chain.Add(new AgentUpdaterV6(workingSpace, systemCopy, logCopy));
    chain.Add(new AgentUpdaterV7(workingSpace, systemCopy, logCopy));
    chain.Add(new AgentUpdaterV8(workingSpace, systemCopy, logCopy, ""));
    chain.Add(new AgentUpdaterV9(workingSpace, systemCopy, logCopy));
    switch (chain.DoUpdate()) {
    case AgentUpdaterBase::UPDATE_OK:
        break;
    case AgentUpdaterBase::UPDATE_VERSION_MISMATCH:
        VANE_LOG(ERROR, kComponent, "Failed to upgrade datase: version mismatch");
        return -1;
    case AgentUpdaterBase::UPDATE_INTERNAL_ERROR:
        VANE_LOG(ERROR, kComponent, "Failed to upgrade datase: internal error");
        return -1;
    default:
        return -1;
    }
    return swapDatabases(workingSpace, systemCopy, systemDb, logCopy, logDb);
}

} // namespace

void UpdaterStep(const char *step, const std::string &path) {
    if (g_stepHook != nullptr)
        g_stepHook(step, path);
}

void AgentUpdater::setStepHook(StepHook hook) {
    g_stepHook = hook;
}

void writeServiceStatus(const std::string &working_space, const std::string &word) {
    FILE *file = std::fopen((working_space + "/service-status").c_str(), "we");
    if (file == nullptr)
        return;
    std::fwrite(word.data(), 1, word.size(), file);
    std::fclose(file);
}

int BackupDB(const std::string &database, const std::string &copy) {
    CleanupDB(copy);
    for (const char *suffix : kFiles) {
        const std::string source = database + suffix;
        const std::string target = copy + suffix;
        if (!IsFileExist(source))
            continue;
        if (createPrivateFile(target) != 0 || copyFile(source, target) != 0) {
            VANE_LOG(ERROR, kComponent, "Failed to backup file '%s' -> '%s'", source.c_str(),
                     target.c_str());
            return -1;
        }
    }
    return 0;
}

int RenameDB(const std::string &copy, const std::string &database) {
    // A companion of the old file beside the new one would be read as part of
    // it: the copy already holds everything, so they go first.
    for (const char *suffix : {"-shm", "-wal", "-journal"}) {
        const std::string stale = database + suffix;
        if (removeIfThere(stale) != 0) {
            VANE_LOG(ERROR, kComponent, "Failed to remove '%s' (%x)", stale.c_str(), errno);
            return -1;
        }
    }
    for (const char *suffix : kFiles) {
        const std::string source = copy + suffix;
        const std::string target = database + suffix;
        if (!IsFileExist(source))
            continue;
        UpdaterStep("rename", target);
        if (FSRename(source, target, true) != 0) {
            VANE_LOG(ERROR, kComponent, "Failed to rename '%s' -> '%s' (%x)", source.c_str(),
                     target.c_str(), errno);
            return -1;
        }
    }
    return 0;
}

void CleanupDB(const std::string &path) {
    for (const char *suffix : kAllFiles)
        removeIfThere(path + suffix);
}

int AgentUpdater::update() {
    const std::string workingSpace = Paths::getInstance()->getWorkingSpacePath();
    const std::string slash = getSystemPathsSlash();
    const std::string systemDb = workingSpace + slash + "system-db.sqlite";
    const std::string logDb = workingSpace + slash + "log-db.sqlite";
    const std::string systemCopy = systemDb + ".bak";
    const std::string logCopy = logDb + ".bak";

    writeServiceStatus(workingSpace, "updating");
    int result = upgrade(workingSpace, systemDb, logDb, systemCopy, logCopy);
    CleanupDB(systemCopy);
    CleanupDB(logCopy);
    Logger::Destroy();
    writeServiceStatus(workingSpace, result == 0 ? "running" : "update_error");
    return result;
}

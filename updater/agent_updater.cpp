#include "updater/agent_updater.h"

#include "core/lib/log/logger.h"
#include "lib/file-op/file_op.h"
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

// Creates (or empties) a file that only the daemon's user may read.
int createPrivateFile(const std::string &path) {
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
        if (::link(live.c_str(), kept.c_str()) == 0)
            continue;
        if (createPrivateFile(kept) != 0 || FSCopy(live, kept, false) != 0) {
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
    for (const char *suffix : kFiles) {
        const std::string live = database + suffix;
        const std::string kept = original + suffix;
        if (IsFileExist(kept)) {
            // rename(2) between two names of one file does nothing; the
            // second name then goes on its own.
            if (FSRename(kept, live, true) != 0 || (IsFileExist(kept) && FSRemove(kept) != 0)) {
                VANE_LOG(ERROR, kComponent, "Failed to restore '%s' -> '%s' (%x)", kept.c_str(),
                         live.c_str(), errno);
                result = -1;
            }
        } else if (*suffix != '\0' && FSRemove(live) != 0) {
            // A companion that came with the copy does not belong to the original.
            result = -1;
        }
    }
    return result;
}

// Both upgraded copies take the place of the live databases, or neither does.
int swapDatabases(const std::string &systemCopy, const std::string &systemDb,
                  const std::string &logCopy, const std::string &logDb) {
    bool done = keepOriginal(systemDb) == 0 && keepOriginal(logDb) == 0 &&
                RenameDB(systemCopy, systemDb) == 0 && RenameDB(logCopy, logDb) == 0;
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
    CleanupDB(systemDb + kOriginalSuffix);
    CleanupDB(logDb + kOriginalSuffix);
    return 0;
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

    // A swap that an earlier run could not finish is undone first, so the
    // pair carries one release again.
    if (IsFileExist(systemDb + kOriginalSuffix) || IsFileExist(logDb + kOriginalSuffix)) {
        VANE_LOG(WARNING, kComponent,
                 "Restoring the databases kept by an interrupted "
                 "upgrade");
        if ((restoreOriginal(systemDb) | restoreOriginal(logDb)) != 0)
            return -1;
    }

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
    case 0:
        break;
    case -2:
        VANE_LOG(ERROR, kComponent, "Failed to upgrade datase: version mismatch");
        return -1;
    case -3:
        VANE_LOG(ERROR, kComponent, "Failed to upgrade datase: internal error");
        return -1;
    default:
        return -1;
    }
    return swapDatabases(systemCopy, systemDb, logCopy, logDb);
}

} // namespace

void writeServiceStatus(const std::string &working_space, const std::string &word) {
    FILE *file = std::fopen((working_space + "/service-status").c_str(), "w");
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
        if (createPrivateFile(target) != 0 || FSCopy(source, target, false) != 0) {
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
    for (const char *suffix : {"-shm", "-wal"}) {
        const std::string stale = database + suffix;
        if (IsFileExist(stale) && FSRemove(stale) != 0) {
            VANE_LOG(ERROR, kComponent, "Failed to remove '%s' (%x)", stale.c_str(), errno);
            return -1;
        }
    }
    for (const char *suffix : kFiles) {
        const std::string source = copy + suffix;
        const std::string target = database + suffix;
        if (!IsFileExist(source))
            continue;
        if (FSRename(source, target, true) != 0) {
            VANE_LOG(ERROR, kComponent, "Failed to rename '%s' -> '%s' (%x)", source.c_str(),
                     target.c_str(), errno);
            return -1;
        }
    }
    return 0;
}

void CleanupDB(const std::string &path) {
    FSRemove(path);
    FSRemove(path + "-shm");
    FSRemove(path + "-wal");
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

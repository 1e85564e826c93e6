#include "system-db/database_file.h"

#include "core/lib/log/logger.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vanenvk {

namespace {

// Other users may pass through the working folder to a file they know by name
// (the desktop application reads "service-status" there) but may not list it or
// add to it; the databases themselves are 0600.
constexpr mode_t kFolderMode = 0711;
constexpr mode_t kFileMode = 0600;
// Another connection to the file (the upgrade chain, a tool) may hold its
// lock: wait for it rather than fail at once.
constexpr int kBusyTimeoutMs = 300000;

std::string describe(const std::string &step, const std::string &path, int error) {
    return step + " '" + path + "': " + std::strerror(error);
}

int makeFolderPrivate(const std::string &folder, std::string &failure) {
    // Missing parents are made too; only the database's own folder is made private.
    std::string::size_type slash = folder.find('/', 1);
    while (slash != std::string::npos) {
        std::string parent = folder.substr(0, slash);
        if (mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) {
            int error = errno;
            failure = describe("create folder", parent, error);
            return error;
        }
        slash = folder.find('/', slash + 1);
    }
    if (mkdir(folder.c_str(), kFolderMode) == 0) {
        return 0;
    }
    if (errno != EEXIST) {
        int error = errno;
        failure = describe("create folder", folder, error);
        return error;
    }
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0) {
        int error = errno;
        failure = describe("use folder", folder, error);
        return error;
    }
    if (!S_ISDIR(st.st_mode)) {
        failure = describe("use folder", folder, ENOTDIR);
        return ENOTDIR;
    }
    // A shared folder such as /tmp (sticky) or one owned by someone else is not
    // ours to close; the database file itself stays 0600 there.
    if ((st.st_mode & 066) != 0 && (st.st_mode & S_ISVTX) == 0 && st.st_uid == geteuid()) {
        if (chmod(folder.c_str(), kFolderMode) != 0) {
            VANE_LOG(WARNING, "default_component",
                     "Cannot close the folder '%s' to other users: %s", folder.c_str(),
                     std::strerror(errno));
        }
    }
    return 0;
}

} // namespace

int preparePrivateDatabaseFile(const std::string &path, std::string &failure) {
    std::string::size_type slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        int error = makeFolderPrivate(path.substr(0, slash), failure);
        if (error != 0) {
            return error;
        }
    }
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode);
    if (fd < 0) {
        int error = errno;
        failure = describe("create file", path, error);
        return error;
    }
    struct stat st {};
    int error = 0;
    if (fstat(fd, &st) != 0) {
        error = errno;
        failure = describe("inspect file", path, error);
    } else if ((st.st_mode & 07777) != kFileMode && fchmod(fd, kFileMode) != 0) {
        error = errno;
        failure = describe("narrow the mode of", path, error);
    }
    close(fd);
    return error;
}

sqlite3 *openPrivateDatabase(const char *owner, const std::string &path, const char *schema) {
    std::string failure;
    if (preparePrivateDatabaseFile(path, failure) != 0) {
        VANE_LOG(ERROR, "default_component", "%s: Failed to open database at '%s'. [%d] %s", owner,
                 path.c_str(), SQLITE_CANTOPEN, failure.c_str());
        return nullptr;
    }

    sqlite3 *db = nullptr;
    int rc = sqlite3_open(path.c_str(), &db);
    if (rc != SQLITE_OK) {
        VANE_LOG(ERROR, "default_component", "%s: Failed to open database at '%s'. [%d] %s", owner,
                 path.c_str(), rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);

    rc = sqlite3_exec(db, schema, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        VANE_LOG(ERROR, "default_component", "%s: Failed to initialize database at '%s'. [%d] %s",
                 owner, path.c_str(), rc, sqlite3_errmsg(db));
        // Closing rolls back the transaction the script may have left open.
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

} // namespace vanenvk

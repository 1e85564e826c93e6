#include "service-handlers/prepare_log_export_handler.h"

#include "core/lib/log/logger.h"
#include "lib/protocol/pobject.h"
#include "macsim/host_root.h"
#include "platform/mac/paths.h"
#include "service-handlers/service_command_dispatcher.h"
#include "system-db/sanitised_database_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "service-handlers"

namespace {

const char kComponent[] = "default_component";
const char kFolderPattern[] = "nvq_export_XXXXXX";
const char *const kDatabases[] = {"system-db.sqlite", "log-db.sqlite"};

// Copies one regular file of the daemon's log folder; links are not followed.
bool copyFile(const std::string &source, const std::string &target) {
    const int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) {
        return false;
    }
    struct stat st;
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(in);
        return false;
    }
    const int out =
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = true;
    char buffer[8192];
    ssize_t n;
    while (ok && (n = ::read(in, buffer, sizeof buffer)) != 0) {
        if (n < 0) {
            ok = errno == EINTR;
            continue;
        }
        for (ssize_t done = 0; ok && done < n;) {
            const ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
            ok = w > 0 || (w < 0 && errno == EINTR);
            done += w > 0 ? w : 0;
        }
    }
    ::close(in);
    return ::close(out) == 0 && ok;
}

std::vector<std::string> entriesOf(const std::string &folder) {
    std::vector<std::string> names;
    DIR *dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (const dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') {
            names.emplace_back(entry->d_name);
        }
    }
    ::closedir(dir);
    return names;
}

// Everything is written while the folder is root's alone; the caller gets
// it, and what is in it, only at the end, so nothing it does meanwhile can
// redirect a write of the daemon.
bool fillFolder(const std::string &folder, uid_t owner, std::vector<std::string> &made) {
    const std::string working = Paths::getInstance()->getWorkingSpacePath();
    const std::string logs = folder + "/log";
    if (::mkdir(logs.c_str(), 0700) != 0) {
        return false;
    }
    made.push_back(logs);
    for (const std::string &name : entriesOf(working + "/log")) {
        const std::string source = working + "/log/" + name;
        struct stat st;
        if (::lstat(source.c_str(), &st) != 0) {
            continue;
        }
        const std::string target = logs + "/" + name;
        // A subfolder is shown as an empty folder, as the export shows it.
        if (S_ISDIR(st.st_mode) ? ::mkdir(target.c_str(), 0700) == 0
                                : S_ISREG(st.st_mode) && copyFile(source, target)) {
            made.push_back(target);
        }
    }
    for (const char *database : kDatabases) {
        const std::string source = working + "/" + database;
        const std::string target = folder + "/" + database;
        if (::access(source.c_str(), F_OK) == 0 &&
            SanitisedDatabaseCopy::make(source, target) == 0) {
            made.push_back(target);
        } else {
            VANE_LOG(ERROR, kComponent, "No copy of '%s' for the log export", database);
        }
    }
    made.push_back(folder);
    for (const std::string &path : made) {
        if (::lchown(path.c_str(), owner, static_cast<gid_t>(-1)) != 0) {
            return false;
        }
    }
    return true;
}

void removeMade(const std::vector<std::string> &made) {
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
        ::remove(it->c_str());
    }
}

} // namespace

int PrepareLogExportHandler::handle(const PObject &, PObject &response) {
    const LocalCaller &caller = ServiceCommandDispatcher::currentCaller();
    std::string pattern = Paths::getInstance()->getTmpPath() + kFolderPattern;
    if (!caller.known || ::mkdtemp(&pattern[0]) == nullptr) {
        VANE_LOG(ERROR, kComponent, "Cannot make a folder for the log export (%s)",
                 std::strerror(errno));
        response["error"]["code"] = -1;
        return -1;
    }
    std::vector<std::string> made;
    if (!fillFolder(pattern, caller.uid, made)) {
        VANE_LOG(ERROR, kComponent, "Cannot prepare the log export (%s)", std::strerror(errno));
        made.push_back(pattern);
        removeMade(made);
        response["error"]["code"] = -1;
        return -1;
    }
    const size_t slash = pattern.rfind('/');
    response["export_folder"] = "/tmp/" + pattern.substr(slash + 1);
    return 0;
}

#include "service-handlers/prepare_log_export_handler.h"

#include "core/lib/log/logger.h"
#include "lib/file-op/file_op.h"
#include "lib/protocol/pobject.h"
#include "log/log_redactor.h"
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
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "service-handlers"

namespace {

const char kComponent[] = "default_component";
const char kFolderPattern[] = "nvq_export_XXXXXX";
const char *const kDatabases[] = {"system-db.sqlite", "log-db.sqlite"};

bool writeAll(int fd, const char *data, size_t size) {
    for (size_t done = 0; done < size;) {
        const ssize_t w = ::write(fd, data + done, size - done);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            return false;
        }
        done += static_cast<size_t>(w);
    }
    return true;
}

// A compressed log is masked once decompressed. The largest the daemon
// writes is a generation of the kernel request log, at most 10,000,001
// records of 32 bytes: a file that gives more is no log of the daemon's, and
// stops before it takes the daemon's time and the disk. The text waits a line
// at a time for its masking, so a line is bounded too (the request log's
// binary records bring a line-end byte every kilobyte or so).
constexpr uint64_t kMaxDecompressedLogBytes = 10000001ULL * 32;
constexpr size_t kMaxMaskedLineBytes = 1024 * 1024;

// Why a compressed log is left out of the export; empty when it is not.
std::string leftOutReason(CompressedLogCopy result) {
    switch (result) {
    case CompressedLogCopy::Unreadable:
        return "it cannot be read as gzip";
    case CompressedLogCopy::TooLarge:
        return "it decompresses to more than " + std::to_string(kMaxDecompressedLogBytes) +
               " bytes";
    case CompressedLogCopy::LineTooLong:
        return "it holds a line of more than " + std::to_string(kMaxMaskedLineBytes) + " bytes";
    default:
        return std::string();
    }
}

bool isGzip(int fd) {
    unsigned char magic[2] = {};
    return ::pread(fd, magic, sizeof magic, 0) == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
}

// Copies the plain text of `in` to `out` with its secrets masked.
bool copyMaskedText(int in, int out) {
    LogTextMasker masker;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        const std::string masked =
            n == 0 ? masker.finish() : masker.feed(buffer, static_cast<size_t>(n));
        if (!writeAll(out, masked.data(), masked.size())) {
            return false;
        }
        if (n == 0) {
            return true;
        }
    }
}

// Copies one regular file of the daemon's log folder with its secrets masked
// as the debug upload masks them (files of older releases may hold them in
// the clear); links are not followed. The masking sees whole lines, so the
// file is read a piece at a time and nothing is masked differently than in
// one piece. A compressed log (the kernel request log's generations) is
// masked inside and compressed again, or left out when that cannot be done.
bool copyRedacted(const std::string &source, const std::string &target) {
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
    bool ok = false;
    if (isGzip(in)) {
        const CompressedLogCopy result =
            redactCompressedLog(in, out, kMaxDecompressedLogBytes, kMaxMaskedLineBytes);
        ok = result == CompressedLogCopy::Copied;
        const std::string reason = leftOutReason(result);
        if (!reason.empty()) {
            VANE_LOG(WARNING, kComponent, "'%s' is left out of the log export: %s",
                     source.substr(source.rfind('/') + 1).c_str(), reason.c_str());
        }
    } else {
        ok = copyMaskedText(in, out);
    }
    ::close(in);
    ok = ::close(out) == 0 && ok;
    // Nothing half copied or unmasked stays behind.
    if (!ok) {
        ::unlink(target.c_str());
    }
    return ok;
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
                                : S_ISREG(st.st_mode) && copyRedacted(source, target)) {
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

// What the daemon last handed each user, to be taken away before the next:
// every export copies the whole log folder, and the copies are the user's to
// keep in the Mac's shared "/tmp".
struct HandedOut {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
};

std::mutex g_exportMutex;
std::set<uid_t> g_exporting;
std::map<uid_t, HandedOut> g_handedOut;

// The folder belongs to the user and so does everything in it: nothing in it
// is followed, every step goes from the descriptor of the folder above, and
// a tree deeper than the daemon made stays as the user left it.
constexpr unsigned kMaxRemovedDepth = 8;

// Removes the folder handed to `owner` earlier, if it is still that folder
// and still the user's, as far as the user could remove it: whatever the
// user moved into it stays unless the user could have removed it too.
void removeHandedOut(const HandedOut &earlier, uid_t owner) {
    const size_t slash = earlier.path.rfind('/');
    const std::string parentPath = earlier.path.substr(0, slash);
    const std::string name = earlier.path.substr(slash + 1);
    const int parent = ::open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (parent < 0) {
        return;
    }
    struct stat st;
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
        st.st_dev == earlier.device && st.st_ino == earlier.inode && st.st_uid == owner) {
        FSRemoveTreeAtAsUser(parent, name, kMaxRemovedDepth, owner);
    }
    ::close(parent);
}

// Marks the user's export as under way for as long as it lives.
class ExportTurn {
public:
    explicit ExportTurn(uid_t uid) : m_uid(uid) {
        std::lock_guard<std::mutex> lock(g_exportMutex);
        m_taken = g_exporting.insert(uid).second;
    }
    ~ExportTurn() {
        if (m_taken) {
            std::lock_guard<std::mutex> lock(g_exportMutex);
            g_exporting.erase(m_uid);
        }
    }
    ExportTurn(const ExportTurn &) = delete;
    ExportTurn &operator=(const ExportTurn &) = delete;

    bool taken() const { return m_taken; }

private:
    uid_t m_uid;
    bool m_taken = false;
};

} // namespace

int PrepareLogExportHandler::handle(const PObject &, PObject &response) {
    const LocalCaller &caller = ServiceCommandDispatcher::currentCaller();
    if (!caller.known) {
        VANE_LOG(ERROR, kComponent, "No log export for a caller the kernel did not name");
        response["error"]["code"] = -1;
        return -1;
    }
    ExportTurn turn(caller.uid);
    if (!turn.taken()) {
        unsigned long long leftOut = 0;
        if (ServiceCommandDispatcher::getInstance()->refusals().admit(caller, leftOut)) {
            VANE_LOG(WARNING, kComponent,
                     "Refused action 'prepare_log_export' from uid %ld: its last export is "
                     "still being prepared%s",
                     long(caller.uid), RefusalLog::leftOutNote(leftOut).c_str());
        }
        response["error"]["code"] = -1;
        return -1;
    }
    HandedOut earlier;
    {
        std::lock_guard<std::mutex> lock(g_exportMutex);
        const auto found = g_handedOut.find(caller.uid);
        if (found != g_handedOut.end()) {
            earlier = found->second;
            g_handedOut.erase(found);
        }
    }
    if (!earlier.path.empty()) {
        removeHandedOut(earlier, caller.uid);
    }

    std::string pattern = Paths::getInstance()->getTmpPath() + kFolderPattern;
    // Told apart by its inode while it is still root's alone.
    struct stat st;
    if (::mkdtemp(&pattern[0]) == nullptr || ::lstat(pattern.c_str(), &st) != 0) {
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
    {
        std::lock_guard<std::mutex> lock(g_exportMutex);
        HandedOut &handed = g_handedOut[caller.uid];
        handed.path = pattern;
        handed.device = st.st_dev;
        handed.inode = st.st_ino;
    }
    const size_t slash = pattern.rfind('/');
    response["export_folder"] = "/tmp/" + pattern.substr(slash + 1);
    return 0;
}

#include "cache/cached_file.h"

#include "core/lib/log/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace {

const char kComponent[] = "default_component";
constexpr size_t kMaxPath = 4095;
// A cache file holds every block of a volume, other users' files included:
// only the daemon may read it.
constexpr mode_t kFileMode = 0600;

// The open(2) access flags of a standard I/O mode; -1 for a mode fopen would
// refuse.
int accessFlags(const std::string &mode) {
    if (mode.empty()) {
        return -1;
    }
    const bool update = mode.find('+') != std::string::npos;
    switch (mode[0]) {
    case 'r':
        return update ? O_RDWR : O_RDONLY;
    case 'w':
        return (update ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
    case 'a':
        return (update ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
    default:
        return -1;
    }
}

} // namespace

CachedFile::~CachedFile() {
    deinitialize();
}

int CachedFile::initialize(const std::string &folder, int id, const std::string &name,
                           const std::string &mode) {
    char path[kMaxPath + 1];
    const int needed =
        std::snprintf(path, sizeof(path), "%s%lu_%d_cached_%s_%s", folder.c_str(),
                      static_cast<unsigned long>(std::time(nullptr)), id, kind(), name.c_str());
    if (needed < 0 || static_cast<size_t>(needed) > kMaxPath) {
        // A cut name would open some other file.
        VANE_LOG(ERROR, kComponent, "open file '%s' failed, error: %d", path, ENAMETOOLONG);
        return ENAMETOOLONG;
    }
    return openPath(std::string(path), mode, true);
}

int CachedFile::initialize(const std::string &path, const std::string &mode) {
    return openPath(path, mode, false);
}

int CachedFile::openPath(const std::string &path, const std::string &mode, bool fresh) {
    deinitialize();
    int flags = accessFlags(mode);
    int error = EINVAL;
    int fd = -1;
    if (flags >= 0) {
        // A new name must be a new file: never one planted under it, never
        // through a link. A given path may be an existing file to go on with.
        flags |= O_NOFOLLOW | O_CLOEXEC | (fresh ? O_CREAT | O_EXCL : 0);
        fd = ::open(path.c_str(), flags, kFileMode);
        error = errno;
    }
    if (fd >= 0) {
        struct stat info;
        // A file made before with looser modes is made private before use.
        if (::fstat(fd, &info) != 0 ||
            (S_ISREG(info.st_mode) && (info.st_mode & 07777) != kFileMode &&
             ::fchmod(fd, kFileMode) != 0)) {
            error = errno;
            ::close(fd);
            fd = -1;
        }
    }
    FILE *file = fd >= 0 ? ::fdopen(fd, mode.c_str()) : nullptr;
    if (file == nullptr) {
        if (fd >= 0) {
            error = errno;
            ::close(fd);
        }
        VANE_LOG(ERROR, kComponent, "open file '%s' failed, error: %d", path.c_str(), error);
        return error;
    }
    m_file = file;
    m_path = path;
    opened();
    return 0;
}

int CachedFile::flush() {
    if (m_file != nullptr && std::fflush(m_file) != 0) {
        return errno;
    }
    return 0;
}

void CachedFile::deinitialize() {
    if (m_file != nullptr) {
        std::fclose(m_file);
        m_file = nullptr;
    }
}

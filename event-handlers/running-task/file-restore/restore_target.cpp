/*
 * Keeps a restore inside its destination folder. A path is split into components and checked
 * against the destination's own components. Folders are then opened one component at a time, each
 * relative to the last descriptor, with links refused, so a link below the destination ends the
 * walk instead of redirecting it. removeTree deletes through descriptors in the same way, and
 * identify gives device and inode so a caller can tell whether a path still leads to an open
 * folder.
 */
#include "event-handlers/running-task/file-restore/restore_target.h"

#include "macsim/host_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// On a link, O_NOFOLLOW makes openat fail with ELOOP, and on a non-folder O_DIRECTORY gives
// ENOTDIR; walkError maps both to WALK_NOT_FOLDER.
const int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Components of an absolute path; empty ones ("//", a trailing "/") are
// dropped. False for a relative path, a NUL, "." or "..".
bool split(const std::string &path, std::vector<std::string> &parts) {
    parts.clear();
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) {
        return false;
    }
    size_t start = 1;
    // The `<=` bound still reads the part after a trailing slash: "/a/b/" yields "a", "b", then an
    // empty part that is dropped, and "/" yields no parts and true.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        std::string part = path.substr(start, end - start);
        if (part == "." || part == "..") {
            return false;
        }
        if (!part.empty()) {
            parts.push_back(std::move(part));
        }
        start = end + 1;
    }
    return true;
}

RestoreTarget::Walk walkError(int error) {
    switch (error) {
    case ENOENT:
        return RestoreTarget::WALK_MISSING;
    case ENOTDIR:
    case ELOOP:
        return RestoreTarget::WALK_NOT_FOLDER;
    default:
        return RestoreTarget::WALK_FAILED;
    }
}

} // namespace

RestoreTarget::RestoreTarget(const std::string &destination)
    : m_destination(destination.empty() ? std::string("/") : destination) {
    // An invalid destination leaves m_valid false, so below and openParent refuse every path.
    m_valid = split(m_destination, m_parts);
}

bool RestoreTarget::below(const std::string &path, std::vector<std::string> &parts) const {
    // `<=` refuses the destination itself: with destination "/Users/a", "/Users/a/x" leaves {"x"}
    // but "/Users/a" is refused.
    if (!m_valid || !split(path, parts) || parts.size() <= m_parts.size()) {
        return false;
    }
    for (size_t i = 0; i < m_parts.size(); ++i) {
        if (parts[i] != m_parts[i]) {
            return false;
        }
    }
    parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(m_parts.size()));
    return true;
}

RestoreTarget::Walk RestoreTarget::openParent(const std::vector<std::string> &parts, int &folder,
                                              int &error) const {
    folder = -1;
    error = 0;
    if (!m_valid || parts.empty()) {
        error = EINVAL;
        return WALK_FAILED;
    }
    // The destination itself was chosen for the restore: a link to it is
    // taken as it is. Below it nothing is followed.
    int fd = ::open(macsim::hostPath(m_destination).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return walkError(error);
    }
    // Every part but the last is opened, so one part leaves fd on the destination; errno is saved
    // before close can change it.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        const int next = ::openat(fd, parts[i].c_str(), kFolderFlags);
        const int saved = errno;
        ::close(fd);
        if (next < 0) {
            error = saved;
            return walkError(error);
        }
        fd = next;
    }
    folder = fd;
    return WALK_OK;
}

int RestoreTarget::removeTree(int folder, const std::string &name) {
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW makes a link count as a non-folder, so the link itself is unlinked; a
    // name already gone counts as success.
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? 0 : errno;
    }
    if (!S_ISDIR(st.st_mode)) {
        return ::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
    }
    const int inner = ::openat(folder, name.c_str(), kFolderFlags);
    if (inner < 0) {
        return errno;
    }
    DIR *dir = ::fdopendir(inner);
    if (dir == nullptr) {
        const int saved = errno;
        ::close(inner);
        return saved;
    }
    int result = 0;
    // Names are gathered first, so removals do not disturb readdir.
    std::vector<std::string> names;
    while (dirent *entry = ::readdir(dir)) {
        const std::string entryName = entry->d_name;
        if (entryName != "." && entryName != "..") {
            names.push_back(entryName);
        }
    }
    for (const std::string &entryName : names) {
        // Recursion depth follows folder nesting; the first error stops the removal and is
        // returned.
        result = removeTree(::dirfd(dir), entryName);
        if (result != 0) {
            break;
        }
    }
    ::closedir(dir);
    if (result != 0) {
        return result;
    }
    return ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : errno;
}

bool RestoreTarget::identify(int fd, Identity &identity) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return false;
    }
    identity.device = st.st_dev;
    identity.inode = st.st_ino;
    return true;
}

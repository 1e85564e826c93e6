/*
 * Wraps POSIX file-system calls: file information from lstat, creating folders level by level,
 * moving, copying and removing files and trees, extended attributes, folder listing and temporary
 * names. FSInitialize sets a process-wide owner uid and gid, which FSChown and FSMKDirP give to
 * what they create; until it is called both are kNoId and FSMKDirP changes no ownership. When
 * rename(2) cannot cross volumes, FSRename copies instead, recursing over folders and using FSCopy
 * for files and moveLinkAcrossVolumes for links. FSRemoveTreeAt removes a tree relative to a
 * folder descriptor by repeated walks without recursion, and FSRemoveTreeAtAsUser runs it on a new
 * thread that has taken another user's file-system identity.
 */
#include "lib/file-op/file_op.h"

#include "core/lib/log/logger.h"
#include "core/lib/tmpname/tmp_name_gen.h"
#include "lib/protocol/pobject.h"

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Logging component used by every VANE_LOG call here.
const char kComponent[] = "file_op_debug";
// Size of the heap buffer that each FSCopy call allocates and frees.
const size_t kCopyBufferSize = 32 * 1024 * 1024;
// Mode value meaning "mkdir with 0777 and let the umask decide", with no chmod afterwards.
const unsigned short kModeFromUmask = 0xFFFF;
// As a chown argument, (unsigned)-1 leaves that id unchanged.
const unsigned kNoId = static_cast<unsigned>(-1);

// Owner used by FSChown and FSMKDirP; kNoId until FSInitialize sets it.
unsigned g_ownerUid = kNoId;
unsigned g_ownerGid = kNoId;

// Gives -1 for a mode it cannot classify, which makes GetFileInfo fail.
int typeFromMode(mode_t mode) {
    if (S_ISFIFO(mode))
        return FS_TYPE_PIPE;
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return FS_TYPE_DEVICE;
    if (S_ISDIR(mode))
        return FS_TYPE_DIR;
    if (S_ISREG(mode))
        return FS_TYPE_FILE;
    if (S_ISLNK(mode))
        return FS_TYPE_LINK;
    if (S_ISSOCK(mode))
        return FS_TYPE_SOCKET;
    return -1;
}

// Unlike typeFromMode, an unknown kind (DT_UNKNOWN, from file systems that do not fill d_type)
// gives 0, not -1.
int typeFromDirent(unsigned char kind) {
    switch (kind) {
    case DT_FIFO:
        return FS_TYPE_PIPE;
    case DT_CHR:
    case DT_BLK:
        return FS_TYPE_DEVICE;
    case DT_DIR:
        return FS_TYPE_DIR;
    case DT_REG:
        return FS_TYPE_FILE;
    case DT_LNK:
        return FS_TYPE_LINK;
    case DT_SOCK:
        return FS_TYPE_SOCKET;
    default:
        return 0;
    }
}

// Follows symbolic links, so a link to a folder counts as a folder.
bool isDirectory(const std::string &path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Writes the whole block, repeating partial writes; false with errno set.
bool writeAll(int fd, const char *data, size_t length) {
    while (length > 0) {
        ssize_t written = ::write(fd, data, length);
        // A write that returns 0 leaves errno alone; the caller clears errno first, so a
        // still-zero errno is replaced with EIO to give the failure a reason.
        if (written <= 0) {
            if (written < 0 && errno == EINTR)
                continue;
            if (written == 0 && errno == 0)
                errno = EIO;
            return false;
        }
        data += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

// Moves a symbolic link to another volume by making the same link there.
int moveLinkAcrossVolumes(const std::string &from, const std::string &to) {
    // readlink does not add a terminator; one extra byte leaves room for it after up to PATH_MAX
    // bytes.
    std::vector<char> target(PATH_MAX + 1, '\0');
    ssize_t length = ::readlink(from.c_str(), target.data(), target.size() - 1);
    if (length < 0)
        return -3;
    target[static_cast<size_t>(length)] = '\0';
    // symlink fails with EEXIST when the destination exists; an existing folder is never replaced.
    if (::symlink(target.data(), to.c_str()) != 0) {
        // rename(2) replaces an existing non-folder target; do the same.
        if (errno != EEXIST || isDirectory(to) || ::unlink(to.c_str()) != 0 ||
            ::symlink(target.data(), to.c_str()) != 0)
            return -3;
    }
    // If the old link cannot be removed, the new one is removed again so the failed move does not
    // leave two links.
    if (::unlink(from.c_str()) != 0) {
        ::unlink(to.c_str());
        return -3;
    }
    return 0;
}

// Owns one descriptor and closes it on destruction; a negative value means none. It cannot be
// copied, so the descriptor is never closed twice.
class ScopedFd {
public:
    explicit ScopedFd(int fd) : m_fd(fd) {}
    ~ScopedFd() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    ScopedFd(const ScopedFd &) = delete;
    ScopedFd &operator=(const ScopedFd &) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// The name of the file-system type, as the Mac's statfs gives it.
std::string fileSystemName(const struct statfs &info) {
    // Only the listed f_type values are given a name; every other file system gets none.
    switch (static_cast<unsigned long>(info.f_type)) {
    case 0x6969UL:
        return "nfs";
    case 0x517BUL:
    case 0xFF534D42UL:
    case 0xFE534D42UL:
        return "smbfs";
    default:
        return "";
    }
}

// Upper bound on FSRemoveTreeAt's walks over a tree that someone keeps
// filling meanwhile, so that it cannot keep the removal busy for ever.
constexpr int kMaxRemoveWalks = 64;
// O_NOFOLLOW means a symbolic link standing where a folder was is never entered; O_DIRECTORY makes
// openat fail on anything that is not a folder, which the walk then unlinks as a plain entry.
const int kRemoveFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool isFolderError(int error) {
    // Unlinking a folder: EISDIR on Linux, EPERM on the Mac.
    return error == EISDIR || error == EPERM;
}

// A folder on the way down of FSRemoveTreeAt's walk.
struct RemoveLevel {
    // Its name in the folder above, and which folder it is.
    std::string name;
    // Folder identity, checked after climbing back through ".." to confirm the walk is in the same
    // folder it came down from.
    dev_t device = 0;
    ino_t inode = 0;
    // Its sub-folders still to be entered.
    std::vector<std::string> folders;
    // Something in it stays, so it stays too.
    bool keeps = false;
};

// Removes everything in the folder `fd` but its sub-folders, which it notes
// in `level` to be entered (or, below the depth limit, to stay). True when
// anything was removed.
bool clearFolder(int fd, unsigned depth, unsigned maxDepth, RemoveLevel &level) {
    // fdopendir takes over the descriptor and closedir closes it, so the listing uses a duplicate
    // and `fd` stays open for unlinkat and the later openat calls.
    const int listing = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    DIR *dir = listing < 0 ? nullptr : ::fdopendir(listing);
    if (dir == nullptr) {
        if (listing >= 0)
            ::close(listing);
        // A folder whose content cannot be listed cannot be emptied, so it and every folder above
        // it stay.
        level.keeps = true;
        return false;
    }
    bool removed = false;
    while (const dirent *entry = ::readdir(dir)) {
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        // Entries not reported as folders are unlinked straight away. A folder with another
        // d_type, such as DT_UNKNOWN, fails with a folder error and falls through to be noted as a
        // sub-folder.
        if (entry->d_type != DT_DIR) {
            if (::unlinkat(fd, name, 0) == 0) {
                removed = true;
                continue;
            }
            // Removed meanwhile by someone else; nothing to do.
            if (errno == ENOENT)
                continue;
            if (!isFolderError(errno)) {
                level.keeps = true;
                continue;
            }
        }
        // With maxDepth 0, no sub-folder of the top folder is entered: each one stays, and so does
        // the top folder.
        if (depth >= maxDepth)
            level.keeps = true;
        else
            level.folders.emplace_back(name);
    }
    ::closedir(dir);
    return removed;
}

// One depth-first walk over the tree at `name` of the folder `top`, removing
// what it can. The way back up goes through "..", which must still be the
// folder the walk came down from: a folder moved elsewhere meanwhile ends the
// walk. Three descriptors at most and no recursion, whatever the depth.
// True when anything was removed.
bool removeTreeWalk(int top, const std::string &name, unsigned maxDepth) {
    // If the name no longer opens as a folder, the entry is unlinked as a file instead.
    int fd = ::openat(top, name.c_str(), kRemoveFolderFlags);
    if (fd < 0) {
        // No longer a folder (changed meanwhile): the entry itself goes.
        return ::unlinkat(top, name.c_str(), 0) == 0;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        return false;
    }
    // A stack of the folders on the current path; levels[0] is the top folder `name` inside `top`,
    // and the back is the folder `fd` refers to.
    std::vector<RemoveLevel> levels(1);
    levels[0].name = name;
    levels[0].device = info.st_dev;
    levels[0].inode = info.st_ino;
    bool removed = clearFolder(fd, 0, maxDepth, levels[0]);
    for (;;) {
        RemoveLevel &here = levels.back();
        if (!here.folders.empty()) {
            // Sub-folders are taken from the back of the list. Order does not matter, since each
            // one is entered before the next is taken.
            const std::string sub = std::move(here.folders.back());
            here.folders.pop_back();
            // The sub-folder may have become a file or a link since it was listed; openat then
            // fails and the entry is unlinked instead.
            const int child = ::openat(fd, sub.c_str(), kRemoveFolderFlags);
            if (child < 0) {
                if (::unlinkat(fd, sub.c_str(), 0) == 0)
                    removed = true;
                else if (errno != ENOENT)
                    here.keeps = true;
                continue;
            }
            // A folder that cannot be searched cannot be emptied, nor left
            // again through its "..": the walk would end in it and never
            // reach the folders after it. Only a removal made for a user
            // meets one.
            struct stat above {};
            // Statting ".." through the child fails when the child cannot be searched, before the
            // walk commits to entering it.
            if (::fstat(child, &info) != 0 ||
                ::fstatat(child, "..", &above, AT_SYMLINK_NOFOLLOW) != 0) {
                ::close(child);
                here.keeps = true;
                continue;
            }
            RemoveLevel level;
            level.name = sub;
            level.device = info.st_dev;
            level.inode = info.st_ino;
            levels.push_back(std::move(level));
            ::close(fd);
            fd = child;
            // The depth is the new folder's index on the stack, so the first sub-folder entered is
            // at depth 1.
            removed = clearFolder(fd, static_cast<unsigned>(levels.size() - 1), maxDepth,
                                  levels.back()) ||
                      removed;
            continue;
        }
        // Back at the top folder with nothing left to enter.
        if (levels.size() == 1)
            break;
        const RemoveLevel &above = levels[levels.size() - 2];
        // The walk climbs through ".." and compares the result with the recorded parent. A
        // mismatch means the folder was moved, and the walk stops with what it has removed so far;
        // FSRemoveTreeAt may then walk again.
        const int up = ::openat(fd, "..", kRemoveFolderFlags);
        ::close(fd);
        fd = up;
        if (fd < 0 || ::fstat(fd, &info) != 0 || info.st_dev != above.device ||
            info.st_ino != above.inode) {
            if (fd >= 0)
                ::close(fd);
            return removed;
        }
        // A finished folder that keeps something makes its parent keep too; otherwise the folder,
        // now empty, is removed from its parent.
        const RemoveLevel done = std::move(levels.back());
        levels.pop_back();
        if (done.keeps)
            levels.back().keeps = true;
        else if (::unlinkat(fd, done.name.c_str(), AT_REMOVEDIR) == 0)
            removed = true;
        else if (errno != ENOENT)
            levels.back().keeps = true;
    }
    ::close(fd);
    // The top folder is removed through `top` itself, not through the walk's descriptor.
    if (!levels[0].keeps && ::unlinkat(top, name.c_str(), AT_REMOVEDIR) == 0)
        removed = true;
    return removed;
}

// The group Linux gives the ids it cannot name: the only group of a user the
// user database does not know, so that a removal made for it gets no real
// group's rights.
constexpr gid_t kOverflowGroup = 65534;

// The user's primary group and, on Linux, all its groups, as the user
// database gives them.
void groupsOf(uid_t uid, gid_t &primary, std::vector<gid_t> &groups) {
    // Starts from the overflow group, so a user the database does not know gets that group alone.
    primary = kOverflowGroup;
    groups.assign(1, kOverflowGroup);
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // Starts from the size sysconf suggests, or 16384 bytes, and doubles it on ERANGE until it
    // reaches at least 1 MiB (1 << 20 bytes).
    std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
    passwd entry{};
    passwd *found = nullptr;
    int error = 0;
    while ((error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (error != 0 || found == nullptr)
        return;
    primary = entry.pw_gid;
    groups.assign(1, primary);
#ifdef __linux__
    // When the list is too small, getgrouplist returns -1 and sets count to the size it needs. The
    // list then grows to that size or to double its size, whichever is larger, for up to 8 tries;
    // if every try fails, groups stays just the primary group.
    std::vector<gid_t> list(32);
    for (int attempt = 0; attempt < 8; ++attempt) {
        int count = static_cast<int>(list.size());
        if (::getgrouplist(entry.pw_name, primary, list.data(), &count) >= 0) {
            list.resize(static_cast<size_t>(count));
            groups = std::move(list);
            return;
        }
        list.resize(std::max(static_cast<size_t>(count), list.size() * 2));
    }
#endif
}

// Gives the calling thread, and it alone, the file-system identity of the
// user, so that the kernel decides each step of the thread's removal as it
// would for the user's own. The thread keeps it until it ends.
bool takeFileSystemIdentity(uid_t uid) {
    gid_t primary = kOverflowGroup;
    std::vector<gid_t> groups;
    groupsOf(uid, primary, groups);
#if defined(__linux__)
    // Raw system calls: the C library's setgroups changes every thread of
    // the process. The file-system ids are the calling thread's own anyway;
    // asked with -1 they tell what they are without a change.
#ifdef SYS_setgroups32
    const long setGroups = SYS_setgroups32, setFsGid = SYS_setfsgid32, setFsUid = SYS_setfsuid32;
#else
    const long setGroups = SYS_setgroups, setFsGid = SYS_setfsgid, setFsUid = SYS_setfsuid;
#endif
    // If the supplementary groups cannot be set, for example without privilege, the whole identity
    // is refused.
    if (::syscall(setGroups, static_cast<int>(groups.size()), groups.data()) != 0)
        return false;
    ::syscall(setFsGid, primary);
    // setfsgid returns the previous id, not an error, so success is checked by asking again with
    // -1.
    if (static_cast<gid_t>(::syscall(setFsGid, static_cast<gid_t>(-1))) != primary)
        return false;
    // Last: the file-system uid of a user takes away root's rights over files.
    ::syscall(setFsUid, uid);
    // Checked the same way: the call gives back the id now in effect.
    return static_cast<uid_t>(::syscall(setFsUid, static_cast<uid_t>(-1))) == uid;
#elif defined(__APPLE__)
    // The thread's own credentials; the kernel resolves the user's groups.
    return ::pthread_setugid_np(uid, primary) == 0;
#else
    // No per-thread identity elsewhere, so removal as another user always fails there.
    return false;
#endif
}

} // namespace

// Everything is zero or empty; the path fields start empty.
_FILE_INFO_tag::_FILE_INFO_tag()
    : type(0), atime(0), mtime(0), size(0), exists(false), uid(0), gid(0), mode(0), extraNumber(0) {
}

// Compares only existence, size, mtime, type and both paths; atime, uid, gid, mode and extraNumber
// are ignored.
bool _FILE_INFO_tag::operator==(const _FILE_INFO_tag &other) const {
    return exists == other.exists && size == other.size && mtime == other.mtime &&
           type == other.type && path == other.path && path2 == other.path2;
}

void FSInitialize(unsigned uid, unsigned gid) {
    g_ownerUid = uid;
    g_ownerGid = gid;
}

// With the ids unset, kNoId reaches chown as -1 and that id is left unchanged; chown follows
// links.
int FSChown(const std::string &path) {
    return ::chown(path.c_str(), g_ownerUid, g_ownerGid) == 0 ? 0 : -1;
}

// The short form uses an exact 0755, no stop pointer, and never replaces non-folders.
int FSMKDirP(const std::string &path) {
    return FSMKDirP(path, nullptr, false, 0755);
}

// Creates each missing prefix of the path in turn. On return, `stop`, if given, points into `path`
// where the walk failed, or at its end when every level was made.
int FSMKDirP(const std::string &path, char **stop, bool replaceNonDirectory, unsigned short mode) {
    if (path.empty())
        return -1;
    // An exact mode is given with chmod after mkdir: changing the umask would
    // affect files that other threads create meanwhile.
    const bool exactMode = mode != kModeFromUmask;
    const mode_t createMode = exactMode ? static_cast<mode_t>(mode) : 0777;

    // Ownership is applied when at least one id is set; the unset one falls back to the effective
    // id of the process.
    bool setOwner = !(g_ownerUid == kNoId && g_ownerGid == kNoId);
    uid_t uid = g_ownerUid == kNoId ? ::geteuid() : g_ownerUid;
    gid_t gid = g_ownerGid == kNoId ? ::getegid() : g_ownerGid;

    // `stop` points into the caller's own string, so it is valid only while `path` is unchanged.
    char *base = const_cast<char *>(path.c_str());
    // The walk ends at the end of the path or at its trailing '/'; a leading
    // '/' belongs to the first prefix.
    size_t end = path.size();
    // Trailing slashes are trimmed, but "/" keeps end 1, so the loop below, which starts at 1,
    // does nothing and returns 0.
    while (end > 1 && path[end - 1] == '/')
        --end;

    int result = 0;
    int chownResult = 0;
    // For "/a/b/", end is 4: the first prefix is "/a", then next reaches end and "/a/b" is the
    // last prefix.
    size_t pos = path[0] == '/' ? 1 : 0;
    while (pos < end) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos || next > end)
            next = end;
        if (next == pos) {
            ++pos; // an empty component ("a//b")
            continue;
        }
        const std::string prefix = path.substr(0, next);
        const bool last = next == end;
        pos = next + 1;

        struct stat info {};
        if (::stat(prefix.c_str(), &info) == 0) {
            if (S_ISDIR(info.st_mode))
                continue;
            if (!replaceNonDirectory) {
                // The last component reports EEXIST; an intermediate one reports ENOTDIR, as mkdir
                // would.
                errno = last ? EEXIST : ENOTDIR;
                if (stop != nullptr)
                    *stop = base + next;
                return -1;
            }
            // A failed removal is only logged; the mkdir below then fails and ends the walk.
            if (::remove(prefix.c_str()) != 0) {
                VANE_LOG(WARNING, kComponent, "remove(%s): %s", prefix.c_str(), strerror(errno));
            }
        }
        if (::mkdir(prefix.c_str(), createMode) != 0) {
            // Another thread or process may create the same folder between the stat and the mkdir.
            if (errno == EEXIST && isDirectory(prefix))
                continue; // made meanwhile by someone else
            if (stop != nullptr)
                *stop = base + next;
            return -1;
        }
        // chmod gives the exact mode whatever the umask removed during mkdir.
        if (exactMode && ::chmod(prefix.c_str(), createMode) != 0) {
            if (stop != nullptr)
                *stop = base + next;
            return -1;
        }
        if (setOwner)
            chownResult = ::chown(prefix.c_str(), uid, gid);
    }
    // A failed chown does not stop the walk; only the result of the chown of the folder made last
    // is reported, as -1.
    if (chownResult != 0)
        result = -1;
    // `stop` points at the end even when the result is -1 because of chown.
    if (stop != nullptr)
        *stop = base + path.size();
    return result;
}

// Returns 0 when the folder exists or was made, -1 for an empty path, a failed lookup or an
// existing non-folder, and -2 when creation fails.
int FSMKDir(const std::string &path, bool parents) {
    if (path.empty())
        return -1;
    _FILE_INFO_tag info;
    // GetFileInfo does not follow links, so a link to a folder is an existing non-folder here and
    // gives -1.
    if (GetFileInfo(path, info) != 0) {
        VANE_LOG(ERROR, kComponent, "FSMKDir: Failed to to file info '%s'", path.c_str());
        return -1;
    }
    if (info.exists) {
        if (info.type == FS_TYPE_DIR)
            return 0;
        VANE_LOG(ERROR, kComponent,
                 "FSMKDir: Create a folder but local file system is not "
                 "directory '%s' (%d)",
                 path.c_str(), info.type);
        return -1;
    }
    // With parents, every level is made with the umask's mode, not the fixed 0755.
    int created =
        parents ? FSMKDirP(path, nullptr, false, kModeFromUmask) : ::mkdir(path.c_str(), 0777);
    if (created != 0)
        return -2;
    // The chown result does not affect the return value.
    FSChown(path);
    return 0;
}

// access follows links, so a link whose target is missing is reported as absent; the second
// parameter is not used.
bool IsFileExist(const std::string &path, bool) {
    if (path.empty())
        return false;
    return ::access(path.c_str(), F_OK) == 0;
}

// Uses lstat, so a link is described by itself. A missing path is not an error: it returns 0 with
// exists false, type FS_TYPE_FILE and both times set to now. Any other lstat failure gives -1.
int GetFileInfo(const std::string &path, _FILE_INFO_tag &info) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT)
            return -1;
        const time_t now = ::time(nullptr);
        info.exists = false;
        info.type = FS_TYPE_FILE;
        info.atime = static_cast<int>(now);
        info.mtime = static_cast<int>(now);
        info.path = path;
        info.size = 0;
        info.uid = 0;
        info.gid = 0;
        info.mode = 0;
        return 0;
    }
    int type = typeFromMode(st.st_mode);
    if (type < 0)
        return -1;
    info.exists = true;
    info.type = type;
    // Times are truncated to int seconds.
    info.atime = static_cast<int>(st.st_atime);
    info.mtime = static_cast<int>(st.st_mtime);
    info.size = static_cast<uint64_t>(st.st_size);
    info.uid = st.st_uid;
    info.gid = st.st_gid;
    info.mode = st.st_mode;
    info.path = path;
    // realpath follows links, so the stored path of a link becomes its target's path; when
    // resolution fails, as for a dangling link, the path stays as given.
    FSGetRealPath(info.path);
    return 0;
}

// access follows links, so a dangling link is reported as absent. In that case only `exists` is
// written; -2 means GetFileInfo failed.
int FSStat(const std::string &path, _FILE_INFO_tag &info, bool) {
    if (path.empty())
        return -1;
    if (::access(path.c_str(), F_OK) != 0) {
        info.exists = false;
        return 0;
    }
    return GetFileInfo(path, info) != 0 ? -2 : 0;
}

// realpath allocates the result when given no buffer, and it is freed here. On failure `path` is
// left unchanged and -1 is returned.
int FSGetRealPath(std::string &path) {
    VANE_LOG(DEBUG, kComponent, " org path [%s]", path.c_str());
    char *resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr)
        return -1;
    path = resolved;
    std::free(resolved);
    VANE_LOG(DEBUG, kComponent, " get full path [%s]", path.c_str());
    return 0;
}

// The added "e" asks fopen for close-on-exec where the C library supports it.
FILE *FSOpen(const std::string &path, const std::string &mode) {
    return ::fopen(path.c_str(), (mode + "e").c_str());
}

// The destination is truncated or created with 0666 under the umask. Returns -2 when the disk or
// quota is full, -1 for any other failure, and 0 on success.
int FSCopy(const std::string &from, const std::string &to, bool removeSource) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        VANE_LOG(ERROR, kComponent, "CopyFile: open(%s): %s (%d)", from.c_str(), strerror(errno),
                 errno);
        return -1;
    }
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) {
        VANE_LOG(ERROR, kComponent, "CopyFile: open(%s): %s (%d)", to.c_str(), strerror(errno),
                 errno);
        ::close(in);
        return -1;
    }
    int result = 0;
    // When allocation fails, the copy loop is skipped, but both files are still closed.
    char *buffer = static_cast<char *>(std::malloc(kCopyBufferSize));
    if (buffer == nullptr) {
        VANE_LOG(ERROR, kComponent, "FSCopy: malloc(%d): %s (%d)",
                 static_cast<int>(kCopyBufferSize), strerror(errno), errno);
        result = -1;
    }
    while (result == 0) {
        ssize_t got = ::read(in, buffer, kCopyBufferSize);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            VANE_LOG(ERROR, kComponent, "CopyFile: read: %s (%d)", strerror(errno), errno);
            result = -1;
            break;
        }
        if (got == 0)
            break;
        // Cleared so that writeAll can tell a zero-byte write apart from a failure that set errno.
        errno = 0;
        if (!writeAll(out, buffer, static_cast<size_t>(got))) {
            int error = errno;
            VANE_LOG(ERROR, kComponent, "CopyFile: write: %s (%d)", strerror(error), error);
            result = (error == ENOSPC || error == EDQUOT) ? -2 : -1;
        }
    }
    ::fsync(out);
    ::close(out);
    ::close(in);
    std::free(buffer);
    // The source is removed only after the whole copy succeeded.
    if (result == 0 && removeSource && ::remove(from.c_str()) != 0)
        result = -1;
    return result;
}

// Returns -1 for an empty path, -2 for a missing source, -100 for a name too long, -3 for any
// other failure, and 0 on success. `flag` is only passed on to recursive calls.
int FSRename(const std::string &from, const std::string &to, bool flag) {
    if (from.empty() || to.empty())
        return -1;
    // The link itself is what moves, so a link whose target is missing (or
    // was moved before it, inside a tree) is not a missing source.
    _FILE_INFO_tag info;
    if (GetFileInfo(from, info) != 0 || !info.exists)
        return -2;
    if (::rename(from.c_str(), to.c_str()) == 0)
        return 0;
    if (errno == ENAMETOOLONG)
        return -100;
    if (errno != EXDEV)
        return -3;

    // rename(2) failed with EXDEV, so each kind of entry is carried over in its own way.
    switch (info.type) {
    case FS_TYPE_DIR: {
        // FSMKDir accepts a destination folder that already exists.
        if (FSMKDir(to, true) != 0)
            return -3;
        DIR *dir = ::opendir(from.c_str());
        if (dir == nullptr)
            return -3;
        int result = 0;
        while (const dirent *entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            // Each entry normally fails with EXDEV again and is copied. A failure stops the loop,
            // leaving the entries moved so far at the destination.
            if (FSRename(from + "/" + name, to + "/" + name, flag) != 0) {
                result = -3;
                break;
            }
        }
        ::closedir(dir);
        if (result != 0 || ::rmdir(from.c_str()) != 0)
            return -3;
        return 0;
    }
    case FS_TYPE_FILE:
        // FSCopy's disk-full -2 is reported as -3 like any other failure.
        return FSCopy(from, to, true) != 0 ? -3 : 0;
    case FS_TYPE_LINK:
        return moveLinkAcrossVolumes(from, to);
    default:
        // Pipes, devices and sockets cannot be carried over by copying.
        return -3;
    }
}

// A missing path counts as removed. lstat means a link is removed itself and never followed.
// Folders are emptied recursively, one stack frame per level of depth.
int FSRemove(const std::string &path, bool flag) {
    if (path.empty())
        return -1;
    _FILE_INFO_tag info;
    if (GetFileInfo(path, info) != 0)
        return -1;
    if (!info.exists)
        return 0;
    if (info.type != FS_TYPE_DIR)
        return ::remove(path.c_str()) != 0 ? -3 : 0;

    DIR *dir = ::opendir(path.c_str());
    if (dir == nullptr)
        return -3; // its content cannot be listed, so it cannot go
    int result = 0;
    while (const dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        if (FSRemove(path + "/" + name, flag) != 0) {
            result = -3;
            break;
        }
    }
    ::closedir(dir);
    if (result != 0 || ::rmdir(path.c_str()) != 0)
        return -3;
    return 0;
}

int FSRemoveTreeAt(int folder, const std::string &name, unsigned maxDepth) {
    // `name` must be a single entry of `folder`, never a path or "." or "..".
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        errno = EINVAL;
        return -1;
    }
    // Walked again while the last walk removed something: what was put into
    // the tree meanwhile goes too.
    for (int walk = 0; walk < kMaxRemoveWalks; ++walk) {
        // A file or link goes with the first unlinkat, and an empty folder with the second; ENOENT
        // means it is already gone.
        if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT)
            return 0;
        if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT)
            return 0;
        // A walk that removes nothing ends the loop, and so does reaching kMaxRemoveWalks walks.
        if (!removeTreeWalk(folder, name, maxDepth))
            break;
    }
    // The result is 0 only when the name no longer exists, whatever the walks managed.
    struct stat info {};
    return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT ? 0
                                                                                               : -1;
}

int FSRemoveTreeAtAsUser(int folder, const std::string &name, unsigned maxDepth, uid_t uid) {
    // Already running as that user: no identity change is needed.
    if (uid == ::geteuid())
        return FSRemoveTreeAt(folder, name, maxDepth);
    int result = -1;
    // Stays EPERM when the thread cannot take the user's identity.
    int error = EPERM;
    try {
        // The identity dies with the thread: nothing of it can stay with a
        // thread that goes on to do the daemon's own work.
        std::thread walker([&] {
            if (!takeFileSystemIdentity(uid))
                return;
            result = FSRemoveTreeAt(folder, name, maxDepth);
            // errno belongs to each thread, so the walker's value is carried back through `error`.
            error = errno;
        });
        walker.join();
    } catch (const std::system_error &) {
        errno = EAGAIN;
        return -1;
    }
    errno = error;
    return result;
}

// Times are in seconds since the epoch; utime follows links.
int FSUTime(const std::string &path, long atime, long mtime) {
    struct utimbuf times {};
    times.actime = static_cast<time_t>(atime);
    times.modtime = static_cast<time_t>(mtime);
    return ::utime(path.c_str(), &times) == 0 ? 0 : -1;
}

// O_NOFOLLOW makes opening a symbolic link fail. Each member of the map is set as an attribute
// with its buffer as value; the first failure stops the loop, leaving earlier attributes set.
int FSSetXattrs(const std::string &path, const PObject &attributes) {
    ScopedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        VANE_LOG(ERROR, kComponent, "open(%s): %s", path.c_str(), strerror(errno));
        return -1;
    }
    for (const auto &member : attributes.asMap()) {
        const PObject::buffer_type &value = member.second.asBuffer();
        if (::fsetxattr(fd.get(), member.first.c_str(), value.data, value.size, 0) != 0) {
            VANE_LOG(ERROR, kComponent, "fsetxarrt name[%s]  error!", member.first.c_str());
            return -1;
        }
    }
    return 0;
}

int FSGetXattrs(const std::string &path, PObject &out) {
    ScopedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        VANE_LOG(ERROR, kComponent, "open(%s): %s", path.c_str(), strerror(errno));
        return -1;
    }
    // The first call gives the size of the name list, and the second fills it. A different size
    // means the list changed between the calls, which fails.
    ssize_t listSize = ::flistxattr(fd.get(), nullptr, 0);
    if (listSize < 0) {
        VANE_LOG(ERROR, kComponent, "flistxattr(%s): %s", path.c_str(), strerror(errno));
        return -1;
    }
    if (listSize == 0)
        return 0;
    std::vector<char> names;
    try {
        names.resize(static_cast<size_t>(listSize));
    } catch (const std::bad_alloc &) {
        VANE_LOG(ERROR, kComponent, "malloc (%s): %s", path.c_str(), strerror(ENOMEM));
        return -1;
    }
    ssize_t filled = ::flistxattr(fd.get(), names.data(), names.size());
    if (filled != listSize) {
        VANE_LOG(ERROR, kComponent, "flistxattr(%s): %s", path.c_str(),
                 strerror(filled < 0 ? errno : ERANGE));
        return -1;
    }
    // The list holds NUL-terminated names one after another; pos skips each name and its
    // terminator.
    for (size_t pos = 0; pos < names.size();) {
        const std::string name(names.data() + pos);
        pos += name.size() + 1;
        if (name.empty())
            continue;
        ssize_t size = ::fgetxattr(fd.get(), name.c_str(), nullptr, 0);
        if (size < 0) {
            VANE_LOG(ERROR, kComponent, "fgetxattr(%s): %s", name.c_str(), strerror(errno));
            return -1;
        }
        // Attributes with an empty value are skipped and not stored in `out`.
        if (size == 0) {
            VANE_LOG(DEBUG, kComponent, "reading xattr '%s' ... 0 byte", name.c_str());
            continue;
        }
        char *value = static_cast<char *>(std::malloc(static_cast<size_t>(size)));
        if (value == nullptr) {
            VANE_LOG(ERROR, kComponent, "malloc (%s): %s", name.c_str(), strerror(errno));
            return -1;
        }
        ssize_t got = ::fgetxattr(fd.get(), name.c_str(), value, static_cast<size_t>(size));
        if (got != size) {
            VANE_LOG(ERROR, kComponent, "fgetxattr(%s): %s, free out the value_buf", name.c_str(),
                     strerror(got < 0 ? errno : ERANGE));
            std::free(value);
            return -1;
        }
        PObject::buffer_type buffer;
        buffer.data = value;
        buffer.size = static_cast<uint32_t>(size);
        buffer.capacity = static_cast<uint32_t>(size);
        // Each value goes under "xattrs" with the attribute name as its key.
        out["xattrs"][name] = buffer;
    }
    return 0;
}

// Returns the negated errno on failure. Bit 0 of withInfo makes FSReadDir fill each entry's mtime
// and size.
int FSOpenDir(const std::string &path, int withInfo, DIR_HANDLE &handle) {
    DIR *dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        int error = errno;
        VANE_LOG(ERROR, kComponent, "FSOpenDir: Failed to open directory '%s'. %s", path.c_str(),
                 strerror(error));
        return -error;
    }
    handle.dir = dir;
    handle.path = path;
    handle.withInfo = withInfo;
    return 0;
}

int FSReadDir(DIR_HANDLE &handle, DIR_ENTRY &entry) {
    // readdir returns null both at the end and on error, so errno is cleared first to tell the two
    // apart.
    errno = 0;
    const dirent *next = ::readdir(handle.dir);
    if (next == nullptr) {
        int error = errno;
        // Returns 1 with an entry, 0 at the end, a negated errno on a read error, and -1 when an
        // entry cannot be statted. "." and ".." are returned like any other entry.
        if (error == 0)
            return 0;
        VANE_LOG(ERROR, kComponent, "FSOpenDir: Failed to read directory '%s'. %s",
                 handle.path.c_str(), strerror(error));
        return -error;
    }
    entry.name = next->d_name;
    entry.type = typeFromDirent(next->d_type);
    entry.mtime = 0;
    entry.size = 0;
    if (handle.withInfo & 1) {
        const std::string full = handle.path + "/" + entry.name;
        _FILE_INFO_tag info;
        if (FSStat(full, info, false) != 0) {
            VANE_LOG(ERROR, kComponent, "FSOpenDir: Failed to get info for '%s'", full.c_str());
            return -1;
        }
        // An entry removed since it was listed keeps mtime and size 0.
        if (info.exists) {
            entry.mtime = info.mtime;
            entry.size = info.size;
        }
    }
    return 1;
}

// Safe to call again: the handle is left closed and empty.
void FSCloseDir(DIR_HANDLE &handle) {
    if (handle.dir != nullptr)
        ::closedir(handle.dir);
    handle.dir = nullptr;
    handle.path.clear();
}

// Creates an empty file with a unique name in `folder`, closes it, and returns its path. mkostemp
// creates it with mode 0600, so it is widened to 0644; a chmod failure is only logged.
int FSMktemp(const std::string &folder, std::string &path) {
    char name[4096];
    std::snprintf(name, sizeof(name), "%s/XXXXXX", folder.c_str());
    int fd = ::mkostemp(name, O_CLOEXEC);
    if (fd < 0) {
        VANE_LOG(ERROR, kComponent, "mkstemp(%s): %s", name, strerror(errno));
        return -1;
    }
    ::close(fd);
    path = name;
    if (::chmod(name, 0644) != 0) {
        VANE_LOG(WARNING, kComponent, "chmod(%s): %s", name, strerror(errno));
    }
    return 0;
}

// Only builds a path from the generator's name; nothing is created on disk.
int FSCreateTempPath(const std::string &folder, std::string &path) {
    const std::string name = TmpNameGen::getInstance().getTmpName();
    if (name.empty())
        return -1;
    path = folder + "/" + name;
    return 0;
}

// Makes each level of `target` below `root`, one mkdir per level and none for `root` itself; every
// level above must already exist or be made earlier in the walk.
int FSMKDirFromRoot(const std::string &target, const std::string &root) {
    if (root.size() > target.size()) {
        VANE_LOG(ERROR, kComponent,
                 "Giving a root '%s' whose length is larger then "
                 "target's '%s'.",
                 root.c_str(), target.c_str());
        return -1;
    }
    if (!FSIsParentFolder(root, target)) {
        VANE_LOG(ERROR, kComponent, "root '%s' is not a parent folder of target '%s'", root.c_str(),
                 target.c_str());
        return -1;
    }
    size_t pos = root.size();
    while (pos < target.size()) {
        // For root "/data" and target "/data/a/b", the levels are "/data/a" and then "/data/a/b".
        // A doubled slash gives a level ending in '/', which is skipped.
        size_t next = target.find('/', pos + 1);
        if (next == std::string::npos)
            next = target.size();
        const std::string level = target.substr(0, next);
        pos = next;
        if (level.back() == '/')
            continue;
        VANE_LOG(DEBUG, kComponent, "FSMKDirFromRoot: create %s", level.c_str());
        if (FSMKDir(level, false) != 0)
            return -1;
    }
    return 0;
}

// Compares whole components: "/a" is the parent of "/a" and "/a/b" but not of "/ab".
bool FSIsParentFolder(const std::string &parent, const std::string &child) {
    if (child.size() < parent.size())
        return false;
    if (child.size() > parent.size() && child[parent.size()] != '/')
        return false;
    return child.compare(0, parent.size(), parent) == 0;
}

// Times match only when exactly equal.
bool FSTimeEqual(long a, long b) {
    return a == b;
}

// True only when access is refused for lack of permission; a missing file or any other error gives
// false.
bool isFileLocked(const std::string &path, int mode) {
    if (::access(path.c_str(), mode) == 0)
        return false;
    return errno == EACCES || errno == EPERM;
}

// The inverse view: any failure other than a permission refusal, such as a missing file, still
// counts as permission.
bool hasFilePermission(const std::string &path, int mode) {
    if (::access(path.c_str(), mode) == 0)
        return true;
    return errno != EACCES && errno != EPERM;
}

// True when fileSystemName gives one of the names checked; false when statfs fails.
bool isMountPoint(const std::string &path) {
    struct statfs info {};
    if (::statfs(path.c_str(), &info) != 0) {
        VANE_LOG(ERROR, kComponent, "isMountPoint: Failed to get file system info '%s'. %s",
                 path.c_str(), strerror(errno));
        return false;
    }
    const std::string name = fileSystemName(info);
    return name == "nfs" || name == "smbfs" || name == "apfs";
}

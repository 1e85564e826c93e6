/*
 * Implements copyfile on the host's file system with std::filesystem and POSIX calls. copyfile
 * checks its arguments and copies the top entry with copyOne; for a folder, it then walks the tree
 * and copies each entry to the same relative path under the target. copyOne chooses by file type:
 * links are recreated, folders are made if absent, and regular files are copied extent by extent
 * through copyData. When asked, copyAttributes then adds the user extended attributes. The state
 * object is empty, and the state argument is never read.
 */
#include "macsim/copyfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

// Empty: it exists so that copyfile_state_alloc and copyfile_state_free have something to allocate
// and delete.
struct copyfile_state {};

namespace {

namespace fs = std::filesystem;

// Names of the user namespace only: the others belong to the system here.
bool copyAttributes(const fs::path &from, const fs::path &to) {
    // Asks for the size first; a file with no attributes, or a file system without them, counts as
    // success.
    const ssize_t size = ::llistxattr(from.c_str(), nullptr, 0);
    if (size <= 0) {
        return size == 0 || errno == ENOTSUP;
    }
    std::vector<char> names(static_cast<size_t>(size));
    // If the list grew since the size query, this call fails with a negative result and the whole
    // attribute copy fails instead of truncating.
    const ssize_t got = ::llistxattr(from.c_str(), names.data(), names.size());
    if (got < 0) {
        return false;
    }
    // The list holds NUL-separated names, such as "user.a\0security.b\0"; `at` steps past each
    // name and its terminator.
    for (size_t at = 0; at < static_cast<size_t>(got);) {
        const std::string name(names.data() + at);
        at += name.size() + 1;
        // Compares the first five characters; names outside the user namespace are skipped.
        if (name.compare(0, 5, "user.") != 0) {
            continue;
        }
        const ssize_t length = ::lgetxattr(from.c_str(), name.c_str(), nullptr, 0);
        if (length < 0) {
            return false;
        }
        std::vector<char> value(static_cast<size_t>(length));
        if (::lgetxattr(from.c_str(), name.c_str(), value.data(), value.size()) != length ||
            ::lsetxattr(to.c_str(), name.c_str(), value.data(), value.size(), 0) != 0) {
            return false;
        }
    }
    return true;
}

// Copies the data extents only: a clone on the Mac shares the blocks, and a
// plain copy of a large sparse file (a virtual disk's cache image) would fill
// the host's disk.
bool copyData(const fs::path &from, const fs::path &to, std::error_code &error) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        error = std::error_code(errno, std::generic_category());
        return false;
    }
    struct stat st {};
    if (::fstat(in, &st) != 0) {
        error = std::error_code(errno, std::generic_category());
        ::close(in);
        return false;
    }
    // The target is created with the source's permission bits. fchmod sets them again because the
    // umask may clear some at creation, and an existing target would otherwise keep its old mode.
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
    if (out < 0) {
        error = std::error_code(errno, std::generic_category());
        ::close(in);
        return false;
    }
    bool ok = ::fchmod(out, st.st_mode & 07777) == 0;
    std::vector<char> buffer(1 << 20);
    off_t at = 0;
    // Walks the data extents: SEEK_DATA finds the next data at or after `at`, and SEEK_HOLE finds
    // where it ends. Bytes between extents are never written, so they stay holes.
    while (ok && at < st.st_size) {
        const off_t data = ::lseek(in, at, SEEK_DATA);
        if (data < 0) {
            ok = errno == ENXIO; // only holes up to the end
            break;
        }
        off_t hole = ::lseek(in, data, SEEK_HOLE);
        if (hole < 0) {
            // If SEEK_HOLE fails, the rest of the file is treated as data.
            hole = st.st_size;
        }
        for (off_t pos = data; ok && pos < hole;) {
            // Reads at most 1 MiB per step, so a 3.5 MiB extent takes four reads.
            const size_t want = static_cast<size_t>(std::min<off_t>(hole - pos, buffer.size()));
            const ssize_t got = ::pread(in, buffer.data(), want, pos);
            // A short read or write, or a read of 0 bytes at end of file, stops the copy with
            // failure.
            ok = got > 0 && ::pwrite(out, buffer.data(), static_cast<size_t>(got), pos) == got;
            pos += got > 0 ? got : 0;
        }
        at = hole;
    }
    // Sets the final length so that trailing holes exist: a 10 MiB file whose last data ends at 2
    // MiB still ends up 10 MiB long.
    ok = ok && ::ftruncate(out, st.st_size) == 0;
    if (!ok) {
        // A failure that left errno at zero, such as a 0-byte read, is reported as EIO.
        error = std::error_code(errno != 0 ? errno : EIO, std::generic_category());
    }
    ::close(in);
    ::close(out);
    return ok;
}

bool copyOne(const fs::path &from, const fs::path &to, copyfile_flags_t flags,
             std::error_code &error) {
    // symlink_status examines a link itself, never its target.
    const fs::file_status status = fs::symlink_status(from, error);
    if (error) {
        return false;
    }
    if (fs::is_symlink(status)) {
        // copy_symlink will not replace an existing entry, so any entry at the target is removed
        // first; an error from the removal is overwritten by the copy's result.
        fs::remove(to, error);
        fs::copy_symlink(from, to, error);
        return !error;
    }
    if (fs::is_directory(status)) {
        // An existing folder at the target is kept; a new one gets the source folder's attributes
        // through create_directory.
        if (!fs::is_directory(fs::symlink_status(to, error))) {
            fs::create_directory(to, from, error);
            if (error) {
                return false;
            }
        }
    } else if (fs::is_regular_file(status)) {
        // COPYFILE_CLONE is handled as a data copy. Without it or COPYFILE_DATA, a regular file is
        // not written at all.
        if ((flags & (COPYFILE_DATA | COPYFILE_CLONE)) != 0) {
            copyData(from, to, error);
        } else {
            error.clear();
        }
        if (error) {
            return false;
        }
    } else {
        // Devices, sockets and pipes have no place in a bundle.
        error = std::make_error_code(std::errc::operation_not_supported);
        return false;
    }
    // Attributes are copied only when the target exists, so a regular file copied without
    // COPYFILE_DATA leaves nothing to attach them to.
    if ((flags & COPYFILE_XATTR) != 0 && fs::exists(fs::symlink_status(to)) &&
        !copyAttributes(from, to)) {
        // Takes the errno left by the failing xattr call.
        error = std::error_code(errno, std::generic_category());
        return false;
    }
    return true;
}

} // namespace

copyfile_state_t copyfile_state_alloc() {
    return new copyfile_state;
}

int copyfile_state_free(copyfile_state_t state) {
    delete state;
    return 0;
}

int copyfile(const char *from, const char *to, copyfile_state_t, copyfile_flags_t flags) {
    if (from == nullptr || to == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::error_code error;
    const fs::path source(from);
    const fs::path target(to);
    // A failed status on the source, such as a missing path, ends the call with that error as
    // errno.
    const bool folder = fs::is_directory(fs::symlink_status(source, error));
    if (error) {
        errno = error.value();
        return -1;
    }
    if (folder && (flags & COPYFILE_RECURSIVE) == 0) {
        errno = EISDIR;
        return -1;
    }
    // The top entry is copied first, so the target folder exists before the walk writes below it.
    if (!copyOne(source, target, flags, error)) {
        errno = error ? error.value() : EIO;
        return -1;
    }
    if (!folder) {
        return 0;
    }
    // The walk is pre-order: each folder is visited before its contents, so a parent is created
    // before its children. Symbolic links to folders are not followed, since the iterator's
    // default options do not follow them.
    fs::recursive_directory_iterator it(source, error), end;
    for (; !error && it != end; it.increment(error)) {
        // For example, source /a and entry /a/b/c give b/c, which is copied to target/b/c.
        const fs::path relative = it->path().lexically_relative(source);
        if (!copyOne(it->path(), target / relative, flags, error)) {
            break;
        }
    }
    // The first failure stops the walk, and entries already copied stay in place.
    if (error) {
        errno = error.value();
        return -1;
    }
    return 0;
}

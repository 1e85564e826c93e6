/*
 * File helpers for the cache folder: an opener that creates write-mode files with owner-only
 * permission bits, a size lookup, and a bounded whole-file read for index files.
 */
#include "kext/cache/cache_file.h"

#include "core/lib/log/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace kextcache {

FILE *openCacheFile(const std::string &path, const char *mode) {
    // Modes that do not start with 'w' go to fopen with "e" appended, matching the O_CLOEXEC that
    // the creating path passes.
    if (mode[0] != 'w')
        return std::fopen(path.c_str(), (std::string(mode) + "e").c_str());
    // Cache files hold the disk's content: readable by root alone, whatever
    // the umask says.
    const bool update = std::strchr(mode, '+') != nullptr;
    // The 0600 applies only when open creates the file; an existing file is truncated and keeps
    // its mode. A '+' in the mode selects O_RDWR so that fdopen accepts update modes.
    const int fd =
        ::open(path.c_str(), (update ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    FILE *file = ::fdopen(fd, mode);
    if (!file) {
        // errno from fdopen is saved across close, so the caller sees why fdopen failed.
        const int saved = errno;
        ::close(fd);
        errno = saved;
    }
    return file;
}

long long cacheFileLength(const std::string &path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return -1;
    return static_cast<long long>(st.st_size);
}

int readIndexFile(const std::string &path, const char *component, std::vector<char> &bytes) {
    // A damaged or foreign index must not make us allocate without bound.
    const long kMaxIndexBytes = 64L * 1024 * 1024;
    std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(path.c_str(), "rbe"), &std::fclose);
    if (!file) {
        VANE_LOG(ERROR, component, "openIndexFile: fopen failed, %d", errno);
        return -1;
    }
    long size = -1;
    if (std::fseek(file.get(), 0, SEEK_END) == 0)
        size = std::ftell(file.get());
    // A failed ftell (-1), a size over 64 MiB or a failed seek back all give -1. An empty file
    // gives an empty vector and 0.
    if (size < 0 || size > kMaxIndexBytes || std::fseek(file.get(), 0, SEEK_SET) != 0) {
        VANE_LOG(ERROR, component, "openIndexFile: fseek failed, %d", errno);
        return -1;
    }
    bytes.assign(static_cast<size_t>(size), 0);
    const size_t got = std::fread(bytes.data(), 1, bytes.size(), file.get());
    if (got != bytes.size()) {
        VANE_LOG(ERROR, component, "openIndexFile: fread failed, rc = %d, errno = %d",
                 static_cast<int>(got), errno);
        return -1;
    }
    return 0;
}

} // namespace kextcache

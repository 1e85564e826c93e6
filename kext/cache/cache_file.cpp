#include "kext/cache/cache_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kextcache {

FILE *openCacheFile(const std::string &path, const char *mode) {
    if (mode[0] != 'w')
        return std::fopen(path.c_str(), mode);
    // Cache files hold the disk's content: readable by root alone, whatever
    // the umask says.
    const bool update = std::strchr(mode, '+') != nullptr;
    const int fd =
        ::open(path.c_str(), (update ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    FILE *file = ::fdopen(fd, mode);
    if (!file) {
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

} // namespace kextcache

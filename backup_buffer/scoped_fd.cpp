/*
 * Moves whole byte ranges through POSIX descriptors and owns one open file. The four free
 * functions repeat read, pread, write or pwrite until the full length is moved, retry on EINTR and
 * throw on any other error. Reads also stop at end of file and return the shorter count, so
 * callers must compare it. ScopedFd opens a path, forwards its member calls to those functions
 * with its descriptor, and closes the descriptor in its destructor unless a move left -1 behind.
 */
#include "backup_buffer/scoped_fd.h"

#include "backup_buffer/dedup_error.h"
#include "core/lib/log/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace DedupEngine {

namespace {

// Shared precondition of all four transfers. A moved-from ScopedFd holds -1, so any transfer
// through it throws here instead of reaching the system call.
void checkArguments(int fd, const void *buffer) {
    if (fd < 0 || buffer == nullptr) {
        DEDUP_THROW(InvalidArgument, "invalid argument, fd[%d], stBuf[%p]", fd, buffer);
    }
}

} // namespace

size_t readFd(int fd, char *buffer, size_t length) {
    checkArguments(fd, buffer);
    size_t done = 0;
    while (done < length) {
        const ssize_t got = ::read(fd, buffer + done, length - done);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            DEDUP_THROW_ERRNO("failed to read");
        }
        // A zero count means end of file; without this break the loop would ask again forever.
        // Example: a 100-byte file read with length 4096 returns 100.
        if (got == 0) {
            break;
        }
        done += static_cast<size_t>(got);
    }
    return done;
}

size_t preadFd(int fd, char *buffer, size_t length, long long offset) {
    checkArguments(fd, buffer);
    size_t done = 0;
    while (done < length) {
        const ssize_t got = ::pread(fd, buffer + done, length - done,
                                    static_cast<off_t>(offset + static_cast<long long>(done)));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            DEDUP_THROW_ERRNO("failed to pread");
        }
        if (got == 0) {
            break;
        }
        done += static_cast<size_t>(got);
    }
    return done;
}

void writeFd(int fd, const char *buffer, size_t length) {
    checkArguments(fd, buffer);
    size_t done = 0;
    // A short write continues from buffer + done until every byte is written or an error other
    // than EINTR throws.
    while (done < length) {
        const ssize_t put = ::write(fd, buffer + done, length - done);
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            DEDUP_THROW_ERRNO("failed to write");
        }
        done += static_cast<size_t>(put);
    }
}

void pwriteFd(int fd, const char *buffer, size_t length, long long offset) {
    checkArguments(fd, buffer);
    size_t done = 0;
    while (done < length) {
        const ssize_t put = ::pwrite(fd, buffer + done, length - done,
                                     static_cast<off_t>(offset + static_cast<long long>(done)));
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            DEDUP_THROW_ERRNO("failed to pwrite");
        }
        done += static_cast<size_t>(put);
    }
}

ScopedFd::ScopedFd(std::string const &path, int flags, unsigned short mode) : m_path(path) {
    if (path.empty()) {
        DEDUP_THROW(InvalidArgument, "Error: empty db path");
    }
    // O_CLOEXEC is always added, whatever flags the caller passes, so the descriptor is not
    // inherited across exec.
    m_fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
    if (m_fd < 0) {
        DEDUP_THROW_ERRNO("failed to open[%s][%d]", path.c_str(), flags);
    }
}

// The source is left with -1, so its destructor skips close and only this object closes the
// descriptor. The mutex is not moved: the new object gets a fresh, unlocked one.
ScopedFd::ScopedFd(ScopedFd &&other) : m_path(other.m_path), m_fd(other.m_fd) {
    other.m_fd = -1;
}

ScopedFd::~ScopedFd() {
    // A failed close is only logged, because a destructor must not throw.
    if (m_fd >= 0 && ::close(m_fd) != 0) {
        VANE_LOG(ERROR, "default_component", "failed to close file[%s][%m]", m_path.c_str());
    }
}

size_t ScopedFd::read(char *buffer, size_t length) const {
    return readFd(m_fd, buffer, length);
}

size_t ScopedFd::pread(char *buffer, size_t length, long long offset) const {
    return preadFd(m_fd, buffer, length, offset);
}

void ScopedFd::write(const char *buffer, size_t length) const {
    writeFd(m_fd, buffer, length);
}

void ScopedFd::pwrite(const char *buffer, size_t length, long long offset) const {
    pwriteFd(m_fd, buffer, length, offset);
}

// Only other lock_write calls are excluded; plain write and pwrite on the same object take no
// lock.
void ScopedFd::lock_write(const char *buffer, size_t length) {
    std::lock_guard<std::mutex> guard(m_writeLock);
    writeFd(m_fd, buffer, length);
}

void ScopedFd::fsync() const {
    if (::fsync(m_fd) != 0) {
        DEDUP_THROW_ERRNO("failed to fsync[%s]", m_path.c_str());
    }
}

long long ScopedFd::lseek(long long offset, int whence) const {
    // Returns the new position measured from the start of the file, whichever whence was used.
    const off_t position = ::lseek(m_fd, static_cast<off_t>(offset), whence);
    if (position < 0) {
        DEDUP_THROW_ERRNO("failed to lseek[%s], offset[%ld], whence[%d]", m_path.c_str(),
                          static_cast<long>(offset), whence);
    }
    return static_cast<long long>(position);
}

// Reads the size through fstat on the open descriptor, so no path lookup is involved.
long long ScopedFd::getSize() const {
    struct stat info {};
    if (::fstat(m_fd, &info) != 0) {
        DEDUP_THROW_ERRNO("failed to fstat[%s]", m_path.c_str());
    }
    return static_cast<long long>(info.st_size);
}

} // namespace DedupEngine

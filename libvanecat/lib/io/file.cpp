/*
 * Wraps a raw file descriptor as an IOBase device, turning every failure into -1 (except close,
 * which returns the system result) and leaving the cause in errno, which error() reports.
 */
#include "libvanecat/lib/io/file.h"

#include <cerrno>
#include <unistd.h>

namespace cat {

long File::read(void *buffer, unsigned long size) {
    ssize_t n = ::read(m_fd, buffer, size);
    return n < 0 ? -1 : static_cast<long>(n);
}

long File::write(const void *buffer, unsigned long size) {
    ssize_t n = ::write(m_fd, buffer, size);
    return n < 0 ? -1 : static_cast<long>(n);
}

int File::sync() {
    return ::fsync(m_fd) == 0 ? 0 : -1;
}

int File::close() {
    int result = ::close(m_fd);
    // The descriptor is marked invalid even when close fails.
    m_fd = -1;
    return result;
}

int File::seek(unsigned long long offset) {
    return ::lseek(m_fd, static_cast<off_t>(offset), SEEK_SET) < 0 ? -1 : 0;
}

int File::error() const {
    return errno;
}

} // namespace cat

#pragma once

#include "libvanecat/lib/io/io_base.h"

#include <string>

namespace cat {

// A socket descriptor as a byte device. Copies and clones name the same
// descriptor and never close it: exactly one owner does, through close().
class Socket : public IOBase {
public:
    Socket() = default;
    explicit Socket(int fd) : m_fd(fd) {}

    long read(void *buffer, unsigned long size) override;
    long write(const void *buffer, unsigned long size) override;
    int sync() override;
    int close() override;
    int select(Mode mode, int timeoutSeconds) override;
    IOBase *clone() const override { return new Socket(m_fd); }

    bool isValid() const { return m_fd != -1; }
    int shutdown();
    void assign(int fd) { m_fd = fd; }
    int fd() const { return m_fd; }
    int setBlocking(bool blocking) { return _setBlocking(m_fd, blocking); }
    int setLinger(int seconds);
    int error() const;

    // Each returns the connected descriptor or -1; a failure closes the socket
    // it created. A non-zero time-out connects without blocking and leaves the
    // descriptor non-blocking; `abort` (may be null) stops the attempt within
    // one 800 ms wait period once the int it points to is non-zero.
    static int connectIPv4(const std::string &host, int port, int timeout, int *abort);
    static int connectIPv6(const std::string &host, int port, int timeout, int *abort);
    // A path longer than the address holds (103 bytes) is refused, not cut.
    static int connectDomainSocket(const std::string &path, int timeout, int *abort);
    // Connects an existing descriptor: 0, -1, or the resolver's error code.
    static int connect(int fd, const std::string &host, int port, int timeout, int *abort);
    // Waits for a pending non-blocking connect; 0 connected, -1 otherwise.
    static int waitConnect(int fd, int timeout, int *abort);
    static int _close(int fd);
    static int _setBlocking(int fd, bool blocking);

private:
    int m_fd = -1;
};

// A new socket on a fresh IPv4 stream descriptor, blocking or not, with
// SO_LINGER on for `linger` seconds; null when it cannot be set up.
Socket *CreateSocket(bool blocking, int linger);

// Sends `length` bytes of file `fd` from `offset` to `socket` without copying
// them through user space. Returns the bytes actually sent, 0 when the offset
// is at or past the end of the file, or -1 (errno set; EAGAIN when the socket
// took nothing and the caller should wait and retry).
long sys_sendfile(int socket, int fd, unsigned long long offset, unsigned long length);

int _close_socket(int fd);

} // namespace cat

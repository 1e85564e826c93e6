/*
 * Lets a caller drain a running command's standard output and standard error together: both
 * descriptors are made non-blocking, waitReadable polls whichever pipes have not ended, and
 * readChunk takes one read from each ready pipe until a read reports end. Neither pipe can stall
 * the other.
 */
#include "lib/mac-utils/command_pipes.h"

#include "macsim/clock.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace pipes {

bool setNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags != -1 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) != -1;
}

int waitReadable(int outFd, bool outEnded, int errFd, bool errEnded, int (&readable)[2]) {
    pollfd fds[2];
    nfds_t count = 0;
    if (!outEnded) {
        fds[count++] = {outFd, POLLIN, 0};
    }
    if (!errEnded) {
        fds[count++] = {errFd, POLLIN, 0};
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        macsim::scaled(std::chrono::seconds(1)));
    // A signal cutting the wait short counts as a plain time-out. When both pipes have ended,
    // count is 0 and poll only sleeps out the wait.
    const int ready = poll(fds, count, static_cast<int>(wait.count()));
    if (ready < 0) {
        return errno == EINTR ? 0 : -1;
    }
    int found = 0;
    for (nfds_t k = 0; k < count; ++k) {
        if (fds[k].revents != 0) {
            readable[found++] = fds[k].fd;
        }
    }
    return found;
}

ReadState readChunk(int fd, std::string &into) {
    char buffer[1024];
    const ssize_t n = read(fd, buffer, sizeof(buffer) - 1);
    if (n > 0) {
        // strnlen stops at the first zero byte, so any bytes after a NUL in this chunk are
        // dropped.
        into.append(buffer, strnlen(buffer, static_cast<size_t>(n)));
        return ReadState::Data;
    }
    if (n == 0) {
        return ReadState::End;
    }
    return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? ReadState::Again
                                                                       : ReadState::Failed;
}

} // namespace pipes

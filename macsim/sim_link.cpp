/*
 * Implements the framed JSON link to macsimd. writeFrameBy and readFrameBy put a 4-byte big-endian
 * length before the compact JSON text and move the bytes through writeAll and readAll. These loop
 * over partial send and recv results; given a deadline, they wait with poll before each
 * non-blocking step, so one deadline bounds connecting, sending and reading together. connectBy
 * checks the peer's uid, and requestBy sends one frame and reads one reply on its own connection.
 * Errno values map to and from names through one table.
 */
#include "macsim/sim_link.h"

#include "macsim/host_root.h"

#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace macsim {

std::string simFolder() {
    return hostPath("/.macsim");
}

std::string simSocketPath() {
    return simFolder() + "/macsimd.sock";
}

std::string toolDescriptorRecordPath() {
    return simFolder() + "/tool-descriptors";
}

namespace {

using Deadline = std::chrono::steady_clock::time_point;

// Waits until `fd` is ready for `events`, before `deadline` when there is
// one; false on time-out or error.
bool awaitReady(int fd, short events, const Deadline *deadline) {
    // Without a deadline the socket stays blocking, so send or recv does the waiting itself.
    if (deadline == nullptr) {
        return true;
    }
    for (;;) {
        // The time left is rounded down to whole milliseconds, so under 1 ms left counts as a
        // time-out. Each poll waits at most 60000 ms, after which the loop recomputes what is
        // left; a zero return or EINTR just loops.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd item{fd, events, 0};
        const int ready =
            ::poll(&item, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

// With a deadline the socket is only read or written once poll says it is
// ready, and without blocking, so a peer that stops reading or answering
// cannot hold the caller past it.
bool writeAll(int fd, const char *data, size_t size, const Deadline *deadline = nullptr) {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE failure instead of SIGPIPE. MSG_DONTWAIT
    // applies only with a deadline, where poll has already said the socket is ready.
    const int flags = MSG_NOSIGNAL | (deadline != nullptr ? MSG_DONTWAIT : 0);
    while (size > 0) {
        if (!awaitReady(fd, POLLOUT, deadline)) {
            return false;
        }
        const ssize_t n = ::send(fd, data, size, flags);
        // EAGAIN after a ready poll goes back to waiting, still capped by the deadline; without a
        // deadline EAGAIN is a failure.
        if (n < 0 && (errno == EINTR || (deadline != nullptr && errno == EAGAIN))) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool readAll(int fd, char *data, size_t size, const Deadline *deadline = nullptr) {
    const int flags = deadline != nullptr ? MSG_DONTWAIT : 0;
    while (size > 0) {
        if (!awaitReady(fd, POLLIN, deadline)) {
            return false;
        }
        const ssize_t n = ::recv(fd, data, size, flags);
        if (n < 0 && (errno == EINTR || (deadline != nullptr && errno == EAGAIN))) {
            continue;
        }
        // A zero from recv is the peer's orderly close, so a frame cut short fails instead of
        // looping forever.
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Pairs a name carried over the link with the host's errno number; lookups take the first matching
// entry.
struct ErrnoName {
    const char *name;
    int value;
};

// Only the values the simulated Mac reports.
const ErrnoName kErrnoNames[] = {
    {"EPERM", EPERM},
    {"ENOENT", ENOENT},
    {"EIO", EIO},
    {"EBADF", EBADF},
    {"EACCES", EACCES},
    {"EBUSY", EBUSY},
    {"EEXIST", EEXIST},
    {"EXDEV", EXDEV},
    {"ENOTDIR", ENOTDIR},
    {"EINVAL", EINVAL},
    {"ENOSPC", ENOSPC},
    {"EROFS", EROFS},
    {"ERANGE", ERANGE},
    {"EAGAIN", EAGAIN},
    {"ENOTTY", ENOTTY},
    {"ENOTSUP", ENOTSUP},
    {"ENAMETOOLONG", ENAMETOOLONG},
    {"ETIMEDOUT", ETIMEDOUT},
    {"ENXIO", ENXIO},
};

bool writeFrameBy(int fd, const Json::Value &message, const Deadline *deadline) {
    Json::StreamWriterBuilder builder;
    // Empty indentation gives the compact single-line text.
    builder["indentation"] = "";
    const std::string text = Json::writeString(builder, message);
    // Checked before anything is written, so an oversized message puts no bytes on the stream; the
    // 64 MiB cap also fits the 32-bit header.
    if (text.size() > kMaxFrameBytes) {
        return false;
    }
    const uint32_t size = static_cast<uint32_t>(text.size());
    // Most significant byte first: a 300-byte text gives the header bytes 00 00 01 2C.
    const char header[4] = {static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                            static_cast<char>(size >> 8), static_cast<char>(size)};
    return writeAll(fd, header, sizeof header, deadline) &&
           writeAll(fd, text.data(), text.size(), deadline);
}

bool readFrameBy(int fd, Json::Value &message, const Deadline *deadline) {
    unsigned char header[4];
    if (!readAll(fd, reinterpret_cast<char *>(header), sizeof header, deadline)) {
        return false;
    }
    const uint32_t size = (uint32_t(header[0]) << 24) | (uint32_t(header[1]) << 16) |
                          (uint32_t(header[2]) << 8) | uint32_t(header[3]);
    // Rejected before the buffer of `size` bytes is allocated.
    if (size > kMaxFrameBytes) {
        return false;
    }
    std::string text(size, '\0');
    if (!readAll(fd, text.data(), size, deadline)) {
        return false;
    }
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    // Valid JSON that is not an object, such as an array or a number, is refused as well, so
    // callers can index members.
    return reader->parse(text.data(), text.data() + text.size(), &message, &errors) &&
           message.isObject();
}

int connectBy(std::string &error, const Deadline *deadline) {
    const std::string path = simSocketPath();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        error = "socket path too long: " + path;
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    // Only connect is bounded through the socket option; the reads and writes after it poll
    // against the same deadline.
    if (deadline != nullptr) {
        // A stream connect waits while the listener's backlog is full (a
        // macsimd that stopped accepting); the send time-out bounds that wait.
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
            *deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            error = "no time left to reach macsimd at " + path;
            ::close(fd);
            return -1;
        }
        // Splits the remaining microseconds: 2500000 gives 2 s and 500000 µs.
        timeval limit{static_cast<time_t>(left.count() / 1000000),
                      static_cast<suseconds_t>(left.count() % 1000000)};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        // With the send time-out set, a wait on a full backlog that runs out surfaces as EAGAIN,
        // which gets its own message.
        error = deadline != nullptr && errno == EAGAIN
                    ? "macsimd at " + path + " took no connection in time"
                    : "cannot reach macsimd at " + path + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    // Talk only to a simulator run by root or by ourselves: anyone else
    // could have put a socket there.
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        error = std::string("cannot read macsimd's credentials: ") + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    if (peer.uid != 0 && peer.uid != ::getuid()) {
        error = "macsimd at " + path + " belongs to uid " + std::to_string(peer.uid);
        ::close(fd);
        return -1;
    }
    return fd;
}

bool requestBy(const Json::Value &request, Json::Value &reply, std::string &error,
               const Deadline *deadline) {
    const int fd = connectBy(error, deadline);
    if (fd < 0) {
        return false;
    }
    // Becomes true only when a reply arrived, was not a refusal, and the whole request went out.
    bool ok = false;
    // A refusal may come before our request is out: read it anyway.
    const bool sent = writeFrameBy(fd, request, deadline);
    if (!readFrameBy(fd, reply, deadline)) {
        // A read that failed at or after the deadline is reported as a time-out; any other read
        // failure is reported as a closed connection.
        error = deadline != nullptr && std::chrono::steady_clock::now() >= *deadline
                    ? "macsimd did not answer in time"
                    : "macsimd closed the connection";
    } else if (reply.isMember("refused")) {
        // A refusal is reported this way even when the send failed.
        error = "refused by macsimd: " + reply["refused"].asString();
    } else {
        // A reply to a request that did not go out whole still counts as a failure.
        ok = sent;
        error = sent ? "" : "macsimd closed the connection";
    }
    ::close(fd);
    return ok;
}

} // namespace

bool writeFrame(int fd, const Json::Value &message) {
    return writeFrameBy(fd, message, nullptr);
}

bool readFrame(int fd, Json::Value &message) {
    return readFrameBy(fd, message, nullptr);
}

int simConnect(std::string &error) {
    return connectBy(error, nullptr);
}

bool simRequest(const Json::Value &request, Json::Value &reply, std::string &error) {
    return requestBy(request, reply, error, nullptr);
}

bool simRequest(const Json::Value &request, Json::Value &reply, std::string &error,
                std::chrono::milliseconds limit) {
    // The deadline is fixed once, so connecting, sending and reading share the one `limit` instead
    // of each getting its own.
    const Deadline deadline = std::chrono::steady_clock::now() + limit;
    return requestBy(request, reply, error, &deadline);
}

// No deadline applies: this blocks until all bytes are sent or the send fails.
bool writeBytes(int fd, const void *data, size_t size) {
    return writeAll(fd, static_cast<const char *>(data), size);
}

bool readBytes(int fd, void *data, size_t size) {
    return readAll(fd, static_cast<char *>(data), size);
}

int errnoFromName(const std::string &name) {
    for (const ErrnoName &entry : kErrnoNames) {
        if (name == entry.name) {
            return entry.value;
        }
    }
    // Any name missing from the table becomes EIO.
    return EIO;
}

std::string errnoName(int value) {
    for (const ErrnoName &entry : kErrnoNames) {
        if (value == entry.value) {
            return entry.name;
        }
    }
    // Numbers missing from the table are reported as "EIO". For listed values, errnoName and
    // errnoFromName invert each other.
    return "EIO";
}

} // namespace macsim

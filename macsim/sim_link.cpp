#include "macsim/sim_link.h"

#include "macsim/host_root.h"

#include <json/reader.h>
#include <json/writer.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <sys/socket.h>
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

bool writeAll(int fd, const char *data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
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

bool readAll(int fd, char *data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n < 0 && errno == EINTR) {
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

} // namespace

bool writeFrame(int fd, const Json::Value &message) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    const std::string text = Json::writeString(builder, message);
    if (text.size() > kMaxFrameBytes) {
        return false;
    }
    const uint32_t size = static_cast<uint32_t>(text.size());
    const char header[4] = {static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                            static_cast<char>(size >> 8), static_cast<char>(size)};
    return writeAll(fd, header, sizeof header) && writeAll(fd, text.data(), text.size());
}

bool readFrame(int fd, Json::Value &message) {
    unsigned char header[4];
    if (!readAll(fd, reinterpret_cast<char *>(header), sizeof header)) {
        return false;
    }
    const uint32_t size = (uint32_t(header[0]) << 24) | (uint32_t(header[1]) << 16) |
                          (uint32_t(header[2]) << 8) | uint32_t(header[3]);
    if (size > kMaxFrameBytes) {
        return false;
    }
    std::string text(size, '\0');
    if (!readAll(fd, text.data(), size)) {
        return false;
    }
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), &message, &errors) &&
           message.isObject();
}

int simConnect(std::string &error) {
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
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        error = "cannot reach macsimd at " + path + ": " + std::strerror(errno);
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

bool simRequest(const Json::Value &request, Json::Value &reply, std::string &error) {
    const int fd = simConnect(error);
    if (fd < 0) {
        return false;
    }
    bool ok = false;
    // A refusal may come before our request is out: read it anyway.
    const bool sent = writeFrame(fd, request);
    if (!readFrame(fd, reply)) {
        error = "macsimd closed the connection";
    } else if (reply.isMember("refused")) {
        error = "refused by macsimd: " + reply["refused"].asString();
    } else {
        ok = sent;
        error = sent ? "" : "macsimd closed the connection";
    }
    ::close(fd);
    return ok;
}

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
    return EIO;
}

std::string errnoName(int value) {
    for (const ErrnoName &entry : kErrnoNames) {
        if (value == entry.value) {
            return entry.name;
        }
    }
    return "EIO";
}

} // namespace macsim

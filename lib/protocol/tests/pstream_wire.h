#pragma once

// Test support for the codec: a Channel on one end of a socket pair and the
// raw descriptor of the other end, so tests see and write the exact bytes.

#include "core/lib/log/logger.h"
#include "lib/channel/channel.h"
#include "lib/protocol/pobject.h"
#include "lib/protocol/pstream.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace pstreamtest {

// "42 10 00 06" -> the bytes; spaces and line breaks are ignored.
inline std::string hex(const std::string &text) {
    std::string out;
    std::string digits;
    for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits += c;
    }
    if (digits.size() % 2 != 0)
        throw std::invalid_argument("odd number of hex digits");
    for (size_t i = 0; i < digits.size(); i += 2)
        out += static_cast<char>(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16));
    return out;
}

// Bytes of a text, for writing expectations as hex("10 00 06") + "action".
inline std::string toHex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty())
            out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

class Wire {
public:
    Wire() : channel(81920) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
            throw std::runtime_error("socketpair failed");
        peer = fds[1];
        if (channel.Open(fds[0], true) != 0)
            throw std::runtime_error("Channel::Open failed");
    }
    ~Wire() {
        channel.Close(true);
        if (peer >= 0)
            ::close(peer);
    }

    // Writes raw bytes as the peer; with `end`, the peer then stops sending.
    void feed(const std::string &bytes, bool end = true) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(peer, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                throw std::runtime_error("write to peer failed");
            done += static_cast<size_t>(n);
        }
        if (end)
            ::shutdown(peer, SHUT_WR);
    }

    // Closes our end and returns everything the peer received.
    std::string drain() {
        channel.Close(true);
        std::string out;
        char buffer[65536];
        for (;;) {
            ssize_t n = ::read(peer, buffer, sizeof(buffer));
            if (n <= 0)
                break;
            out.append(buffer, static_cast<size_t>(n));
        }
        return out;
    }

    Channel channel;
    int peer = -1;
};

// The bytes PStream::Send writes for a value, and its result. The peer reads
// while the value is sent, so values larger than the socket's buffer pass.
inline std::string encode(const PObject &object, int *result = nullptr) {
    Wire wire;
    std::string bytes;
    std::thread reader([&] {
        char buffer[65536];
        for (;;) {
            ssize_t n = ::read(wire.peer, buffer, sizeof(buffer));
            if (n <= 0)
                break;
            bytes.append(buffer, static_cast<size_t>(n));
        }
    });
    PStream stream;
    int ret = stream.Send(wire.channel, object);
    if (result != nullptr)
        *result = ret;
    wire.channel.Close(true);
    reader.join();
    return bytes;
}

// PStream::Recv over the given bytes, after which the peer stops sending.
inline int decode(const std::string &bytes, PObject &object, PStream *stream = nullptr) {
    Wire wire;
    std::thread writer([&] {
        try {
            wire.feed(bytes);
        } catch (const std::exception &) {
            // The receiver stopped reading early; what it got is what counts.
        }
    });
    PStream own;
    int ret = (stream != nullptr ? *stream : own).Recv(wire.channel, object);
    // Unblocks a writer the receiver left behind.
    wire.channel.Close(true);
    writer.join();
    return ret;
}

// The default log goes to a file of its own for the life of the object.
class CapturedLog {
public:
    explicit CapturedLog(int streamLevel = 4) {
        Logger::Destroy();
        m_path = m_dir.file("log.txt");
        if (Logger::Initialize(Logger::TYPE_FILE, m_path, "", "", 70, 1) != 0)
            throw std::runtime_error("cannot open the test log");
        Logger::SetCompLevel("DEFAULT", "stream", streamLevel);
    }
    ~CapturedLog() { Logger::Destroy(); }
    std::string text() const { return vanetest::readFile(m_path); }

private:
    vanetest::TempDir m_dir;
    std::string m_path;
};

inline PObject makeBinary(const std::string &path, uint64_t offset, uint64_t length) {
    PObject::binary_type body;
    body.path = path;
    body.offset = offset;
    body.length = length;
    PObject object;
    object = body;
    return object;
}

} // namespace pstreamtest

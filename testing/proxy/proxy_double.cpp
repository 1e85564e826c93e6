/*
 * Plays an HTTP CONNECT proxy for tests. The acceptor's callback appends a Connection record under
 * m_mutex and returns a job that runs serve() on the socket, which reads request heads and answers
 * 407 until credentials pass, then tunnels to a loopback target. NTLM takes two requests on one
 * connection: the negotiate gets a challenge built from that connection's random server challenge,
 * and the authenticate is checked against the same challenge. Every fact a test reads is written
 * through update() or under the lock, and connections() hands out a copy. While tunnelling, pump()
 * counts client bytes, and arm() with resetDue() decides when a link is aborted with a reset and
 * how fast uploads may go.
 */
#include "testing/proxy/proxy_double.h"

#include "testing/proxy/echo_server.h"
#include "testing/proxy/ntlm_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace vanetest {
namespace {

// Poll timeout in milliseconds; it bounds how long readRequest and pump wait before they look at
// whether the acceptor is stopping.
constexpr int kPollMs = 50;

// Skips the request line, then takes each header line in turn and compares the part before the
// colon without regard to case. For example, "CONNECT h:1 HTTP/1.1\r\nproxy-authorization:  Basic
// x\r\n\r\n" with "Proxy-Authorization" gives "Basic x". Leading spaces are dropped, tabs and
// trailing spaces are kept, and only the first match counts. At the blank line the empty line has
// no colon, and the next step leaves start + 2 at the size, which ends the loop.
std::string headerValue(const std::string &head, const std::string &name) {
    size_t start = head.find("\r\n");
    while (start != std::string::npos && start + 2 < head.size()) {
        start += 2;
        const size_t end = head.find("\r\n", start);
        const std::string line = head.substr(start, end - start);
        const size_t colon = line.find(':');
        if (colon != std::string::npos &&
            strcasecmp(line.substr(0, colon).c_str(), name.c_str()) == 0) {
            const size_t value = line.find_first_not_of(' ', colon + 1);
            return value == std::string::npos ? "" : line.substr(value);
        }
        start = end;
    }
    return "";
}

// The size is the padded output plus the NUL that EVP_EncodeBlock writes, and the string is then
// cut to the length it reports. For example, 5 bytes give room for 8 characters plus 1.
std::string base64(const ntlm::Bytes &bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    out.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&out[0]), bytes.data(),
                               static_cast<int>(bytes.size())));
    return out;
}

// EVP_DecodeBlock counts whole 3-byte groups, padding included. "TWE=" therefore reports 3, and
// subtracting one '=' leaves 2 bytes. Text that fails to decode, or whose length is not a multiple
// of 4, gives no bytes, and that then fails the Basic comparison or the NTLM parse.
ntlm::Bytes unbase64(const std::string &text) {
    ntlm::Bytes out(text.size() / 4 * 3 + 3);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char *>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0 || text.size() % 4 != 0) {
        return {};
    }
    size_t padding = 0;
    // Once the length is known to be a multiple of 4, a non-empty text has at least 4 characters,
    // so text.size() - 2 is in range.
    if (!text.empty() && text.back() == '=') {
        padding = text[text.size() - 2] == '=' ? 2 : 1;
    }
    out.resize(static_cast<size_t>(n) - padding);
    return out;
}

// Target information: the domain name pair, then the end pair.
ntlm::Bytes targetInfoBlock() {
    // Layout: a 2-byte id of 2, a 2-byte little-endian length, the name, then four zero bytes.
    // "DOUBLE" is 12 bytes in UTF-16LE, so the block is 4 + 12 + 4 = 20 bytes. Only the low length
    // byte is set, which holds for names under 256 bytes.
    const ntlm::Bytes name = ntlm::utf16le("DOUBLE");
    ntlm::Bytes info(4 + name.size() + 4, 0);
    info[0] = 2;
    info[2] = static_cast<uint8_t>(name.size());
    std::copy(name.begin(), name.end(), info.begin() + 4);
    return info;
}

// Only these three spellings pass. relay() answers any other host with 502. "[::1]" keeps its
// brackets because relay splits a target such as "[::1]:443" at the last colon.
bool isLoopback(const std::string &host) {
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

} // namespace

// The record is appended before serving starts, and the job captures its index rather than a
// reference, because later appends can move the vector's storage. Every later access finds the
// record again by index under the lock.
ProxyDouble::ProxyDouble(ProxyDoubleOptions options)
    : m_options(std::move(options)), m_acceptor([this](int sock) {
          std::lock_guard<std::mutex> lock(m_mutex);
          m_connections.emplace_back();
          const size_t index = m_connections.size() - 1;
          return std::function<void()>([this, sock, index] { serve(sock, index); });
      }) {}

ProxyDouble::~ProxyDouble() = default;

// The copy is taken under the lock, so a caller can read it while serving jobs keep changing the
// records.
std::vector<ProxyDouble::Connection> ProxyDouble::connections() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections;
}

// Each check runs on a fresh copy, 10 ms apart. The deadline is tested only after a failed check,
// so a zero timeout still runs the predicate once.
bool ProxyDouble::waitUntil(const std::function<bool(const std::vector<Connection> &)> &predicate,
                            std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!predicate(connections())) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Only the resetting and throttling fields are taken; acceptance, credentials and forwarding stay
// as constructed.
void ProxyDouble::arm(const ProxyDoubleOptions &options) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_options.resets = options.resets;
    m_options.uploadBytes = options.uploadBytes;
    m_options.resetSpacing = options.resetSpacing;
    m_options.resetNextConnection = options.resetNextConnection;
    m_options.bytesPerSecond = options.bytesPerSecond;
    // Forgets earlier resets, a pending next-connection reset and the spacing clock, so the new
    // settings start from nothing.
    m_resetsDone = 0;
    m_resetNextFrom = SIZE_MAX;
    m_lastReset = {};
    // pump() compares its snapshot with this counter and restarts its throttle clock when they
    // differ.
    ++m_armings;
    // Zeroing armed on open connections makes only bytes from now on reach uploadBytes; fromClient
    // keeps the full total.
    for (Connection &connection : m_connections) {
        connection.armed = 0;
    }
}

// The change runs under the lock, the same one connections() copies under.
void ProxyDouble::update(size_t index, const std::function<void(Connection &)> &change) {
    std::lock_guard<std::mutex> lock(m_mutex);
    change(m_connections[index]);
}

// Reads up to the empty line; false when the client closed or the proxy stops.
bool ProxyDouble::readRequest(int sock, std::string *pending, std::string *head, size_t index) {
    // Bytes past the blank line stay in pending across calls. They can start the next request, or
    // relay() forwards them upstream once a tunnel is granted.
    for (;;) {
        const size_t end = pending->find("\r\n\r\n");
        if (end != std::string::npos) {
            *head = pending->substr(0, end + 4);
            pending->erase(0, end + 4);
            update(index, [&](Connection &c) { c.requests.push_back(*head); });
            return true;
        }
        if (m_acceptor.stopping()) {
            return false;
        }
        pollfd pfd{sock, POLLIN, 0};
        // A timeout or poll error just loops, so stopping is rechecked every kPollMs.
        if (poll(&pfd, 1, kPollMs) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t n = recv(sock, buffer, sizeof(buffer), 0);
        // A zero read is an orderly close; any other failure is recorded as a close as well.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            update(index, [](Connection &c) { c.closedByClient = true; });
            return false;
        }
        pending->append(buffer, static_cast<size_t>(n));
    }
}

void ProxyDouble::serve(int sock, size_t index) {
    const ProxyDoubleOptions &o = m_options;
    // Forwarding skips HTTP entirely. If the loopback connection fails, the client socket is
    // simply closed.
    if (o.forwardTo != 0) {
        const int upstream = connectLoopback(o.forwardTo);
        if (upstream >= 0) {
            pump(sock, upstream, index);
        }
        close(sock);
        return;
    }
    // Only names go through this; values and the status line keep their case.
    auto header = [&](std::string text) {
        if (o.lowerCaseHeaders) {
            for (char &c : text) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
        }
        return text + ": ";
    };
    const std::string body = "<html>Proxy authentication required</html>";
    // An explicit value, the NTLM challenge, is sent alone. Otherwise one header goes out for each
    // accepted scheme, and none when only acceptNone is set. The Content-Length lets a client keep
    // the connection for the NTLM round trip.
    auto answer407 = [&](const std::string &authenticate) {
        std::string reply = "HTTP/1.1 407 Proxy Authentication Required\r\n";
        if (!authenticate.empty()) {
            reply += header("Proxy-Authenticate") + authenticate + "\r\n";
        } else {
            if (o.acceptBasic) {
                reply += header("Proxy-Authenticate") + "Basic realm=\"double\"\r\n";
            }
            if (o.acceptNtlmV1 || o.acceptNtlmV2) {
                reply += header("Proxy-Authenticate") + "NTLM\r\n";
            }
        }
        reply += header("Content-Length") + std::to_string(body.size()) + "\r\n\r\n" + body;
        sendAll(sock, reply.data(), reply.size());
    };

    // One challenge per connection. The NTLM answer must come on the same connection, where the
    // same bytes and targetInfo check it.
    uint8_t serverChallenge[8];
    RAND_bytes(serverChallenge, sizeof(serverChallenge));
    const ntlm::Bytes targetInfo = o.targetInfo ? targetInfoBlock() : ntlm::Bytes();
    std::string pending;
    std::string head;
    while (readRequest(sock, &pending, &head, index)) {
        // Requests are still recorded by readRequest; none is answered.
        if (o.silent) {
            continue;
        }
        if (o.refuseStatus != 0) {
            const std::string reply = "HTTP/1.1 " + std::to_string(o.refuseStatus) +
                                      " Refused\r\n" + header("Content-Length") + "0\r\n\r\n";
            sendAll(sock, reply.data(), reply.size());
            continue;
        }
        const size_t space = head.find(' ');
        const std::string target = head.substr(space + 1, head.find(' ', space + 1) - space - 1);
        const std::string authorization = headerValue(head, "Proxy-Authorization");
        std::string granted;
        if (o.acceptNone) {
            granted = "none"; // an open proxy ignores credentials
        } else if (authorization.empty()) {
        } else if (strncasecmp(authorization.c_str(), "Basic ", 6) == 0) {
            // The decoded bytes must equal "user:password" exactly.
            const ntlm::Bytes decoded = unbase64(authorization.substr(6));
            if (o.acceptBasic &&
                std::string(decoded.begin(), decoded.end()) == o.user + ":" + o.password) {
                granted = "Basic";
            } else {
                update(index, [](Connection &c) { c.rejection = "Basic credentials refused"; });
            }
        } else if (strncasecmp(authorization.c_str(), "NTLM ", 5) == 0 &&
                   (o.acceptNtlmV1 || o.acceptNtlmV2)) {
            const ntlm::Bytes message = unbase64(authorization.substr(5));
            ntlm::Negotiate negotiate;
            ntlm::Authenticate authenticate;
            // The same header carries both NTLM messages, so a negotiate is tried first. A match
            // answers with the challenge and waits for the next request.
            if (ntlm::parseNegotiate(message, &negotiate).empty()) {
                update(index, [&](Connection &c) { c.negotiateFlags = negotiate.flags; });
                answer407("NTLM " + base64(ntlm::challengeMessage(serverChallenge, targetInfo)));
                continue;
            }
            // When neither message parses, why keeps the authenticate parser's reason.
            std::string why = ntlm::parseAuthenticate(message, &authenticate);
            if (why.empty()) {
                // An NT answer of exactly 24 bytes is taken as v1; a longer one carries the v2
                // proof and blob.
                const bool v2 = authenticate.nt.size() > 24;
                if (v2 && o.acceptNtlmV2) {
                    why = ntlm::checkV2(authenticate, serverChallenge, targetInfo, o.user, o.domain,
                                        o.password);
                } else if (!v2 && o.acceptNtlmV1) {
                    why =
                        ntlm::checkV1(authenticate, serverChallenge, o.user, o.domain, o.password);
                } else {
                    why = v2 ? "NTLMv2 not accepted" : "NTLMv1 not accepted";
                }
                if (why.empty()) {
                    granted = v2 ? "NTLMv2" : "NTLMv1";
                }
            }
            if (!why.empty()) {
                update(index, [&](Connection &c) { c.rejection = why; });
            }
        }
        if (granted.empty()) {
            answer407("");
            continue;
        }
        // After the grant, bytes the client sent behind the CONNECT head go into the tunnel. The
        // loop ends and the client socket is closed when relaying stops.
        update(index, [&](Connection &c) { c.granted = granted; });
        relay(sock, target, std::move(pending), index);
        break;
    }
    close(sock);
}

void ProxyDouble::relay(int client, const std::string &target, std::string pending, size_t index) {
    const size_t colon = target.rfind(':');
    const std::string host = target.substr(0, colon);
    const int port = std::atoi(target.c_str() + colon + 1);
    // Hosts other than loopback are never connected; upstream stays -1 and the client gets 502.
    const int upstream = isLoopback(host) ? connectLoopback(static_cast<uint16_t>(port)) : -1;
    if (upstream < 0) {
        const std::string reply = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
        sendAll(client, reply.data(), reply.size());
        return;
    }
    const std::string reply = "HTTP/1.1 200 Connection established\r\n\r\n";
    sendAll(client, reply.data(), reply.size());
    // Bytes the client sent before the 200 go upstream first, so nothing read early is lost.
    if (!pending.empty()) {
        sendAll(upstream, pending.data(), pending.size());
    }
    pump(client, upstream, index);
}

// The upload side is counted, checked for resets and throttled; data from upstream is passed back
// as it arrives.
void ProxyDouble::pump(int client, int upstream, size_t index) {
    std::vector<char> buffer(64 * 1024);
    auto start = std::chrono::steady_clock::now();
    uint64_t carried = 0;
    unsigned armings = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Snapshot of the arm() count; a later change restarts the pacing below.
        armings = m_armings;
    }
    while (!m_acceptor.stopping()) {
        pollfd pfds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
        if (poll(pfds, 2, kPollMs) <= 0) {
            continue;
        }
        // Hang-up and error events also set revents; the recv that follows then returns 0 or less
        // and ends the relay.
        if (pfds[0].revents != 0) {
            const ssize_t n = recv(client, buffer.data(), buffer.size(), 0);
            if (n <= 0) {
                update(index, [](Connection &c) { c.closedByClient = true; });
                break;
            }
            uint64_t bytesPerSecond = 0;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                Connection &c = m_connections[index];
                c.fromClient += static_cast<uint64_t>(n);
                c.armed += static_cast<uint64_t>(n);
                bytesPerSecond = m_options.bytesPerSecond;
                if (armings != m_armings) {
                    // Throttled from here: what it carried before set no pace.
                    armings = m_armings;
                    start = std::chrono::steady_clock::now();
                    carried = 0;
                }
            }
            carried += static_cast<uint64_t>(n);
            // The check comes after counting but before forwarding, so the chunk that reaches
            // uploadBytes never arrives upstream.
            if (resetDue(index)) {
                // A lost link as the network shows it: no end of stream, a
                // reset on both sides.
                const linger abort{1, 0};
                setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                setsockopt(upstream, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                break;
            }
            sendAll(upstream, buffer.data(), static_cast<size_t>(n));
            // Sleeps until the moment the carried bytes are due at this rate. For example, 1048576
            // bytes at 262144 bytes a second land 4 s after start.
            if (bytesPerSecond > 0) {
                std::this_thread::sleep_until(
                    start + std::chrono::microseconds(carried * 1000000 / bytesPerSecond));
            }
        }
        if (pfds[1].revents != 0) {
            const ssize_t n = recv(upstream, buffer.data(), buffer.size(), 0);
            if (n <= 0) {
                break;
            }
            sendAll(client, buffer.data(), static_cast<size_t>(n));
        }
    }
    close(upstream);
}

// Decides under the lock. A connection counted here is marked reset before true is returned.
bool ProxyDouble::resetDue(size_t index) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Connection &connection = m_connections[index];
    // A connection opened after the reset that set the mark is reset on its first client bytes,
    // whatever it has carried. Clearing the mark lets only one follow each reset, and that reset
    // does not count toward resets.
    if (index >= m_resetNextFrom) {
        m_resetNextFrom = SIZE_MAX;
        connection.reset = true;
        return true;
    }
    const auto now = std::chrono::steady_clock::now();
    // Example with resets 2, uploadBytes 1 MiB and spacing 5000 ms. The first connection to carry
    // 1 MiB since arming is reset at once. Another is reset on its first chunk at least 5 s later,
    // and after that none are. Spacing applies only after a first reset.
    if (m_resetsDone >= m_options.resets || connection.armed < m_options.uploadBytes ||
        (m_resetsDone > 0 && now < m_lastReset + m_options.resetSpacing)) {
        return false;
    }
    ++m_resetsDone;
    m_lastReset = now;
    connection.reset = true;
    if (m_options.resetNextConnection) {
        // Every connection appended from now on has an index at or past this size.
        m_resetNextFrom = m_connections.size();
    }
    return true;
}

} // namespace vanetest

/*
 * Runs the client side of an HTTP CONNECT tunnel over POSIX sockets. It builds the request, sends
 * it, and reads the status line and headers line by line without consuming bytes past them. It
 * then drains any body and settles the outcome from the status: 200, or a 407 that leads into the
 * NTLM exchange. A per-thread deadline, set by the outermost VANEProxyHandshakeDeadline, bounds
 * every wait made through waitFor. The plain entry VANEProxyTunnelOpen validates its records,
 * connects a non-blocking socket and runs one row of AuthControlList. In automatic mode it runs
 * all rows at once and keeps the first success in table order.
 */
#include "vaneproxy/std/lib/vaneproxyclient.h"

#include "macsim/clock.h"
#include "vaneproxy/std/lib/vaneproxyclient_auth.h"
#include "vaneproxy/std/lib/vaneproxyclient_httpheader.h"
#include "vaneproxy/std/lib/vaneproxyclient_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iterator>
#include <memory>
#include <new>

namespace {

// Each blocking wait is a fifth of the time limit; six silent waits end it.
constexpr int kMaxSilentWaits = 6;
constexpr int kStatusLineSize = 1024;
// A header line needs its line feed within 8191 bytes, since VANEProxyClientReadOneLine keeps the
// last byte for the terminator.
constexpr int kHeaderLineSize = 8192;
// Header lines without a colon count toward this limit too.
constexpr int kMaxHeaderLines = 256;
constexpr int kDrainBufferSize = 4096;

// The length of one blocking wait in milliseconds: for a 10 s limit, 10 * 1000 / 5 = 2000 ms. A
// limit of 0 or less gives 0, so poll returns at once.
int sliceMs(int timeLimitSec) {
    return timeLimitSec > 0 ? timeLimitSec * 1000 / 5 : 0;
}

// The deadline of the handshake running on this thread, when one runs.
thread_local bool tHasDeadline = false;
// Kept per thread because the automatic mode runs its attempts on separate threads, so each
// attempt gets its own deadline.
thread_local std::chrono::steady_clock::time_point tDeadline;

// poll() on one descriptor, with the wait shortened by HALCYRA_TIME_SCALE and
// retried when a signal interrupts it, and never beyond the handshake's
// deadline: once that has passed the wait fails (-1, ETIMEDOUT) without
// waiting. Returns poll's result; revents is set.
int waitFor(int sock, short events, int timeoutMs, short *revents) {
    // The loop repeats only after EINTR, recomputing the wait from the full timeout and clamping
    // it to what is left of the deadline.
    for (;;) {
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
            macsim::scaled(std::chrono::milliseconds(timeoutMs)));
        if (tHasDeadline) {
            // Rounded up, so 0.4 ms remaining still waits 1 ms; only a deadline actually reached
            // gives left <= 0.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                tDeadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                PROXY_ERROR("The proxy did not finish the handshake within %d s",
                            kVaneProxyTimeLimitSec);
                errno = ETIMEDOUT;
                return -1;
            }
            // Example: a 2000 ms slice with 700 ms left waits 700 ms. If that wait times out, the
            // next call fails at once with ETIMEDOUT.
            wait = std::min(wait, left);
        }
        pollfd pfd{sock, events, 0};
        const int rc = poll(&pfd, 1, static_cast<int>(wait.count()));
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        *revents = pfd.revents;
        return rc;
    }
}

// A host counts as an IPv6 literal when it contains a colon and is not already bracketed: ::1 gets
// brackets, [::1] is left as is.
bool isIpv6Literal(const char *host) {
    return std::strchr(host, ':') != nullptr && host[0] != '[';
}

} // namespace

// Only the outermost guard on a thread sets the deadline; a guard created while one is active does
// nothing. So VANEProxyClientReadHttpResponse inside VANEProxyClientHandleNoAuth does not restart
// the clock. The limit is scaled the same way as the poll waits.
VANEProxyHandshakeDeadline::VANEProxyHandshakeDeadline(int timeLimitSec)
    : m_outermost(!tHasDeadline) {
    if (m_outermost) {
        tDeadline =
            std::chrono::steady_clock::now() + macsim::scaled(std::chrono::seconds(timeLimitSec));
        tHasDeadline = true;
    }
}

// Only the guard that set the deadline clears it, so the thread's next handshake starts a fresh
// one.
VANEProxyHandshakeDeadline::~VANEProxyHandshakeDeadline() {
    if (m_outermost) {
        tHasDeadline = false;
    }
}

// Builds the CONNECT request line and fixed headers, each ending in CRLF but without the empty
// line that ends the head, so callers can append an authorization header first. A null host
// becomes empty. Example: host ::1, port 443 gives CONNECT [::1]:443 HTTP/1.1 and Host: [::1]:443.
std::string VANEProxyClientConnectRequestHead(const PROXY_TARGET_INFO *target) {
    std::string host = target->host != nullptr ? target->host : "";
    if (isIpv6Literal(host.c_str())) {
        host = "[" + host + "]";
    }
    const std::string authority = host + ":" + std::to_string(target->port);
    return "CONNECT " + authority +
           " HTTP/1.1\r\nProxy-Connection: Keep-Alive\r\nHost: " + authority +
           "\r\nContent-Length: 0\r\n";
}

// Sends all length bytes, waiting for the socket to be writable before each send, and returns 0
// once everything is out. It returns -1 on a failed or expired wait, or on a send error other than
// an interruption or would-block. Six waits that time out or find the socket not writable also
// give -1, counted across the whole message.
int VANEProxyClientPacketSend(int sock, const char *bytes, size_t length, int timeLimitSec) {
    size_t sent = 0;
    int retries = 0;
    while (sent < length) {
        short revents = 0;
        const int rc = waitFor(sock, POLLOUT, sliceMs(timeLimitSec), &revents);
        if (rc < 0) {
            PROXY_ERROR("Select failed:%s", std::strerror(errno));
            return -1;
        }
        if (rc == 0 || (revents & POLLOUT) == 0) {
            ++retries;
            if (rc == 0) {
                PROXY_WARN("Timeout, retry %d times", retries);
            } else {
                PROXY_WARN("fd not set,retry %d", retries);
            }
            if (retries >= kMaxSilentWaits) {
                return -1;
            }
            continue;
        }
        // MSG_NOSIGNAL makes a peer that has gone away show up as a send error instead of raising
        // SIGPIPE; a partial send only advances the offset.
        const ssize_t n = send(sock, bytes + sent, length - sent, MSG_NOSIGNAL);
        if (n < 0) {
            // On the non-blocking socket, would-block only means the buffer filled after poll
            // reported space, so the loop polls again.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            PROXY_ERROR("Tx initial auth packet failed");
            return -1;
        }
        sent += static_cast<size_t>(n);
        if (sent < length) {
            PROXY_WARN("Packet not send complete, continue...");
        }
    }
    return 0;
}

// Reads one line ending in LF into buffer, NUL-terminates it and returns its byte count including
// the LF. It peeks first to find the LF and then consumes only up to it. Bytes after the line,
// such as a body or the first tunnel data, stay in the socket for the next reader. If size - 1
// bytes arrive without an LF, it returns PROXY_RESULT_LINE_TOO_LONG with what it read. A null
// buffer or a size below 2 gives -1.
int VANEProxyClientReadOneLine(int sock, char *buffer, int size, int timeLimitSec) {
    if (buffer == nullptr || size < 2) {
        return -1;
    }
    int stored = 0;
    int silent = 0;
    while (stored < size - 1) {
        short revents = 0;
        const int rc = waitFor(sock, POLLIN, sliceMs(timeLimitSec), &revents);
        if (rc < 0) {
            PROXY_ERROR("select error");
            return -1;
        }
        if (rc == 0) {
            PROXY_WARN("Read http header timeout");
            if (++silent >= kMaxSilentWaits) {
                PROXY_ERROR("Retry maximum times reached");
                return -1;
            }
            continue;
        }
        // POLLHUP is accepted so that a closed peer reaches recv, which then reports the end of
        // the stream as a failure.
        if ((revents & (POLLIN | POLLHUP)) == 0) {
            PROXY_ERROR("write fd is not ready");
            return -1;
        }
        const ssize_t peeked = recv(sock, buffer + stored, size - 1 - stored, MSG_PEEK);
        if (peeked <= 0) {
            if (peeked < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            PROXY_ERROR("peek failed,length=%d", static_cast<int>(peeked));
            return -1;
        }
        // Example: peeking HTTP/1.1 200 OK\r\nX finds the LF at offset 16, so take is 17 and the X
        // stays unread.
        const void *lineFeed = std::memchr(buffer + stored, '\n', static_cast<size_t>(peeked));
        const ssize_t take = lineFeed != nullptr
                                 ? static_cast<const char *>(lineFeed) - (buffer + stored) + 1
                                 : peeked;
        ssize_t taken = 0;
        // These bytes were already peeked, so the reads normally return them at once; the loop
        // covers short reads.
        while (taken < take) {
            const ssize_t n = recv(sock, buffer + stored + taken, take - taken, 0);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                PROXY_ERROR("peek failed,length=%d", static_cast<int>(n));
                return -1;
            }
            taken += n;
        }
        stored += static_cast<int>(take);
        if (lineFeed != nullptr) {
            buffer[stored] = '\0';
            return stored;
        }
    }
    buffer[stored] = '\0';
    return PROXY_RESULT_LINE_TOO_LONG;
}

// Reads the status line under the handshake time limit and parses its code. For HTTP/1.1 407 Proxy
// Authentication Required, it checks the HTTP/ prefix and a one-character major and minor version
// around the dot, skips the blanks and yields 407. A read failure gives -1, a bad prefix or
// version PROXY_RESULT_BAD_RESPONSE, and no digits after the version -5.
int VANEProxyGetHttpResponseCode(int sock) {
    char line[kStatusLineSize];
    if (VANEProxyClientReadOneLine(sock, line, sizeof(line), kVaneProxyTimeLimitSec) < 0) {
        return -1;
    }
    PROXY_WARN("buf='%s'", line);
    // "HTTP/" one character "." one character, blanks, the decimal code.
    const char *p = line;
    auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    if (std::strncmp(p, "HTTP/", 5) != 0) {
        return PROXY_RESULT_BAD_RESPONSE;
    }
    p += 5;
    if (*p == '\0' || isBlank(*p) || p[1] != '.' || p[2] == '\0' || isBlank(p[2])) {
        return PROXY_RESULT_BAD_RESPONSE;
    }
    p += 3;
    while (isBlank(*p)) {
        ++p;
    }
    int code = 0;
    int digits = 0;
    // At most nine digits are taken, so the code stays below 10^9 and cannot overflow an int.
    while (*p >= '0' && *p <= '9' && digits < 9) {
        code = code * 10 + (*p - '0');
        ++p;
        ++digits;
    }
    return digits > 0 ? code : -5;
}

// Reads header lines until the empty line that ends the head, appends each Name: value pair to the
// list given by head and tail, and returns 0. Whitespace and the line end are trimmed first, and
// lines without a colon, or starting with one, are skipped. A read failure or more than
// kMaxHeaderLines lines gives -1; pairs already added stay in the list.
int VANEProxyClientParseHttpHeader(int sock, VANEProxyHttpHdrNode **head,
                                   VANEProxyHttpHdrNode **tail) {
    std::unique_ptr<char[]> line(new (std::nothrow) char[kHeaderLineSize]);
    if (!line) {
        PROXY_CRIT("Memory allocate failed");
        return -1;
    }
    for (int count = 0;; ++count) {
        if (count >= kMaxHeaderLines ||
            VANEProxyClientReadOneLine(sock, line.get(), kHeaderLineSize, kVaneProxyTimeLimitSec) <
                0) {
            PROXY_ERROR("Get http header error");
            return -1;
        }
        VANEProxyClientStrimWhiteSpace(line.get());
        if (line[0] == '\0') {
            return 0;
        }
        const char *colon = std::strchr(line.get(), ':');
        if (colon == nullptr || colon == line.get()) {
            continue;
        }
        const auto name =
            VANEProxyClientSubString(line.get(), 0, static_cast<size_t>(colon - line.get()));
        const char *value = colon + 1;
        // Only spaces after the colon are skipped; the value keeps any other leading character.
        while (*value == ' ') {
            ++value;
        }
        if (name) {
            VANEProxyClientHttpHdrListAdd(head, tail, name->c_str(), value);
        }
    }
}

// Discards a response body. With length 1 or more, it reads exactly that many bytes. With a length
// below 1, it reads up to and including the first CRLF CRLF, peeking first so nothing past it is
// consumed. Either way it returns -1 after kVaneProxyMaxDrainedBody bytes, on a failed wait, on
// six silent waits or on a receive error. If the buffer cannot be allocated, it returns
// PROXY_RESULT_NOT_BUILT.
int VANEProxyClientClearHttpContentByLength(int sock, int length, int timeLimitSec) {
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kDrainBufferSize]);
    if (!buffer) {
        PROXY_CRIT("Memory allocate failed");
        return PROXY_RESULT_NOT_BUILT;
    }
    static const char kEnd[] = "\r\n\r\n";
    int matched = 0; // bytes of kEnd seen so far, when the length is unknown
    long remaining = length;
    long drained = 0;
    int silent = 0;
    // Only the size of the proxy's body reaches the log, never its bytes.
    auto done = [&drained](int result) {
        PROXY_WARN("read_len=%ld", drained);
        return result;
    };
    for (;;) {
        // In fixed-length mode, the loop ends as soon as every announced byte has been read.
        if (length >= 1 && remaining <= 0) {
            return done(0);
        }
        if (drained >= kVaneProxyMaxDrainedBody) {
            PROXY_ERROR("The response body exceeds %ld bytes; not read further",
                        kVaneProxyMaxDrainedBody);
            return done(-1);
        }
        short revents = 0;
        const int rc = waitFor(sock, POLLIN, sliceMs(timeLimitSec), &revents);
        if (rc < 0) {
            PROXY_ERROR("select failed");
            return done(-1);
        }
        if (rc == 0) {
            PROXY_WARN("VANEProxyClientClearHttpContentByLength timeout");
            if (++silent >= kMaxSilentWaits) {
                PROXY_ERROR("Retry maximum times reached");
                return done(-1);
            }
            continue;
        }
        if ((revents & (POLLIN | POLLHUP)) == 0) {
            PROXY_ERROR("read fd not ready");
            return done(-1);
        }
        // One byte of the buffer stays unused. A read never goes past the drain cap or, in
        // fixed-length mode, past the bytes still owed: with 10 remaining, want is 10, not 4095.
        size_t want = std::min<size_t>(kDrainBufferSize - 1,
                                       static_cast<size_t>(kVaneProxyMaxDrainedBody - drained));
        if (length >= 1 && static_cast<size_t>(remaining) < want) {
            want = static_cast<size_t>(remaining);
        }
        if (length < 1) {
            // Only take bytes up to the end of the empty line: what follows
            // belongs to the next message.
            const ssize_t peeked = recv(sock, buffer.get(), want, MSG_PEEK);
            if (peeked > 0) {
                size_t i = 0;
                for (; i < static_cast<size_t>(peeked) && matched < 4; ++i) {
                    // After a mismatch, the match restarts at 1 if the byte is CR and at 0
                    // otherwise. Example: CR CR LF CR LF gives 1, 1, 2, 3, 4, so a doubled CR does
                    // not hide the ending. The scan stops right after the fourth matched byte, and
                    // matched carries over between reads because recv then takes exactly the i
                    // bytes scanned.
                    matched = buffer[i] == kEnd[matched] ? matched + 1 : (buffer[i] == '\r');
                }
                want = i;
            }
        }
        const ssize_t n = recv(sock, buffer.get(), want, 0);
        if (n <= 0) {
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            PROXY_ERROR("VANEProxyClientClearHttpContentByLength: recv failed");
            return done(-1);
        }
        drained += n;
        // In end-marker mode, the loop ends only once the consumed bytes complete the marker.
        if (length >= 1) {
            remaining -= n;
        } else if (matched == 4) {
            return done(0);
        }
    }
}

// Reads one whole response under a handshake deadline: the status code, then the headers into the
// list, then any body. The socket is left at the start of whatever the proxy sends next. Returns
// the status code or -1.
int VANEProxyClientReadHttpResponse(int sock, VANEProxyHttpHdrNode **head,
                                    VANEProxyHttpHdrNode **tail) {
    const VANEProxyHandshakeDeadline deadline(kVaneProxyTimeLimitSec);
    const int code = VANEProxyGetHttpResponseCode(sock);
    if (code < 0) {
        PROXY_ERROR("Get http response code failed, %d", code);
        return -1;
    }
    PROXY_WARN("Response code = %d", code);
    if (VANEProxyClientParseHttpHeader(sock, head, tail) < 0) {
        PROXY_ERROR("Pasing http header failed");
        return -1;
    }
    // A 407 usually carries a page; it must be gone before the next request.
    if (const auto length = VANEProxyClientHttpHdrListGetValByKey(*head, "Content-Length")) {
        // A Content-Length is clamped to the int range. A negative value puts the drain in
        // end-marker mode, and 0 skips draining.
        long value = std::strtol(length->c_str(), nullptr, 10);
        if (value != 0) {
            value = value > INT_MAX ? INT_MAX : (value < INT_MIN ? INT_MIN : value);
            VANEProxyClientClearHttpContentByLength(sock, static_cast<int>(value),
                                                    kVaneProxyTimeLimitSec);
        }
    } else if (VANEProxyClientHttpHdrListGetValByKey(*head, "Content-Type")) {
        // With no Content-Length but a Content-Type, the body is read up to its first CRLF CRLF.
        VANEProxyClientClearHttpContentByLength(sock, 0, kVaneProxyTimeLimitSec);
    }
    return code;
}

// Reads the proxy's reply to a CONNECT and settles the outcome. 200 gives 0, a status other than
// 407 gives PROXY_RESULT_BAD_RESPONSE, and a read failure gives -1. On a 407, the Basic type and
// any type without a case give PROXY_RESULT_AUTH_REQUIRED. The NTLM types pass the 407's headers
// to VANEProxyClientNTLMChallengeExchange on the same socket. Credentials are required unless
// authType is none, and the target host must be non-empty.
int VANEProxyClientHandleHttpResponse(int sock, int authType, const PROXY_TARGET_INFO *target,
                                      const VANE_PROXY_AUTH_DATA *auth) {
    if (authType != PROXY_AUTH_TYPE_NONE && auth == nullptr) {
        PROXY_ERROR("Invalid Parameter");
        return PROXY_RESULT_BAD_PARAMETER;
    }
    if (target == nullptr || target->host == nullptr || target->host[0] == '\0') {
        PROXY_ERROR("Invalid parameter");
        return PROXY_RESULT_BAD_PARAMETER;
    }
    // The header list lives for the whole call, so the NTLM exchange can read the challenge from
    // the 407's headers.
    VANEProxyHttpHdrList headers;
    const int code = VANEProxyClientReadHttpResponse(sock, &headers.head, &headers.tail);
    if (code < 0) {
        return -1;
    }
    if (code == 200) {
        PROXY_WARN("Connection establish OK");
        return 0;
    }
    if (code != 407) {
        PROXY_ERROR("Unhandled response code: %d", code);
        return PROXY_RESULT_BAD_RESPONSE;
    }
    switch (authType) {
    case PROXY_AUTH_TYPE_BASIC:
        PROXY_ERROR("Basic proxy auth failed, Not support basic auth?");
        return PROXY_RESULT_AUTH_REQUIRED;
    case PROXY_AUTH_TYPE_NTLMV1:
    case PROXY_AUTH_TYPE_NTLMV2:
        if (VANEProxyClientNTLMChallengeExchange(sock, headers.head, auth, target) == 0) {
            return 0;
        }
        PROXY_ERROR("NTLM auth failed");
        return PROXY_RESULT_AUTH_REFUSED;
    default:
        PROXY_ERROR("Peer proxy server need authentication");
        return PROXY_RESULT_AUTH_REQUIRED;
    }
}

// Handshake without credentials: sends the CONNECT head with its closing empty line and accepts
// only a 200. The auth record is only passed on, and any failure gives -1.
int VANEProxyClientHandleNoAuth(int sock, const VANE_PROXY_AUTH_DATA *auth,
                                const PROXY_TARGET_INFO *target) {
    if (target == nullptr || target->host == nullptr || target->host[0] == '\0') {
        PROXY_ERROR("Invalid parameter");
        return -1;
    }
    // Set before sending, so the send and the whole reply share one deadline and the guard inside
    // VANEProxyClientReadHttpResponse does nothing.
    const VANEProxyHandshakeDeadline deadline(kVaneProxyTimeLimitSec);
    const std::string request = VANEProxyClientConnectRequestHead(target) + "\r\n";
    if (VANEProxyClientPacketSend(sock, request.data(), request.size(), kVaneProxyTimeLimitSec) <
        0) {
        PROXY_ERROR("Send failed");
        PROXY_ERROR("Send proxy connect request failed");
        return -1;
    }
    if (VANEProxyClientHandleHttpResponse(sock, PROXY_AUTH_TYPE_NONE, target, auth) < 0) {
        PROXY_ERROR("Hanlde http response failed");
        return -1;
    }
    return 0;
}

// ---- The plain tunnel entry ------------------------------------------------

namespace {

typedef int (*AuthHandler)(int, const VANE_PROXY_AUTH_DATA *, const PROXY_TARGET_INFO *);

// One handshake the plain entry can run: its type, a name for the logs, and the function that runs
// it on a connected socket.
struct AuthControl {
    int type;
    const char *name;
    AuthHandler handler;
};

// Table order decides which tunnel automatic mode keeps: the first row, in this order, whose
// attempt succeeds. An explicit type runs the one row with that type; the automatic type has no
// row.
const AuthControl AuthControlList[] = {
    {PROXY_AUTH_TYPE_NONE, "NO Auth", VANEProxyClientHandleNoAuth},
    {PROXY_AUTH_TYPE_BASIC, "BASIC Auth", VANEProxyClientHandleBASICAuth},
    {PROXY_AUTH_TYPE_NTLMV1, "NTLMv1 Auth", VANEProxyClientHandleNTLMv1Auth},
    {PROXY_AUTH_TYPE_NTLMV2, "NTLMv2 Auth", VANEProxyClientHandleNTLMv2Auth},
};

// A failed shutdown is only logged; the descriptor is closed either way.
void closeSocket(int sock) {
    if (shutdown(sock, SHUT_RDWR) != 0) {
        PROXY_ERROR("shutdown error: %s", std::strerror(errno));
    }
    close(sock);
}

// TCP connection to the proxy for the plain entry; the socket or -1.
int connectProxyPhase1(const PROXY_SERVER_INFO *server) {
    // Resolves IPv4 addresses only and uses the first result. The proxy port is set afterwards
    // because getaddrinfo was given no service.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(server->host, nullptr, &hints, &found) != 0 || found == nullptr) {
        PROXY_ERROR("Proxy server could not be resolved.");
        return -1;
    }
    sockaddr_in address{};
    std::memcpy(&address, found->ai_addr, sizeof(address));
    freeaddrinfo(found);
    address.sin_port = htons(server->port);

    const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        return -1;
    }
    // Linger is on with a 1 s timeout. The socket is made non-blocking so that poll can bound the
    // connect, and it stays non-blocking after it is returned. The handshake's send and read loops
    // therefore treat would-block as a reason to poll again.
    const linger lingerOption{1, 1};
    const int on = 1;
    const int flags = fcntl(sock, F_GETFL, 0);
    if (setsockopt(sock, SOL_SOCKET, SO_LINGER, &lingerOption, sizeof(lingerOption)) != 0 ||
        flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0) {
        close(sock);
        return -1;
    }
    // TCP_NODELAY sends small writes, such as the request lines, without waiting to merge them.
    if (setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) {
        PROXY_ERROR("Turn on TCP_NODELAY failed:%s", std::strerror(errno));
        close(sock);
        return -1;
    }
    if (connect(sock, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0) {
        PROXY_WARN("Connect success");
        return sock;
    }
    // For a non-blocking connect, EINPROGRESS means the connect goes on in the background; any
    // other error ends the attempt.
    if (errno != EINPROGRESS) {
        PROXY_ERROR("Error in connection() %d - %s", errno, std::strerror(errno));
        close(sock);
        return -1;
    }
    // Waits in 2 s slices, scaled like the other waits, for the socket to become writable, then
    // reads SO_ERROR to tell whether the connect succeeded. Timeouts and interruptions count as
    // retries, and the sixth ends the attempt. This wait is not bounded by the handshake deadline,
    // which the handlers set only after connecting.
    for (int retry = 1;; ++retry) {
        pollfd pfd{sock, POLLOUT, 0};
        const auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(
            macsim::scaled(std::chrono::seconds(2)));
        const int rc = poll(&pfd, 1, static_cast<int>(slice.count()));
        if (rc > 0) {
            int error = 0;
            socklen_t length = sizeof(error);
            if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
                PROXY_ERROR("Error in connection() %d - %s", error, std::strerror(error));
                close(sock);
                return -1;
            }
            PROXY_WARN("Connect success");
            return sock;
        }
        if (rc == 0) {
            PROXY_WARN("Socket connect timeout");
        } else if (errno == EINTR) {
            PROXY_WARN("Select interrupt");
        } else {
            PROXY_ERROR("Error in connection() %d - %s", errno, std::strerror(errno));
            close(sock);
            return -1;
        }
        if (retry >= kMaxSilentWaits) {
            PROXY_ERROR("connect retry %d times and fail", retry);
            close(sock);
            return -1;
        }
    }
}

// Connects and runs the handshake of one table row; the socket or negative.
int HandleProxyAuthByProto(const PROXY_SERVER_INFO *server, const PROXY_TARGET_INFO *target,
                           const VANE_PROXY_AUTH_DATA *data, const AuthControl &row) {
    // Each call makes its own connection, so concurrent attempts never share a socket.
    const int sock = connectProxyPhase1(server);
    if (sock < 0) {
        PROXY_ERROR("Connect to proxy server phase1 failed");
        return -1;
    }
    const int rc = row.handler(sock, data, target);
    PROXY_WARN("auth process for %s return val %d", row.name, rc);
    // A failed handshake closes its socket here and becomes PROXY_RESULT_AUTH_REFUSED, so the
    // caller only ever owns sockets that completed a handshake.
    if (rc < 0) {
        PROXY_ERROR("authentication for (%d) fail", row.type);
        closeSocket(sock);
        return PROXY_RESULT_AUTH_REFUSED;
    }
    return sock;
}

} // namespace

// Opens a tunnel through the proxy and returns its connected socket, which the caller later passes
// to VANEProxyTunnelClose. Every record and string must be non-null; otherwise
// PROXY_RESULT_BAD_PARAMETER is returned before any connection. An explicit type runs its table
// row once. The automatic type runs every row at the same time and keeps the first success in
// table order.
int VANEProxyTunnelOpen(const PROXY_SERVER_INFO *server, const PROXY_TARGET_INFO *target,
                        const PROXY_AUTH_INFO *auth) {
    if (server == nullptr || target == nullptr || auth == nullptr || server->host == nullptr ||
        target->host == nullptr || auth->user_name == nullptr || auth->password == nullptr ||
        auth->domain == nullptr || auth->host == nullptr) {
        PROXY_ERROR("Bad parameter");
        return PROXY_RESULT_BAD_PARAMETER;
    }
    PROXY_INFO("UserName:%s", auth->user_name);
    // The password itself is never written; only a fixed mask is logged.
    PROXY_INFO("Password:%s", "********");
    PROXY_INFO("Domain:%s", auth->domain);
    PROXY_INFO("Host:%s", auth->host);
    // data holds the caller's pointers, not copies, so those strings must stay valid until the
    // call returns.
    VANE_PROXY_AUTH_DATA data;
    data.user_name = auth->user_name;
    data.password = auth->password;
    data.domain = auth->domain;
    data.host = auth->host;

    int result = PROXY_RESULT_AUTH_REQUIRED;
    if (auth->auth_type == PROXY_AUTH_TYPE_AUTO) {
        // One future per table row. Each attempt runs on its own thread with its own thread-local
        // deadline, so silent attempts end near the same time instead of adding up.
        std::future<int> attempts[std::size(AuthControlList)];
        for (size_t i = 0; i < std::size(AuthControlList); ++i) {
            const AuthControl &row = AuthControlList[i];
            PROXY_WARN("Try %s (%d), type = %d...", row.name, static_cast<int>(i), row.type);
            // The attempts read server, target, data and the rows concurrently. data lives on this
            // stack, so every future must be waited for before the function returns.
            attempts[i] = std::async(std::launch::async, HandleProxyAuthByProto, server, target,
                                     &data, std::cref(row));
        }
        result = -1;
        // Results are collected in table order, not completion order, and the loop never exits
        // early. So every attempt has finished and every extra socket is closed.
        for (size_t i = 0; i < std::size(AuthControlList); ++i) {
            const int sock = attempts[i].get();
            if (sock < 0) {
                continue;
            }
            const AuthControl &row = AuthControlList[i];
            PROXY_WARN("Try %s (%d) success", row.name, static_cast<int>(i));
            if (result < 0) {
                PROXY_WARN("Use %s (%d) as first result", row.name, static_cast<int>(i));
                result = sock;
            } else {
                PROXY_WARN("Discard %s (%d) as result and close socket %d", row.name,
                           static_cast<int>(i), sock);
                closeSocket(sock);
            }
        }
    } else {
        // A type with no row, such as 7, leaves result at its initial value, which the check below
        // reports as unsupported.
        for (const AuthControl &row : AuthControlList) {
            if (row.type == auth->auth_type) {
                result = HandleProxyAuthByProto(server, target, &data, row);
                break;
            }
        }
        if (result == PROXY_RESULT_AUTH_REQUIRED) {
            PROXY_ERROR("auth not support");
        }
    }
    // A negative result from either path is reported as PROXY_RESULT_AUTH_REFUSED.
    if (result < 0) {
        PROXY_ERROR("authentication for (%d) fail,ret = %d", static_cast<int>(auth->auth_type),
                    result);
        return PROXY_RESULT_AUTH_REFUSED;
    }
    return result;
}

void VANEProxyTunnelClose(int sock) {
    // Negative descriptors are ignored; otherwise the tunnel is shut down in both directions and
    // closed.
    if (sock >= 0) {
        closeSocket(sock);
    }
}

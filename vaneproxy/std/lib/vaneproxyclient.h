#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct VANEProxyHttpHdrNode;

// Results of the tunnel client's steps and handshakes: 0 or negative.
enum : int {
    PROXY_RESULT_OK = 0,
    PROXY_RESULT_IO_FAILED = -1,     // send or read failure, and any failure of Connect
    PROXY_RESULT_AUTH_REFUSED = -2,  // credentials refused, or a failed NTLM exchange
    PROXY_RESULT_AUTH_REQUIRED = -3, // the proxy asks for what the handshake does not give
    PROXY_RESULT_NOT_BUILT = -4,     // a message or buffer could not be made
    PROXY_RESULT_BAD_RESPONSE = -5,  // an unexpected status line or code
    PROXY_RESULT_BAD_PARAMETER = -6, // missing parameters
    PROXY_RESULT_LINE_TOO_LONG = -8, // a response line longer than the buffer
};

// How the tunnel client authenticates to the proxy.
enum __tag_PROXY_AUTH_TYPE : int {
    PROXY_AUTH_TYPE_NONE = 0,
    PROXY_AUTH_TYPE_BASIC = 1,
    PROXY_AUTH_TYPE_NTLMV1 = 2,
    PROXY_AUTH_TYPE_NTLMV2 = 3,
    PROXY_AUTH_TYPE_AUTO = 4, // try the four above at once
};
typedef __tag_PROXY_AUTH_TYPE PROXY_AUTH_TYPE;

// The proxy. The records are filled by the caller and only read by the client.
struct __tag_PROXY_SERVER_INFO {
    const char *host = nullptr; // IPv4 address or host name
    uint16_t port = 0;
};
typedef __tag_PROXY_SERVER_INFO PROXY_SERVER_INFO;

// The far end of the tunnel.
struct __tag_PROXY_TARGET_INFO {
    const char *host = nullptr; // host name, IPv4 or IPv6 address
    uint16_t port = 0;
};
typedef __tag_PROXY_TARGET_INFO PROXY_TARGET_INFO;

// Credentials; user name and password are null when none are configured.
struct __tag_PROXY_AUTH_INFO {
    const char *user_name = nullptr;
    const char *password = nullptr;
    const char *domain = nullptr;
    const char *host = nullptr; // workstation name for NTLM
    __tag_PROXY_AUTH_TYPE auth_type = PROXY_AUTH_TYPE_NONE;
};
typedef __tag_PROXY_AUTH_INFO PROXY_AUTH_INFO;

// What one handshake works on: the four texts of the credential record and
// the flags the NTLM handshakes set before they start.
struct __tag_VANE_PROXY_AUTH_DATA {
    const char *user_name = nullptr;
    const char *password = nullptr;
    const char *domain = nullptr;
    const char *host = nullptr;
    int ntlm_v2 = 0;
    int nt_response = 0;
    int lm_response = 0;
};
typedef __tag_VANE_PROXY_AUTH_DATA VANE_PROXY_AUTH_DATA;

// Every time limit the library passes to the functions below.
constexpr int kVaneProxyTimeLimitSec = 10;
// The most of a response body the client reads to throw it away.
constexpr long kVaneProxyMaxDrainedBody = 64 * 1024;

// One overall deadline (the time limit after HALCYRA_TIME_SCALE) for every
// wait of a handshake on this thread, however the proxy paces its bytes: a
// proxy that drips a byte per wait would otherwise never run out of waits.
// Nested guards keep the outermost deadline.
class VANEProxyHandshakeDeadline {
public:
    explicit VANEProxyHandshakeDeadline(int timeLimitSec);
    ~VANEProxyHandshakeDeadline();
    VANEProxyHandshakeDeadline(const VANEProxyHandshakeDeadline &) = delete;
    VANEProxyHandshakeDeadline &operator=(const VANEProxyHandshakeDeadline &) = delete;

private:
    bool m_outermost;
};

// The start of every CONNECT request, up to and without the empty line. An
// IPv6 target is written in brackets.
std::string VANEProxyClientConnectRequestHead(const PROXY_TARGET_INFO *target);

// Handshake without authentication; 0 or -1.
int VANEProxyClientHandleNoAuth(int sock, const VANE_PROXY_AUTH_DATA *auth,
                                const PROXY_TARGET_INFO *target);

// Reads and judges one response: 0 tunnel open; -1 read failure; -2 failed
// NTLM exchange; -3 the proxy wants authentication this type does not give;
// -5 unexpected status; -6 bad parameters.
int VANEProxyClientHandleHttpResponse(int sock, int authType, const PROXY_TARGET_INFO *target,
                                      const VANE_PROXY_AUTH_DATA *auth);

// Reads status line, headers and body of one response into headers. The
// status code, or -1 (status line), -5 (no code), -7 (headers).
int VANEProxyClientReadHttpResponse(int sock, VANEProxyHttpHdrNode **head,
                                    VANEProxyHttpHdrNode **tail);

// The status code of the next line; -1 when no line was read, -5 without a code.
int VANEProxyGetHttpResponseCode(int sock);

// Reads header lines up to the empty line into the list; 0 or -1.
int VANEProxyClientParseHttpHeader(int sock, VANEProxyHttpHdrNode **head,
                                   VANEProxyHttpHdrNode **tail);

// Sends all bytes; 0 or -1.
int VANEProxyClientPacketSend(int sock, const char *bytes, size_t length, int timeLimitSec);

// One line including its line feed, NUL-terminated: its length, -8 when the
// buffer filled up first, -1 on failure.
int VANEProxyClientReadOneLine(int sock, char *buffer, int size, int timeLimitSec);

// Reads and drops a body of length bytes, or up to an empty line when length
// is below 1; 0, -1 on failure, -4 without memory.
int VANEProxyClientClearHttpContentByLength(int sock, int length, int timeLimitSec);

// Plain tunnel entry: the connected socket, -6 for missing records or texts,
// -2 when no tunnel was made.
int VANEProxyTunnelOpen(const PROXY_SERVER_INFO *server, const PROXY_TARGET_INFO *target,
                        const PROXY_AUTH_INFO *auth);
void VANEProxyTunnelClose(int sock);

/*
 * Opens a TCP tunnel through an HTTP proxy for one ProxyClient. Connect checks the caller's server
 * and target records, connects to the proxy on a non-blocking socket with a polled time limit, and
 * then passes the socket to the handshake routine for the chosen authentication type. In automatic
 * mode it instead runs four inner clients at once, one per type. It keeps the socket of the first
 * success in list order and lets the other clients close theirs. The client owns the socket until
 * Handover moves it out; Close and the destructor release any socket it still holds.
 */
#include "vaneproxy/std/lib/vaneproxyclient_cpp.h"

#include "macsim/clock.h"
#include "vaneproxy/std/lib/vaneproxyclient_auth.h"
#include "vaneproxy/std/lib/vaneproxyclient_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>

namespace VaneProxy {

namespace {

// One attempt of the automatic mode.
struct AuthThreadInfo {
    // Lives on the heap so the reference captured by its worker thread stays valid until the
    // attempt is reset, which happens only after its future has been read.
    ProxyClient client;
    std::future<int> future;
    int result = -1;
};

// One poll wait of 0.8 s before macsim::scaled is applied; each wait that times out also takes
// this amount off the connect budget.
constexpr long kConnectStepUs = 800000;

} // namespace

ProxyClient::ProxyClient()
    : m_authType(PROXY_AUTH_TYPE_NONE), m_server(nullptr), m_target(nullptr), m_auth(nullptr),
      m_socket(-1) {}

ProxyClient::~ProxyClient() {
    Close();
}

void ProxyClient::SetInfo(const PROXY_SERVER_INFO *server, const PROXY_TARGET_INFO *target,
                          const PROXY_AUTH_INFO *auth) {
    m_server = server;
    m_target = target;
    m_auth = auth;
    m_authType = auth != nullptr ? auth->auth_type : PROXY_AUTH_TYPE_NONE;
}

// The caller now owns the descriptor, so Close and the destructor leave it alone; the result is -1
// when no socket is held.
int ProxyClient::Handover() {
    const int sock = m_socket;
    m_socket = -1;
    return sock;
}

void ProxyClient::Close() {
    if (m_socket < 0) {
        return;
    }
    if (shutdown(m_socket, SHUT_RDWR) != 0) {
        PROXY_ERROR("shutdown error %s", std::strerror(errno));
    }
    close(m_socket);
    m_socket = -1;
}

int ProxyClient::CheckParameters() {
    if (m_server == nullptr) {
        PROXY_ERROR("proxy not set");
        return -1;
    }
    if (m_server->host == nullptr || m_server->host[0] == '\0') {
        PROXY_ERROR("proxy ip is not set");
        return -1;
    }
    if (m_server->port == 0) {
        PROXY_ERROR("proxy port is not valid: '%u'", static_cast<unsigned>(m_server->port));
        return -1;
    }
    if (m_target == nullptr) {
        PROXY_ERROR("target not set");
        return -1;
    }
    if (m_target->host == nullptr || m_target->host[0] == '\0') {
        PROXY_ERROR("target ip is not set");
        return -1;
    }
    if (m_target->port == 0) {
        PROXY_ERROR("target port is not valid: '%u'", static_cast<unsigned>(m_target->port));
        return -1;
    }
    return 0;
}

int ProxyClient::Connect() {
    if (CheckParameters() != 0) {
        return -1;
    }
    // Drops any socket left from an earlier call, including one kept after a failed handshake, so
    // each Connect starts on a fresh connection.
    Close();
    // The inner clients of auto mode have a concrete type, so they never come back to this branch.
    if (m_authType == PROXY_AUTH_TYPE_AUTO) {
        return HandleAutoAuth();
    }
    if (ConnectToProxy(kVaneProxyTimeLimitSec) != 0) {
        PROXY_ERROR("Failed to establish a connection to proxy");
        return -1;
    }
    // Only the four text fields are copied; with no credential record the structure is passed on
    // as constructed.
    VANE_PROXY_AUTH_DATA data;
    if (m_auth != nullptr) {
        data.user_name = m_auth->user_name;
        data.password = m_auth->password;
        data.domain = m_auth->domain;
        data.host = m_auth->host;
    }
    int rc = 0;
    switch (m_authType) {
    case PROXY_AUTH_TYPE_NONE:
        rc = VANEProxyClientHandleNoAuth(m_socket, &data, m_target);
        break;
    case PROXY_AUTH_TYPE_BASIC:
        rc = VANEProxyClientHandleBASICAuth(m_socket, &data, m_target);
        break;
    case PROXY_AUTH_TYPE_NTLMV1:
        rc = VANEProxyClientHandleNTLMv1Auth(m_socket, &data, m_target);
        break;
    case PROXY_AUTH_TYPE_NTLMV2:
        rc = VANEProxyClientHandleNTLMv2Auth(m_socket, &data, m_target);
        break;
    default:
        PROXY_ERROR("Invalid auth type: %d", m_authType);
        return -1;
    }
    // Every negative handshake code becomes -1; the socket stays in m_socket until the next
    // Connect, Close or destruction.
    if (rc < 0) {
        PROXY_ERROR("Auth failed; rc='%d'; auth_type = '%d'", rc, m_authType);
        return -1;
    }
    return 0;
}

int ProxyClient::ConnectToProxy(int timeLimitSec) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    // Only IPv4 is requested and only the first result is used; no service is given, so the port
    // comes from the server record below.
    if (getaddrinfo(m_server->host, nullptr, &hints, &found) != 0 || found == nullptr) {
        PROXY_ERROR("getaddrinfo failed");
        return -1;
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(found, freeaddrinfo);
    if (found->ai_addr == nullptr || found->ai_family != AF_INET) {
        PROXY_ERROR("Failed to resolve proxy");
        return -1;
    }
    sockaddr_in address{};
    std::memcpy(&address, found->ai_addr, sizeof(address));
    address.sin_port = htons(m_server->port);

    if (CreateSocket() != 0) {
        PROXY_ERROR("Failed to create socket");
        return -1;
    }
    if (DoConnect(reinterpret_cast<const sockaddr *>(&address), sizeof(address), timeLimitSec) !=
        0) {
        PROXY_ERROR("Failed to DoConnect()");
        return -1;
    }
    return 0;
}

int ProxyClient::CreateSocket() {
    m_socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_socket < 0) {
        PROXY_ERROR("Cannot create proxy socket");
        return -1;
    }
    // Linger on with a one-second timeout: close waits at most about a second for unsent data.
    const linger lingerOption{1, 1};
    if (setsockopt(m_socket, SOL_SOCKET, SO_LINGER, &lingerOption, sizeof(lingerOption)) != 0) {
        PROXY_ERROR("Set linger failed");
        return -1;
    }
    const int flags = fcntl(m_socket, F_GETFL, 0);
    // Non-blocking lets connect return EINPROGRESS, so DoConnect can bound the wait with poll.
    if (flags < 0 || fcntl(m_socket, F_SETFL, flags | O_NONBLOCK) != 0) {
        PROXY_ERROR("Set non-blocking failed");
        return -1;
    }
    return 0;
}

int ProxyClient::DoConnect(const sockaddr *address, socklen_t addressLength, int timeLimitSec) {
    if (connect(m_socket, address, addressLength) == 0) {
        return 0;
    }
    if (errno != EINPROGRESS) {
        PROXY_ERROR("Failed to connect '%d'", errno);
        return -1;
    }
    // Budget in microseconds. Example: 3 s gives 3,000,000; timeouts leave 2,200,000, then
    // 1,400,000, then 600,000, and the fourth timeout fails because 600,000 is below 800,000, so
    // there are at most four waits.
    long budgetUs = static_cast<long>(timeLimitSec) * 1000000L;
    const auto step = std::chrono::duration_cast<std::chrono::milliseconds>(
        macsim::scaled(std::chrono::microseconds(kConnectStepUs)));
    for (;;) {
        pollfd pfd{m_socket, POLLOUT, 0};
        const int rc = poll(&pfd, 1, static_cast<int>(step.count()));
        if (rc < 0) {
            if (errno == EINTR) {
                continue;
            }
            PROXY_ERROR("Select failed");
            return -1;
        }
        if (rc == 0) {
            if (budgetUs < kConnectStepUs) {
                PROXY_ERROR("Select timed out");
                return -1;
            }
            budgetUs -= kConnectStepUs;
            continue;
        }
        // Writable only means the connect finished; SO_ERROR tells whether it succeeded.
        int error = 0;
        socklen_t length = sizeof(error);
        if (getsockopt(m_socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
            PROXY_ERROR("Failed to getsockopt for SO_ERROR");
            return -1;
        }
        if (error != 0) {
            PROXY_ERROR("Select failed since SO_ERROR = '%d'", error);
            return -1;
        }
        return 0;
    }
}

int ProxyClient::HandleAutoAuth() {
    PROXY_INFO("ProxyClient::HandleAutoAuth entering");
    static const int kTypes[] = {PROXY_AUTH_TYPE_NONE, PROXY_AUTH_TYPE_BASIC,
                                 PROXY_AUTH_TYPE_NTLMV1, PROXY_AUTH_TYPE_NTLMV2};
    std::unique_ptr<AuthThreadInfo> attempts[4];
    // Each inner client shares the caller's read-only records and runs Connect on its own thread,
    // so all four connections and handshakes run at once.
    for (int i = 0; i < 4; ++i) {
        attempts[i].reset(new AuthThreadInfo);
        ProxyClient &client = attempts[i]->client;
        client.m_server = m_server;
        client.m_target = m_target;
        client.m_auth = m_auth;
        client.m_authType = kTypes[i];
        attempts[i]->future =
            std::async(std::launch::async, [&client] { return client.Connect(); });
    }
    bool taken = false;
    // Futures are read in list order, so the winner is the first success among none, basic, NTLMv1
    // and NTLMv2, not the first to finish. Example: if basic and NTLMv2 both succeed, basic is
    // kept and NTLMv2 is closed. Every thread is joined before the method returns.
    for (int i = 0; i < 4; ++i) {
        AuthThreadInfo &attempt = *attempts[i];
        attempt.result = attempt.future.get();
        if (attempt.result < 0) {
            PROXY_INFO("Connect fail for auth type '%d'", kTypes[i]);
        } else if (!taken) {
            PROXY_INFO("Use proxy auth '%d' as result", kTypes[i]);
            // Handover leaves the attempt's client without a socket, so the reset below does not
            // close the one taken.
            m_socket = attempt.client.Handover();
            taken = true;
        } else {
            PROXY_INFO("Discard proxy auth '%d'", kTypes[i]);
        }
        attempts[i].reset(); // closes a socket that was not taken
    }
    return taken ? 0 : -1;
}

} // namespace VaneProxy

/*
 * Finds an address at which the backup server answers the user's input by running stages in order,
 * each turning the input into candidates and testing them all at once. StageManager::Go stops at
 * the first stage that calls SetResult. A stage with no candidates returns without touching the
 * error, so the ERR_INVALID_INPUT preset at the start survives only when no stage got as far as
 * testing. Candidates come from IP-literal parsing, a lookup of dotted names, or a lookup of any
 * name. Each is tested by a worker from CreateTestWorker under an AutoConnectManager, ranked by
 * GetConnectionModeRank with the last known IP put first. FindConnection builds the stages afresh
 * on each call and copies the manager's result out.
 */
#include "lib/connection/std/connection_finder.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/lib/log/logger.h"
#include "lib/connection/std/test_connection_worker.h"
#include "lib/utils/aborter.h"
#include "libvanecat/lib/utils/net.h"

namespace {

const char kComponent[] = "conn_finder";
// Used when the input carries no port text, and for a literal also when the parsed port is below
// 1.
const uint32_t kDefaultPort = 5510;

typedef std::vector<ConnectionFinder::Connection> ConnectionList;

void addCandidate(ConnectionList &list, const std::string &ip, uint32_t port,
                  ConnectMethod method) {
    VANE_LOG(DEBUG, kComponent, "add %s:%u to test", ip.c_str(), port);
    ConnectionFinder::Connection candidate;
    candidate.ip = ip;
    candidate.port = port;
    candidate.method = method;
    list.push_back(candidate);
}

// The flag is true in every call of this system; false would mark the
// candidate as reached through the relay service.
ConnectMethod literalMethod(bool local, bool direct) {
    ConnectMethod method = local ? CONNECT_METHOD_LAN : CONNECT_METHOD_WAN;
    if (!direct) {
        SetLinkwarp(method);
    }
    return method;
}

// A parsed IP literal as a candidate, at the port it names or else the default.
void addLiteral(ConnectionList &list, const char *ip, bool local, int port, uint32_t defaultPort,
                bool direct) {
    if (local) {
        VANE_LOG(DEBUG, kComponent, "ip '%s' is recognized as a local address", ip);
    } else {
        VANE_LOG(DEBUG, kComponent, "ip '%s' is recognized as a global address", ip);
    }
    addCandidate(list, ip, port >= 1 ? static_cast<uint32_t>(port) : defaultPort,
                 literalMethod(local, direct));
}

// Returns -1 without touching the list when the text is no IPv4 literal. The candidate is rebuilt
// from the parsed octets, so it holds the bare dotted form with any port suffix removed.
int ResolveIPv4(const std::string &text, uint32_t defaultPort, bool direct, ConnectionList &list) {
    unsigned int octets[4];
    int port = -1;
    if (cat::Net::ParseIPv4(text.c_str(), octets, &port) != 0) {
        VANE_LOG(INFO, kComponent, "ip '%s' is not a IPv4 address", text.c_str());
        return -1;
    }
    char ip[32];
    std::snprintf(ip, sizeof(ip), "%u.%u.%u.%u", octets[0], octets[1], octets[2], octets[3]);
    addLiteral(list, ip, cat::Net::IsLocalAddressv4(octets), port, defaultPort, direct);
    return 0;
}

int ResolveIPv6(const std::string &text, uint32_t defaultPort, bool direct, ConnectionList &list) {
    unsigned int groups[8];
    int port = -1;
    if (cat::Net::ParseIPv6(text.c_str(), groups, &port) != 0) {
        VANE_LOG(DEBUG, kComponent, "ip '%s' is not a IPv6 address", text.c_str());
        return -1;
    }
    char ip[64];
    // Eight unpadded hex groups with no '::' shortening; groups fe80,0,0,0,0,0,0,1 give
    // "fe80:0:0:0:0:0:0:1".
    std::snprintf(ip, sizeof(ip), "%x:%x:%x:%x:%x:%x:%x:%x", groups[0], groups[1], groups[2],
                  groups[3], groups[4], groups[5], groups[6], groups[7]);
    addLiteral(list, ip, cat::Net::IsLocalAddressv6(groups), port, defaultPort, direct);
    return 0;
}

// Adds one candidate per IPv4 or IPv6 address the resolver returns, all with the same port and
// method. Returns -1 only when the lookup itself fails, so 0 may come with nothing added.
int ResolveName(const std::string &name, uint32_t port, ConnectMethod kind, ConnectionList &list) {
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo returns each address once per socket type; SOCK_STREAM
    // keeps one entry per address.
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *found = nullptr;
    // Cleared first so that the errno logged on failure belongs to this lookup; gai_strerror alone
    // says nothing about a system error.
    errno = 0;
    int rc = getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (rc != 0) {
        int err = errno;
        VANE_LOG(DEBUG, kComponent, "getaddrinfo(%s): %s (%d), %s (%d)", name.c_str(),
                 gai_strerror(rc), rc, std::strerror(err), err);
        return -1;
    }
    // Entries of other families, and addresses inet_ntop cannot print, are skipped rather than
    // failing the whole lookup.
    for (struct addrinfo *entry = found; entry != nullptr; entry = entry->ai_next) {
        char text[INET6_ADDRSTRLEN];
        if (entry->ai_family == AF_INET) {
            const struct sockaddr_in *address =
                reinterpret_cast<const struct sockaddr_in *>(entry->ai_addr);
            if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text)) == nullptr) {
                VANE_LOG(ERROR, kComponent, "inet_ntop failed. (IPv4) (skipping) ");
                continue;
            }
        } else if (entry->ai_family == AF_INET6) {
            const struct sockaddr_in6 *address =
                reinterpret_cast<const struct sockaddr_in6 *>(entry->ai_addr);
            if (inet_ntop(AF_INET6, &address->sin6_addr, text, sizeof(text)) == nullptr) {
                VANE_LOG(ERROR, kComponent, "inet_ntop failed. (IPv6) (skipping) ");
                continue;
            }
        } else {
            continue;
        }
        VANE_LOG(DEBUG, kComponent, "resolve %s -> %s with port %u", name.c_str(), text, port);
        ConnectionFinder::Connection candidate;
        candidate.ip = text;
        candidate.port = port;
        candidate.method = kind;
        list.push_back(candidate);
    }
    freeaddrinfo(found);
    return 0;
}

// GetNameAndPort, logging an input it cannot split.
int splitNameAndPort(const std::string &address, std::string &name, uint32_t &port) {
    if (GetNameAndPort(address, name, port) != 0) {
        VANE_LOG(DEBUG, kComponent, "try domain name: not a valid domain name (%s)",
                 address.c_str());
        return -1;
    }
    return 0;
}

// Only names holding a dot are looked up here, so "localhost" or a bare host name is left to the
// StageTryLocalResolve stage.
int TryDomainName(const std::string &address, ConnectionList &list) {
    std::string name;
    uint32_t port = kDefaultPort;
    if (splitNameAndPort(address, name, port) != 0) {
        return -1;
    }
    if (name.find('.') == std::string::npos) {
        VANE_LOG(DEBUG, kComponent, "try domain name: the name is not a domain name (%s)",
                 address.c_str());
        return -1;
    }
    return ResolveName(name, port, CONNECT_METHOD_DN, list);
}

// Both literal parsers run, and each one that parses adds its candidate; the name lookup runs only
// when neither parses. Returns -1 when nothing was added, which the stage takes as nothing to
// test.
int GetConnectionList(const std::string &address, ConnectionList &list) {
    list.clear();
    bool isIPv4 = ResolveIPv4(address, kDefaultPort, true, list) == 0;
    bool isIPv6 = ResolveIPv6(address, kDefaultPort, true, list) == 0;
    if (!isIPv4 && !isIPv6) {
        TryDomainName(address, list);
    }
    return list.empty() ? -1 : 0;
}

// Unlike TryDomainName, any text passes to the resolver, dotted or not, and an IP literal comes
// back from getaddrinfo as that same address.
int TryResolvableName(const std::string &address, ConnectionList &list) {
    list.clear();
    std::string name;
    uint32_t port = kDefaultPort;
    if (splitNameAndPort(address, name, port) != 0) {
        return -1;
    }
    ResolveName(name, port, CONNECT_METHOD_DN, list);
    return list.empty() ? -1 : 0;
}

// A proxy counts only when it is switched on and has an address; otherwise candidates are tested
// directly and nothing is marked as proxied.
bool isUsableProxy(const ProxyInfo *proxy) {
    return proxy != nullptr && proxy->use_proxy && !proxy->proxy_ip.empty();
}

// The proxy settings for one authentication type of the fan-out. Basic puts
// the password on the wire in the clear, so it carries the credentials only
// where the user's own settings would send them that way anyway (Basic, or
// automatic, which tries Basic too).
ProxyInfo proxyForAuthType(const ProxyInfo &configured, ProxyInfo::AuthType type) {
    ProxyInfo proxy = configured;
    proxy.auth_type = type;
    // AUTH_AUTO and AUTH_BASIC count as sending Basic. With NTLMV2 configured, the Basic test goes
    // out with active_auth off and no user name or password, while the NONE and NTLM tests keep
    // the credentials.
    bool userSendsBasic = configured.auth_type != ProxyInfo::AUTH_NONE &&
                          configured.auth_type != ProxyInfo::AUTH_NTLMV1 &&
                          configured.auth_type != ProxyInfo::AUTH_NTLMV2;
    if (type == ProxyInfo::AUTH_BASIC && !userSendsBasic) {
        proxy.active_auth = false;
        proxy.user_name.clear();
        proxy.password.clear();
    }
    return proxy;
}

} // namespace

int GetNameAndPort(const std::string &input, std::string &name, uint32_t &port) {
    // The last ':' splits, so only the text after it can be the port.
    std::string::size_type colon = input.rfind(':');
    if (colon == std::string::npos) {
        name = input;
        return 0;
    }
    std::string portText = input.substr(colon + 1);
    uint32_t value = 0;
    for (char c : portText) {
        // A value that does not fit a TCP port would wrap around to another port.
        if (c < '0' || c > '9' || (value = value * 10 + static_cast<uint32_t>(c - '0')) > 65535) {
            VANE_LOG(ERROR, kComponent, "invalid port: %s", portText.c_str());
            return -1;
        }
    }
    // Name and port are written only once the whole port text is valid, so a failed call leaves
    // both untouched.
    name = input.substr(0, colon);
    // An empty port text, as in "host:", keeps the caller's port.
    if (!portText.empty()) {
        port = value;
    }
    return 0;
}

int ConnectionFinder::StageBase::TestConnectionList(const std::vector<Connection> &list,
                                                    const std::string &token,
                                                    const ProxyInfo *proxy) {
    ConnectionFinder *finder = m_manager->Finder();
    AutoConnectManager manager;
    for (const Connection &candidate : list) {
        ConnectMethod method = candidate.method;
        bool throughProxy = isUsableProxy(proxy);
        if (throughProxy) {
            // Marks the method as proxied; SetResult later reads this flag off the winning method
            // to decide whether the result names the proxy.
            SetProxyConnect(method);
        }
        // The last known IP gets priority 0, ahead of every ranked method, whatever its method.
        int priority = candidate.ip == m_lastIp ? 0 : GetConnectionModeRank(method);
        if (throughProxy) {
            // Four tests per candidate, one per authentication type, all racing together; n
            // candidates make 4n workers.
            const ProxyInfo::AuthType types[] = {ProxyInfo::AUTH_NONE, ProxyInfo::AUTH_BASIC,
                                                 ProxyInfo::AUTH_NTLMV1, ProxyInfo::AUTH_NTLMV2};
            for (ProxyInfo::AuthType type : types) {
                // typed is a loop local; the default worker copies the proxy in its constructor,
                // so the pointer need not outlive this call.
                ProxyInfo typed = proxyForAuthType(*proxy, type);
                AutoConnectWorker *worker =
                    finder->CreateTestWorker(candidate.ip, candidate.port, token, method, &typed);
                worker->SetPriority(priority);
                manager.AddTest(worker);
            }
        } else {
            // Here proxy is null or unusable and is passed on unchanged.
            AutoConnectWorker *worker =
                finder->CreateTestWorker(candidate.ip, candidate.port, token, method, proxy);
            worker->SetPriority(priority);
            manager.AddTest(worker);
        }
    }
    // TestConnection fills the stage manager's shared result, which SetResult then logs and
    // FindConnection copies out.
    manager.SetAborter(m_aborter);
    return manager.TestConnection(m_manager->Result()) == 0 ? 0 : -1;
}

void ConnectionFinder::StageBase::TestAndRecord(const std::vector<Connection> &list,
                                                const std::string &address,
                                                const ProxyInfo *proxy) {
    // The empty token keeps any session token off the candidates' channels.
    if (TestConnectionList(list, "", proxy) != 0) {
        // Overwrites the ERR_INVALID_INPUT preset by StageManager::Go; later stages that find
        // nothing leave ERR_NO_ANSWER standing.
        m_manager->Finder()->SetError(ERR_NO_ANSWER,
                                      "Failed to connect to server address: " + address);
        m_manager->SetSucceeded(false);
        return;
    }
    m_manager->SetResult("", proxy);
}

void ConnectionFinder::StageTryAsIpOrDomainName::Go() {
    ConnectionList list;
    // No candidates means returning without touching the error or the success flag, so the manager
    // moves on to the next stage.
    if (GetConnectionList(m_address, list) != 0) {
        return;
    }
    TestAndRecord(list, m_address, m_proxy);
}

void ConnectionFinder::StageTryLocalResolve::Go() {
    ConnectionList list;
    if (TryResolvableName(m_address, list) != 0) {
        return;
    }
    TestAndRecord(list, m_address, m_proxy);
}

int ConnectionFinder::StageManager::Go() {
    // Preset so that a run in which no stage finds anything to test ends with this error.
    m_finder->SetError(ERR_INVALID_INPUT, "Input is invalid or cannot be resolved");
    m_succeeded = false;
    for (std::unique_ptr<StageBase> &stage : m_stages) {
        // Manager, aborter and last IP reach each stage only just before it runs, so values set on
        // the manager after AddStage still apply.
        stage->SetManager(this);
        stage->SetAborter(m_aborter);
        stage->SetLastKnownIp(m_lastIp);
        stage->Go();
        // Success is checked before abort, so a stage that succeeded is kept even if an abort
        // arrived meanwhile.
        if (m_succeeded) {
            VANE_LOG(DEBUG, kComponent, "A stage is succeeded, early-stopping");
            break;
        }
        // Abort is seen here only between stages; within a stage, the aborter works through the
        // test manager.
        if (m_aborter != nullptr && m_aborter->ShouldAbort()) {
            VANE_LOG(INFO, kComponent, "Connection finder is aborted");
            m_finder->SetError(ERR_ABORTED, "Interrupted");
            m_succeeded = false;
            return -1;
        }
    }
    return m_succeeded ? 0 : -1;
}

void ConnectionFinder::StageManager::SetResult(const std::string &serverId,
                                               const ProxyInfo *proxy) {
    VANE_LOG(DEBUG, kComponent, "connect to %s with port %u, method = %x", m_result.ip.c_str(),
             static_cast<unsigned>(m_result.port), m_result.method);
    bool throughProxy = IsProxyConnect(m_result.method) && proxy != nullptr;
    if (throughProxy) {
        VANE_LOG(DEBUG, kComponent,
                 "    through proxy %s with port %u, username = %s, domain "
                 "= %s",
                 proxy->proxy_ip.c_str(), static_cast<unsigned>(proxy->proxy_port),
                 proxy->user_name.c_str(), proxy->domain.c_str());
    }
    m_finder->m_serverId = serverId;
    // Only a result reached through the proxy names it: a stage handed a
    // switched-off proxy tested directly, and the link must stay direct.
    if (throughProxy) {
        m_finder->m_resultProxy = *proxy;
        // The stored settings name this explicit proxy, switched on, and not the system proxy.
        m_finder->m_resultProxy.use_proxy = true;
        m_finder->m_resultProxy.use_sys_proxy = false;
    } else {
        m_finder->m_resultProxy = ProxyInfo();
    }
    // Clears any ERR_NO_ANSWER left by an earlier stage that failed.
    m_finder->SetError(ERR_NONE, "");
    m_succeeded = true;
}

// StageManager's constructor only stores the pointer, so passing this during construction reads
// nothing from the unfinished object.
ConnectionFinder::ConnectionFinder() : m_stageManager(this) {}

ConnectionFinder::~ConnectionFinder() = default;

void ConnectionFinder::SetProxy(const ProxyInfo &proxy) {
    m_proxy.reset(new ProxyInfo(proxy));
}

void ConnectionFinder::ClearProxy() {
    m_proxy.reset();
}

void ConnectionFinder::ClearError() {
    SetError(ERR_NONE, "");
}

void ConnectionFinder::ClearResult() {
    m_resultProxy = ProxyInfo();
    m_serverId.clear();
    ClearError();
}

void ConnectionFinder::SetError(Error error, const std::string &message) {
    m_lastError = error;
    m_lastErrorMessage = message;
}

int ConnectionFinder::FindConnection(const std::string &address, const std::string &lastIp,
                                     Connection &result) {
    // Resets the result proxy, server id and error of any earlier search.
    ClearResult();
    m_stageManager.SetAborter(m_aborter);
    m_stageManager.SetLastKnownIp(lastIp);
    m_stageManager.ClearStages();
    // Reset so that a failed search copies out an empty connection.
    m_stageManager.Result() = AutoConnectResult();

    // The stages keep this raw pointer, so m_proxy must not change while Go runs.
    const ProxyInfo *proxy = m_proxy.get();
    m_stageManager.AddStage(
        std::unique_ptr<StageBase>(new StageTryAsIpOrDomainName(address, proxy)));
    m_stageManager.AddStage(std::unique_ptr<StageBase>(new StageTryLocalResolve(address, proxy)));
    // With a usable proxy the order is literal or domain via the proxy, resolver via the proxy,
    // then both again directly. Otherwise only the first two run, holding the configured but
    // unusable proxy.
    if (isUsableProxy(proxy)) {
        m_stageManager.AddStage(
            std::unique_ptr<StageBase>(new StageTryAsIpOrDomainName(address, nullptr)));
        m_stageManager.AddStage(
            std::unique_ptr<StageBase>(new StageTryLocalResolve(address, nullptr)));
    }

    int rc = m_stageManager.Go();
    const AutoConnectResult &found = m_stageManager.Result();
    result.ip = found.ip;
    result.port = static_cast<uint32_t>(found.port);
    result.method = found.method;
    return rc == 0 ? 0 : -1;
}

// The checks go from the largest rank down, so a method matching several predicates gets the
// largest of their ranks.
int ConnectionFinder::GetConnectionModeRank(ConnectMethod method) {
    if (IsRelayConnect(method)) {
        return 0x1000;
    }
    if (IsHolePunchConnect(method)) {
        return 0x800;
    }
    if (IsWANConnect(method) || IsDNConnect(method)) {
        return 0x400;
    }
    if (IsLANConnect(method)) {
        return 0x200;
    }
    return 0;
}

// For a = WAN (0x400) and b = LAN (0x200), rankB < rankA, so the result is 1.
int ConnectionFinder::IsConnectionBetter(ConnectMethod a, ConnectMethod b) {
    int rankA = GetConnectionModeRank(a);
    int rankB = GetConnectionModeRank(b);
    if (rankB < rankA) {
        return 1;
    }
    return rankB > rankA ? -1 : 0;
}

AutoConnectWorker *ConnectionFinder::CreateTestWorker(const std::string &ip, uint32_t port,
                                                      const std::string &token,
                                                      ConnectMethod method,
                                                      const ProxyInfo *proxy) {
    return new TestConnectionWorker(ip, port, token, method, proxy);
}

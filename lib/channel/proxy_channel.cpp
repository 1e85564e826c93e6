#include "lib/channel/proxy_channel.h"
#include "lib/channel/channel_status.h"

#include "core/lib/log/logger.h"
#include "vaneproxy/std/lib/vaneproxyclient_cpp.h"

#include <unistd.h>

ProxyChannel::ProxyChannel(const ProxyInfo &proxy)
    : Channel(81920), m_proxyIp(proxy.proxy_ip), m_proxyPort(proxy.proxy_port),
      m_authType(proxy.auth_type), m_userName(proxy.user_name), m_password(proxy.password),
      m_domain(proxy.domain), m_host(proxy.host), m_activeAuth(proxy.active_auth) {}

ProxyChannel::~ProxyChannel() = default;

PROXY_AUTH_TYPE ProxyChannel::ConvertAuthType(ProxyInfo::AuthType type) {
    switch (type) {
    case ProxyInfo::AUTH_NONE:
        return PROXY_AUTH_TYPE_NONE;
    case ProxyInfo::AUTH_BASIC:
        return PROXY_AUTH_TYPE_BASIC;
    case ProxyInfo::AUTH_NTLMV1:
        return PROXY_AUTH_TYPE_NTLMV1;
    case ProxyInfo::AUTH_NTLMV2:
        return PROXY_AUTH_TYPE_NTLMV2;
    default:
        return PROXY_AUTH_TYPE_AUTO;
    }
}

int ProxyChannel::Open(const char *host, int port) {
    PROXY_SERVER_INFO server;
    server.host = m_proxyIp.c_str();
    server.port = m_proxyPort;
    PROXY_TARGET_INFO target;
    target.host = host;
    // A port that does not fit is passed as 0, which the tunnel client refuses.
    target.port = (port > 0 && port <= 0xffff) ? static_cast<uint16_t>(port) : 0;
    PROXY_AUTH_INFO auth;
    if (m_activeAuth) {
        auth.user_name = m_userName.c_str();
        auth.password = m_password.c_str();
    }
    auth.domain = m_domain.c_str();
    auth.host = m_host.c_str();
    auth.auth_type = ConvertAuthType(static_cast<ProxyInfo::AuthType>(m_authType));

    VaneProxy::ProxyClient client;
    client.SetInfo(&server, &target, &auth);
    if (client.Connect() != 0) {
        VANE_LOG(ERROR, "channel_debug", "ProxyChannel: cannot connect to proxy (%s:%d)",
                 host != nullptr ? host : "", port);
        return ChannelStatus::IO_ERROR;
    }
    ClearRead();
    ClearWrite();
    const int fd = client.Handover();
    if (SetupTcpKeepAlive(fd) != 0) {
        VANE_LOG(ERROR, "channel_debug", "ProxyChannel::Open: SetupTcpKeepAlive failed (ignoring)");
    }
    // Like the plain channel, a new connection replaces the one held before.
    if (!IsClosed()) {
        Channel::Close(true);
    }
    // Adopting the descriptor makes the socket object and the buffered stream;
    // the tunnel client already made it non-blocking with a 1-second linger.
    if (Channel::Open(fd, false) != 0) {
        ::close(fd);
        return ChannelStatus::IO_ERROR;
    }
    return 0;
}

void ProxyChannel::Close() {
    Channel::Close(true);
}

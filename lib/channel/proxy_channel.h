#pragma once

#include <cstdint>
#include <string>

#include "lib/channel/channel.h"
#include "lib/connection/connection_info.h"
#include "vaneproxy/std/lib/vaneproxyclient.h"

// A Channel whose connection to the server runs through an HTTP proxy tunnel.
// Only the connect differs; once open it reads, writes, upgrades to TLS and
// closes like a plain channel. The proxy settings are copied at construction.
class ProxyChannel : public Channel {
public:
    explicit ProxyChannel(const ProxyInfo &proxy);
    ~ProxyChannel() override;

    using Channel::Close;
    using Channel::Open;
    // 0 when the tunnel to host:port is open and the channel ready; -2 otherwise.
    int Open(const char *host, int port) override;
    // Close with shutdown.
    virtual void Close();

    // The tunnel client's authentication type for a settings value.
    static PROXY_AUTH_TYPE ConvertAuthType(ProxyInfo::AuthType type);

private:
    std::string m_proxyIp;
    uint16_t m_proxyPort;
    int m_authType;
    std::string m_userName;
    std::string m_password;
    std::string m_domain;
    std::string m_host;
    bool m_activeAuth;
};

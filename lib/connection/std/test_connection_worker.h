#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lib/connection/connect_method.h"
#include "lib/connection/connection_info.h"
#include "lib/connection/std/auto_connect_manager.h"

// Tests one candidate server address: a "query_server_info" request over a
// fresh encrypted channel (through the proxy when one is given). The server's
// certificate is not checked against a host name here, so the request carries
// nothing secret: no account, no password and no session token.
class TestConnectionWorker : public AutoConnectWorker {
public:
    // The proxy, when given, is copied; the token is kept but never sent.
    TestConnectionWorker(const std::string &address, uint32_t port, const std::string &token,
                         ConnectMethod method, const ProxyInfo *proxy);
    ~TestConnectionWorker() override;

    void DoTask() override;

private:
    std::string m_address;
    uint32_t m_port;
    std::string m_token;
    ConnectMethod m_method;
    std::unique_ptr<ProxyInfo> m_proxy;
};

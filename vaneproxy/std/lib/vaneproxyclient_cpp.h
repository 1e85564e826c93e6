#pragma once

#include <sys/socket.h>

#include "vaneproxy/std/lib/vaneproxyclient.h"

namespace VaneProxy {

// Opens a TCP connection to an HTTP proxy, asks it for a tunnel with CONNECT,
// authenticates as the credential record says, and hands the socket over.
// The records are the caller's and must outlive every call.
class ProxyClient {
public:
    ProxyClient();
    ~ProxyClient();
    ProxyClient(const ProxyClient &) = delete;
    ProxyClient &operator=(const ProxyClient &) = delete;

    // Takes the authentication type from the credential record.
    void SetInfo(const PROXY_SERVER_INFO *server, const PROXY_TARGET_INFO *target,
                 const PROXY_AUTH_INFO *auth);
    // 0 when the tunnel is open and this client holds its socket; -1 otherwise.
    int Connect();
    // The socket of the tunnel; the client keeps none afterwards.
    int Handover();
    void Close();

    int CheckParameters();
    int ConnectToProxy(int timeLimitSec);
    int CreateSocket();
    int DoConnect(const sockaddr *address, socklen_t addressLength, int timeLimitSec);
    int HandleAutoAuth();

private:
    int m_authType;
    const PROXY_SERVER_INFO *m_server;
    const PROXY_TARGET_INFO *m_target;
    const PROXY_AUTH_INFO *m_auth;
    int m_socket;
};

} // namespace VaneProxy

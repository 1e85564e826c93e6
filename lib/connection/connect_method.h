#pragma once

#include <cstdint>
#include <string>

class PObject;

// How a server address was reached: the low four bits hold one kind (a
// number, not a set), the bits above say through what.
typedef uint32_t ConnectMethod;

enum : uint32_t {
    CONNECT_METHOD_NONE = 0,
    CONNECT_METHOD_LAN = 1,
    CONNECT_METHOD_WAN = 2,
    CONNECT_METHOD_DN = 3, // by domain name
    CONNECT_METHOD_HOLE_PUNCH = 4,
    CONNECT_METHOD_RELAY = 5,
    CONNECT_METHOD_KIND_MASK = 0x0f,
    CONNECT_METHOD_PROXY = 0x10,     // through the HTTP proxy
    CONNECT_METHOD_LINKWARP = 0x100, // through the Linkwarp relay service
};

bool IsLANConnect(ConnectMethod method);
bool IsWANConnect(ConnectMethod method);
bool IsDNConnect(ConnectMethod method);
bool IsHolePunchConnect(ConnectMethod method);
bool IsRelayConnect(ConnectMethod method);
bool IsProxyConnect(ConnectMethod method);
bool IsLinkwarp(ConnectMethod method);
void SetProxyConnect(ConnectMethod &method);
void SetLinkwarp(ConnectMethod &method);

// Adds the agent envelope to a request map just before it is sent: the
// agent's version, and the session token, the device UUID and the server's
// identifier when they are set.
class ProtocolFactory {
public:
    void SetToken(const std::string &token) { m_token = token; }
    void SetDeviceUuid(const std::string &uuid) { m_deviceUuid = uuid; }
    void SetQvId(const std::string &qvId) { m_qvId = qvId; }

    // Overwrites the envelope members; the rest of the request is untouched.
    void BuildProtocol(PObject &request) const;

private:
    std::string m_token;
    std::string m_deviceUuid;
    std::string m_qvId;
};

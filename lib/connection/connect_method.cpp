/*
 * Decodes a ConnectMethod. The kind predicates compare the low four bits as one number, while the
 * proxy and Linkwarp predicates test separate flag bits above them, which the setters add without
 * touching the kind. ProtocolFactory writes the agent envelope into a request map.
 */
#include "lib/connection/connect_method.h"

#include "core/lib/version/agent_version.h"
#include "lib/protocol/pobject.h"

namespace {

// For example, 0x112 gives kind 2, so IsWANConnect, IsProxyConnect and IsLinkwarp all hold for it.
uint32_t kindOf(ConnectMethod method) {
    return method & CONNECT_METHOD_KIND_MASK;
}

constexpr int kAgentMajor = vanenvk::kAgentVersionMajor;
constexpr int kAgentMinor = vanenvk::kAgentVersionMinor;
constexpr int kAgentMini = vanenvk::kAgentVersionMini;
constexpr const char *kAgentBuild = vanenvk::kAgentVersionBuild;

} // namespace

bool IsLANConnect(ConnectMethod method) {
    return kindOf(method) == CONNECT_METHOD_LAN;
}
bool IsWANConnect(ConnectMethod method) {
    return kindOf(method) == CONNECT_METHOD_WAN;
}
bool IsDNConnect(ConnectMethod method) {
    return kindOf(method) == CONNECT_METHOD_DN;
}
bool IsHolePunchConnect(ConnectMethod method) {
    return kindOf(method) == CONNECT_METHOD_HOLE_PUNCH;
}
bool IsRelayConnect(ConnectMethod method) {
    return kindOf(method) == CONNECT_METHOD_RELAY;
}
bool IsProxyConnect(ConnectMethod method) {
    return (method & CONNECT_METHOD_PROXY) != 0;
}
bool IsLinkwarp(ConnectMethod method) {
    return (method & CONNECT_METHOD_LINKWARP) != 0;
}
// OR-ing the flag means setting it twice changes nothing.
void SetProxyConnect(ConnectMethod &method) {
    method |= CONNECT_METHOD_PROXY;
}
void SetLinkwarp(ConnectMethod &method) {
    method |= CONNECT_METHOD_LINKWARP;
}

// The version numbers are always written. device_uuid goes under _agent, and token and qv_id go at
// the top level, only when they are non-empty, so an empty one leaves whatever the request already
// holds there.
void ProtocolFactory::BuildProtocol(PObject &request) const {
    PObject &agent = request["_agent"];
    PObject &version = agent["version"];
    version["major"] = kAgentMajor;
    version["minor"] = kAgentMinor;
    version["mini"] = kAgentMini;
    version["build"] = kAgentBuild;
    if (!m_deviceUuid.empty()) {
        agent["device_uuid"] = m_deviceUuid;
    }
    if (!m_token.empty()) {
        request["token"] = m_token;
    }
    if (!m_qvId.empty()) {
        request["qv_id"] = m_qvId;
    }
}

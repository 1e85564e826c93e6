/*
 * Answers "get_portal_link" by sending the stored server name, cut down by portalAddress, to the
 * linked server with a 10 s timeout. After an "error" answer, a query_server_info request follows;
 * a qv_id there unlike the stored one turns the code into 53250. A failing call can thus wait
 * twice the timeout.
 */
#include "service-handlers/service_get_portal_link_handler.h"

#include "connection/server_requester.h"
#include "core/lib/log/logger.h"
#include "lib/connection/connection_info.h"
#include "lib/connection/connection_manager.h"
#include "lib/protocol/pobject.h"
#include "libvanecat/lib/utils/net.h"

#include <cstdio>

namespace {

const char kComponent[] = "default_component";
constexpr int kCodeUnreachable = 53248;
constexpr int kCodeOtherServer = 53250;
constexpr int kRequestTimeout = 10;

} // namespace

std::string ServiceGetPortalLinkHandler::portalAddress(const std::string &serverName) {
    char text[64];
    unsigned int parts[8];
    int port = -1;
    if (cat::Net::ParseIPv4(serverName.c_str(), parts, &port) == 0) {
        std::snprintf(text, sizeof(text), "%u.%u.%u.%u", parts[0], parts[1], parts[2], parts[3]);
        return text;
    }
    if (cat::Net::ParseIPv6(serverName.c_str(), parts, &port) == 0) {
        std::snprintf(text, sizeof(text), "[%x:%x:%x:%x:%x:%x:%x:%x]", parts[0], parts[1],
                      parts[2], parts[3], parts[4], parts[5], parts[6], parts[7]);
        return text;
    }
    // Example: "nas.local:5001" is no IP literal and is cut at its last colon to "nas.local"; a
    // name with no colon comes back unchanged.
    const size_t colon = serverName.rfind(':');
    return colon == std::string::npos ? serverName : serverName.substr(0, colon);
}

int ServiceGetPortalLinkHandler::handle(const PObject &, PObject &response) {
    ConnectionInfo link;
    ProxyInfo proxy;
    ConnectionManager::getInstance().getConnectionInfo(link, proxy);

    PObject request;
    request["action"] = "get_portal_link";
    request["address"] = portalAddress(link.server_name);
    // Cleared first, so nothing the caller passed in mixes into the server's answer.
    response = PObject();
    if (requestServer(request, response, true, kRequestTimeout, "") < 0) {
        VANE_LOG(ERROR, kComponent, "Failed to request server");
        response["error"]["code"] = kCodeUnreachable;
        return -1;
    }
    if (!response.hasMember("error")) {
        return 0;
    }
    PObject query;
    query["action"] = "query_server_info";
    PObject info;
    // A qv_id that is not a string is compared in its toString form; if this request fails, the
    // server's own error stays as it was.
    if (requestServer(query, info, true, kRequestTimeout, "") >= 0 &&
        (info["qv_id"].isString() ? info["qv_id"].asString() : info["qv_id"].toString()) !=
            link.qv_id) {
        response["error"]["code"] = kCodeOtherServer;
    }
    return -1;
}

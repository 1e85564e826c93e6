#pragma once

#include <cstdint>
#include <string>

#include "lib/connection/connect_method.h"

// The link to the backup server: where it is, the account, the session and
// the server's version. The password is held in memory only.
struct ConnectionInfo {
    std::string server_name; // as entered: host or address, optionally ":port"
    std::string server_ip;   // the address found to answer
    int32_t server_port = 0;
    std::string username;
    std::string password;
    std::string qv_id;         // the server's identifier, sent with every request
    std::string token;         // the session token
    std::string ssl_signature; // pinned signature of the server's certificate
    // SHA-256 (hex) of the whole pinned certificate; empty for a pin stored
    // by an older release, which learns it at its first matching exchange.
    std::string ssl_certificate_sha256;
    bool ssl_allow_untrust = false;
    ConnectMethod conn_mode = 0;
    int32_t status = 0;
    int32_t error = 0;
    int32_t major = 0; // server version
    int32_t minor = 0;
    int32_t mini = 0;
    int64_t build_number = 0;
};

// The HTTP proxy in front of the server.
struct ProxyInfo {
    // 0 and every value not listed mean: try all of them.
    enum AuthType : int32_t {
        AUTH_AUTO = 0,
        AUTH_NONE = 1,
        AUTH_BASIC = 2,
        AUTH_NTLMV1 = 3,
        AUTH_NTLMV2 = 4,
    };

    bool use_proxy = false;
    bool use_sys_proxy = false; // the settings were taken from the system
    bool active_auth = false;   // the proxy needs credentials
    std::string proxy_ip;
    uint16_t proxy_port = 0;
    std::string user_name;
    std::string password;
    std::string domain; // NTLM domain
    std::string host;   // NTLM workstation name
    AuthType auth_type = AUTH_AUTO;
};

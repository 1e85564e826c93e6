#include "ui-agent/common/connection_info.h"

namespace vaneui {

// Strings start empty rather than null: callers compare them with "" and
// write them into requests and settings as they are.
ProxyInfo::ProxyInfo() {
    clear();
}

void ProxyInfo::clear() {
    use_proxy = false;
    use_sys_proxy = false;
    proxy_ip = QLatin1String("");
    proxy_port = 0;
    proxy_username = QLatin1String("");
    proxy_password = QLatin1String("");
    proxy_host = QLatin1String("");
    proxy_domain = QLatin1String("");
    active_auth = false;
    has_proxy_password = false;
    proxy_password_unchanged = false;
}

ConnectionInfo::ConnectionInfo() {
    clear();
}

void ConnectionInfo::clear() {
    address = QLatin1String("");
    port = 0;
    username = QLatin1String("");
    password = QLatin1String("");
    proxy = ProxyInfo();
    otp = QLatin1String("");
    ssl_allow_untrust = false;
    renew_ssl_signature = false;
    password_unchanged = false;
}

} // namespace vaneui

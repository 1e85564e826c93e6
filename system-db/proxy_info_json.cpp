/*
 * Converts the proxy settings to and from a JSON object. Reading goes through the lenient readers,
 * so a member of the wrong type falls back to false, empty or zero instead of failing the whole
 * read. Only the password passes through SyncPassEnc and SyncPassDec.
 */
#include "system-db/proxy_info_json.h"

#include "core/lib/encoding/encoding.h"
#include "system-db/lenient_json.h"

std::string toString(const ProxyInfo &proxy) {
    Json::Value value(Json::objectValue);
    value["use_proxy"] = proxy.use_proxy;
    value["use_sys_proxy"] = proxy.use_sys_proxy;
    // With the system proxy selected, the address and port are written as blank and 0, so a later
    // read gives those and not the values held.
    value["proxy_ip"] = proxy.use_sys_proxy ? std::string() : proxy.proxy_ip;
    value["proxy_port"] = proxy.use_sys_proxy ? 0 : static_cast<int>(proxy.proxy_port);
    value["domain"] = proxy.domain;
    value["host"] = proxy.host;
    value["auth_type"] = static_cast<int>(proxy.auth_type);
    value["active_auth"] = proxy.active_auth;
    value["user_name"] = proxy.user_name;
    std::string password;
    // An empty password stays empty and is not passed to SyncPassEnc.
    if (!proxy.password.empty()) {
        SyncPassEnc(proxy.password, password);
    }
    value["password"] = password;
    return value.toStyledString();
}

int fromJsonString(const std::string &text, ProxyInfo &proxy) {
    Json::Value root;
    if (!dbjson::parse(text, root, "the stored proxy settings") || !root.isObject()) {
        return -1;
    }
    using dbjson::boolOf;
    using dbjson::integerOf;
    using dbjson::textOf;
    const Json::Value &in = root;
    proxy.use_proxy = boolOf(in["use_proxy"]);
    proxy.use_sys_proxy = boolOf(in["use_sys_proxy"]);
    proxy.proxy_ip = textOf(in["proxy_ip"]);
    // The number is cut to 16 bits, so a stored 65537 reads back as port 1.
    proxy.proxy_port = static_cast<uint16_t>(integerOf(in["proxy_port"]));
    proxy.domain = textOf(in["domain"]);
    proxy.host = textOf(in["host"]);
    proxy.auth_type =
        static_cast<ProxyInfo::AuthType>(static_cast<int32_t>(integerOf(in["auth_type"])));
    proxy.active_auth = boolOf(in["active_auth"]);
    proxy.user_name = textOf(in["user_name"]);
    // Cleared first, so a missing, non-text or empty stored password leaves it empty.
    proxy.password.clear();
    const Json::Value &password = in["password"];
    if (password.isString() && !password.asString().empty()) {
        SyncPassDec(password.asString(), proxy.password);
    }
    return 0;
}

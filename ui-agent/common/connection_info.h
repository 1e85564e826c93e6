#pragma once

#include <QMetaType>
#include <QString>

// The desktop application's own records of the server link and its proxy: what
// the user edits and what the daemon reports, as Qt strings. They live in a
// namespace of their own because the daemon's records of the same names are
// linked into this program too (shared messaging code).
namespace vaneui {

struct ProxyInfo {
    ProxyInfo();
    void clear();

    bool use_proxy;
    bool use_sys_proxy;
    QString proxy_ip;
    int proxy_port;
    QString proxy_username;
    QString proxy_password;
    QString proxy_host;
    QString proxy_domain;
    // The proxy requires authentication.
    bool active_auth;
    // The daemon holds a password for this proxy; it reports only that it
    // does ("has_proxy_password"), never the password.
    bool has_proxy_password;
    // Keep the password the daemon holds: proxy_password carries nothing and
    // a request built from this record leaves it out.
    bool proxy_password_unchanged;
};

struct ConnectionInfo {
    ConnectionInfo();
    void clear();

    QString address;
    int port;
    QString username;
    QString password;
    ProxyInfo proxy;
    // One-time code.
    QString otp;
    // The user accepted an untrusted, or a changed, server certificate.
    bool ssl_allow_untrust;
    bool renew_ssl_signature;
    // Keep the password the daemon holds for this link: `password` carries
    // nothing and a request built from this record leaves it out.
    bool password_unchanged;
};

} // namespace vaneui

Q_DECLARE_METATYPE(vaneui::ConnectionInfo)

#pragma once

#include "lib/utils/aborter.h"

struct ConnectionInfo;
struct ProxyInfo;

// Aborts a connection search while the pointed-to flag is non-zero.
class FlagAborter : public Aborter {
public:
    explicit FlagAborter(const int *flag = nullptr) : m_flag(flag) {}
    bool ShouldAbort() override { return m_flag != nullptr && *m_flag != 0; }

private:
    const int *m_flag;
};

// Finds where the server the user named answers (directly or through the
// proxy): 0 with the link's address, port and connection method updated;
// -1 with the link unchanged. A service stop or a change of link cuts it short.
int TestConnection(ConnectionInfo *link, const ProxyInfo &proxy);

// Stores the connection manager's link and proxy: with `add` as the one link
// (and an activity-log entry), else over the stored one. 0, or -1 when the
// database refused.
int UpdateConnection(bool add);

// Seconds after which a backup event that cannot reach the server is given
// up: "EventTimeout" minutes of the bundle's settings file, else 1800.
int GetDisconnectTimeout();

// The error code the desktop application shows for a failed connection.
int MapToProtocolError(int error);

// Codes of MapToProtocolError.
enum : int {
    PROTOCOL_ERROR_NO_CONNECTION = 0xD000,
    PROTOCOL_ERROR_OTHER_SERVER = 0xD002,
    PROTOCOL_ERROR_CERT_UNTRUSTED = 0xD004,
    PROTOCOL_ERROR_CERT_CHANGED = 0xD005,
    PROTOCOL_ERROR_HOSTNAME_MISMATCH = 0xD006,
};

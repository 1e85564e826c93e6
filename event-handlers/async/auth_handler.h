#pragma once

#include "lib/connection/connection_info.h"
#include "lib/protocol/pobject.h"
#include "threads/async_event.h"
#include "threads/async_handler.h"

#include <string>

// The "auth" command: links the agent to a backup server (password login,
// confirmation of the task template), keeps the link authenticated with its
// token, edits or cancels it. Until a link is established, and for every token
// login, it talks to the link under test over a private one-channel connection
// rather than the pooled ones. Outcomes are published as service data: the
// login status (TYPE_AUTH) for what the desktop application started, the
// service status (TYPE_SERVICE) for token logins.
class AuthHandler : public AsyncHandler {
public:
    AuthHandler();

    // 0 when the subaction succeeded (or is unknown), -1 otherwise.
    int handle(const AsyncEvent &event) override;

    // Gives up every backup version on the Mac after the server forgot the
    // account's token, and empties the backup/restore queue. 0, or -1 when the
    // versions cannot be listed.
    static int cleanupAllSnapshots();

private:
    int handleAuthByPassword();
    int handleAuthByToken();
    int handleCancelAuth();
    int handleConfirmAuth();
    int handleEditConnection();
    int prepareIndependentConnection();
    int sendIndependentRequest(PObject &request, PObject &response);
    int testSSLCertificate(PObject &request, PObject &response);
    int doAuth(PObject &request, PObject &response);
    void handleRequestError(int code, PObject detail);

    bool tokenMode() const { return m_subaction == "auth_by_token"; }
    const PObject &content() const { return m_event.content; }
    // The "auth" request's fields that describe this Mac.
    void addDeviceFields(PObject &request) const;

    std::string m_subaction;
    AsyncEvent m_event;
    bool m_use_independent_connection = false;
    ConnectionInfo m_conn_info;
    ProxyInfo m_proxy_info;
};

/*
 * Passes an administrator login to the server, allowing at most five attempts a minute across all
 * callers. requestServer sends it first. If that fails, the connection test runs, and when it
 * finds another server address, requestAt sends the request once more over its own connection,
 * leaving the stored link unchanged. An error member in the server's answer stays in the reply and
 * makes the result -1.
 */
#include "service-handlers/service_auth_admin_handler.h"

#include "connection/server_requester.h"
#include "connection/test_connection.h"
#include "core/lib/log/logger.h"
#include "lib/channel/channel_status.h"
#include "lib/connection/connect_method.h"
#include "lib/connection/connection.h"
#include "lib/connection/connection_manager.h"
#include "lib/connection/protocol_client.h"
#include "lib/protocol/pobject.h"
#include "lib/protocol/pstream.h"
#include "macsim/clock.h"
#include "system-db/backup_data_manager.h"

#include <chrono>
#include <deque>
#include <mutex>

#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "service-handlers"

namespace {

const char kComponent[] = "default_component";
constexpr int kRequestTimeout = 10;
// Each attempt is a password guess against the server's administrator
// account: only so many are passed on in a window of time.
constexpr size_t kMaxAttempts = 5;
constexpr std::chrono::seconds kAttemptWindow(60);

std::mutex g_attemptMutex;
// Times of admitted attempts, oldest first, shared by every caller in the process. Refused
// attempts are not recorded, so they do not prolong the wait.
std::deque<std::chrono::steady_clock::time_point> g_attempts;

// With attempts at 0 s to 4 s, one at 30 s is refused. At 60 s the first has aged out, since the
// age check is >=, and one more is admitted.
bool takeAttempt() {
    std::lock_guard<std::mutex> lock(g_attemptMutex);
    const auto now = macsim::steadyNow();
    while (!g_attempts.empty() && now - g_attempts.front() >= kAttemptWindow) {
        g_attempts.pop_front();
    }
    if (g_attempts.size() >= kMaxAttempts) {
        return false;
    }
    g_attempts.push_back(now);
    return true;
}

// The request once more, to the address the connection test found, over a
// private link: the stored link is not changed by a check of an account.
int requestAt(const ConnectionInfo &link, const ProxyInfo &proxy, PObject &request,
              PObject &response) {
    Connection connection(link, proxy.use_proxy ? proxy : ProxyInfo(), true, 1);
    ProtocolFactory factory;
    factory.SetToken(BackupDataManager::getInstance()->getToken());
    factory.SetQvId(link.qv_id);
    factory.BuildProtocol(request);
    PStream stream;
    ProtocolClient client(stream, connection);
    client.SetAbortFlag(
        const_cast<int *>(BackupDataManager::getInstance()->getServiceAbortInstance()));
    // Cleared so that nothing from the failed first request stays in the reply.
    response = PObject();
    return client.Request(request, response, kRequestTimeout);
}

} // namespace

int ServiceAuthAdminHandler::handle(const PObject &request, PObject &response) {
    PObject serverRequest;
    serverRequest["username"] = request["username"].asString();
    serverRequest["password"] = request["password"].asString();
    serverRequest["otp"] = request["otp"].asString();
    serverRequest["action"] = "auth_admin";

    // The limit is checked before any network step; the retry below takes no second attempt.
    if (!takeAttempt()) {
        VANE_LOG(ERROR, kComponent, "Auth admin refused: too many attempts");
        response["error"]["code"] = static_cast<int>(ChannelStatus::USER_MAX_TRIES);
        response["error"]["reason"] = "too many attempts, try again in a minute";
        return -1;
    }

    int result = requestServer(serverRequest, response, true, kRequestTimeout, "");
    if (result != 0) {
        VANE_LOG(INFO, kComponent,
                 "ServiceAuthAdminHandler: requestServer failed, test connection");
        ConnectionInfo link;
        ProxyInfo proxy;
        ConnectionManager::getInstance().getConnectionInfo(link, proxy);
        // Kept before the test, which may rewrite the address in tested. The same address means no
        // retry, so result keeps the first failure.
        const std::string knownIp = link.server_ip;
        ConnectionInfo tested = link;
        if (TestConnection(&tested, proxy) != 0) {
            VANE_LOG(ERROR, kComponent, "Failed to test connection");
        } else if (tested.server_ip != knownIp) {
            result = requestAt(tested, proxy, serverRequest, response);
        }
    }
    // Only a negative result means no connection; a positive one goes on to the check of the
    // server's answer.
    if (result < 0) {
        VANE_LOG(ERROR, kComponent, "Failed to request '%s'", serverRequest.toString().c_str());
        response["error"]["code"] = PROTOCOL_ERROR_NO_CONNECTION;
        return -1;
    }
    const PObject &answer = response;
    if (answer.hasMember("error")) {
        VANE_LOG(ERROR, kComponent, "Auth admin group failed (%d: '%s')",
                 static_cast<int>(answer["error"]["code"].asInt32()),
                 answer["error"]["reason"].asString().c_str());
        return -1;
    }
    return 0;
}

/*
 * Runs one candidate test as the worker's task: a query_server_info request over a new connection
 * to the stored address and port, through the copied proxy when one was given. Only a successful
 * request counts. The worker then records its own address, port and method with SetSuccess; on
 * failure it records nothing.
 */
#include "lib/connection/std/test_connection_worker.h"

#include "core/lib/log/logger.h"
#include "lib/connection/connection.h"
#include "lib/connection/protocol_client.h"
#include "lib/protocol/pobject.h"
#include "lib/protocol/pstream.h"

namespace {

const char kComponent[] = "conn_finder";
const int kQueryTimeoutSeconds = 10;

} // namespace

TestConnectionWorker::TestConnectionWorker(const std::string &address, uint32_t port,
                                           const std::string &token, ConnectMethod method,
                                           const ProxyInfo *proxy)
    : m_address(address), m_port(port), m_token(token), m_method(method),
      m_proxy(proxy != nullptr ? new ProxyInfo(*proxy) : nullptr) {}

// Waits for the running task before members such as m_proxy are destroyed.
TestConnectionWorker::~TestConnectionWorker() {
    WaitForTask();
}

void TestConnectionWorker::DoTask() {
    // No token, whatever the caller passed: the certificate of a candidate is
    // accepted unchecked, so nothing secret may travel on its channel.
    PObject request;
    request["action"] = "query_server_info";
    ProtocolFactory().BuildProtocol(request);

    // Only the address: no server name (so no host name check), no account.
    ConnectionInfo info;
    info.server_ip = m_address;
    info.server_port = static_cast<int32_t>(m_port);
    Connection connection(info, m_proxy ? *m_proxy : ProxyInfo(), true, 1);

    PStream stream;
    ProtocolClient client(stream, connection);
    // Gives the client the worker's stop flag, so a stop request can end the request before the
    // timeout.
    client.SetAbortFlag(&m_stop);

    VANE_LOG(DEBUG, kComponent, "test connection to %s port:%u", m_address.c_str(), m_port);
    PObject response;
    // Any nonzero return counts as no answer, and the task ends without a result.
    if (client.Request(request, response, kQueryTimeoutSeconds) != 0) {
        VANE_LOG(ERROR, kComponent, "Failed to test connection through '%s:%d'", m_address.c_str(),
                 static_cast<int>(m_port));
        return;
    }
    VANE_LOG(DEBUG, kComponent, "test connection to %s via port %u is successful",
             m_address.c_str(), m_port);
    AutoConnectResult result;
    result.ip = m_address;
    result.port = static_cast<int32_t>(m_port);
    result.method = m_method;
    SetSuccess(result);
}

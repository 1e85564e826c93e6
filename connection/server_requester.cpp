/*
 * Sends one request to the linked server and logs the exchange. requestServer picks the plaintext
 * or encrypted connection from the connection manager and lets a protocol factory write the
 * session token and the server's qv_id into the caller's request. It optionally makes the folder
 * for received file bodies, then runs the exchange under the service abort flag. The two free
 * functions wrap it: one builds a requester with a time-out and receive folder, and the other
 * repeats the request while the answer's error code is in a given set.
 */
#include "connection/server_requester.h"

#include "core/lib/log/logger.h"
#include "lib/connection/connect_method.h"
#include "lib/connection/connection_manager.h"
#include "lib/connection/protocol_client.h"
#include "lib/file-op/file_op.h"
#include "lib/protocol/pobject.h"
#include "lib/protocol/pstream.h"
#include "macsim/clock.h"
#include "system-db/backup_data_manager.h"

#include <chrono>

#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "server-requester"

namespace {

const char kComponent[] = "server_requester";

// Frequent exchanges whose lines would drown the log at info level.
bool isChattyAction(const std::string &action) {
    // Matched exactly; any other action, an empty one included, logs at info.
    return action == "log_report" || action == "heart_beat" || action == "get_device_used_bitmap";
}

} // namespace

int ServerRequester::requestServer(PObject &request, PObject &response, bool encrypted) {
    // Cleared first, so members of an earlier answer never survive into this one, even when the
    // request fails.
    response = PObject();
    ConnectionManager &manager = ConnectionManager::getInstance();
    Connection connection =
        encrypted ? manager.getEncryptedConnection() : manager.getPlaintextConnection();

    BackupDataManager *state = BackupDataManager::getInstance();
    ProtocolFactory factory;
    factory.SetToken(state->getToken());
    factory.SetQvId(connection.getConnectionInfo().qv_id);
    // Writes the envelope into the caller's request object itself, so after the call the request
    // also holds the token and qv_id.
    factory.BuildProtocol(request);

    PStream stream;
    ProtocolClient client(stream, connection);
    // The client only reads the flag; the service state owns and writes it.
    client.SetAbortFlag(const_cast<int *>(state->getServiceAbortInstance()));

    if (!m_defaultLocation.empty()) {
        // Fails when part of the path cannot be a folder, for example a plain file; then nothing
        // is sent and the disconnected flag is left alone.
        int made = FSMKDirP(m_defaultLocation);
        if (made < 0) {
            VANE_LOG(ERROR, kComponent, "failed to mkpath '%s'", m_defaultLocation.c_str());
            return made;
        }
        stream.SetDefaultRecvLocation(m_defaultLocation);
    }

    const std::string action = static_cast<const PObject &>(request)["action"].asString();
    const bool chatty = isChattyAction(action);
    const std::string requestText = request.toString();
    if (chatty)
        VANE_LOG(DEBUG, kComponent, "send request '%s'", requestText.c_str());
    else
        VANE_LOG(INFO, kComponent, "send request '%s'", requestText.c_str());

    int result = client.Request(request, response, m_timeout);
    if (result < 0) {
        VANE_LOG(ERROR, kComponent, "Failed to request '%s'", requestText.c_str());
        // Every negative client result sets the flag; a success never clears it again.
        state->setDisconnected(true);
        return result;
    }

    const std::string responseText = response.toString();
    if (chatty)
        VANE_LOG(DEBUG, kComponent, "get response '%s'", responseText.c_str());
    else
        VANE_LOG(INFO, kComponent, "get response '%s'", responseText.c_str());
    return 0;
}

int requestServer(PObject &request, PObject &response, bool encrypted, int timeout,
                  const std::string &receiveFolder) {
    // A fresh requester per call, so time-out and folder never carry over between calls; an empty
    // folder keeps the codec's default.
    ServerRequester requester;
    requester.setTimeout(timeout);
    if (!receiveFolder.empty())
        requester.setDefaultLocation(receiveFolder);
    return requester.requestServer(request, response, encrypted);
}

int requestServer(PObject &request, PObject &response, const std::set<uint64_t> &codes, int tries,
                  bool encrypted, int timeout) {
    // With tries at zero or below nothing is sent, the response is left untouched and 0 comes
    // back.
    while (tries > 0) {
        ServerRequester requester;
        requester.setTimeout(timeout);
        int result = requester.requestServer(request, response, encrypted);
        if (result < 0) {
            VANE_LOG(ERROR, kComponent, "Failed to requestServer retry_count: %d ", tries - 1);
            return result;
        }
        const PObject &answer = response;
        // An answer without error.code counts as success, and so does a code outside the set
        // below.
        if (!answer.hasMember("error") || !answer["error"].hasMember("code"))
            return 0;
        const uint64_t code = answer["error"]["code"].asUInt64();
        if (codes.count(code) == 0)
            return 0;
        VANE_LOG(ERROR, kComponent, "requestServerWithRetry response error '%s', retry_count: %d ",
                 response.toString().c_str(), tries - 1);
        // Example with tries 3 and every answer in the set: three requests log retry_count 2, 1
        // and 0, only the first two are followed by a pause, and 0 is returned with the last error
        // answer left in response.
        if (--tries > 0)
            macsim::sleepFor(std::chrono::milliseconds(kRequestRetryPauseMs));
    }
    return 0;
}

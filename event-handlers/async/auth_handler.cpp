/*
 * Carries out one asynchronous auth event: handle keeps the event and its subaction and dispatches
 * to password login, token login, confirmation, connection edit or cancel. Password, token and
 * edit runs first build a link from the stored one and the event's fields and test it in
 * prepareIndependentConnection, which fills m_conn_info and m_proxy_info and sets
 * m_use_independent_connection; sendIndependentRequest refuses to run without that flag and
 * records the answering certificate into m_conn_info on success. doAuth adds the server build
 * check and the handling of server errors. Outcomes go to BackupDataManager service data, and
 * accepted links to ConnectionManager or ConnectionMonitor.
 */
#include "event-handlers/async/auth_handler.h"

#include "connection/connection_monitor.h"
#include "connection/server_requester.h"
#include "connection/test_connection.h"
#include "core/lib/log/logger.h"
#include "lib/channel/channel_status.h"
#include "lib/connection/connect_method.h"
#include "lib/connection/connection.h"
#include "lib/connection/connection_manager.h"
#include "lib/connection/protocol_client.h"
#include "lib/protocol/pstream.h"
#include "lib/utils/utils.h"
#include "log/activity_log.h"
#include "log/log-db.h"
#include "platform/mac/device_info.h"
#include "service/backup_restore_event_list.h"
#include "service/session_commands.h"
#include "service/snapshot_cleanup.h"
#include "system-db/backup_data_manager.h"
#include "system-db/system-db-data.h"
#include "system-db/system-db.h"
#include "threads/upgrade_event.h"

#include <json/value.h>

#include <cstdlib>
#include <map>
#include <vector>

#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "auth-handler"

namespace {

const char kComponent[] = "auth";
// Passed as the timeout of every request on the independent connection, the certificate retry
// included.
constexpr int kIndependentTimeout = 60;
constexpr int kUnlinkTimeout = 10;
// With this auth_type the password login updates the connection and starts backups at once; any
// other type waits for confirm_auth.
constexpr int kAuthTypeNoConfirm = 5;
// Server error codes doAuth reacts to; kServerErrorTooOld is also set locally when the build is
// too old or unusable.
constexpr int kServerErrorUpgradeAgent = 16385;
constexpr int kServerErrorTooOld = 16386;
constexpr int kServerErrorUserTokenNotFound = 4106;
// With this code a token run fails without touching the service data.
constexpr int kServerErrorIgnored = 20480;
// The desktop application shows a stored secret as this mask and sends it
// back unchanged when the user did not touch the field.
const char kSecretMask[] = "********";
// Longest build text taken as a number: more digits could not be one.
constexpr size_t kMaxBuildDigits = 18;

// The server's build as a number; false for a missing, empty, signed or
// otherwise non-decimal text, which no build check or version copy can use.
bool parseBuild(const PObject &build, long long &number) {
    if (!build.isString()) {
        return false;
    }
    const std::string text = build.asString();
    // Eighteen digits top out at 999999999999999999, below the long long maximum, so strtoll
    // cannot overflow here; a sign, a space or any other character fails.
    if (text.empty() || text.size() > kMaxBuildDigits ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    number = std::strtoll(text.c_str(), nullptr, 10);
    return true;
}

void copyVersion(const PObject &version, long long build, ConnectionInfo &link) {
    // Major, minor and mini come straight from the version map; the build is the one parseBuild
    // gave, which stays 0 in the callers when parsing failed.
    link.major = version["major"].asInt32();
    link.minor = version["minor"].asInt32();
    link.mini = version["mini"].asInt32();
    link.build_number = build;
}

PObject errorContent(const PObject &error) {
    PObject content;
    content["error"] = error;
    return content;
}

PObject errorCode(int code) {
    PObject content;
    // Builds {"error": {"code": code}}.
    content["error"]["code"] = code;
    return content;
}

// A secret field of an edit: left out, or sent back as the mask, it keeps
// what is stored.
void readSecret(const PObject &content, const char *key, std::string &stored) {
    if (!content.hasMember(key)) {
        return;
    }
    const std::string value = content[key].asString();
    // Any other value, an empty one included, replaces the stored secret.
    if (value != kSecretMask) {
        stored = value;
    }
}

bool sameLink(const ConnectionInfo &a, const ConnectionInfo &b) {
    // Compares the token, qv_id, address, port and both certificate pins; username, password,
    // server name and proxy are not part of it.
    return a.token == b.token && a.qv_id == b.qv_id && a.server_ip == b.server_ip &&
           a.server_port == b.server_port && a.ssl_signature == b.ssl_signature &&
           a.ssl_certificate_sha256 == b.ssl_certificate_sha256;
}

bool sameVersion(const ConnectionInfo &a, const ConnectionInfo &b) {
    return a.major == b.major && a.minor == b.minor && a.mini == b.mini &&
           a.build_number == b.build_number;
}

} // namespace

AuthHandler::AuthHandler() = default;

int AuthHandler::handle(const AsyncEvent &event) {
    // Reset per event, so a connection tested for an earlier event is never reused.
    m_use_independent_connection = false;
    m_subaction = event.content["subaction"].asString();
    m_event = event;
    VANE_LOG(INFO, kComponent, "AsyncWorker (%d): AuthHandler(%s)", m_workerId,
             m_subaction.c_str());
    if (m_subaction == "auth_by_password") {
        return handleAuthByPassword();
    }
    if (m_subaction == "auth_by_token") {
        return handleAuthByToken();
    }
    if (m_subaction == "cancel_auth") {
        handleCancelAuth();
        return 0;
    }
    if (m_subaction == "confirm_auth") {
        return handleConfirmAuth();
    }
    if (m_subaction == "edit_connection") {
        return handleEditConnection();
    }
    // An unknown subaction does nothing and returns 0.
    return 0;
}

int AuthHandler::prepareIndependentConnection() {
    // Confirm loads its link from ConnectionManager and cancel goes through requestServer, so
    // neither needs a tested connection.
    if (m_subaction == "confirm_auth" || m_subaction == "cancel_auth") {
        return 0;
    }
    ConnectionInfo link;
    ProxyInfo proxy;
    // Starts from the stored link and proxy, so token, qv_id and certificate pins carry over; a
    // token login uses them unchanged.
    SystemDB::getConnection(link, proxy);

    if (m_subaction == "auth_by_password" || m_subaction == "edit_connection") {
        const bool edit = m_subaction == "edit_connection";
        const PObject &values = content();
        link.server_name = values["address"].asString();
        // The address given is used as both server name and server IP.
        link.server_ip = link.server_name;
        link.server_port = values["port"].asInt32();
        link.username = values["username"].asString();
        if (edit) {
            // An edit keeps a stored password the user left masked or absent; a login takes
            // whatever was sent.
            readSecret(values, "password", link.password);
        } else {
            link.password = values["password"].asString();
        }
        link.ssl_allow_untrust = values["ssl_allow_untrust"].asBool();
        // Clears both pins; the next successful request stores the certificate that answered it.
        if (edit && values["renew_ssl_signature"].asBool()) {
            link.ssl_signature.clear();
            link.ssl_certificate_sha256.clear();
        }
        proxy.use_proxy = values["use_proxy"].asBool();
        proxy.use_sys_proxy = values["use_sys_proxy"].asBool();
        proxy.active_auth = values["active_auth"].asBool();
        proxy.proxy_ip = values["proxy_ip"].asString();
        // Narrowed to 16 bits, so 65536 becomes 0.
        proxy.proxy_port = static_cast<uint16_t>(values["proxy_port"].asUInt64());
        proxy.user_name = values["proxy_username"].asString();
        if (edit) {
            readSecret(values, "proxy_password", proxy.password);
        } else {
            proxy.password = values["proxy_password"].asString();
        }
        proxy.host = values["proxy_host"].asString();
        proxy.domain = values["proxy_domain"].asString();
    }

    // Any failure of the test is reported as an I/O error, whatever its cause, and nothing is
    // kept.
    if (TestConnection(&link, proxy) != 0) {
        VANE_LOG(ERROR, kComponent, "Failed to test connection");
        handleRequestError(ChannelStatus::IO_ERROR, PObject());
        return -1;
    }
    // Set only after the test passed; sendIndependentRequest refuses to run until then.
    m_use_independent_connection = true;
    m_conn_info = link;
    m_proxy_info = proxy;
    return 0;
}

int AuthHandler::sendIndependentRequest(PObject &request, PObject &response) {
    if (!m_use_independent_connection) {
        VANE_LOG(ERROR, kComponent,
                 "sendIndependentRequest: m_use_independent_connection is false");
        return -1;
    }
    // The proxy applies only when use_proxy is set; otherwise an empty ProxyInfo goes in.
    Connection connection(m_conn_info, m_proxy_info.use_proxy ? m_proxy_info : ProxyInfo(), true,
                          1);
    ProtocolFactory factory;
    factory.SetToken(m_conn_info.token);
    factory.SetQvId(m_conn_info.qv_id);
    factory.BuildProtocol(request);
    PStream stream;
    ProtocolClient client(stream, connection);
    client.SetAbortFlag(
        const_cast<int *>(BackupDataManager::getInstance()->getServiceAbortInstance()));

    VANE_LOG(INFO, kComponent, "send request '%s'", request.toString().c_str());
    // Cleared before the request so that no earlier answer is taken for this one.
    response = PObject();
    const int result = client.Request(request, response, kIndependentTimeout);
    if (result == 0) {
        // On success the answering certificate's signature and digest become the link's pins,
        // which the password login then saves for confirm_auth.
        client.GetSSLSignature(m_conn_info.ssl_signature);
        m_conn_info.ssl_certificate_sha256 = client.GetSSLCertificateDigest();
        VANE_LOG(INFO, kComponent, "recv response '%s'", response.toString().c_str());
        return 0;
    }

    VANE_LOG(ERROR, kComponent, "Failed to send request: %d", result);
    // A certificate that fails verification or names another host is reported with the client's
    // error detail and never retried.
    if (result == ChannelStatus::CERTIFICATE_VERIFY_FAILED ||
        result == ChannelStatus::CERTIFICATE_HOSTNAME_MISMATCH) {
        handleRequestError(result, client.GetLastErrorDetail());
        return -1;
    }
    // A changed certificate is retried once with full verification, except during an edit, which
    // reports the change through the last handleRequestError below.
    if (result == ChannelStatus::CERTIFICATE_CHANGED && m_subaction != "edit_connection") {
        if (testSSLCertificate(request, response) == 0) {
            return 0;
        }
        // A failed retry is reported as the certificate change, not as the retry's own error.
        VANE_LOG(ERROR, kComponent, "Failed to query ssl signature");
        handleRequestError(ChannelStatus::CERTIFICATE_CHANGED, PObject());
        return -1;
    }
    handleRequestError(result, PObject());
    return -1;
}

int AuthHandler::testSSLCertificate(PObject &request, PObject &response) {
    ConnectionInfo verified = m_conn_info;
    // The retry never accepts an untrusted certificate, even when the link allows one.
    verified.ssl_allow_untrust = false;
    Connection connection(verified, m_proxy_info.use_proxy ? m_proxy_info : ProxyInfo(), true, 1);
    ProtocolFactory factory;
    factory.SetToken(verified.token);
    factory.SetQvId(verified.qv_id);
    factory.BuildProtocol(request);
    PStream stream;
    ProtocolClient client(stream, connection);
    client.SetAbortFlag(
        const_cast<int *>(BackupDataManager::getInstance()->getServiceAbortInstance()));

    VANE_LOG(INFO, kComponent, "SSL signature changed, test new certificate");
    response = PObject();
    if (client.Request(request, response, kIndependentTimeout) != 0) {
        VANE_LOG(ERROR, kComponent, "failed to request when test new certificate");
        return -1;
    }
    // Only a certificate that verified replaces the pins.
    client.GetSSLSignature(m_conn_info.ssl_signature);
    m_conn_info.ssl_certificate_sha256 = client.GetSSLCertificateDigest();
    return 0;
}

int AuthHandler::doAuth(PObject &request, PObject &response) {
    // A token-mode run reports on the service entry with an error status, any other run on the
    // auth entry as a failed login.
    const BackupDataManager::TYPE failType =
        tokenMode() ? BackupDataManager::TYPE_SERVICE : BackupDataManager::TYPE_AUTH;
    const ServiceStatus failStatus =
        tokenMode() ? SERVICE_STATUS_ERROR : SERVICE_STATUS_LOGIN_FAILED;
    BackupDataManager *state = BackupDataManager::getInstance();

    // sendIndependentRequest has already dealt with reporting the failure.
    if (sendIndependentRequest(request, response) != 0) {
        VANE_LOG(ERROR, kComponent, "doAuth: sendIndependentRequest failed");
        return -1;
    }
    const PObject &reply = response;
    long long build = 0;
    // A parsed build is checked first; a too old server fails with kServerErrorTooOld before any
    // error in the reply is looked at.
    if (parseBuild(reply["server"]["package_version"]["build"], build)) {
        if (CheckServerTooOld(GetAgentKVOS7CompatibleBuildNumber(std::to_string(build))) != 0) {
            state->setServiceData(failType, failStatus, errorCode(kServerErrorTooOld));
            return -1;
        }
    } else if (!reply.hasMember("error")) {
        // A build that cannot be checked is no server to link to; a refusal
        // without one is still read as the refusal it is.
        VANE_LOG(ERROR, kComponent, "doAuth: the server's build is missing or not a number");
        state->setServiceData(failType, failStatus, errorCode(kServerErrorTooOld));
        return -1;
    }
    // Success is a reply without an error, which by now always has a build that passed the check.
    if (!reply.hasMember("error")) {
        return 0;
    }

    const PObject &error = reply["error"];
    const int code = static_cast<int>(error["code"].asInt32());
    VANE_LOG(ERROR, kComponent, "Auth failed (%d: '%s')", code, error["reason"].asString().c_str());
    // The upgrade event is raised and the failure still goes on to be reported below.
    if (code == kServerErrorUpgradeAgent) {
        GenerateUpgradeEvent();
    }
    if (code == kServerErrorUserTokenNotFound) {
        std::map<uint64_t, TaskInfo> tasks;
        state->getAllTaskInfos(tasks);
        // Nothing is cleaned when no task is known.
        if (!tasks.empty()) {
            // The versions' cached files are found through their tasks'
            // cache volumes: the versions go while the tasks are still known.
            cleanupAllSnapshots();
            state->updateAllTaskInfos(std::vector<TaskInfo>());
            VANE_LOG(INFO, kComponent,
                     "doAuth: cleanup all tasks, VPROTO_ERR_USER_TOKEN_NOT_FOUND ");
        }
    }
    const PObject failure = errorContent(error);
    // A password login always fails on the auth entry as a failed login, whatever the code,
    // kServerErrorIgnored included.
    if (m_subaction == "auth_by_password") {
        state->setServiceData(BackupDataManager::TYPE_AUTH, SERVICE_STATUS_LOGIN_FAILED, failure);
        return -1;
    }
    if (code == kServerErrorIgnored) {
        return -1;
    }
    state->setServiceData(failType, SERVICE_STATUS_ERROR, failure);
    // The activity log gets one entry per new code: the same code again is skipped until it
    // changes or a token login succeeds and resets it.
    if (code != state->getAuthByTokenErrLog()) {
        Json::Value entry;
        entry["error_code"] = code;
        InsertActivityLog(vanenvk::LOG_ERR_HEARTBEAT_AUTH, entry, false, true);
        state->setAuthByTokenErrLog(code);
    }
    return -1;
}

void AuthHandler::handleRequestError(int code, PObject detail) {
    // A backup into the local cache needs no server, so the token login's
    // trouble does not turn the service status to an error meanwhile. A link
    // the user started waits for its outcome and always gets it.
    if (tokenMode() &&
        BackupRestoreEventList::getInstance()->getRunningEventType() == EVENT_TYPE_CACHE_BACKUP) {
        return;
    }
    // The default is a failed login on the auth entry; a token run reports a service error
    // instead, and an edit returns the auth entry to idle.
    ServiceStatus status = SERVICE_STATUS_LOGIN_FAILED;
    BackupDataManager::TYPE type = BackupDataManager::TYPE_AUTH;
    if (tokenMode()) {
        status = SERVICE_STATUS_ERROR;
        type = BackupDataManager::TYPE_SERVICE;
    } else if (m_subaction == "edit_connection") {
        status = SERVICE_STATUS_IDLE;
    }
    PObject content;
    const PObject &given = detail;
    // The detail's error map is kept only when detail is a map whose "error" is also a map, and
    // its code is always replaced by the mapped channel status; a hostname mismatch, for example,
    // keeps the client's detail fields under the code MapToProtocolError gives.
    if (given.isMap() && given.hasMember("error") && given["error"].isMap()) {
        content["error"] = given["error"];
    } else {
        content["error"] = PObject::map_type();
    }
    content["error"]["code"] = MapToProtocolError(code);
    BackupDataManager::getInstance()->setServiceData(type, status, content);
}

void AuthHandler::addDeviceFields(PObject &request) const {
    request["device_uuid"] = BackupDataManager::getInstance()->getDeviceUuid();
    request["host_name"] = DeviceInfo::getInstance().getComputerName();
    request["os_name"] = DeviceInfo::getInstance().getOsVersion();
}

int AuthHandler::handleAuthByPassword() {
    BackupDataManager *state = BackupDataManager::getInstance();
    // Marked running first; the failures below replace it with their own status.
    state->setServiceData(BackupDataManager::TYPE_AUTH, SERVICE_STATUS_LOGIN_RUNNING, PObject());
    if (prepareIndependentConnection() != 0) {
        VANE_LOG(ERROR, kComponent, "handleAuthByPassword: prepareIndependentConnection failed");
        return -1;
    }
    // query_server_info comes first: its answer supplies qv_id, and its success pins the
    // certificate before any credentials are sent.
    PObject query;
    query["action"] = "query_server_info";
    PObject info;
    if (sendIndependentRequest(query, info) != 0) {
        VANE_LOG(ERROR, kComponent, "handleAuthByPassword: query_server_info failed");
        return -1;
    }

    PObject request;
    request["action"] = "auth";
    // Credentials come from the event as sent, not from the tested link.
    request["username"] = content()["username"];
    request["password"] = content()["password"];
    request["otp"] = content()["otp"];
    addDeviceFields(request);
    request["driver_status"] = getDriverStatus();
    PObject reply;
    if (doAuth(request, reply) != 0) {
        VANE_LOG(ERROR, kComponent, "doAuth failed");
        return -1;
    }

    const PObject &answer = reply;
    const PObject &serverInfo = info;
    ConnectionInfo link = m_conn_info;
    // The password is dropped before the link is handed on.
    link.password.clear();
    link.qv_id = serverInfo["qv_id"].asString();
    link.token = answer["token"].asString();
    long long build = 0;
    // doAuth has succeeded, so this parse of the same field succeeds too.
    parseBuild(answer["server"]["package_version"]["build"], build);
    copyVersion(answer["server"]["package_version"], build, link);

    // Saved before any confirmation, so confirm_auth can load this link, its token and its pins
    // from ConnectionManager.
    ConnectionManager::getInstance().setConnectionInfo(link, m_proxy_info);
    state->setToken(link.token);

    if (answer["auth_type"].asInt32() == kAuthTypeNoConfirm) {
        UpdateConnection(true);
        StartBackupProcedure();
    } else {
        PObject waiting;
        waiting["temp_device"] = answer["temp_device"];
        waiting["task_template"] = answer["task_template"];
        waiting["server_name"] = link.server_name;
        state->setServiceData(BackupDataManager::TYPE_AUTH, SERVICE_STATUS_LOGIN_CONFIRM, waiting);
    }
    return 0;
}

int AuthHandler::handleConfirmAuth() {
    PObject request;
    request["action"] = "confirm_auth";
    request["backup_type"] = content()["backup_type"];
    request["connect_type"] = content()["connect_type"];
    request["drvier_status"] = getDriverStatus();
    request["kvos_model"] = "";
    request["kvos_unique"] = "";

    // The link the password login saved, pins included.
    ConnectionManager::getInstance().getConnectionInfo(m_conn_info, m_proxy_info);
    // Marked ready without TestConnection, so sendIndependentRequest runs on the stored link.
    m_use_independent_connection = true;
    // The user accepted the certificate that answered the password login:
    // this exchange must meet that very certificate, not any certificate.
    // A link without a pin (no login before it) keeps full verification.
    if (!m_conn_info.ssl_signature.empty()) {
        m_conn_info.ssl_allow_untrust = true;
    }

    PObject reply;
    if (sendIndependentRequest(request, reply) != 0) {
        VANE_LOG(ERROR, kComponent, "handleConfirmAuth: Failed to request '%s'",
                 request.toString().c_str());
        handleRequestError(ChannelStatus::IO_ERROR, PObject());
        return -1;
    }
    const PObject &answer = reply;
    // A refusal here fails the login with the server's error; there is no retry, and the stored
    // link stays as it is.
    if (answer.hasMember("error")) {
        VANE_LOG(ERROR, kComponent, "handleConfirmAuth: Auth failed (%d: '%s')",
                 static_cast<int>(answer["error"]["code"].asInt32()),
                 answer["error"]["reason"].asString().c_str());
        BackupDataManager::getInstance()->setServiceData(BackupDataManager::TYPE_AUTH,
                                                         SERVICE_STATUS_LOGIN_FAILED,
                                                         errorContent(answer["error"]));
        return -1;
    }
    UpdateConnection(true);
    StartBackupProcedure();
    return 0;
}

int AuthHandler::handleAuthByToken() {
    BackupDataManager *state = BackupDataManager::getInstance();
    if (prepareIndependentConnection() != 0) {
        VANE_LOG(ERROR, kComponent, "handleAuthByToken: prepareIndependentConnection failed");
        return -1;
    }
    PObject request;
    request["action"] = "auth";
    // The username comes from the stored link; the token and qv_id reach the request through the
    // factory.
    request["username"] = m_conn_info.username;
    addDeviceFields(request);
    // init is 1 until a token login first succeeds.
    request["init"] = state->isFirstAuthByTokenDone() ? 0 : 1;
    request["driver_status"] = getDriverStatus();
    PObject reply;
    if (doAuth(request, reply) != 0) {
        VANE_LOG(ERROR, kComponent, "handleAuthByToken: doAuth failed");
        return -1;
    }
    // Cleared on success, so the next failure is logged even when it has the same code as before.
    state->resetAuthByTokenErrLog();
    state->setFirstAuthByTokenDone();

    const PObject &answer = reply;
    const std::string token = answer["token"].asString();
    const std::string qvId = answer["qv_id"].asString();
    // A changed token or qv_id replaces the tested link's, which then no longer matches the
    // current link below.
    if (token != m_conn_info.token || qvId != m_conn_info.qv_id) {
        // The token is a secret: only the fact that it changed is logged.
        VANE_LOG(INFO, kComponent, "handleAuthByToken: token '%s' -> '%s', qv_id '%s' -> '%s'",
                 "********", "********", m_conn_info.qv_id.c_str(), qvId.c_str());
        m_conn_info.token = token;
        m_conn_info.qv_id = qvId;
    }
    long long build = 0;
    parseBuild(answer["server"]["package_version"]["build"], build);
    copyVersion(answer["server"]["package_version"], build, m_conn_info);
    state->setToken(m_conn_info.token);

    ConnectionInfo current;
    ProxyInfo currentProxy;
    ConnectionManager::getInstance().getConnectionInfo(current, currentProxy);
    // For the same link only a version change is saved, keeping the current proxy; otherwise the
    // monitor takes the new link with the tested proxy.
    if (sameLink(m_conn_info, current)) {
        if (!sameVersion(m_conn_info, current)) {
            ConnectionManager::getInstance().setConnectionInfo(m_conn_info, currentProxy);
        }
    } else {
        ConnectionMonitor::getInstance()->setNewConnection(m_conn_info, m_proxy_info);
    }
    return 0;
}

int AuthHandler::handleEditConnection() {
    BackupDataManager *state = BackupDataManager::getInstance();
    // LINK_EDIT while the new settings are tested, idle once they pass.
    state->setServiceData(BackupDataManager::TYPE_AUTH, SERVICE_STATUS_LINK_EDIT, PObject());
    if (prepareIndependentConnection() != 0) {
        VANE_LOG(ERROR, kComponent, "handleEditConnection: prepareIndependentConnection failed");
        return -1;
    }
    state->setServiceData(BackupDataManager::TYPE_AUTH, SERVICE_STATUS_IDLE, PObject());
    PObject query;
    query["action"] = "query_server_info";
    PObject info;
    // The query pins the certificate of the edited server before the link is saved.
    if (sendIndependentRequest(query, info) != 0) {
        VANE_LOG(ERROR, kComponent, "handleEditConnection: query_server_info failed");
        return -1;
    }
    // The password of the link is never stored.
    ConnectionInfo stored = m_conn_info;
    stored.password.clear();
    // The database is updated before the monitor switches, and a failed update switches nothing.
    if (SystemDB::updateConnection(stored, m_proxy_info) != 0) {
        VANE_LOG(ERROR, kComponent, "Failed to update connection table");
        return -1;
    }
    ConnectionMonitor::getInstance()->setNewConnection(stored, m_proxy_info);
    return 0;
}

int AuthHandler::handleCancelAuth() {
    PObject request;
    request["action"] = "unlink_connection";
    PObject response;
    // A failed or refused unlink is only logged; the local unlink below runs regardless.
    if (requestServer(request, response, true, kUnlinkTimeout, "") != 0) {
        VANE_LOG(ERROR, kComponent, "Failed to request '%s'", request.toString().c_str());
    } else if (static_cast<const PObject &>(response).hasMember("error")) {
        const PObject &error = static_cast<const PObject &>(response)["error"];
        VANE_LOG(ERROR, kComponent, "Auth failed (%d: '%s')",
                 static_cast<int>(error["code"].asInt32()), error["reason"].asString().c_str());
    }
    ConnectionManager::getInstance().clearConnectionInfo();
    BackupDataManager *state = BackupDataManager::getInstance();
    state->setToken("");
    state->setServiceData(BackupDataManager::TYPE_AUTH, SERVICE_STATUS_NOT_LINKED, PObject());
    LogDB::clearLogs();
    // A link stored earlier would come back at the next start while memory has
    // none: the monitor forgets it everywhere, as a logout does.
    ConnectionInfo stored;
    ProxyInfo storedProxy;
    // The monitor is cleared only when the database still holds a link.
    if (SystemDB::getConnection(stored, storedProxy) == 0) {
        ConnectionMonitor::getInstance()->clearConnection();
    }
    return 0;
}

int AuthHandler::cleanupAllSnapshots() {
    std::vector<SnapshotInfo> snapshots;
    // A failed listing returns -1 before anything is cleaned or any event is cleared.
    if (SystemDB::getSnapshotList("", snapshots) != 0) {
        VANE_LOG(ERROR, kComponent, "getSnapshotList failed");
        return -1;
    }
    for (const SnapshotInfo &snapshot : snapshots) {
        CleanupResource(snapshot);
    }
    // Events are cleared only after every listed snapshot's resources.
    BackupRestoreEventList::getInstance()->clearAllEvents();
    return 0;
}

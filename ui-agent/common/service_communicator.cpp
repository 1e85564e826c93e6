#include "ui-agent/common/service_communicator.h"

#include "core/lib/log/logger.h"
#include "lib/ipc/ipc_listener.h"
#include "lib/ipc/ipc_sender.h"
#include "macsim/host_root.h"
#include "ui-agent/common/app_logger.h"
#include "ui-agent/common/global_connecter.h"
#include "ui-agent/common/ui_utility.h"

#include <QFile>

#include <unistd.h>

namespace {

constexpr char kActionGetConnectionInfo[] = "get_connection_info";
constexpr char kActionRedirect[] = "redirect";
constexpr char kUpdating[] = "updating";
constexpr char kUpdateError[] = "update_error";
constexpr size_t kFailuresKept = 64;

// The request's text for log lines. Its secrets are masked here for the
// content map, and the text form masks every member named like a secret at
// any depth (a password at the top level, as "auth_admin" and
// "create_secure_token" send it, included).
std::string hidePassword(PObject request) {
    if (request.hasMember("content")) {
        PObject &content = request["content"];
        for (const char *key : {"password", "otp", "proxy_password"}) {
            if (content.hasMember(key) && !content[key].asString().empty()) {
                content[key] = "***";
            }
        }
    }
    return request.toString();
}

// Only root, the daemon's user, or this user itself may receive our requests:
// anyone else could have put a socket at the path and would read the secrets.
bool peerMayReceive(IPCSender &sender) {
    uid_t uid = 0;
    pid_t pid = 0;
    if (sender.peerCredentials(uid, pid) != 0) {
        VANE_LOG(ERROR, AppLogger::kDefaultComponent, "Cannot tell who serves '%s'",
                 kIPCSocketPath);
        return false;
    }
    if (uid != 0 && uid != ::getuid()) {
        VANE_LOG(ERROR, AppLogger::kDefaultComponent,
                 "Refusing to talk to '%s': served by uid %u, pid %d", kIPCSocketPath,
                 static_cast<unsigned>(uid), static_cast<int>(pid));
        return false;
    }
    return true;
}

} // namespace

ServiceCommunicator::ServiceCommunicator(QObject *parent) : QObject(parent) {
    GlobalConnecter *hub = GlobalConnecter::getInstance();
    connect(hub, SIGNAL(sigQueryService(const QObject *, PObject)), this,
            SLOT(slotQueryService(const QObject *, const PObject &)));
    connect(this, SIGNAL(sigQueryServiceDone(const QObject *, const PObject &)), hub,
            SIGNAL(sigQueryServiceDone(const QObject *, PObject)));
    connect(this, SIGNAL(sigQueryServiceFailed()), hub, SIGNAL(sigQueryServiceFailed()));
}

void ServiceCommunicator::slotQueryService(const QObject *requester, const PObject &tagged) {
    PObject reply;
    reply = PObject::map_type();
    PObject request = tagged;
    PObject tag;
    if (request.isMap() && request.hasMember(kLocalTagKey)) {
        tag = request[kLocalTagKey];
        request.asMap().erase(kLocalTagKey);
    }
    const std::string action = request["action"].asString();

    int result = 0;
    bool answered = true;
    if (action == kActionGetConnectionInfo) {
        result = checkServiceStatus(reply);
    }
    if (result >= 0) {
        result = queryService(request, reply);
        if (result != 0 && Logger::IsNeedToLog(Logger::LEVEL_ERROR, AppLogger::kDefaultComponent)) {
            VANE_LOG(ERROR, AppLogger::kDefaultComponent, "Failed to query service '%s'",
                     hidePassword(request).c_str());
        } else if (result == 0 && !reply.isMap()) {
            // Filled in below for routing, it would read as an answer without
            // an error: a success to every listener.
            if (Logger::IsNeedToLog(Logger::LEVEL_ERROR, AppLogger::kDefaultComponent)) {
                VANE_LOG(ERROR, AppLogger::kDefaultComponent, "The service did not answer '%s'",
                         hidePassword(request).c_str());
            }
            answered = false;
            reply = PObject::map_type();
        } else if (result == 0) {
            reply.asMap().erase(kNoAnswerKey);
        }
    } else {
        // The daemon upgrades its databases and cannot answer: the word is the answer.
        result = 0;
    }

    // Listeners route replies by "action" alone, whatever the daemon put there.
    if (action == kActionRedirect) {
        reply["action"] = request["content"]["type"].asString();
        reply["subaction"] = request["content"]["subaction"].asString();
    } else {
        reply["action"] = action;
    }

    if (!tag.isNull()) {
        reply[kLocalTagKey] = tag;
    }
    if (!answered) {
        reply[kNoAnswerKey] = true;
    }

    if (result != 0) {
        {
            std::lock_guard<std::mutex> lock(m_failuresMutex);
            // Failures nobody takes (the application is ending) are not kept.
            if (m_failures.size() >= kFailuresKept) {
                m_failures.pop_front();
            }
            m_failures.push_back(
                Failure{requester, reply["action"].asString(), reply["subaction"].asString()});
        }
        emit sigQueryServiceFailed();
    } else {
        emit sigQueryServiceDone(requester, reply);
    }
}

bool ServiceCommunicator::takeFailure(Failure &failure) {
    std::lock_guard<std::mutex> lock(m_failuresMutex);
    if (m_failures.empty()) {
        return false;
    }
    failure = m_failures.front();
    m_failures.pop_front();
    return true;
}

bool ServiceCommunicator::isAnswered(const PObject &reply) {
    return reply.isMap() && !reply.hasMember(kNoAnswerKey);
}

int ServiceCommunicator::checkServiceStatus(PObject &reply) {
    QFile file(getServiceStatusFilePath() + QStringLiteral("/service-status"));
    if (!file.open(QIODevice::ReadOnly)) {
        return 0;
    }
    QByteArray line = file.readLine();
    if (line.endsWith('\n')) {
        line.chop(1);
    }
    const std::string word = line.toStdString();
    if (word == kUpdateError || word == kUpdating) {
        reply["update_status"] = word;
        return -1;
    }
    return 0;
}

int ServiceCommunicator::queryService(const PObject &request, PObject &reply) {
    IPCSender sender;
    if (sender.connect(kIPCSocketPath) != 0) {
        VANE_LOG(ERROR, AppLogger::kDefaultComponent, "Failed to connect to service at '%s'",
                 macsim::hostPath(kIPCSocketPath).c_str());
        return -1;
    }
    if (!peerMayReceive(sender) || sender.send(request) != 0) {
        VANE_LOG(ERROR, AppLogger::kDefaultComponent, "Failed to send request to service '%s'",
                 hidePassword(request).c_str());
        return -1;
    }
    if (sender.recv(reply) != 0) {
        VANE_LOG(ERROR, AppLogger::kDefaultComponent, "Failed to recv response from service");
        return -1;
    }
    return 0;
}

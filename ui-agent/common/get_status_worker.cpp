/*
 * Polls the daemon for its status on a timer and turns each answer into store updates and one hub
 * signal. start creates the timer on first use and wires its timeout to slotQueryServiceStatus.
 * That slot sends a "get_status" request through the hub unless one is still unanswered, and
 * slotQueryServiceDone or slotQueryServiceFailed clears that flag. An answered reply replaces the
 * stored status and content, sometimes the connection record too, and is announced together with
 * the status that was held before it.
 */
#include "ui-agent/common/get_status_worker.h"

#include "macsim/clock.h"
#include "ui-agent/common/global_connecter.h"
#include "ui-agent/common/service_communicator.h"
#include "ui-agent/common/service_status_manager.h"

#include <QTimer>

#include <chrono>

namespace {

// The nominal period; start passes it through macsim::scaled before handing whole milliseconds to
// the timer.
constexpr std::chrono::milliseconds kPollInterval{1000};

QString textOf(const PObject &value) {
    return QString::fromStdString(value.asString());
}

} // namespace

// All four links go through the hub, so the worker never holds the communicator, and replies for
// every requester arrive here to be filtered by pointer.
GetStatusWorker::GetStatusWorker(QObject *parent) : QObject(parent) {
    GlobalConnecter *hub = GlobalConnecter::getInstance();
    connect(hub, SIGNAL(sigQueryServiceDone(const QObject *, PObject)), this,
            SLOT(slotQueryServiceDone(const QObject *, const PObject &)));
    connect(hub, SIGNAL(sigQueryServiceFailed()), this, SLOT(slotQueryServiceFailed()));
    connect(this, SIGNAL(sigQueryService(const QObject *, const PObject &)), hub,
            SIGNAL(sigQueryService(const QObject *, PObject)));
    connect(this,
            SIGNAL(sigNotifyStatusChange(const ServiceStatus &, const ServiceStatus &,
                                         const PObject &)),
            hub, SIGNAL(sigNotifyStatusChange(ServiceStatus, ServiceStatus, PObject)));
}

GetStatusWorker::~GetStatusWorker() {
    delete m_timer;
}

void GetStatusWorker::start() {
    if (m_timer == nullptr) {
        // Created without a parent, so the destructor deletes it; it belongs to the thread that
        // calls start, whose event loop then delivers its timeouts.
        m_timer = new QTimer;
        connect(m_timer, SIGNAL(timeout()), this, SLOT(slotQueryServiceStatus()));
    }
    // A second start while running keeps the current schedule instead of restarting the count.
    if (!m_timer->isActive()) {
        const auto interval =
            std::chrono::duration_cast<std::chrono::milliseconds>(macsim::scaled(kPollInterval));
        m_timer->start(static_cast<int>(interval.count()));
    }
}

void GetStatusWorker::stop() {
    if (m_timer != nullptr && m_timer->isActive()) {
        m_timer->stop();
    }
}

bool GetStatusWorker::isRunning() const {
    return m_timer != nullptr && m_timer->isActive();
}

void GetStatusWorker::slotQueryServiceStatus() {
    // A slow daemon would otherwise collect one more poll per second at the
    // link, each holding up the user's own requests behind it.
    if (m_requestOut) {
        return;
    }
    PObject request;
    request["action"] = "get_status";
    request["log_id"] = ServiceStatusManager::getInstance()->getCurrentLogId();
    // Set before the emit, so a tick that arrives before the reply is dropped by the check above.
    m_requestOut = true;
    emit sigQueryService(this, request);
}

void GetStatusWorker::slotQueryServiceFailed() {
    // A failure names no requester: whichever request failed, the link has
    // moved past it, and the next tick asks again.
    m_requestOut = false;
}

void GetStatusWorker::slotQueryServiceDone(const QObject *requester, const PObject &reply) {
    // Replies to other requesters pass through the hub too; only the ones this worker asked for
    // end its wait.
    if (requester != this) {
        return;
    }
    m_requestOut = false;
    if (!ServiceCommunicator::isAnswered(reply)) {
        // No status came: the store keeps the last one the daemon gave, as
        // after a failed poll, and the next tick asks again.
        return;
    }
    ServiceStatusManager *store = ServiceStatusManager::getInstance();
    // Read before the new status is stored, so the signal carries the transition; it is emitted
    // for every answered reply, even when both values are equal.
    ServiceStatus previous = 0;
    PObject previousContent;
    store->getServiceStatus(previous, previousContent);

    const ServiceStatus current = static_cast<ServiceStatus>(reply["status"].asUInt32());
    const PObject content = reply["content"];
    store->setServiceStatus(current, content);

    // The connection record is replaced only when the reply has a "connection" member; otherwise
    // the stored one stays.
    if (reply.hasMember("connection")) {
        const PObject &connection = reply["connection"];
        const PObject &proxy = reply["proxy"];
        vaneui::ConnectionInfo info;
        info.address = textOf(connection["address"]);
        info.username = textOf(connection["username"]);
        info.port = connection["port"].asInt32();
        info.proxy.use_proxy = proxy["use_proxy"].asBool();
        info.proxy.use_sys_proxy = proxy["use_sys_proxy"].asBool();
        info.proxy.active_auth = proxy["active_auth"].asBool();
        info.proxy.proxy_domain = textOf(proxy["domain"]);
        info.proxy.proxy_host = textOf(proxy["host"]);
        info.proxy.proxy_ip = textOf(proxy["proxy_ip"]);
        info.proxy.proxy_port = proxy["proxy_port"].asInt32();
        info.proxy.proxy_username = textOf(proxy["proxy_username"]);
        info.proxy.proxy_password = textOf(proxy["proxy_password"]);
        info.proxy.has_proxy_password = proxy["has_proxy_password"].asBool();
        store->setConnectionInfo(info);
    }

    emit sigNotifyStatusChange(previous, current, content);
}

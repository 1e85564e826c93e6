/*
 * Stands in for the daemon on its IPC socket, so tests can script replies and inspect what clients
 * sent. start opens the domain socket and a stop pipe and runs serve on one thread, which accepts
 * connections one at a time and handles each inline. handle reads one request, records it and
 * picks a reply under m_mutex, then wakes waitForRequests through m_changed. replyFor takes a
 * queued scripted reply for the request's key first, then a status reply for get_status when a
 * status script is set, else the default. stop writes to the pipe, joins the thread, then closes
 * both descriptors.
 */
#include "testing/daemon-double/daemon_double.h"

#include "lib/ipc/ipc_listener.h"
#include "lib/ipc/ipc_sender.h"
#include "macsim/host_root.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

namespace vanetest {

namespace {

// Requests are keyed by action, except "redirect", which adds its subaction: action "redirect"
// with subaction "x" gives "redirect/x".
std::string scriptKey(const PObject &request) {
    const std::string action = request["action"].asString();
    if (action == "redirect") {
        return action + "/" + request["content"]["subaction"].asString();
    }
    return action;
}

} // namespace

DaemonDouble::Reply DaemonDouble::Reply::of(const PObject &value, int delayMs) {
    Reply reply;
    reply.value = value;
    reply.delayMs = delayMs;
    return reply;
}

DaemonDouble::Reply DaemonDouble::Reply::closeWithoutReply(int delayMs) {
    Reply reply;
    reply.kind = CloseWithoutReply;
    reply.delayMs = delayMs;
    return reply;
}

DaemonDouble::Reply DaemonDouble::Reply::null(int delayMs) {
    Reply reply;
    reply.kind = Null;
    reply.delayMs = delayMs;
    return reply;
}

DaemonDouble::DaemonDouble() {
    // Until setDefaultReply is called, unscripted requests get an empty map.
    m_default.value = PObject::map_type();
}

DaemonDouble::~DaemonDouble() {
    stop();
}

std::string DaemonDouble::socketPath() const {
    return macsim::hostPath(kIPCSocketPath);
}

int DaemonDouble::start() {
    // A second start while serving fails without touching the open socket.
    if (m_thread.joinable()) {
        return -1;
    }
    m_path = socketPath();
    std::error_code ignored;
    // Folder creation errors are ignored; OpenDomainSocket then reports any resulting failure.
    std::filesystem::create_directories(std::filesystem::path(m_path).parent_path(), ignored);
    m_listenFd = IPCListener::OpenDomainSocket(m_path);
    if (m_listenFd < 0) {
        return -1;
    }
    ::chmod(m_path.c_str(), 0666);
    if (::pipe(m_stopPipe) != 0) {
        // Closing the socket on pipe failure lets a later start try again.
        IPCListener::CloseDomainSocket(m_listenFd);
        m_listenFd = -1;
        return -1;
    }
    m_thread = std::thread([this] { serve(); });
    return 0;
}

void DaemonDouble::stop() {
    if (!m_thread.joinable()) {
        return;
    }
    // One byte on the pipe wakes the poll in serve.
    const char stopByte = 1;
    (void)::write(m_stopPipe[1], &stopByte, 1);
    // Joining before closing keeps serve from polling descriptors that are already closed.
    m_thread.join();
    IPCListener::CloseDomainSocket(m_listenFd);
    m_listenFd = -1;
    ::close(m_stopPipe[0]);
    ::close(m_stopPipe[1]);
    m_stopPipe[0] = m_stopPipe[1] = -1;
}

void DaemonDouble::serve() {
    for (;;) {
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
        // poll waits with no timeout; an error such as an interrupted call just retries.
        if (::poll(fds, 2, -1) < 0) {
            continue;
        }
        // The stop pipe is checked first, so stop wins over pending connections.
        if (fds[1].revents != 0) {
            return;
        }
        if ((fds[0].revents & POLLIN) == 0) {
            continue;
        }
        const int fd = ::accept(m_listenFd, nullptr, nullptr);
        if (fd >= 0) {
            // Handled on this thread, so a delayed reply holds back the next connection.
            handle(fd);
        }
    }
}

void DaemonDouble::handle(int fd) {
    IPCSender peer;
    // If the sender cannot take the descriptor, it is closed here.
    if (peer.assign(fd) != 0) {
        ::close(fd);
        return;
    }
    peer.setTimeout(10);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Counted before reading, so a client that sends nothing still counts.
        ++m_connections;
    }
    PObject request;
    if (peer.recv(request) != 0) {
        // A failed read records nothing, but waiters are still woken.
        m_changed.notify_all();
        return;
    }
    Reply reply;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Recording and choosing under one lock pops scripted replies in request order and covers
        // the state replyFor and statusReply change.
        m_requests.push_back(request);
        reply = replyFor(request);
    }
    // Waiters are woken before the delay, so a test sees the request while its reply is still held
    // back.
    m_changed.notify_all();
    if (reply.delayMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(reply.delayMs));
    }
    // CloseWithoutReply sends nothing; Null sends an empty PObject.
    if (reply.kind == Reply::CloseWithoutReply) {
        return;
    }
    peer.send(reply.kind == Reply::Null ? PObject() : reply.value);
}

DaemonDouble::Reply DaemonDouble::replyFor(const PObject &request) {
    auto queue = m_scripts.find(scriptKey(request));
    // Each scripted reply answers one request; an empty queue falls through to the status script
    // or the default.
    if (queue != m_scripts.end() && !queue->second.empty()) {
        Reply reply = queue->second.front();
        queue->second.pop_front();
        return reply;
    }
    if (m_hasStatusScript && request["action"].asString() == "get_status") {
        return Reply::of(statusReply(request));
    }
    return m_default;
}

// The daemon's status reply: its word, the last result, the activity-log
// entries above the asked id (newest first, at most the limit) and the link.
PObject DaemonDouble::statusReply(const PObject &request) {
    const StatusScript &s = m_statusScript;
    // Each status poll adds newLogsPerPoll entries, numbered from 1 and timed a minute apart.
    for (int i = 0; i < s.newLogsPerPoll; ++i) {
        PObject entry;
        entry["id"] = static_cast<unsigned long long>(m_log.size() + 1);
        entry["time"] = static_cast<unsigned long long>(1700000000 + m_log.size() * 60);
        entry["type"] = 1001;
        entry["event"] = "{\"task_name\":\"Mac backup\"}";
        m_log.push_back(entry);
    }
    PObject reply;
    reply["status"] = static_cast<unsigned long long>(s.status);
    PObject &content = reply["content"];
    content["last_backup_result"]["last_success_time"] = 1700000000ULL;
    content["last_backup_result"]["last_backup_status"] = s.lastBackupStatus;
    if (request.hasMember("log_id")) {
        const unsigned long long above = request["log_id"].asUInt64();
        PObject::array_type &logs = content["logs"].asArray();
        // Walks newest first, stops at logLimit and keeps ids above log_id: with ids 1 to 5,
        // log_id 2 and limit 2, logs holds 5 then 4, while log_count is the full total.
        for (auto it = m_log.rbegin(); it != m_log.rend(); ++it) {
            if (static_cast<int>(logs.size()) >= s.logLimit) {
                break;
            }
            if ((*it)["id"].asUInt64() > above) {
                logs.push_back(*it);
            }
        }
        content["log_count"] = static_cast<unsigned long long>(m_log.size());
    }
    if (!s.connection.isNull()) {
        reply["connection"] = s.connection;
    }
    if (!s.proxy.isNull()) {
        reply["proxy"] = s.proxy;
    }
    return reply;
}

void DaemonDouble::script(const std::string &key, const Reply &reply) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_scripts[key].push_back(reply);
}

void DaemonDouble::setDefaultReply(const Reply &reply) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_default = reply;
}

void DaemonDouble::setStatusScript(const StatusScript &script) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_statusScript = script;
    m_hasStatusScript = true;
}

std::vector<PObject> DaemonDouble::activityLog() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_log;
}

std::vector<PObject> DaemonDouble::requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

// n counts all requests recorded so far, not only new ones; returns false on timeout.
bool DaemonDouble::waitForRequests(size_t n, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_requests.size() >= n; });
}

int DaemonDouble::connections() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections;
}

} // namespace vanetest

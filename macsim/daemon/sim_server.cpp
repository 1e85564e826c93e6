/*
 * Serves the simulated Mac over a Unix socket: run() accepts connections and hands each to a
 * detached thread running serve(), which checks the caller's uid, reads one request frame and lets
 * handle() pick the operation. Tool runs and calls first look for a fault step and may stall until
 * the caller hangs up. They then run under m_mutex, save the Mac if it changed and add to the
 * journal. m_mutex guards the Mac, faults and journal; m_active and m_held count runs and calls in
 * progress and those stalled. A byte in the stop pipe wakes run() and every stall.
 */
#include "macsim/daemon/sim_server.h"

#include "core/lib/log/logger.h"

#include "macsim/daemon/mac_lock.h"
#include "macsim/daemon/storage_sim.h"
#include "macsim/sim_link.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace macsimd {

namespace {

// A request must arrive whole this soon after the connection.
const int kRequestDeadlineSeconds = 5;
// Once the journal holds this many entries, later ones are dropped.
const Json::ArrayIndex kJournalLimit = 10000;

// The caller of the tool running on this thread, when it takes its output
// as it comes.
thread_local int t_streamFd = -1;

// {"df", "-h", "/"} gives "df -h /".
std::string joinWords(const std::vector<std::string> &words) {
    std::string text;
    for (const std::string &word : words) {
        text += (text.empty() ? "" : " ") + word;
    }
    return text;
}

} // namespace

// Non-blocking, so stop() never blocks. If the pipe cannot be made, both ends stay -1, stop() does
// nothing and poll() skips the negative descriptor.
SimServer::SimServer(SimMac &mac, CommandTable table) : m_mac(mac), m_table(std::move(table)) {
    if (::pipe2(m_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        m_stopPipe[0] = m_stopPipe[1] = -1;
    }
}

SimServer::~SimServer() {
    if (m_listenFd >= 0) {
        ::close(m_listenFd);
    }
    for (int fd : m_stopPipe) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

// The path needs room for its NUL in sun_path. A missing stale file is fine. The 0177 umask makes
// bind create the socket owner-only, and chmod then widens it to 0666.
bool SimServer::listen(const std::string &socketPath, std::string &error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof address.sun_path) {
        error = "socket path too long: " + socketPath;
        return false;
    }
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    if (::unlink(socketPath.c_str()) != 0 && errno != ENOENT) {
        error = "cannot remove stale " + socketPath + ": " + std::strerror(errno);
        return false;
    }
    m_listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    const mode_t oldMask = ::umask(0177);
    const int bound =
        ::bind(m_listenFd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    ::umask(oldMask);
    // Every local user may connect: serve() decides what each caller gets.
    if (bound != 0 || ::chmod(socketPath.c_str(), 0666) != 0 || ::listen(m_listenFd, 64) != 0) {
        error = "cannot listen on " + socketPath + ": " + std::strerror(errno);
        return false;
    }
    m_socketPath = socketPath;
    return true;
}

// Nothing reads the byte back, so the pipe stays readable and every later poll on it, in run() and
// waitForCaller(), wakes at once.
void SimServer::stop() {
    const char byte = 1;
    if (m_stopPipe[1] >= 0) {
        [[maybe_unused]] ssize_t ignored = ::write(m_stopPipe[1], &byte, 1);
    }
}

// Poll errors other than EINTR end the loop, as does the stop pipe; a failed accept is skipped. On
// the way out the socket file is removed and run() waits up to 3 seconds for open connections.
void SimServer::run() {
    for (;;) {
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            VANE_LOG(ERROR, "macsimd", "poll failed: %s", std::strerror(errno));
            break;
        }
        if (fds[1].revents != 0) {
            break;
        }
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        ++m_connections;
        // Each thread closes its own descriptor, then lowers the count under m_mutex so the final
        // wait in run() sees it.
        std::thread([this, fd] {
            serve(fd);
            ::close(fd);
            std::lock_guard<std::mutex> lock(m_mutex);
            --m_connections;
            m_idle.notify_all();
        }).detach();
    }
    ::unlink(m_socketPath.c_str());
    // Hanging operations see the stop pipe and end; give them a moment.
    std::unique_lock<std::mutex> lock(m_mutex);
    m_idle.wait_for(lock, std::chrono::seconds(3), [this] { return m_connections == 0; });
}

namespace {

// The Mac's tools that macOS runs for any local user: they only read what
// every user may see.
bool anyUserMayRun(const Json::Value &request) {
    if (request["op"].asString() != "run") {
        return false;
    }
    const std::string tool = request["tool"].asString();
    return tool == "system_profiler" || tool == "df";
}

} // namespace

// SO_PEERCRED gives the connecting process's uid, and both directions time out after
// kRequestDeadlineSeconds. The frame is read before the check because whether another uid is
// served depends on the tool it asks for; unknown credentials are always refused.
void SimServer::serve(int fd) {
    ucred peer{};
    socklen_t length = sizeof peer;
    const bool known = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0;
    timeval deadline{kRequestDeadlineSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &deadline, sizeof deadline);
    Json::Value request;
    const bool received = macsim::readFrame(fd, request);
    // Another user of the Mac gets the tools every user may run, and
    // nothing else.
    if (!known || (peer.uid != ::getuid() && !(received && anyUserMayRun(request)))) {
        // Journaled before the answer, so a caller that has its refusal
        // finds it in the journal.
        journal("connection of uid " + std::to_string(peer.uid), "refused");
        Json::Value reply;
        reply["refused"] = "macsimd serves only uid " + std::to_string(::getuid());
        macsim::writeFrame(fd, reply);
        return;
    }
    // A same-uid caller whose frame never arrived gets no reply.
    if (!received) {
        return;
    }
    const Json::Value reply = handle(request, fd);
    // Null means the operation answered on the socket itself or was abandoned.
    if (!reply.isNull()) {
        macsim::writeFrame(fd, reply);
    }
}

// run, call, events and iokit are dispatched before the lock below, since they lock for themselves
// or keep the connection open. The rest run under m_mutex and answer with an object, which is
// empty for clearFaults and shutdown.
Json::Value SimServer::handle(const Json::Value &request, int fd) {
    const std::string op = request["op"].asString();
    if (op == "run") {
        return runTool(request, fd);
    }
    if (op == "call") {
        return runCall(request, fd);
    }
    if (op == "events") {
        serveEventStream(fd, m_stopPipe[0]);
        return Json::nullValue;
    }
    if (op == "iokit") {
        // The kernel stand-in locks for itself; a connection stays open.
        if (request["call"].asString() == "match") {
            return iokitMatch(request);
        }
        serveIokit(fd, m_stopPipe[0], request);
        return Json::nullValue;
    }
    Json::Value reply(Json::objectValue);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (op == "ping") {
        reply["pid"] = static_cast<int>(::getpid());
    } else if (op == "fault") {
        if (!m_faults.add(request)) {
            reply["error"] = "a fault needs a target and at least one step";
        }
    } else if (op == "clearFaults") {
        m_faults.clear();
    } else if (op == "journal") {
        reply["journal"] = m_journal;
        reply["active"] = m_active.load();
        reply["held"] = m_held.load();
    } else if (op == "state") {
        reply["state"] = m_mac.description();
    } else if (op == "shutdown") {
        stop();
    } else {
        reply["error"] = "unknown request \"" + op + "\"";
    }
    return reply;
}

Json::Value SimServer::runTool(const Json::Value &request, int fd) {
    std::vector<std::string> words{request["tool"].asString()};
    for (const Json::Value &arg : request["args"]) {
        words.push_back(arg.asString());
    }
    const std::string what = joinWords(words);
    Json::Value reply;
    FaultTable::Step step;
    bool faulted = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        faulted = m_faults.take(words, step);
        ++m_active;
    }
    // Done lowers m_active on every return, abandoned ones included.
    struct Done {
        std::atomic<int> &active;
        ~Done() { --active; }
    } done{m_active};
    // A hang waits without a deadline, so it always ends abandoned, when the caller hangs up or
    // the server stops; a delay that runs out carries on below.
    if (faulted && (step.hang || step.delayMs > 0) &&
        !waitForCaller(fd, step.hang ? -1 : step.delayMs)) {
        journal(what, "abandoned");
        return Json::nullValue;
    }
    // Only a step that neither waits nor passes through gives its canned answer, without taking
    // the lock or touching the Mac.
    if (faulted && !step.passThrough && !step.hang && step.delayMs == 0) {
        reply["status"] = step.exitStatus;
        reply["stdout"] = step.outputText;
        reply["stderr"] = step.errorText;
        journal(what, "fault");
        return reply;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    const MacLockScope scope(lock, fd);
    const auto tool = m_table.tools.find(words[0]);
    // 127 is the shell's status for a command not found.
    if (tool == m_table.tools.end()) {
        reply["status"] = 127;
        reply["stdout"] = "";
        reply["stderr"] = "macsimd: " + words[0] + " is not simulated\n";
    } else {
        bool changed = false;
        setToolInput(request["input"].asString());
        // The input and the stream descriptor belong to this request; both are reset once the tool
        // returns, so streamToolOutput stops writing to this socket.
        t_streamFd = request["stream"].asBool() ? fd : -1;
        const ToolResult result =
            tool->second(m_mac, std::vector<std::string>(words.begin() + 1, words.end()), changed);
        std::string error;
        // A failed save is only logged: the reply still carries the tool's result, and the
        // in-memory Mac keeps the change.
        if (changed && !m_mac.save(error)) {
            VANE_LOG(ERROR, "macsimd", "%s", error.c_str());
        }
        setToolInput(std::string());
        t_streamFd = -1;
        reply["status"] = result.status;
        reply["stdout"] = result.out;
        reply["stderr"] = result.err;
    }
    // The Locked form is used because lock still holds m_mutex.
    journalLocked(what, "done");
    return reply;
}

// Same flow as runTool, keyed on the call name alone. A fault step with errnoName answers with
// that error; otherwise, after any wait, the handler runs, and an unknown call answers ENOTSUP.
Json::Value SimServer::runCall(const Json::Value &request, int fd) {
    const std::string call = request["call"].asString();
    const std::string what = call + " " + request["path"].asString();
    FaultTable::Step step;
    bool faulted = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        faulted = m_faults.take({call}, step);
        ++m_active;
    }
    struct Done {
        std::atomic<int> &active;
        ~Done() { --active; }
    } done{m_active};
    if (faulted && (step.hang || step.delayMs > 0) &&
        !waitForCaller(fd, step.hang ? -1 : step.delayMs)) {
        journal(what, "abandoned");
        return Json::nullValue;
    }
    if (faulted && !step.errnoName.empty()) {
        journal(what, "fault");
        return callError(step.errnoName.c_str());
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    const MacLockScope scope(lock, fd);
    const auto handler = m_table.calls.find(call);
    Json::Value reply;
    if (handler == m_table.calls.end()) {
        reply = callError("ENOTSUP");
    } else {
        bool changed = false;
        reply = handler->second(m_mac, request, changed);
        std::string error;
        if (changed && !m_mac.save(error)) {
            VANE_LOG(ERROR, "macsimd", "%s", error.c_str());
        }
    }
    journalLocked(what, "done");
    return reply;
}

// -1 means the request did not ask for streaming. After one failed write t_streamFd becomes -2, so
// later output returns kCallerGone without writing, until runTool resets it.
StreamResult streamToolOutput(const std::string &text) {
    if (t_streamFd == -2) {
        return kCallerGone;
    }
    if (t_streamFd < 0) {
        return kNotStreaming;
    }
    Json::Value partial;
    partial["partial"] = true;
    partial["stdout"] = text;
    if (!macsim::writeFrame(t_streamFd, partial)) {
        t_streamFd = -2;
        return kCallerGone;
    }
    return kStreamed;
}

// True when the time runs out; false when the caller's socket turns readable or hangs up, the stop
// pipe is readable, or poll fails. -1 never runs out. The deadline is fixed once, so an interrupt
// does not extend it: with 500 ms and EINTR after 200 ms, the next poll waits about 300 ms.
bool SimServer::waitForCaller(int fd, int milliseconds) {
    ++m_held;
    struct Release {
        std::atomic<int> &held;
        ~Release() { --held; }
    } release{m_held};
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        int timeout = -1;
        if (milliseconds >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return true;
            }
            timeout = static_cast<int>(left.count());
        }
        // The caller sends nothing after its request: anything readable on
        // its socket is the hang-up.
        pollfd fds[2] = {{fd, POLLIN | POLLRDHUP, 0}, {m_stopPipe[0], POLLIN, 0}};
        const int n = ::poll(fds, 2, timeout);
        if (n < 0 && errno != EINTR) {
            return false;
        }
        if (n > 0) {
            return false;
        }
    }
}

// Takes m_mutex; code already holding it calls journalLocked, as std::mutex is not recursive.
void SimServer::journal(const std::string &what, const std::string &outcome) {
    std::lock_guard<std::mutex> lock(m_mutex);
    journalLocked(what, outcome);
}

void SimServer::journalLocked(const std::string &what, const std::string &outcome) {
    if (m_journal.size() >= kJournalLimit) {
        return;
    }
    Json::Value entry;
    entry["what"] = what;
    entry["outcome"] = outcome;
    m_journal.append(entry);
}

} // namespace macsimd

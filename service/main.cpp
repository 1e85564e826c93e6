// norvane-backupd: starts the service, then serves the local command socket
// on the main thread, one connection at a time, until a stop signal comes.

#include "core/lib/log/logger.h"
#include "lib/file-op/file_op.h"
#include "lib/ipc/ipc_listener.h"
#include "lib/ipc/ipc_server.h"
#include "lib/protocol/pobject.h"
#include "macsim/clock.h"
#include "macsim/host_root.h"
#include "macsim/syslog.h"
#include "service-handlers/local_caller.h"
#include "service/backup_service.h"
#include "service/backup_trigger.h"
#include "service/crash_reboot_reason.h"
#include "service/mac_event_monitor.h"
#include "threads/stop_request.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

// Log lines of this unit carry the source name "mac-service".
#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "mac-service"

namespace {

const char kComponent[] = "mac_service";
const char kProductFolder[] = "/Library/Norvane/Halcyra";
const char kTargetFolder[] = "/Library/Norvane/Halcyra/Halcyra_target";
constexpr std::chrono::seconds kAcceptWait(3);
constexpr std::chrono::seconds kRecorderGrace(5);
// Local clients send their one small request at once. A client that stalls,
// drips or announces a huge value holds only its own connection: requests are
// read side by side and must arrive whole within this time from accept, and
// one request may hold only so many values and bytes.
constexpr std::chrono::seconds kLocalRequestTimeout(5);
constexpr uint32_t kMaxLocalValueBytes = 1 << 20;
constexpr unsigned long long kMaxLocalValues = 4096;
constexpr unsigned long long kMaxLocalRequestBytes = 4 << 20;
constexpr unsigned kMaxLocalConnections = 32;
constexpr unsigned kMaxLocalConnectionsPerUser = 8;

// The stop request (set by the signal handler, read by the loop).
volatile std::sig_atomic_t running = 0;

void signal_handler(int) {
    running = 1;
    // Also ends a wait that a request holds the loop in.
    vanenvk::RequestProcessStop();
}

// A missing folder is made with its parents; one that cannot be made is
// named in the system log.
bool makeFolder(const std::string &path, mode_t mode) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        return true;
    }
    if (FSMKDirP(path) >= 0 && ::chmod(path.c_str(), mode) == 0) {
        return true;
    }
    const int error = errno;
    macsim::syslogWrite(LOG_ERR,
                        "failed to create folder '" + path + "' (" + std::to_string(error) + ")");
    return false;
}

bool makeProductFolder(const char *folder) {
    return makeFolder(macsim::hostPath(folder), 0755);
}

// The socket's folder, where the Mac has its shared temporary folder: every
// user may create files there, none may remove another's.
bool makeSocketFolder() {
    const std::string socket = macsim::hostPath(kIPCSocketPath);
    return makeFolder(socket.substr(0, socket.rfind('/')), 01777);
}

// Every local user's desktop application must be able to connect. Only the
// socket the listener just bound is changed: anything else found at the path
// (a link put there meanwhile) is refused rather than followed.
int openSocketToLocalUsers(const std::string &path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return -1;
    }
    if (!S_ISSOCK(info.st_mode) || info.st_uid != ::geteuid()) {
        errno = EPERM;
        return -1;
    }
    return ::chmod(path.c_str(), 0666);
}

IPCServer::Limits localLimits() {
    IPCServer::Limits limits;
    limits.connections = kMaxLocalConnections;
    limits.connectionsPerUser = kMaxLocalConnectionsPerUser;
    limits.requestDeadline = macsim::scaled(kLocalRequestTimeout);
    limits.valueBytes = kMaxLocalValueBytes;
    limits.values = kMaxLocalValues;
    limits.requestBytes = kMaxLocalRequestBytes;
    return limits;
}

// One pass: waits for a whole request and answers it.
void serveOne(IPCServer &server, BackupService &service) {
    IPCServer::Request request;
    switch (server.next(request, macsim::scaled(kAcceptWait))) {
    case IPCServer::Event::kNone:
        return;
    case IPCServer::Event::kAcceptFailed:
        VANE_LOG(ERROR, kComponent, "service cmd task accept failed");
        return;
    case IPCServer::Event::kOpenFailed:
        VANE_LOG(ERROR, kComponent, "failed to open channel");
        return;
    case IPCServer::Event::kReceiveFailed:
        VANE_LOG(ERROR, kComponent, "failed to receive request");
        return;
    case IPCServer::Event::kRequest:
        break;
    }
    LocalCaller caller;
    caller.known = request.known;
    caller.uid = request.uid;
    caller.pid = request.pid;
    VANE_LOG(DEBUG, kComponent, "receive request: %s", request.request.toString().c_str());
    PObject response;
    service.HandleRequest(request.request, response, caller);
    VANE_LOG(DEBUG, kComponent, "send response: %s", response.toString().c_str());
    if (IPCServer::reply(request, response) < 0) {
        VANE_LOG(ERROR, kComponent, "failed to send response from channel");
    }
}

} // namespace

int main(int, char **) {
    macsim::syslogWrite(LOG_INFO, "NVQ backup service starts");

    BackupService service;
    IPCListener listener;

    struct sigaction stop {};
    stop.sa_handler = signal_handler;
    sigemptyset(&stop.sa_mask);
    for (int signalNumber : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
        ::sigaction(signalNumber, &stop, nullptr);
    }
    std::signal(SIGPIPE, SIG_IGN);

    if (!makeProductFolder(kProductFolder) || !makeProductFolder(kTargetFolder)) {
        macsim::syslogWrite(LOG_ERR, "failed to create service working directory");
        return -1;
    }
    if (!makeSocketFolder()) {
        return -1;
    }
    if (listener.prepare(kIPCSocketPath) < 0) {
        macsim::syslogWrite(LOG_ERR,
                            "failed to create domain socket (" + std::to_string(errno) + ")");
        return -1;
    }
    const std::string socketPath = macsim::hostPath(kIPCSocketPath);
    if (openSocketToLocalUsers(socketPath) != 0) {
        macsim::syslogWrite(LOG_ERR,
                            "failed to chmod " + socketPath + "(" + std::to_string(errno) + ")");
        return -1;
    }
    if (service.Initialize() < 0) {
        macsim::syslogWrite(LOG_ERR, "Failed to initialize backup service");
        return -1;
    }

    MacEventMonitor *monitor = MacEventMonitor::getInstance();
    monitor->initialize();

    {
        IPCServer server(listener, localLimits());
        while (running == 0) {
            if (monitor->checkLogoutEvent()) {
                HandleSystemEvent(vanenvk::AGENT_TRIGGER_SIGN_OUT);
            }
            if (monitor->checkScreenLockEvent()) {
                HandleSystemEvent(vanenvk::AGENT_TRIGGER_SCREEN_LOCK);
            }
            if (monitor->checkShutdownOrRestartEvent()) {
                VANE_LOG(INFO, kComponent, "checkShutdownOrRestartEvent");
                break;
            }
            serveOne(server, service);
        }
    }

    listener.close();
    service.Finalize();
    monitor->deinitialize();
    // A stop right after the start may find the recorder of the last
    // shutdown's causes still running a query. It uses the logger and the
    // command table, which end with the process, so it is aborted and
    // waited for. Should it still not end, the process ends without tearing
    // down what the recorder may touch.
    stopCrashAndRebootReason();
    const bool recorderEnded = waitForCrashAndRebootReason(
        std::chrono::duration_cast<std::chrono::milliseconds>(macsim::scaled(kRecorderGrace)));
    macsim::syslogWrite(LOG_INFO, "NVQ backup service stops");
    if (!recorderEnded) {
        std::_Exit(0);
    }
    return 0;
}

// norvane-backupd: starts the service, then serves the local command socket
// on the main thread, one connection at a time, until a stop signal comes.

#include "core/lib/log/logger.h"
#include "lib/channel/channel.h"
#include "lib/file-op/file_op.h"
#include "lib/ipc/ipc_listener.h"
#include "lib/protocol/pobject.h"
#include "lib/protocol/pstream.h"
#include "macsim/clock.h"
#include "macsim/host_root.h"
#include "macsim/syslog.h"
#include "service-handlers/local_caller.h"
#include "service/backup_service.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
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
// Local clients send their one small request at once. A client that stalls or
// announces a huge value must not hold the single serving thread (and with it
// every other local user) for the channel's usual 60 seconds or a large
// allocation.
constexpr unsigned kLocalRequestTimeoutSeconds = 5;
constexpr uint32_t kMaxLocalValueBytes = 1 << 20;

// The stop request (set by the signal handler, read by the loop).
volatile std::sig_atomic_t running = 0;

void signal_handler(int) {
    running = 1;
}

bool makeProductFolder(const char *folder) {
    const std::string path = macsim::hostPath(folder);
    if (IsFileExist(path)) {
        return true;
    }
    return FSMKDirP(path) >= 0;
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

timeval acceptWait() {
    const auto wait =
        std::chrono::duration_cast<std::chrono::microseconds>(macsim::scaled(kAcceptWait));
    timeval result{};
    result.tv_sec = static_cast<time_t>(wait.count() / 1000000);
    result.tv_usec = static_cast<suseconds_t>(wait.count() % 1000000);
    return result;
}

// One connection: one request, one response.
void serveOne(IPCListener &listener, BackupService &service) {
    Channel channel(0);
    PStream stream;
    PObject request;
    PObject response;

    if (!listener.isReady()) {
        return;
    }
    const int fd = listener.accept();
    if (fd < 0) {
        VANE_LOG(ERROR, kComponent, "service cmd task accept failed");
        return;
    }
    LocalCaller caller;
    caller.known = IPCListener::GetPeerCredentials(fd, caller.uid, caller.pid) == 0;
    // From here on the channel owns the descriptor, also when Open fails: its
    // destruction at the end of the pass closes the connection.
    if (channel.Open(fd, true) < 0) {
        VANE_LOG(ERROR, kComponent, "failed to open channel");
        return;
    }
    channel.SetTimeout(kLocalRequestTimeoutSeconds);
    stream.SetMaxRecvSize(kMaxLocalValueBytes);
    if (stream.Recv(channel, request) < 0) {
        VANE_LOG(ERROR, kComponent, "failed to receive request");
        return;
    }
    VANE_LOG(DEBUG, kComponent, "receive request: %s", request.toString().c_str());
    service.HandleRequest(request, response, caller);
    VANE_LOG(DEBUG, kComponent, "send response: %s", response.toString().c_str());
    if (stream.Send(channel, response) < 0) {
        VANE_LOG(ERROR, kComponent, "failed to send response from channel");
    }
}

} // namespace

int main(int, char **) {
    macsim::syslogWrite(LOG_INFO, "NVQ backup service starts");

    BackupService service;
    IPCListener listener;
    listener.setTimeout(acceptWait());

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

    while (running == 0) {
        serveOne(listener, service);
    }

    listener.close();
    service.Finalize();
    macsim::syslogWrite(LOG_INFO, "NVQ backup service stops");
    return 0;
}

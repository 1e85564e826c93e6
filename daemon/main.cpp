// norvane-backupd: starts the service, then serves the local command socket
// on the main thread, one request at a time (those that wait on the server
// beside it), until a stop signal comes.

#include "core/lib/log/logger.h"
#include "daemon/handler_tables.h"
#include "lib/file-op/file_op.h"
#include "lib/ipc/ipc_listener.h"
#include "lib/ipc/ipc_server.h"
#include "lib/protocol/pobject.h"
#include "macsim/clock.h"
#include "macsim/host_root.h"
#include "macsim/syslog.h"
#include "platform/mac/backup_controller.h"
#include "service-handlers/local_caller.h"
#include "service-handlers/service_command_dispatcher.h"
#include "service/backup_service.h"
#include "service/backup_trigger.h"
#include "service/crash_reboot_reason.h"
#include "service/mac_event_monitor.h"
#include "system-db/backup_data_manager.h"
#include "threads/stop_request.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <system_error>
#include <thread>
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
// A pipeline given up had its stages ignore the abort for minutes already:
// it gets only a last moment at the end.
constexpr std::chrono::seconds kGivenUpPipelineGrace(5);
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
// A thread that read a request waits this long for the next before it ends:
// the desktop application's requests come in bursts, a flood's threads are
// not kept.
constexpr std::chrono::seconds kLocalReaderIdle(10);
// Requests that wait on the server, out at once beside the others. Few: each
// holds one of the encrypted link's 10 channels, which the daemon's own
// exchanges with the server need too. (The log export's copies, which hold
// none, go beside the others too and count here.)
constexpr unsigned kMaxAsideRequestsPerUser = 2;
constexpr unsigned kMaxAsideRequests = 4;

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
    limits.readerIdle = macsim::scaled(kLocalReaderIdle);
    return limits;
}

// Answers requests whose handlers wait on the server, each on a thread of its
// own, so that a slow server (or a user sending many such requests) never
// holds the requests of others. Each user may have only so many out at once,
// and all users together only so many; more are refused at once.
class AsideRequests {
public:
    AsideRequests(BackupService &service, unsigned perUser, unsigned total)
        : m_service(service), m_perUser(perUser), m_total(total) {}
    ~AsideRequests() { finish(); }
    AsideRequests(const AsideRequests &) = delete;
    AsideRequests &operator=(const AsideRequests &) = delete;

    // Takes the request over and answers it; false (the request left as it
    // was) when the caller or everyone has as many out as allowed.
    bool start(IPCServer::Request &request, const LocalCaller &caller) {
        reap();
        std::lock_guard<std::mutex> lock(m_mutex);
        unsigned own = 0;
        for (const auto &worker : m_workers) {
            if (!worker->done && worker->uid == request.uid && worker->known == request.known) {
                ++own;
            }
        }
        if (own >= m_perUser || m_workers.size() >= m_total) {
            return false;
        }
        auto worker = std::make_unique<Worker>();
        worker->uid = request.uid;
        worker->known = request.known;
        Worker *raw = worker.get();
        try {
            raw->thread = std::thread(&AsideRequests::run, this, raw, std::move(request), caller);
        } catch (const std::system_error &error) {
            VANE_LOG(ERROR, kComponent, "Cannot start a request's thread: %s", error.what());
            return false;
        }
        m_workers.push_back(std::move(worker));
        return true;
    }

    // Waits for every request still out.
    void finish() {
        std::list<std::unique_ptr<Worker>> workers;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            workers.swap(m_workers);
        }
        for (auto &worker : workers) {
            worker->thread.join();
        }
    }

private:
    struct Worker {
        uid_t uid = static_cast<uid_t>(-1);
        bool known = false;
        std::thread thread;
        // Set under m_mutex once the answer is sent.
        bool done = false;
    };

    void run(Worker *worker, IPCServer::Request request, LocalCaller caller) {
        Logger::CallerScope lines(caller.known, caller.uid);
        PObject response;
        m_service.HandleRequest(request.request, response, caller);
        VANE_LOG(DEBUG, kComponent, "send response: %s", response.toString().c_str());
        if (IPCServer::reply(request, response) < 0) {
            VANE_LOG(ERROR, kComponent, "failed to send response from channel");
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        worker->done = true;
    }

    // Joins the threads whose answers are sent.
    void reap() {
        std::list<std::unique_ptr<Worker>> finished;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (auto it = m_workers.begin(); it != m_workers.end();) {
                if ((*it)->done) {
                    finished.push_back(std::move(*it));
                    it = m_workers.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto &worker : finished) {
            worker->thread.join();
        }
    }

    BackupService &m_service;
    const unsigned m_perUser;
    const unsigned m_total;
    std::mutex m_mutex;
    std::list<std::unique_ptr<Worker>> m_workers;
};

// One pass: waits for a whole request and answers it.
void serveOne(IPCServer &server, BackupService &service, AsideRequests &aside) {
    IPCServer::Request request;
    const IPCServer::Event event = server.next(request, macsim::scaled(kAcceptWait));
    // Every line about a connection is written on behalf of its caller; an
    // accept that failed has none.
    std::optional<Logger::CallerScope> lines;
    if (event != IPCServer::Event::kNone && event != IPCServer::Event::kAcceptFailed) {
        lines.emplace(request.known, request.uid);
    }
    switch (event) {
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
    if (ServiceCommandDispatcher::getInstance()->servedAside(request.request)) {
        if (aside.start(request, caller)) {
            return;
        }
        // Answered at once with nothing, as a refused action is.
        unsigned long long leftOut = 0;
        if (ServiceCommandDispatcher::getInstance()->refusals().admit(caller, leftOut)) {
            VANE_LOG(WARNING, kComponent,
                     "Refused action '%s' from uid %ld: too many requests wait on the server%s",
                     request.request["action"].asString().c_str(),
                     caller.known ? long(caller.uid) : -1L,
                     RefusalLog::leftOutNote(leftOut).c_str());
        }
        if (IPCServer::reply(request, response) < 0) {
            VANE_LOG(ERROR, kComponent, "failed to send response from channel");
        }
        return;
    }
    service.HandleRequest(request.request, response, caller);
    VANE_LOG(DEBUG, kComponent, "send response: %s", response.toString().c_str());
    if (IPCServer::reply(request, response) < 0) {
        VANE_LOG(ERROR, kComponent, "failed to send response from channel");
    }
}

} // namespace

int main(int, char **) {
    macsim::syslogWrite(LOG_INFO, "NVQ backup service starts");
    installDaemonHandlers();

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
        AsideRequests aside(service, kMaxAsideRequestsPerUser, kMaxAsideRequests);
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
            serveOne(server, service, aside);
        }
        // Requests still waiting on the server end at the stop flag.
        BackupDataManager::getInstance()->setServiceAbort(true, ABORT_REASON_SERVICE_STOP);
        aside.finish();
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
    // So may a pipeline the backup controller gave up (its stages ignored the
    // abort): a thread of its own frees it once its stages end, and they use
    // the controller, the kernel extension's link and the service's state,
    // which end with the process. Should one still run, the same holds: the
    // process ends without tearing those down beside it. Nothing is lost by
    // it: what is on disk already survives a kill at any step.
    const bool pipelinesFreed = BackupController::waitGivenUpPipelines(
        std::chrono::duration_cast<std::chrono::milliseconds>(
            macsim::scaled(kGivenUpPipelineGrace)));
    if (!pipelinesFreed) {
        VANE_LOG(WARNING, kComponent,
                 "A backup pipeline given up still runs: the service ends without tearing down "
                 "what it uses");
    }
    macsim::syslogWrite(LOG_INFO, "NVQ backup service stops");
    if (!recorderEnded || !pipelinesFreed) {
        std::_Exit(0);
    }
    return 0;
}

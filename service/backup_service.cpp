#include "service/backup_service.h"

#include "cache/cached_manager.h"
#include "core/lib/log/logger.h"
#include "core/lib/version/agent_version.h"
#include "lib/file-op/file_op.h"
#include "log/log-db.h"
#include "macsim/syslog.h"
#include "platform/mac/backup_cmd_runner.h"
#include "platform/mac/backup_controller.h"
#include "platform/mac/certificate_loader.h"
#include "platform/mac/device_info.h"
#include "platform/mac/paths.h"
#include "service-handlers/service_command_dispatcher.h"
#include "service/backup_restore_event_list.h"
#include "service/crash_reboot_reason.h"
#include "service/kext_startup.h"
#include "service/service_link.h"
#include "service/session_commands.h"
#include "service/system_startup.h"
#include "system-db/backup_data_manager.h"
#include "system-db/system-db.h"
#include "threads/async_event_list.h"
#include "threads/thread_manager.h"
#include "updater/agent_updater.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>
#include <mutex>
#include <string>

// Log lines of this unit carry the source name "backup-service".
#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "backup-service"

namespace {

const char kComponent[] = "default_component";

const char kLevelFileName[] = "service.debug";
const char kCaBundleName[] = "certs.pem";

constexpr int kMainLogRotateCount = 70;
constexpr int kSideLogRotateCount = 10;
constexpr int kOwnMutex = 1;
const char *const kSideLogs[] = {"agent_read_to_dedup", "log_show"};

// A folder the daemon cannot work without: made with its parents when
// missing; a failure names the folder in the system log, where it is seen
// even before the daemon's own log exists.
int makeFolder(const std::string &path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        return 0;
    }
    if (FSMKDirP(path) < 0) {
        const int error = errno;
        macsim::syslogWrite(LOG_ERR, "failed to create folder '" + path + "' (" +
                                         std::to_string(error) + ")");
        return -1;
    }
    return 0;
}

} // namespace

BackupService::BackupService() {
    static std::once_flag once;
    std::call_once(once, [] {
        OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr);
    });
}

int BackupService::Initialize() {
    // Older databases are brought up to date before anything opens them.
    if (AgentUpdater::update() < 0) {
        return -1;
    }
    const std::string workingSpace = Paths::getInstance()->getWorkingSpacePath();
    if (makeFolder(workingSpace) != 0) {
        return -1;
    }

    const std::string logFolder = workingSpace + "/log";
    const std::string mainLog = logFolder + "/log.txt";
    std::string levelFile = workingSpace + "/" + kLevelFileName;
    if (!IsFileExist(levelFile)) {
        levelFile = Paths::getInstance()->getAppFolderPath() + "/" + kLevelFileName;
    }
    if (makeFolder(logFolder) != 0) {
        return -1;
    }
    if (Logger::Initialize(Logger::TYPE_FILE, mainLog, levelFile, "", kMainLogRotateCount,
                           kOwnMutex, "DEFAULT") < 0) {
        return -1;
    }
    VANE_LOG(INFO, kComponent, "initialize log at '%s' '%s'", mainLog.c_str(), levelFile.c_str());
    VANE_LOG(INFO, kComponent, "service version: %d.%d.%d-%s", vanenvk::kAgentVersionMajor,
             vanenvk::kAgentVersionMinor, vanenvk::kAgentVersionMini, vanenvk::kAgentVersionBuild);

    if (SystemDB::initialize(workingSpace + "/system-db.sqlite") < 0) {
        VANE_LOG(ERROR, kComponent, "initialize system_db failed");
        return -1;
    }
    if (LogDB::initialize(workingSpace + "/log-db.sqlite") < 0) {
        VANE_LOG(ERROR, kComponent, "initialize log_db failed");
        return -1;
    }
    if (DeviceInfo::getInstance().initialize() < 0) {
        VANE_LOG(ERROR, kComponent, "initialize DeviceInfo failed");
        return -1;
    }
    startCrashAndRebootReason();

    for (const char *name : kSideLogs) {
        const std::string path = logFolder + "/" + name + ".txt";
        if (Logger::Initialize(Logger::TYPE_FILE, path, levelFile, "", kSideLogRotateCount,
                               kOwnMutex, name) < 0) {
            VANE_LOG(WARNING, kComponent, "init logger failed with tag '%s' failed", name);
        }
    }

    prepareKernelExtension(workingSpace);

    // The queues exist before any thread that uses them runs; the event
    // queue loads the stored events now.
    BackupRestoreEventList::getInstance();
    AsyncEventList::getInstance();
    initTaskInfos();
    // What a backup into the local cache left when the daemon died in it is
    // recorded by no version; no backup runs yet that could be writing it.
    CachedManager::getInstance().removeUnrecordedFiles();
    // A full copy the daemon did not live to finish may have left the user's
    // data snapshot under the copy's name.
    if (BackupCmdRunner::undoDataSnapshotRename() < 0) {
        VANE_LOG(WARNING, kComponent,
                 "the data snapshot keeps the copy's name until the next start\n");
    }
    if (initServerTimeOffset() < 0) {
        VANE_LOG(DEBUG, kComponent, "server time offset is not yet ready\n");
    }

    // The server link is verified against the Mac's trusted certificates as
    // they are now; a tool that cannot even be started leaves no bundle to
    // verify with.
    if (CertificateLoader(workingSpace + "/" + kCaBundleName).syncNow() < 0) {
        VANE_LOG(ERROR, kComponent, "failed to load certificate\n");
        return -1;
    }
    restoreStoredLink();
    checkMissSchedule();
    checkSystemStartup();

    ThreadManager::getInstance()->startConnectionMonitor();
    ThreadManager::getInstance()->startAll();
    return 0;
}

int BackupService::Finalize() {
    BackupDataManager::getInstance()->setServiceAbort(true, ABORT_REASON_SERVICE_STOP);
    ThreadManager::getInstance()->stopAll();
    ThreadManager::getInstance()->stopConnectionMonitor();
    // Before the databases: a copy task the controller still holds (a paused
    // image) ends here, and on its way out renames the borrowed data-volume
    // snapshot back and clears that rename's journal in the system database.
    BackupController::getInstance()->close();
    LogDB::destroy();
    SystemDB::destroy();
    return 0;
}

int BackupService::HandleRequest(const PObject &request, PObject &response,
                                 const LocalCaller &caller) {
    return ServiceCommandDispatcher::getInstance()->handleRequest(request, response, caller);
}

#include "service/backup_service.h"

#include "core/lib/log/logger.h"
#include "core/lib/version/agent_version.h"
#include "lib/file-op/file_op.h"
#include "log/log-db.h"
#include "platform/mac/paths.h"
#include "service-handlers/service_command_dispatcher.h"
#include "service/backup_data_manager.h"
#include "service/backup_restore_event_list.h"
#include "service/service_link.h"

#include "service/system_startup.h"
#include "system-db/system-db.h"
#include "threads/async_event_list.h"
#include "threads/thread_manager.h"
#include "updater/agent_updater.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <mutex>
#include <string>

// Log lines of this unit carry the source name "backup-service".
#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "backup-service"

namespace {

const char kComponent[] = "default_component";

const char kLevelFileName[] = "service.debug";

constexpr int kMainLogRotateCount = 70;
constexpr int kSideLogRotateCount = 10;
constexpr int kOwnMutex = 1;
const char *const kSideLogs[] = {"agent_read_to_dedup", "log_show"};

int makeFolder(const std::string &path) {
    if (IsFileExist(path)) {
        return 0;
    }
    return FSMKDirP(path) < 0 ? -1 : 0;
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

    for (const char *name : kSideLogs) {
        const std::string path = logFolder + "/" + name + ".txt";
        if (Logger::Initialize(Logger::TYPE_FILE, path, levelFile, "", kSideLogRotateCount,
                               kOwnMutex, name) < 0) {
            VANE_LOG(WARNING, kComponent, "init logger failed with tag '%s' failed", name);
        }
    }

    // The queues exist before any thread that uses them runs; the event
    // queue loads the stored events now.
    BackupRestoreEventList::getInstance();
    AsyncEventList::getInstance();
    initTaskInfos();
    if (initServerTimeOffset() < 0) {
        VANE_LOG(DEBUG, kComponent, "server time offset is not yet ready\n");
    }

    checkSystemStartup();

    restoreStoredLink();

    ThreadManager::getInstance()->startConnectionMonitor();
    ThreadManager::getInstance()->startAll();
    return 0;
}

int BackupService::Finalize() {
    BackupDataManager::getInstance()->setServiceAbort(true, ABORT_REASON_SERVICE_STOP);
    ThreadManager::getInstance()->stopAll();
    ThreadManager::getInstance()->stopConnectionMonitor();
    LogDB::destroy();
    SystemDB::destroy();
    return 0;
}

int BackupService::HandleRequest(const PObject &request, PObject &response,
                                 const LocalCaller &caller) {
    return ServiceCommandDispatcher::getInstance()->handleRequest(request, response, caller);
}

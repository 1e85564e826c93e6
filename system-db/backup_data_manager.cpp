/*
 * A process-wide singleton that holds the backup service's shared state: abort flags and their
 * reason, service and auth data, device credentials, server time offsets, transfer progress and
 * speed, and the cached task list with its fallback and backup-window records. Except for the
 * instance accessor, the abort flag's address and the system drive, each member function takes
 * m_mutex for its whole body. BackupContext calls setTransferProgress while holding its own lock,
 * so code here must not call back into a context. The task cache is replaced only after SystemDB
 * accepts the task list.
 */
#include "system-db/backup_data_manager.h"

#include "core/lib/abort/abort_flag.h"
#include "core/lib/log/logger.h"
#include "macsim/clock.h"
#include "system-db/system-db.h"

#include <chrono>

// Log lines of this unit carry the source name "backup-data-manager".
#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "backup-data-manager"

namespace {

// The component name passed to VANE_LOG on this unit's error lines.
const char kComponent[] = "default_component";

time_t clockSecond() {
    // Wall time comes from macsim::clock(), so this unit's timestamps follow whatever clock that
    // returns, whole seconds only.
    return std::chrono::system_clock::to_time_t(macsim::clock().wallNow());
}

} // namespace

PObject BackupResult::toPObject() const {
    PObject object;
    // Widened to unsigned long long before it is stored in the PObject.
    object["last_success_time"] = static_cast<unsigned long long>(last_success_time);
    object["last_backup_status"] = last_backup_status;
    return object;
}

BackupDataManager *BackupDataManager::getInstance() {
    // A function-local static is built on the first call, which C++11 makes thread-safe, and it
    // lives until the process exits.
    static BackupDataManager instance;
    return &instance;
}

// The last online time starts as the construction time in seconds, truncated to 32 bits.
BackupDataManager::BackupDataManager() : m_lastOnlineTime(static_cast<uint32_t>(clockSecond())) {}

// Sets the flag and reason unconditionally, so it can also replace a service-stop abort, unlike
// raiseServiceAbort.
void BackupDataManager::setServiceAbort(bool abort, ABORT_REASON reason) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Other threads read the flag through its address without the lock.
    vanenvk::SetAbortFlag(&m_serviceAbort, abort ? 1 : 0);
    m_abortReason = reason;
}

bool BackupDataManager::raiseServiceAbort(ABORT_REASON reason) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A service-stop abort is never replaced by another reason. Any other state, including an
    // abort for a different reason, is overwritten.
    if (m_serviceAbort == 1 && m_abortReason == ABORT_REASON_SERVICE_STOP) {
        return false;
    }
    vanenvk::SetAbortFlag(&m_serviceAbort, 1);
    m_abortReason = reason;
    return true;
}

bool BackupDataManager::clearServiceAbort(ABORT_REASON reason) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only the reason that raised an abort may clear it. For example, a service-stop abort cannot
    // be cleared with another reason. When no abort is set, the call always succeeds and resets
    // the reason to none.
    if (m_serviceAbort == 1 && m_abortReason != reason) {
        return false;
    }
    vanenvk::SetAbortFlag(&m_serviceAbort, 0);
    m_abortReason = ABORT_REASON_NONE;
    return true;
}

bool BackupDataManager::isServiceAbort() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_serviceAbort == 1;
}

const int *BackupDataManager::getServiceAbortInstance() {
    // Returned without the lock; the pointer stays valid for the process's lifetime because the
    // instance is a static.
    return &m_serviceAbort;
}

ABORT_REASON BackupDataManager::getServiceAbortReason() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_abortReason;
}

void BackupDataManager::setRunningTaskAbort(bool abort) {
    std::lock_guard<std::mutex> lock(m_mutex);
    vanenvk::SetAbortFlag(&m_runningTaskAbort, abort ? 1 : 0);
}

bool BackupDataManager::isRunningTaskAbort() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_runningTaskAbort == 1;
}

void BackupDataManager::setServiceData(TYPE type, ServiceStatus status, const PObject &content) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // TYPE_BOTH is a shorthand that writes the same status and content into both the service slot
    // and the auth slot.
    if (type == TYPE_BOTH) {
        for (TYPE each : {TYPE_SERVICE, TYPE_AUTH}) {
            ServiceData &data = m_serviceData[each];
            data.status = status;
            data.content = content;
        }
        return;
    }
    ServiceData &data = m_serviceData[type];
    data.status = status;
    data.content = content;
}

void BackupDataManager::getServiceData(TYPE type, ServiceStatus &status, PObject &content) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const ServiceData &data = m_serviceData[type];
    status = data.status;
    content = data.content;
}

void BackupDataManager::setDeviceUuid(const std::string &uuid) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_deviceUuid = uuid;
}

std::string BackupDataManager::getDeviceUuid() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_deviceUuid;
}

void BackupDataManager::setToken(const std::string &token) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_token = token;
}

std::string BackupDataManager::getToken() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_token;
}

void BackupDataManager::setServerTimeOffset(const std::string &offset) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_serverTimeOffset = offset;
}

std::string BackupDataManager::getServerTimeOffset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_serverTimeOffset;
}

void BackupDataManager::setServerTimeDiff(int64_t diff) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_serverTimeDiff = diff;
}

int64_t BackupDataManager::getServerTimeDiff() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_serverTimeDiff;
}

void BackupDataManager::setTransferProgress(uint64_t current, uint64_t base, uint64_t changed) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Accepts at most one update per wall-clock second. A second update within the same second is
    // dropped entirely, including its current count.
    if (clockSecond() == m_progressTime) {
        return;
    }
    const uint64_t previousCurrent = m_transferCurrent;
    const time_t previousTime = m_progressTime;
    m_transferTotal = base + changed;
    m_transferCurrent = current;
    const time_t now = clockSecond();
    // If the clock fails with -1, the count and total still update, the previous timestamp is kept
    // and the speed is reported as 0.
    if (now == static_cast<time_t>(-1)) {
        m_progressTime = previousTime;
        m_transferSpeed = 0;
        return;
    }
    m_progressTime = now;
    // A clock that stepped back (now not after the previous update) gives no
    // usable interval either.
    if (current < previousCurrent || previousTime == 0 || now <= previousTime) {
        m_transferSpeed = 0;
        return;
    }
    // Bytes per second since the last accepted update. For example, 1000 bytes at second 100 and
    // 5000 at second 102 give (5000 - 1000) / 2 = 2000.
    m_transferSpeed = static_cast<uint32_t>((current - previousCurrent) /
                                            static_cast<uint64_t>(now - previousTime));
}

void BackupDataManager::getTransferInfo(uint64_t &current, uint64_t &total, int &speed) {
    std::lock_guard<std::mutex> lock(m_mutex);
    current = m_transferCurrent;
    total = m_transferTotal;
    speed = static_cast<int>(m_transferSpeed);
}

void BackupDataManager::setFileRestoreResumeInfo(const FileRestoreResumeInfo &info) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fileRestoreResumeInfo = info;
}

FileRestoreResumeInfo BackupDataManager::getFileRestoreResumeInfo() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_fileRestoreResumeInfo;
}

void BackupDataManager::setDisconnected(bool disconnected) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_disconnected = disconnected;
}

bool BackupDataManager::isDisconnected() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_disconnected;
}

void BackupDataManager::setLastOnlineTime(uint32_t time) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lastOnlineTime = time;
}

uint32_t BackupDataManager::getLastOnlineTime() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastOnlineTime;
}

void BackupDataManager::setFirstAuthByTokenDone() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_firstAuthByTokenDone = true;
}

bool BackupDataManager::isFirstAuthByTokenDone() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_firstAuthByTokenDone;
}

void BackupDataManager::setFirstUpdateRunningTaskEventDone() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_firstUpdateRunningTaskEventDone = true;
}

bool BackupDataManager::isFirstUpdateRunningTaskEventDone() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_firstUpdateRunningTaskEventDone;
}

void BackupDataManager::setFirstUpdateTaskEventDone() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_firstUpdateTaskEventDone = true;
}

bool BackupDataManager::isFirstUpdateTaskEventDone() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_firstUpdateTaskEventDone;
}

void BackupDataManager::setLastBackupResult(const BackupResult &result) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lastBackupResult = result;
}

BackupResult BackupDataManager::getLastBackupResult() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastBackupResult;
}

void BackupDataManager::setNextBackupTime(uint32_t time) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nextBackupTime = time;
}

int BackupDataManager::getNextBackupTime(uint32_t &time) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A next backup time of 0 means none is set; the result is -1 and time is left untouched.
    if (m_nextBackupTime == 0) {
        return -1;
    }
    time = m_nextBackupTime;
    return 0;
}

void BackupDataManager::updateRunningTaskPerformanceData(uint64_t runningTaskId,
                                                         const std::string &name, uint64_t time,
                                                         uint64_t size) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Switching to another running task discards the counters gathered for the previous one.
    if (runningTaskId != m_performance.running_task_id) {
        m_performance.performance_data.clear();
        m_performance.running_task_id = runningTaskId;
    }
    // operator[] creates a zeroed counter the first time a name appears; later calls add to it.
    RunningTaskPerformanceData::PerformanceData &counters = m_performance.performance_data[name];
    counters.time += time;
    counters.size += size;
}

RunningTaskPerformanceData BackupDataManager::getRunningTaskPerformanceData() {
    std::lock_guard<std::mutex> lock(m_mutex);
    RunningTaskPerformanceData result;
    // Swapping hands the accumulated data to the caller and resets the store to its default. Each
    // call therefore returns only what was gathered since the previous call.
    std::swap(result, m_performance);
    return result;
}

int BackupDataManager::updateAllTaskInfos(const std::vector<TaskInfo> &tasks,
                                          bool keepOnFailure) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Without keepOnFailure the cache is emptied before the database write, so a failed write
    // leaves it empty. With keepOnFailure, a failure keeps the old cache.
    if (!keepOnFailure) {
        m_taskInfos.clear();
    }
    // The database write runs while m_mutex is held, so every other accessor waits for it to
    // finish.
    if (SystemDB::updateAllTasks(tasks) < 0) {
        VANE_LOG(ERROR, kComponent, "Failed to update task_info into db");
        return -1;
    }
    m_taskInfos.clear();
    for (const TaskInfo &task : tasks) {
        // emplace keeps the first task of any duplicate id in the input.
        m_taskInfos.emplace(task.id, task);
    }
    // Drops fallback records for tasks no longer in the cache; erase returns the next iterator, so
    // the loop steps only past kept entries.
    for (auto it = m_continuousFallBackInfos.begin(); it != m_continuousFallBackInfos.end();) {
        it =
            m_taskInfos.count(it->first) != 0 ? std::next(it) : m_continuousFallBackInfos.erase(it);
    }
    return 0;
}

void BackupDataManager::clearAllTaskInfos() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_taskInfos.clear();
    m_continuousFallBackInfos.clear();
}

void BackupDataManager::getAllTaskInfos(std::map<uint64_t, TaskInfo> &tasks) {
    std::lock_guard<std::mutex> lock(m_mutex);
    tasks = m_taskInfos;
}

int BackupDataManager::getTaskInfo(uint64_t taskId, TaskInfo &task) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_taskInfos.find(taskId);
    if (found == m_taskInfos.end()) {
        return -1;
    }
    task = found->second;
    return 0;
}

// Changes only the cached task, not the database; -1 for a task not in the cache.
int BackupDataManager::updateTaskLastBackupSuccessTime(uint64_t taskId, uint64_t time) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_taskInfos.find(taskId);
    if (found == m_taskInfos.end()) {
        return -1;
    }
    found->second.last_backup_success_time = time;
    return 0;
}

void BackupDataManager::insertContinuousFallBackInfo(uint64_t taskId,
                                                     const ContinuousFallBackInfo &info) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Overwrites any earlier record for the task. updateAllTaskInfos removes the record once the
    // task leaves the cache.
    m_continuousFallBackInfos[taskId] = info;
}

int BackupDataManager::getContinuousFallBackInfo(uint64_t taskId, ContinuousFallBackInfo &info) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_continuousFallBackInfos.find(taskId);
    if (found == m_continuousFallBackInfos.end()) {
        return -1;
    }
    info = found->second;
    return 0;
}

void BackupDataManager::setTaskDeniedByBackupWindow(uint64_t taskId, bool denied) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Set semantics make both marking and unmarking idempotent.
    if (denied) {
        m_windowDeniedTasks.insert(taskId);
    } else {
        m_windowDeniedTasks.erase(taskId);
    }
}

bool BackupDataManager::isTaskDeniedByBackupWindow(uint64_t taskId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_windowDeniedTasks.count(taskId) != 0;
}

void BackupDataManager::setBackupBandwidth(uint64_t bytesPerSecond) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_backupBandwidth = bytesPerSecond;
}

uint64_t BackupDataManager::getBackupBandwidth() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_backupBandwidth;
}

void BackupDataManager::setBakType(const BAKTYPE &type) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bakType = type;
}

BAKTYPE BackupDataManager::getBakType() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bakType;
}

void BackupDataManager::setAuthByTokenErrLog(int code) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_authByTokenErrLog = code;
}

void BackupDataManager::resetAuthByTokenErrLog() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // -1 is the value a reset leaves, set in place of an error code.
    m_authByTokenErrLog = -1;
}

int BackupDataManager::getAuthByTokenErrLog() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_authByTokenErrLog;
}

std::string BackupDataManager::getSystemDrive() {
    // A constant, returned without taking the lock.
    return "/";
}

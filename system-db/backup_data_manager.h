#pragma once

#include "lib/protocol/pobject.h"
#include "shared-struct/running_task_performance_data.h"
#include "system-db/system-db-data.h"

#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// The status word the desktop application shows. Bits 12 to 15 are the
// category: 1 login needed, 2 idle, 3 backing up, 4 restoring, 5 refused by
// the backup window, 15 error; 0 means nothing was stored yet.
typedef int ServiceStatus;

enum : ServiceStatus {
    SERVICE_STATUS_NONE = 0,
    SERVICE_STATUS_NOT_LINKED = 0x1001,
    SERVICE_STATUS_LOGIN_RUNNING = 0x1002,
    SERVICE_STATUS_LOGIN_CONFIRM = 0x1003,
    SERVICE_STATUS_LOGIN_FAILED = 0x1004,
    SERVICE_STATUS_IDLE = 0x2000,
    SERVICE_STATUS_LINK_EDIT = 0x2001,
    SERVICE_STATUS_BACKUP_INIT = 0x3001,
    SERVICE_STATUS_BACKUP_SNAPSHOT_READY = 0x3002,
    SERVICE_STATUS_BACKUP_TRANSFER = 0x3003,
    SERVICE_STATUS_RESTORING = 0x4000,
    SERVICE_STATUS_WINDOW_DENIED = 0x5001,
    SERVICE_STATUS_ERROR = 0xF000,
};

constexpr ServiceStatus kServiceStatusCategoryMask = 0xF000;
constexpr ServiceStatus kServiceStatusBackingUp = 0x3000;
constexpr ServiceStatus kServiceStatusRestoring = 0x4000;

// Why the service abort flag was raised.
typedef int ABORT_REASON;
enum : ABORT_REASON {
    ABORT_REASON_NONE = 0,
    ABORT_REASON_SERVICE_STOP = 1,
    ABORT_REASON_CONN_CHANGE = 2
};

// 0 for a check-point backup event, 1 for any other.
typedef int BAKTYPE;
enum : BAKTYPE { BAKTYPE_CHECK_POINT = 0, BAKTYPE_NORMAL = 1 };

struct ServiceData {
    PObject content;
    ServiceStatus status = SERVICE_STATUS_NONE;
};

struct BackupResult {
    // Seconds since the epoch on the server's clock; 0 = none.
    uint64_t last_success_time = 0;
    std::string last_backup_status;

    // {"last_success_time", "last_backup_status"}, values unchanged.
    PObject toPObject() const;
};

// The resume point of the running file restore; only the file-restore
// workers give the fields their meaning.
struct FileRestoreResumeInfo {
    uint64_t running_task_id = 0;
    std::string path;
    // A partial file that the writer removes when it abandons the point.
    std::string temp_path;
    uint64_t progress = 0;
};

// Back-off of a task's continuous backups after failures.
struct ContinuousFallBackInfo {
    uint32_t fail_count = 0;
    // Seconds since the epoch before which the task is not started again.
    uint32_t next_enable_time = 0;
};

// The daemon's in-memory service state, shared by every thread. Each accessor
// is one short critical section under the inner mutex; m_syncMutex is for
// callers that must exclude each other over a longer stretch, and is always
// taken before the inner mutex, never while holding it.
class BackupDataManager {
public:
    enum TYPE {
        // What "get_status" reports.
        TYPE_SERVICE = 0,
        // The outcome of a synchronous authentication request.
        TYPE_AUTH = 1,
        // Writing only: both of the above.
        TYPE_BOTH = 2,
    };

    static BackupDataManager *getInstance();

    BackupDataManager(const BackupDataManager &) = delete;
    BackupDataManager &operator=(const BackupDataManager &) = delete;

    std::mutex m_syncMutex;

    void setServiceAbort(bool abort, ABORT_REASON reason);
    // Raises the flag for `reason` unless the service is already stopping
    // (a stop is never turned into a lesser reason); true when raised.
    bool raiseServiceAbort(ABORT_REASON reason);
    // Lowers the flag only when it was raised for `reason` (or is down), so
    // that a service stop that came meanwhile stays in force; true when down.
    bool clearServiceAbort(ABORT_REASON reason);
    bool isServiceAbort();
    // The flag itself, for loops that poll it without a lock (non-zero = abort).
    const int *getServiceAbortInstance();
    ABORT_REASON getServiceAbortReason();
    void setRunningTaskAbort(bool abort);
    bool isRunningTaskAbort();

    void setServiceData(TYPE type, ServiceStatus status, const PObject &content);
    // An entry never written reads as status 0 with a null content.
    void getServiceData(TYPE type, ServiceStatus &status, PObject &content);

    void setDeviceUuid(const std::string &uuid);
    std::string getDeviceUuid();
    void setToken(const std::string &token);
    std::string getToken();
    void setServerTimeOffset(const std::string &offset);
    std::string getServerTimeOffset();
    // Server clock minus local clock, in seconds.
    void setServerTimeDiff(int64_t diff);
    int64_t getServerTimeDiff();

    // At most one update per clock second is taken; the speed is measured
    // between the last two taken updates.
    void setTransferProgress(uint64_t current, uint64_t base, uint64_t changed);
    void getTransferInfo(uint64_t &current, uint64_t &total, int &speed);

    void setFileRestoreResumeInfo(const FileRestoreResumeInfo &info);
    FileRestoreResumeInfo getFileRestoreResumeInfo();

    void setDisconnected(bool disconnected);
    bool isDisconnected();
    void setLastOnlineTime(uint32_t time);
    uint32_t getLastOnlineTime();

    void setFirstAuthByTokenDone();
    bool isFirstAuthByTokenDone();
    void setFirstUpdateRunningTaskEventDone();
    bool isFirstUpdateRunningTaskEventDone();
    void setFirstUpdateTaskEventDone();
    bool isFirstUpdateTaskEventDone();

    void setLastBackupResult(const BackupResult &result);
    BackupResult getLastBackupResult();

    void setNextBackupTime(uint32_t time);
    // 0 with the time when one is set; -1 (time untouched) when none is.
    int getNextBackupTime(uint32_t &time);

    // Counters of another running task are dropped first.
    void updateRunningTaskPerformanceData(uint64_t runningTaskId, const std::string &name,
                                          uint64_t time, uint64_t size);
    // Read and reset.
    RunningTaskPerformanceData getRunningTaskPerformanceData();

    // Replaces the task settings, in memory and in the system database. When
    // the database write fails the in-memory map stays empty, or, with
    // keepOnFailure, keeps the tasks it held (the database keeps them too).
    // Back-off states of tasks no longer listed are dropped. 0, or -1 when the
    // database write failed.
    int updateAllTaskInfos(const std::vector<TaskInfo> &tasks, bool keepOnFailure = false);
    // Also drops every back-off state.
    void clearAllTaskInfos();
    void getAllTaskInfos(std::map<uint64_t, TaskInfo> &tasks);
    // -1 (task untouched) for an unknown id.
    int getTaskInfo(uint64_t taskId, TaskInfo &task);
    // In memory only; -1 for an unknown id.
    int updateTaskLastBackupSuccessTime(uint64_t taskId, uint64_t time);

    void insertContinuousFallBackInfo(uint64_t taskId, const ContinuousFallBackInfo &info);
    // -1 when the task has none.
    int getContinuousFallBackInfo(uint64_t taskId, ContinuousFallBackInfo &info);

    void setTaskDeniedByBackupWindow(uint64_t taskId, bool denied);
    bool isTaskDeniedByBackupWindow(uint64_t taskId);

    void setBackupBandwidth(uint64_t bytesPerSecond);
    uint64_t getBackupBandwidth();

    void setBakType(const BAKTYPE &type);
    BAKTYPE getBakType();

    void setAuthByTokenErrLog(int code);
    void resetAuthByTokenErrLog();
    int getAuthByTokenErrLog();

    // Mount point of the system volume.
    std::string getSystemDrive();

private:
    BackupDataManager();

    std::mutex m_mutex;
    int m_serviceAbort = 0;
    int m_runningTaskAbort = 0;
    ABORT_REASON m_abortReason = ABORT_REASON_NONE;
    std::map<TYPE, ServiceData> m_serviceData;
    uint64_t m_transferTotal = 0;
    uint64_t m_transferCurrent = 0;
    time_t m_progressTime = 0;
    uint32_t m_transferSpeed = 0;
    FileRestoreResumeInfo m_fileRestoreResumeInfo;
    std::string m_deviceUuid;
    std::string m_token;
    std::string m_serverTimeOffset;
    int64_t m_serverTimeDiff = 0;
    bool m_disconnected = true;
    uint32_t m_lastOnlineTime = 0;
    bool m_firstAuthByTokenDone = false;
    bool m_firstUpdateRunningTaskEventDone = false;
    bool m_firstUpdateTaskEventDone = false;
    BackupResult m_lastBackupResult;
    uint32_t m_nextBackupTime = 0;
    RunningTaskPerformanceData m_performance;
    std::map<uint64_t, TaskInfo> m_taskInfos;
    std::map<uint64_t, ContinuousFallBackInfo> m_continuousFallBackInfos;
    std::set<uint64_t> m_windowDeniedTasks;
    uint64_t m_backupBandwidth = 0;
    BAKTYPE m_bakType = BAKTYPE_NORMAL;
    int m_authByTokenErrLog = -1;
};

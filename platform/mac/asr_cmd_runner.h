#pragma once

#include "lib/mac-utils/log_cmd_runner.h"
#include "platform/mac/cmd_runner.h"

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

// One volume of an asr run and how far it has been copied.
struct VolumeData {
    VolumeData() = default;
    VolumeData(const std::string &aliasName, const std::string &identifier,
               const std::string &mountPath, uint64_t usedSize = 0);

    Json::Value toJson() const;
    // Missing keys read as 0 or "".
    void fromJson(const Json::Value &value);

    // Percent copied; -1 while the volume takes no part in the run.
    double progress = 0;
    std::string alias_name;
    // Without "/dev/"; the key of the caller's progress map.
    std::string identifier;
    std::string mount_path;
    uint64_t used_size = 0;
};

// How a run ended (ASRResult::code).
namespace ASRResultCode {
constexpr int kSuccess = 0;
constexpr int kFailed = 1;
constexpr int kUnmountPartitionFailed = 2;
constexpr int kResourceBusy = 3;
constexpr int kError49157 = 4;
constexpr int kNeedFullDiskAccess = 5;
constexpr int kInodeError = 6;
constexpr int kError49244 = 8;
constexpr int kAborted = 999;
} // namespace ASRResultCode

struct ASRResult {
    int code = ASRResultCode::kSuccess;
    // {"inode_number": "..."} for an inode error, else null.
    Json::Value detail;
};

enum ASRStatus : int {
    kASRNotStarted = 0,
    kASRStarted = 1,
    kASRCopying = 2,
    kASRAllVolumesDone = 3,
    kASRSucceeded = 4,
    kASRAborted = 5,
    kASRFailed = 255,
};

// Copies a volume, or the volumes of a volume group, from a snapshot onto a
// target with asr and follows its progress lines. A run executes on the
// caller's thread; other threads may meanwhile call setAbort,
// updateUploadProgress, dump and the accessors. The executor's lock guards
// the runner's state and its abort flag is the runner's.
class ASRCmdRunner : public CmdRunner {
public:
    ASRCmdRunner();
    explicit ASRCmdRunner(const VolumeData &volume);
    // With firstVolumeIncluded false the first volume takes no part until
    // the next full copy: progress -1, not expected to report completion.
    ASRCmdRunner(const std::vector<VolumeData> &volumes, bool firstVolumeIncluded);
    virtual ~ASRCmdRunner();
    ASRCmdRunner(const ASRCmdRunner &) = delete;
    ASRCmdRunner &operator=(const ASRCmdRunner &) = delete;

    // Also stops a system-log search of a failed run.
    void setAbort(bool abort);

    // Full copy of source (identifiers without "/dev/") onto target, of the
    // snapshot toSnapshot when one is named.
    ASRResult executeASRTo(const std::string &source, const std::string &target,
                           const std::string &toSnapshot);
    // Incremental copy between two snapshots; on success fromSnapshot is
    // deleted on the target.
    ASRResult executeASRFromTo(const std::string &source, const std::string &target,
                               const std::string &fromSnapshot, const std::string &toSnapshot);

    // Raises each entry (keyed by identifier) to this runner's progress,
    // never lowers it; true when one changed. A volume missing from the map
    // throws std::out_of_range.
    bool updateUploadProgress(std::unordered_map<std::string, VolumeData> &progress);
    std::string dump();

    void clearProgress();
    void clearLogStr(int doneCount);
    // Callers hold the lock.
    void setComplete();
    void setProgress(int progress);

    void setStatus(ASRStatus status);
    void addLogStr(const std::string &text);
    void addErrorLogStr(const std::string &text);
    std::string getLogStr();
    int getDoneVolumeCount();
    ASRStatus getStatus();
    bool isSuccess();

    // Whether fsck finds errors on the volume's disk after an asr failure
    // that points at the file system.
    bool hasFsckError(const std::string &identifier);

protected:
    // Whether this macOS needs full disk access for a volume backup and the
    // daemon lacks it.
    virtual bool fullDiskAccessMissing();

private:
    int executeASRCmd(const std::string &command);
    // The result of a run that ended with exit status 0: success, or a
    // failure when fewer volumes completed than it had to.
    ASRResult finishRun(int doneBefore, bool fullCopy);
    void addLogAndUpdateProgress(const std::string &chunk);
    void parseAndSetProgress(const std::string &line);
    ASRResult handleASRExecuteError(int exitStatus, const std::string &command);
    bool hasInodeError(std::string &inode);
    void forceUnmountTarget(const std::string &targetDevice);
    bool currentVolumeListed() const;

    std::atomic<bool> m_is_first_backup{false};
    int m_done_volume_count = 0;
    int m_volume_count = 0;
    int m_current_volume_idx = 0;
    long long m_last_line_end = -1;
    ASRStatus m_status = kASRNotStarted;
    std::string m_log_str;
    std::string m_error_log_str;
    std::vector<VolumeData> m_volume_data;
    LogCmdRunner m_log_cmd_runner;
};

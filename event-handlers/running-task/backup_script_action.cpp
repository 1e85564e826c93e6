/*
 * Runs a task's pre- or post-backup script, reports the outcome and uploads the script's output to
 * the server. execScriptAction checks the task settings and the event, then opens the script once
 * to confirm it can be used. It runs the script blocking, with a timeout and an abort test,
 * renames the temporary output to the snapshot's log name and records one running-task log entry
 * for the outcome. It returns 0 to go on, or the failure response chosen by the task's execution
 * mode. uploadScriptAction reads that log file whole and sends it in a log_report request; it
 * returns true only when the request failed with an I/O error.
 */
#include "event-handlers/running-task/backup_script_action.h"

#include "connection/server_requester.h"
#include "core/lib/log/logger.h"
#include "event-handlers/running-task/job.h"
#include "lib/channel/channel_status.h"
#include "lib/file-op/file_op.h"
#include "lib/protocol/pobject.h"
#include "log/activity_log.h"
#include "macsim/host_root.h"
#include "service/script_runner.h"
#include "service/snapshot_cleanup.h"
#include "system-db/backup_context.h"
#include "system-db/backup_data_manager.h"
#include "system-db/system-db-data.h"

#include <json/value.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The longest a script may run.
constexpr int kScriptTimeoutSeconds = 180;
// The task setting under which a failed script stops the backup.
constexpr int kStopOnScriptFailure = 1;
// Passed to requestServer as the codes on which the request is sent again.
const std::set<uint64_t> kResendCodes = {20480, 24576};

// The four log types of one script kind: success, failure under the ignore mode, failure under the
// stop mode, and timeout.
struct ScriptLogTypes {
    vanenvk::LogType finished;
    vanenvk::LogType ignored;
    vanenvk::LogType stopped;
    vanenvk::LogType timedOut;
};
const ScriptLogTypes kPreLogs = {
    vanenvk::LOG_PC_EXEC_PRE_SCRIPT, vanenvk::LOG_PC_EXEC_PRE_SCRIPT_IGNORE_FAILURE,
    vanenvk::LOG_PC_EXEC_PRE_SCRIPT_ERROR, vanenvk::LOG_PC_EXEC_PRE_SCRIPT_TIMEOUT};
const ScriptLogTypes kPostLogs = {
    vanenvk::LOG_PC_EXEC_POST_SCRIPT, vanenvk::LOG_PC_EXEC_POST_SCRIPT_IGNORE_FAILURE,
    vanenvk::LOG_PC_EXEC_POST_SCRIPT_ERROR, vanenvk::LOG_PC_EXEC_POST_SCRIPT_TIMEOUT};

// The task uuid and the extension come from the server and become one path
// component: never a separator, never "." or "..".
bool isPlainName(const std::string &name, bool mayBeEmpty) {
    // An empty name passes only when mayBeEmpty is set; every caller here passes false.
    if (name.empty())
        return mayBeEmpty;
    // E.g. "abc" passes, while "a/b", ".." and a name holding a NUL byte fail.
    return name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// The whole output file; false with the log line of what went wrong.
bool loadScriptOutput(const std::string &path, std::string &bytes) {
    // All file access goes through the host path, while the logs show the path as given.
    const std::string host = macsim::hostPath(path);
    struct stat info;
    // lstat does not follow links, so a link or a non-regular file is refused before open.
    if (::lstat(host.c_str(), &info) != 0) {
        const int error = errno;
        if (error == ENOENT)
            VANE_LOG(ERROR, kBackupJobComponent, "Can not find file '%s' %d", path.c_str(), error);
        else
            VANE_LOG(ERROR, kBackupJobComponent, "Unknown type of file '%s' %d", path.c_str(),
                     error);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        VANE_LOG(ERROR, kBackupJobComponent, "Invalid type of file '%s' %d", path.c_str(), 0);
        return false;
    }
    // O_NOFOLLOW refuses a link put in place after the lstat, and O_NONBLOCK keeps open from
    // blocking on a FIFO.
    const int fd = ::open(host.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        VANE_LOG(ERROR, kBackupJobComponent, "Failed to open file '%s' %d", path.c_str(), errno);
        return false;
    }
    // The opened file is checked again, since the path may have changed after lstat.
    struct stat opened;
    // One buffer of the wire carries at most 4 GiB.
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) ||
        static_cast<uint64_t>(opened.st_size) > UINT32_MAX) {
        ::close(fd);
        VANE_LOG(ERROR, kBackupJobComponent, "Invalid type of file '%s' %d", path.c_str(), 0);
        return false;
    }
    // The string is sized to the file first and then filled in place.
    bytes.assign(static_cast<size_t>(opened.st_size), '\0');
    size_t done = 0;
    // Reads resume after EINTR; zero or any other error ends the loop early, and the short count
    // fails below.
    while (done < bytes.size()) {
        const ssize_t got = ::read(fd, &bytes[done], bytes.size() - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += static_cast<size_t>(got);
    }
    ::close(fd);
    // A file that shrank while it was read fails here.
    if (done != bytes.size()) {
        VANE_LOG(ERROR, kBackupJobComponent, "Cannot read all data from file %d", errno);
        return false;
    }
    return true;
}

} // namespace

// Passed to the script runner as its abort test; true once the backup service is aborting.
bool isScriptNeedAbort() {
    return BackupDataManager::getInstance()->isServiceAbort();
}

int execScriptAction(BackupContext *context, bool pre) {
    const BackupRestoreEvent event = context->getEventInfo();
    const TaskInfo task = context->getTaskInfo();
    // The output is named after the snapshot: e.g. snapshot 42 gives 42.log, written first as
    // 42.log.tmp.
    const std::string outputName = std::to_string(event.snapshot_id) + ".log";
    const std::string temporaryName = outputName + ".tmp";
    const char *word = pre ? "pre" : "post";
    const unsigned long long taskId = task.id;
    const ScriptLogTypes &logs = pre ? kPreLogs : kPostLogs;

    // A disabled script and a non-snapshot event both return 0, so the backup goes on.
    if (!(pre ? task.pre_script_enabled : task.post_script_enabled))
        return 0;
    VANE_LOG(INFO, kBackupJobComponent, "exec %s-script action", word);
    if (!isSnapshotEvent(event.event_type))
        return 0;

    const std::string &extension = pre ? task.pre_script_extension : task.post_script_extension;
    const std::string script = generateScriptPath(task.task_uuid, pre, extension);
    VANE_LOG(INFO, kBackupJobComponent, "BackupHandler: %s-script of task %llu start", word,
             taskId);
    // Mode 1 turns every failure below into a local error; any other mode returns
    // JOB_RESPONSE_FINISHED instead.
    const bool stopOnFailure = task.script_exec_mode == kStopOnScriptFailure;
    const int failed = stopOnFailure ? JOB_RESPONSE_LOCAL_ERROR : JOB_RESPONSE_FINISHED;
    const Json::Value noArguments(Json::objectValue);

    // A nonzero script error recorded in the task is itself a log type, and is logged as one
    // before failing.
    const int scriptError = pre ? task.pre_script_error : task.post_script_error;
    if (scriptError != 0) {
        VANE_LOG(ERROR, kBackupJobComponent, "script error: %d, task %llu", scriptError, taskId);
        InsertRunningTaskLog(static_cast<vanenvk::LogType>(scriptError), noArguments, event, true);
        return failed;
    }

    // A script that is missing and one that may not be run end alike: the
    // server learns that the agent could not use the file.
    std::string why = "script name of the task is no file name";
    int scriptFd = -1;
    bool missing = false;
    // The uuid and the word plus extension must each be one plain path component; e.g. extension
    // ".sh" gives "pre.sh", while "/x" gives "pre/x" and is refused without opening anything.
    if (isPlainName(task.task_uuid, false) && isPlainName(std::string(word) + extension, false)) {
        // openTrustedScript fills why when it refuses; an errno of ENOENT marks the script as
        // missing, which skips the log line with the reason.
        scriptFd = openTrustedScript(script, why);
        missing = scriptFd < 0 && errno == ENOENT;
    }
    if (scriptFd < 0) {
        if (!missing)
            VANE_LOG(ERROR, kBackupJobComponent, "%s-script not run: %s", word, why.c_str());
        VANE_LOG(ERROR, kBackupJobComponent, "Can not find %s-script file of task %llu", word,
                 taskId);
        InsertRunningTaskLog(vanenvk::LOG_PC_EXEC_SCRIPT_CLIENT_CAN_NOT_ACCESS, noArguments, event,
                             true);
        return failed;
    }
    ::close(scriptFd);

    // The script runs in the task's working directory and writes to the temporary output file.
    const std::string directory = getScriptWorkingDirectory(task.task_uuid);
    const std::string temporary = generateScriptPath(task.task_uuid, pre, temporaryName);
    const std::string output = generateScriptPath(task.task_uuid, pre, outputName);
    int exitCode = -1;
    const int result = executeBlockingScript(script, directory, temporary, isScriptNeedAbort,
                                             kScriptTimeoutSeconds, exitCode);
    // A service abort overrides every other result of the run.
    if (BackupDataManager::getInstance()->isServiceAbort())
        return JOB_RESPONSE_SERVICE_ABORT;
    if (result == kScriptRefused) {
        // The file changed between the check and the run.
        VANE_LOG(ERROR, kBackupJobComponent, "Can not find %s-script file of task %llu", word,
                 taskId);
        InsertRunningTaskLog(vanenvk::LOG_PC_EXEC_SCRIPT_CLIENT_CAN_NOT_ACCESS, noArguments, event,
                             true);
        return failed;
    }

    // A -2 from the rename means no output was found and only warns; the outcome still depends on
    // the run's result.
    const int renamed = FSRename(macsim::hostPath(temporary), macsim::hostPath(output));
    if (renamed == -2)
        VANE_LOG(WARNING, kBackupJobComponent, "Cannot find %s-script output", word);
    else if (renamed != 0)
        VANE_LOG(ERROR, kBackupJobComponent, "Rename %s-script output failed", word);

    Json::Value arguments(Json::objectValue);
    arguments["exit_code"] = exitCode;
    arguments["version_id"] = event.version_id;
    // The timeout is checked before the general failure, so it gets its own log type.
    if (result == kScriptTimedOut) {
        VANE_LOG(ERROR, kBackupJobComponent,
                 "Stop backup due to %s-script execution timeout of task %llu (%d)", word, taskId,
                 exitCode);
        InsertRunningTaskLog(logs.timedOut, arguments, event, true);
        return failed;
    }
    // Any other nonzero run result fails, whatever exitCode holds.
    if (result != 0) {
        VANE_LOG(ERROR, kBackupJobComponent, "Execute %s-script of task %llu failed (%d)", word,
                 taskId, exitCode);
        InsertRunningTaskLog(stopOnFailure ? logs.stopped : logs.ignored, arguments, event, true);
        return failed;
    }
    // A clean run with exit code 0 is the only success.
    if (exitCode == 0) {
        VANE_LOG(INFO, kBackupJobComponent, "%s-script of task %llu finished successfully", word,
                 taskId);
        InsertRunningTaskLog(logs.finished, arguments, event, true);
        return 0;
    }
    VANE_LOG(ERROR, kBackupJobComponent, "%s-script execution failed (%d)", word, exitCode);
    // A nonzero exit code is logged as stopped or ignored by the mode, like a failed run.
    InsertRunningTaskLog(stopOnFailure ? logs.stopped : logs.ignored, arguments, event, true);
    return failed;
}

bool uploadScriptAction(BackupContext *context, bool pre) {
    const BackupRestoreEvent event = context->getEventInfo();
    const TaskInfo task = context->getTaskInfo();
    const char *word = pre ? "pre" : "post";
    // The event's task uuid must be a plain name before it becomes part of the path.
    if (!isPlainName(event.task_uuid, false))
        return false;
    const std::string path =
        generateScriptPath(event.task_uuid, pre, std::to_string(event.snapshot_id) + ".log");
    struct stat info;
    // Nothing is uploaded unless the script is enabled, its log file exists and the event type
    // uploads directly.
    if (!(pre ? task.pre_script_enabled : task.post_script_enabled) ||
        ::lstat(macsim::hostPath(path).c_str(), &info) != 0 ||
        !isDirectUploadEvent(event.event_type))
        return false;
    VANE_LOG(INFO, kBackupJobComponent, "upload %s-script output", word);

    std::string bytes;
    if (!loadScriptOutput(path, bytes)) {
        VANE_LOG(WARNING, kBackupJobComponent, "Failed to loadScriptOutput path: '%s', ",
                 path.c_str());
        InsertActivityLog(vanenvk::LOG_PC_UPLOAD_SCRIPT_OUTPUT_FILE_ERROR,
                          Json::Value(Json::objectValue), false, true);
        return false;
    }
    PObject::buffer_type buffer;
    // loadScriptOutput caps the size at UINT32_MAX, so the cast to unsigned keeps the whole
    // length.
    buffer.assign(bytes.data(), static_cast<unsigned>(bytes.size()));
    PObject entry;
    entry["output"] = buffer;
    entry["task_id"] = static_cast<unsigned long long>(event.task_id);
    // A negative version id is sign-extended to 64 bits before it becomes unsigned.
    entry["version_id"] = static_cast<unsigned long long>(static_cast<int64_t>(event.version_id));
    entry["output_source"] = word;
    PObject request;
    request["action"] = "log_report";
    request["subaction"] = "script_log";
    // The output travels as the single entry of the logs array.
    request["logs"] = PObject::array_type{entry};
    PObject response;
    const int result = requestServer(request, response, kResendCodes, 3, true, 10);
    // A failed request returns true only for ChannelStatus::IO_ERROR, and writes no activity log.
    if (result < 0) {
        VANE_LOG(WARNING, kBackupJobComponent, "Failed to upload script output. ret: %d ", result);
        return result == ChannelStatus::IO_ERROR;
    }
    const PObject &answer = response;
    // An error answer is logged and recorded, but the result is false, just as on success.
    if (answer.hasMember("error")) {
        VANE_LOG(WARNING, kBackupJobComponent,
                 "Failed to upload script output response error: '%s'", answer.toString().c_str());
        InsertActivityLog(vanenvk::LOG_PC_UPLOAD_SCRIPT_OUTPUT_FILE_ERROR,
                          Json::Value(Json::objectValue), false, true);
    }
    return false;
}

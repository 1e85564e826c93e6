/*
 * Runs asr commands built from the shared command templates to copy one volume, or the volumes of
 * a volume group, onto a target device, and turns asr's tagged output lines into per-volume
 * percentages, a done count and a status. executeASRTo and executeASRFromTo reset the run's log
 * state under the executor's state lock, call executeASRCmd, which reads the child's standard
 * output and error through non-blocking pipes on the caller's thread, and then judge the outcome.
 * finishRun checks that enough volumes reported completion, while handleASRExecuteError classifies
 * a failure from the captured output and a system-log search. VolumeData holds one volume's
 * progress and round-trips it through JSON.
 */
#include "platform/mac/asr_cmd_runner.h"

#include "core/lib/log/logger.h"
#include "lib/mac-utils/command_pipes.h"
#include "lib/mac-utils/command_template.h"
#include "platform/mac/disk_command_utils.h"
#include "platform/mac/disk_identifier.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

// Log lines of this unit carry the source name "asr-cmd-runner".
#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "asr-cmd-runner"

namespace {

const char kComponent[] = "asr_cmd_debug";
const char kDevPrefix[] = "/dev/";
// Regular expression given to the log runner before its system-log search after a failed run;
// hasInodeError reports the first result that search found.
const char kInodePattern[] = ".*ek\\D*(\\d+)\\D*paddr.*";
// How far around a failure the system log is searched, in seconds.
const long long kLogWindowBefore = 60;
const long long kLogWindowAfter = 5;

// Substrings looked for in asr's captured output. handleASRExecuteError tests them in a fixed
// order, so an output holding several is classified by the first one it checks.
const char kText49157[] = "49157";
const char kTextUnmountPartition[] =
    "Couldn't set up partitions on target device - operation UnmountPartition";
const char kTextResourceBusy[] = "Resource busy";
const char kText49244[] = "49244";
const char kText49159[] = "49159";

// Every command string of this unit comes from this one shared template instance.
const CommandTemplate &templates() {
    return CommandTemplate::getInstance();
}

bool holds(const std::string &text, const char *what) {
    return text.find(what) != std::string::npos;
}

// Keeps the success log on one log line. For example, "a\n\tb" becomes "ab"; spaces and carriage
// returns are kept.
std::string withoutLineFeedsAndTabs(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '\n' && c != '\t') {
            out += c;
        }
    }
    return out;
}

// The detail field stays null; only the inode case fills it.
ASRResult resultOf(int code) {
    ASRResult result;
    result.code = code;
    return result;
}

} // namespace

// progress keeps its default of 0, so a new volume counts as taking part.
VolumeData::VolumeData(const std::string &aliasName, const std::string &identifierText,
                       const std::string &mountPath, uint64_t usedSize)
    : alias_name(aliasName), identifier(identifierText), mount_path(mountPath),
      used_size(usedSize) {}

// used_size is wrapped in Json::UInt64 so that the full 64-bit value is stored.
Json::Value VolumeData::toJson() const {
    Json::Value value(Json::objectValue);
    value["progress"] = progress;
    value["alias_name"] = alias_name;
    value["identifier"] = identifier;
    value["mount_path"] = mount_path;
    value["used_size"] = Json::UInt64(used_size);
    return value;
}

// Overwrites all five fields, progress included, so an entry read back starts from the stored
// percentage.
void VolumeData::fromJson(const Json::Value &value) {
    progress = value["progress"].asDouble();
    alias_name = value["alias_name"].asString();
    identifier = value["identifier"].asString();
    mount_path = value["mount_path"].asString();
    used_size = value["used_size"].asUInt64();
}

ASRCmdRunner::ASRCmdRunner() = default;

// Counts one volume, so a single PSTP line completes the run.
ASRCmdRunner::ASRCmdRunner(const VolumeData &volume) : m_volume_count(1), m_volume_data{volume} {
    VANE_LOG(INFO, kComponent, "ASRCmdRunner init: %s", dump().c_str());
}

// m_volume_count starts at the list size, and each volume is expected to report completion once in
// a full copy.
ASRCmdRunner::ASRCmdRunner(const std::vector<VolumeData> &volumes, bool firstVolumeIncluded)
    : m_volume_count(static_cast<int>(volumes.size())), m_volume_data(volumes) {
    // An empty list has no first volume to leave out.
    if (!firstVolumeIncluded && !m_volume_data.empty()) {
        // The -1 mark is how clearProgress later finds the volume again. With three volumes and
        // the first left out, the count becomes 2; the next full copy's clearProgress sees -1,
        // raises the count back to 3 and resets the progress to 0.
        m_volume_data.front().progress = -1;
        --m_volume_count;
    }
    VANE_LOG(INFO, kComponent, "ASRCmdRunner init: %s", dump().c_str());
}

ASRCmdRunner::~ASRCmdRunner() = default;

void ASRCmdRunner::setAbort(bool abort) {
    std::lock_guard<std::mutex> lock(stateMutex());
    // The log runner has a lock of its own; ours is held, so our own flag is
    // written directly.
    m_log_cmd_runner.setAbort(abort);
    setAbortHoldingLock(abort);
}

// Virtual and protected so that a subclass can replace the check; here it forwards to
// needAllowFullDiskAccess.
bool ASRCmdRunner::fullDiskAccessMissing() {
    return needAllowFullDiskAccess();
}

// The index is signed, so a negative value is rejected before the cast; any index at or past the
// list's end counts as unlisted.
bool ASRCmdRunner::currentVolumeListed() const {
    return m_current_volume_idx >= 0 &&
           static_cast<size_t>(m_current_volume_idx) < m_volume_data.size();
}

// Failure is only logged. The copy goes ahead, and asr itself then fails if the target is still
// busy.
void ASRCmdRunner::forceUnmountTarget(const std::string &targetDevice) {
    const std::string command = templates().getFilledCommand("force-unmount", targetDevice);
    const ExecuteResult unmounted = executeCmd(command, 1, 0, true, false);
    if (unmounted.exitCode != 0) {
        VANE_LOG(ERROR, kComponent, "'%s' failed with %d", command.c_str(), unmounted.exitCode);
    }
}

// A full copy restarts every count. clearProgress zeroes the done count and brings back any
// left-out volume, so doneBefore read below is 0 unless another thread changed it in between.
ASRResult ASRCmdRunner::executeASRTo(const std::string &source, const std::string &target,
                                     const std::string &toSnapshot) {
    m_is_first_backup = true;
    clearProgress();
    const std::string sourceDevice = kDevPrefix + source;
    const std::string targetDevice = kDevPrefix + target;
    forceUnmountTarget(targetDevice);

    // Without a snapshot name, the two-argument "asr" template is used; with one, "asr-to" also
    // receives the snapshot.
    const std::string command =
        toSnapshot.empty()
            ? templates().getFilledCommand("asr", sourceDevice, targetDevice)
            : templates().getFilledCommand("asr-to", sourceDevice, targetDevice, toSnapshot);
    int doneBefore = 0;
    {
        std::lock_guard<std::mutex> lock(stateMutex());
        doneBefore = m_done_volume_count;
        // Index 0 makes the first PSTP and PINF lines of the run apply to the first listed volume.
        m_current_volume_idx = 0;
    }
    // Resets the log and the last parsed line end, so parsing of this run's output starts at
    // offset 0 while the done count stays at doneBefore.
    clearLogStr(doneBefore);

    VANE_LOG(INFO, kComponent, "asr '%s' start", command.c_str());
    const int result = executeASRCmd(command);
    VANE_LOG(INFO, kComponent, "asr '%s' end", command.c_str());

    // The abort check comes before the exit status, so a run stopped part-way returns kAborted
    // rather than a classified error.
    if (isAbort()) {
        VANE_LOG(ERROR, kComponent, "asr is canceled, stop backup");
        return resultOf(ASRResultCode::kAborted);
    }
    if (result != 0) {
        return handleASRExecuteError(result, command);
    }
    return finishRun(doneBefore, true);
}

// An incremental copy of one volume. No clearProgress is done, so done counts and percentages
// carry over between calls for the volumes of one group. If no listed volume has source as its
// identifier, the current index keeps its previous value.
ASRResult ASRCmdRunner::executeASRFromTo(const std::string &source, const std::string &target,
                                         const std::string &fromSnapshot,
                                         const std::string &toSnapshot) {
    const std::string targetDevice = kDevPrefix + target;
    forceUnmountTarget(targetDevice);
    const std::string command = templates().getFilledCommand(
        "asr-from-to", kDevPrefix + source, targetDevice, fromSnapshot, toSnapshot);

    int doneBefore = 0;
    {
        std::lock_guard<std::mutex> lock(stateMutex());
        for (size_t i = 0; i < m_volume_data.size(); ++i) {
            if (m_volume_data[i].identifier == source) {
                m_current_volume_idx = static_cast<int>(i);
                break;
            }
        }
        doneBefore = m_done_volume_count;
    }
    clearLogStr(doneBefore);

    VANE_LOG(INFO, kComponent, "asr '%s' start", command.c_str());
    const int result = executeASRCmd(command);
    VANE_LOG(INFO, kComponent, "asr '%s' end", command.c_str());

    if (isAbort()) {
        VANE_LOG(ERROR, kComponent, "asr is canceled, stop backup");
        return resultOf(ASRResultCode::kAborted);
    }
    if (result != 0) {
        return handleASRExecuteError(result, command);
    }
    // Requires exactly one more completion than before the call. For example, with two volumes
    // already done, this call needs a done count of 3.
    const ASRResult copied = finishRun(doneBefore, false);
    if (copied.code != ASRResultCode::kSuccess) {
        return copied;
    }

    // The target now holds both snapshots; the older one has served its turn.
    std::string mountPath;
    bool mountedNow = false;
    std::string errorText;
    // The target must be mounted to delete a snapshot on it. A failure here returns kFailed even
    // though the copy itself succeeded.
    if (getMountPathAndMount(targetDevice, mountPath, mountedNow, errorText, true) != 0) {
        VANE_LOG(ERROR, kComponent, "Cannot delete snapshot of device '%s' since no mount path",
                 targetDevice.c_str());
        return resultOf(ASRResultCode::kFailed);
    }
    if (deleteSnapshot(mountPath, fromSnapshot) != 0) {
        VANE_LOG(ERROR, kComponent, "delete volume '%s' snapshot '%s' failed", target.c_str(),
                 fromSnapshot.c_str());
        return resultOf(ASRResultCode::kFailed);
    }
    return resultOf(ASRResultCode::kSuccess);
}

// The count and status are read and set under the lock, and the lock is released before logging.
ASRResult ASRCmdRunner::finishRun(int doneBefore, bool fullCopy) {
    int done = 0;
    int required = 0;
    {
        std::lock_guard<std::mutex> lock(stateMutex());
        done = m_done_volume_count;
        // A full copy reports every expected volume; an incremental one copies
        // one volume.
        required = fullCopy ? m_volume_count : doneBefore + 1;
        if (done < required) {
            m_status = kASRFailed;
        }
    }
    if (done < required) {
        // asr said it succeeded, yet a volume never reported completion: the
        // copy cannot be trusted.
        VANE_LOG(ERROR, kComponent, "asr ended with 0 but %d of %d volumes completed", done,
                 required);
        return resultOf(ASRResultCode::kFailed);
    }
    return resultOf(ASRResultCode::kSuccess);
}

// Returns the child's exit status. It returns -1 when the run was aborted before or during
// execution, when the pipes could not be opened or set up, or when a read or wait failed. The
// run's status is set at the end from the outcome and the done count.
int ASRCmdRunner::executeASRCmd(const std::string &command) {
    const std::string line = command + " 1>&1";
    VANE_LOG(DEBUG, kComponent, "'%s' executing", line.c_str());
    // Nothing is spawned and the status is left unchanged.
    if (isAbort()) {
        VANE_LOG(INFO, kComponent, "asr cmd abort, stop it");
        return -1;
    }

    int result = -1;
    bool aborted = false;
    bool failed = false;
    int pid = -1;
    // The first stream carries the child's standard output, which is parsed for progress; the
    // second carries standard error, which is only collected.
    const std::pair<FILE *, FILE *> streams = popen2(line, "r", pid);
    if (streams.first == nullptr || streams.second == nullptr) {
        VANE_LOG(ERROR, kComponent, "failed to execute cmd");
        failed = true;
    } else if (!pipes::setNonBlocking(fileno(streams.first)) ||
               !pipes::setNonBlocking(fileno(streams.second))) {
        VANE_LOG(ERROR, kComponent, "Cannot set file fd to nonblocking");
        terminateProccess(pid);
        failed = true;
    } else {
        const int outFd = fileno(streams.first);
        const int errFd = fileno(streams.second);
        bool outEnded = false;
        bool errEnded = false;
        // The loop runs until both pipes have reported their end, or until an abort or an error
        // stops it.
        while (!failed && !(outEnded && errEnded)) {
            // Read without the lock: isAbort takes it.
            if (isAbort()) {
                VANE_LOG(ERROR, kComponent, "terminate asr process");
                terminateProccess(pid);
                setStatus(kASRAborted);
                aborted = true;
                failed = true;
                break;
            }
            int readable[2];
            // Fills readable with the descriptors that have data, skipping pipes already marked
            // ended, and returns how many there are; a negative value is a wait error.
            const int ready = pipes::waitReadable(outFd, outEnded, errFd, errEnded, readable);
            if (ready < 0) {
                VANE_LOG(ERROR, kComponent, "select error while execute command, errno '%d'",
                         errno);
                terminateProccess(pid);
                failed = true;
                break;
            }
            for (int k = 0; k < ready && !failed; ++k) {
                const bool isOut = readable[k] == outFd;
                std::string text;
                const pipes::ReadState state = pipes::readChunk(readable[k], text);
                if (state == pipes::ReadState::End) {
                    (isOut ? outEnded : errEnded) = true;
                } else if (state == pipes::ReadState::Again) {
                    // Nothing more on this pipe for now: the round ends.
                    break;
                } else if (state == pipes::ReadState::Failed) {
                    VANE_LOG(ERROR, kComponent, "read with error number %d", errno);
                    terminateProccess(pid);
                    failed = true;
                } else if (isOut) {
                    // Only standard output drives progress; error text is kept for the failure
                    // log.
                    addLogAndUpdateProgress(text);
                } else {
                    addErrorLogStr(text);
                }
            }
        }
        // The exit status is collected only when the loop ended normally; otherwise result stays
        // -1.
        if (!failed) {
            result = getProcessResult(pid);
        }
    }

    if (!failed && result == 0) {
        std::string logCopy;
        std::string errorCopy;
        {
            std::lock_guard<std::mutex> lock(stateMutex());
            // For an incremental copy, where fewer volumes report than are counted, the status
            // stays at whatever the parsed lines left.
            if (m_done_volume_count >= m_volume_count) {
                m_status = kASRSucceeded;
            }
            logCopy = withoutLineFeedsAndTabs(m_log_str);
            errorCopy = m_error_log_str;
        }
        VANE_LOG(INFO, kComponent, "'%s' , error_output '%s", logCopy.c_str(), errorCopy.c_str());
    } else {
        std::string logCopy;
        std::string errorCopy;
        {
            std::lock_guard<std::mutex> lock(stateMutex());
            // An aborted run keeps the kASRAborted status set in the loop instead of kASRFailed.
            if (!aborted) {
                m_status = kASRFailed;
            }
            logCopy = m_log_str;
            errorCopy = m_error_log_str;
        }
        VANE_LOG(INFO, kComponent, "asr err, msg '%s' , error_output '%s", logCopy.c_str(),
                 errorCopy.c_str());
    }

    // Both streams are closed whatever the outcome, after the logs have been copied.
    if (streams.first != nullptr) {
        fclose(streams.first);
    }
    if (streams.second != nullptr) {
        fclose(streams.second);
    }
    VANE_LOG(DEBUG, kComponent, "'%s' return %d ", line.c_str(), result);
    return result;
}

// Appends the chunk and parses each complete line not yet parsed; m_last_line_end is the offset of
// the last newline already handled, or -1. For example, with a log of "XSTA\nPINF 40", lastEnd is
// 4, so one line, "XSTA\n", is parsed and m_last_line_end becomes 4. "PINF 40" waits until a later
// chunk brings its newline.
void ASRCmdRunner::addLogAndUpdateProgress(const std::string &chunk) {
    std::lock_guard<std::mutex> lock(stateMutex());
    m_log_str += chunk;
    // A chunk without a newline cannot end a line, so nothing new is ready to parse.
    if (chunk.find('\n') == std::string::npos) {
        return;
    }
    const long long lastEnd = static_cast<long long>(m_log_str.rfind('\n'));
    while (m_last_line_end != lastEnd) {
        const size_t start = static_cast<size_t>(m_last_line_end + 1);
        const size_t end = m_log_str.find('\n', start);
        // The substring includes its trailing newline.
        const std::string line = m_log_str.substr(start, end - start + 1);
        VANE_LOG(INFO, kComponent, "single_line: %s", line.c_str());
        parseAndSetProgress(line);
        m_last_line_end = static_cast<long long>(end);
    }
}

// Called with the state lock held. The first four characters select the action, and shorter lines
// are ignored.
void ASRCmdRunner::parseAndSetProgress(const std::string &line) {
    if (line.size() < 4) {
        return;
    }
    const std::string tag = line.substr(0, 4);
    if (tag == "XSTA") {
        // XSTA only moves the status out of not-started; it never lowers a later status.
        if (m_status == kASRNotStarted) {
            m_status = kASRStarted;
        }
    } else if (tag == "PSTT") {
        m_status = kASRCopying;
    } else if (tag == "PINF") {
        int percent = 0;
        // Skips the first word and reads the integer after it. For example, "PINF 42 ..." gives
        // 42.
        if (std::sscanf(line.c_str(), "%*s %d %*s", &percent) == 1) {
            setProgress(percent);
        } else {
            VANE_LOG(ERROR, kComponent, "parse PINF with string '%s' failed", line.c_str());
        }
    } else if (tag == "PSTP") {
        setComplete();
    }
}

// Each PSTP line moves progress on to the next listed volume, so later PINF percentages apply to
// that volume.
void ASRCmdRunner::setComplete() {
    ++m_done_volume_count;
    // Equality rather than >= sets the all-done status only once, on the last expected completion.
    if (m_done_volume_count == m_volume_count) {
        m_status = kASRAllVolumesDone;
    }
    // asr may report more volumes than the runner lists; those have no
    // progress to keep.
    if (currentVolumeListed()) {
        m_volume_data[static_cast<size_t>(m_current_volume_idx)].progress = 100;
        ++m_current_volume_idx;
    } else {
        VANE_LOG(WARNING, kComponent, "asr reported completion of unlisted volume %d",
                 m_current_volume_idx);
    }
}

// Called with the lock held; the integer percent is stored into the double progress field.
void ASRCmdRunner::setProgress(int progress) {
    if (currentVolumeListed()) {
        m_volume_data[static_cast<size_t>(m_current_volume_idx)].progress = progress;
    } else {
        VANE_LOG(WARNING, kComponent, "asr reported progress of unlisted volume %d",
                 m_current_volume_idx);
    }
}

// Full disk access is checked first and returns before any log search. Otherwise the system log is
// searched for the window around now, and the output is tested in order: the 49157 text, the
// partition text, the busy text, an inode result, the 49244 text, and finally a plain failure.
ASRResult ASRCmdRunner::handleASRExecuteError(int exitStatus, const std::string &command) {
    const std::string output = getLogStr();
    std::string errorOutput;
    {
        std::lock_guard<std::mutex> lock(stateMutex());
        errorOutput = m_error_log_str;
    }
    VANE_LOG(ERROR, kComponent, "'%s' failed with %d, log '%s', error_log '%s'", command.c_str(),
             exitStatus, output.c_str(), errorOutput.c_str());
    const long long now = static_cast<long long>(std::time(nullptr));

    if (fullDiskAccessMissing()) {
        VANE_LOG(INFO, kComponent, "stop asr volume cause volume need fda!");
        return resultOf(ASRResultCode::kNeedFullDiskAccess);
    }

    // These unsigned values serve only the log line; the search receives the signed bounds.
    const unsigned long long from = static_cast<unsigned long long>(now - kLogWindowBefore);
    const unsigned long long to = static_cast<unsigned long long>(now + kLogWindowAfter);
    VANE_LOG(INFO, kComponent, "write log %llu %llu to logger", from, to);
    // The pattern is set before the search, so the results read by hasInodeError come from this
    // failure's window.
    m_log_cmd_runner.setPatternCheck(kInodePattern);
    m_log_cmd_runner.executeLogCmd(now - kLogWindowBefore, now + kLogWindowAfter);

    if (holds(output, kText49157)) {
        return resultOf(ASRResultCode::kError49157);
    }
    if (holds(output, kTextUnmountPartition)) {
        return resultOf(ASRResultCode::kUnmountPartitionFailed);
    }
    if (holds(output, kTextResourceBusy)) {
        return resultOf(ASRResultCode::kResourceBusy);
    }
    // Checked before the plain 49244 case, so a run whose log search found a result reports the
    // inode error together with that result.
    std::string inode;
    if (hasInodeError(inode)) {
        ASRResult result = resultOf(ASRResultCode::kInodeError);
        result.detail = Json::Value(Json::objectValue);
        result.detail["inode_number"] = inode;
        return result;
    }
    if (holds(output, kText49244)) {
        return resultOf(ASRResultCode::kError49244);
    }
    return resultOf(ASRResultCode::kFailed);
}

// Requires the 49244 text in the output as well as a search result; the first result found is
// returned in inode.
bool ASRCmdRunner::hasInodeError(std::string &inode) {
    if (!holds(getLogStr(), kText49244)) {
        return false;
    }
    const std::vector<std::string> found = m_log_cmd_runner.getFoundResults();
    if (found.empty()) {
        return false;
    }
    inode = found.front();
    return true;
}

// Only output carrying the 49244 or 49159 text leads to fsck. The check runs on the whole disk,
// "/dev/disk" plus the number parseIdentifier finds, and any "error" in its output, matched
// case-sensitively, counts as a finding.
bool ASRCmdRunner::hasFsckError(const std::string &identifier) {
    const std::string output = getLogStr();
    if (!holds(output, kText49244) && !holds(output, kText49159)) {
        return false;
    }
    int diskNumber = -1;
    int partition = -1;
    parseIdentifier(identifier, diskNumber, partition);
    if (diskNumber < 0) {
        VANE_LOG(ERROR, kComponent, "'%s' names no disk", identifier.c_str());
        return false;
    }
    const ExecuteResult checked =
        executeCmd(templates().getFilledCommand("fsck", "/dev/disk" + std::to_string(diskNumber)),
                   1, 0, true, false);
    return holds(checked.output, "error");
}

// at() throws part-way through the loop, so entries handled before a missing volume may already
// have been raised; the lock guard still releases the lock.
bool ASRCmdRunner::updateUploadProgress(std::unordered_map<std::string, VolumeData> &progress) {
    std::lock_guard<std::mutex> lock(stateMutex());
    bool changed = false;
    for (const VolumeData &volume : m_volume_data) {
        VolumeData &entry = progress.at(volume.identifier);
        if (volume.progress > entry.progress) {
            entry.progress = volume.progress;
            changed = true;
        }
    }
    return changed;
}

// The atomic flag is read without the lock; the volume list is copied under it.
std::string ASRCmdRunner::dump() {
    Json::Value root(Json::objectValue);
    root["m_is_first_backup"] = m_is_first_backup.load();
    Json::Value volumes(Json::arrayValue);
    {
        std::lock_guard<std::mutex> lock(stateMutex());
        for (const VolumeData &volume : m_volume_data) {
            volumes.append(volume.toJson());
        }
    }
    root["m_volume_data"] = volumes;
    return root.toStyledString();
}

// Starts a full copy. Each volume with negative progress, meaning it was left out, adds 1 back to
// m_volume_count before its progress returns to 0.
void ASRCmdRunner::clearProgress() {
    std::lock_guard<std::mutex> lock(stateMutex());
    m_status = kASRNotStarted;
    m_done_volume_count = 0;
    m_log_str.clear();
    m_error_log_str.clear();
    m_last_line_end = -1;
    for (VolumeData &volume : m_volume_data) {
        if (volume.progress < 0) {
            ++m_volume_count;
        }
        volume.progress = 0;
    }
}

// Unlike clearProgress, this leaves percentages and the volume count alone and sets the done count
// to the caller's value.
void ASRCmdRunner::clearLogStr(int doneCount) {
    std::lock_guard<std::mutex> lock(stateMutex());
    m_log_str.clear();
    m_error_log_str.clear();
    m_last_line_end = -1;
    m_done_volume_count = doneCount;
}

void ASRCmdRunner::setStatus(ASRStatus status) {
    std::lock_guard<std::mutex> lock(stateMutex());
    m_status = status;
}

// Appends without parsing, unlike addLogAndUpdateProgress.
void ASRCmdRunner::addLogStr(const std::string &text) {
    std::lock_guard<std::mutex> lock(stateMutex());
    m_log_str += text;
}

void ASRCmdRunner::addErrorLogStr(const std::string &text) {
    std::lock_guard<std::mutex> lock(stateMutex());
    m_error_log_str += text;
}

std::string ASRCmdRunner::getLogStr() {
    std::lock_guard<std::mutex> lock(stateMutex());
    return m_log_str;
}

int ASRCmdRunner::getDoneVolumeCount() {
    std::lock_guard<std::mutex> lock(stateMutex());
    return m_done_volume_count;
}

ASRStatus ASRCmdRunner::getStatus() {
    std::lock_guard<std::mutex> lock(stateMutex());
    return m_status;
}

// True only after executeASRCmd saw an exit status of 0 with every counted volume done.
bool ASRCmdRunner::isSuccess() {
    return getStatus() == kASRSucceeded;
}

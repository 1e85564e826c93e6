// The layout template of a full image: the replay files on disk, and their
// replay into the server image.
#include "event-handlers/running-task/run_pipeline_job.h"

#include "core/lib/log/logger.h"
#include "event-handlers/running-task/backup_mac_template_prepare_worker.h"
#include "event-handlers/running-task/backup_mac_template_upload_worker.h"
#include "lib/mac-utils/executor.h"
#include "lib/mac-utils/shell_quote.h"
#include "macsim/clock.h"
#include "pipeline/std/pipeline_manager.h"
#include "platform/mac/paths.h"
#include "platform/mac/replay_template_tables.h"
#include "service/backup_restore_event_list.h"
#include "system-db/backup_context.h"
#include "system-db/backup_data_manager.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>

#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "backup-job-mac"

namespace {

// The replay folder's name under the daemon folder, also the stem of the archive names.
const char kReplayFolder[] = "replay_file";
constexpr int kTemplateObjectsInFlight = 50;
constexpr std::chrono::milliseconds kSupervisePeriod{300};

// stat follows links, so a link to an existing file counts as present.
bool exists(const std::string &path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

// Whether a member name lies inside the replay folder: relative, no "."
// or ".." step, and the folder itself or something below it.
bool insideReplayFolder(std::string name) {
    if (name.compare(0, 2, "./") == 0) {
        name.erase(0, 2);
    }
    if (name.empty() || name.front() == '/') {
        return false;
    }
    size_t start = 0;
    bool first = true;
    // For example, "./replay_file/a/b" loses "./" and passes through the steps replay_file, a and
    // b, giving true. "replay_file/" passes, since its empty step comes at the end.
    // "replay_file//a" fails on the inner empty step, and "other/x" fails on its first step. After
    // the last step start goes past the size, which ends the loop.
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) {
            end = name.size();
        }
        const std::string step = name.substr(start, end - start);
        if (step == ".." || step == "." || (step.empty() && end != name.size())) {
            return false;
        }
        if (first && step != kReplayFolder) {
            return false;
        }
        first = false;
        start = end + 1;
    }
    return true;
}

// The archive is unpacked by tar into the resources folder, which holds the
// daemon's other files: every member must be a plain file or folder inside
// the replay folder, or nothing is unpacked.
bool archiveStaysInReplayFolder(const std::string &path) {
    // The reader is freed with archive_read_free on every return.
    std::unique_ptr<archive, int (*)(archive *)> reader(archive_read_new(), &archive_read_free);
    if (!reader) {
        return false;
    }
    archive_read_support_format_tar(reader.get());
    // All filters are enabled, so a compressed tar is read as well.
    archive_read_support_filter_all(reader.get());
    if (archive_read_open_filename(reader.get(), path.c_str(), 65536) != ARCHIVE_OK) {
        // Not readable here: tar reports it.
        return true;
    }
    archive_entry *entry = nullptr;
    int result = ARCHIVE_OK;
    while ((result = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
        const char *name = archive_entry_pathname(entry);
        const mode_t type = archive_entry_filetype(entry);
        // Regular-type entries that carry a hard-link or symlink target are rejected; only regular
        // files and folders pass.
        const bool plain = (type == AE_IFREG && archive_entry_hardlink(entry) == nullptr &&
                            archive_entry_symlink(entry) == nullptr) ||
                           type == AE_IFDIR;
        if (name == nullptr || !plain || !insideReplayFolder(name)) {
            VANE_LOG(ERROR, kBackupJobComponent,
                     "archive '%s' holds member '%s' that is no plain file inside '%s'",
                     path.c_str(), name == nullptr ? "" : name, kReplayFolder);
            return false;
        }
    }
    // The loop stops at the first result other than ARCHIVE_OK, so only ARCHIVE_EOF means the
    // whole archive was read; a warning also fails.
    if (result != ARCHIVE_EOF) {
        VANE_LOG(ERROR, kBackupJobComponent, "archive '%s' cannot be read: %s", path.c_str(),
                 archive_error_string(reader.get()) ? archive_error_string(reader.get()) : "");
        return false;
    }
    return true;
}

// Runs one shell command through the executor; any exit code other than 0 is logged and gives -1.
int runUnpackStep(Executor &executor, const std::string &command) {
    const int code = executor.executeCmd(command, 1, 0, true, false).exitCode;
    if (code != 0) {
        VANE_LOG(ERROR, kBackupJobComponent, "'%s' failed with %d", command.c_str(), code);
        return -1;
    }
    return 0;
}

} // namespace

// Returns 0 at once when every file in REPLAY_FILES is present. Otherwise it decompresses the
// .tar.bz2 if one exists, checks the .tar member by member, and extracts it into the daemon
// folder. Without a .bz2 it relies on a .tar already in place.
int RunPipelineJob::prepareTemplate() {
    const std::string resources = Paths::getInstance()->getDaemonFolderPath();
    bool complete = true;
    for (const std::string &name : REPLAY_FILES) {
        if (!exists(resources + "/" + kReplayFolder + "/" + name)) {
            complete = false;
            // A single missing file is enough to unpack again.
            break;
        }
    }
    if (complete) {
        return 0;
    }
    Executor executor;
    const std::string compressed = resources + "/" + kReplayFolder + ".tar.bz2";
    // By default bunzip2 writes the .tar beside the .bz2 and removes the .bz2, so a later call
    // finds only the .tar.
    if (exists(compressed) && runUnpackStep(executor, "bunzip2 " + shell::quote(compressed)) != 0) {
        return -1;
    }
    const std::string tarPath = resources + "/" + kReplayFolder + ".tar";
    // A missing .tar passes this check, since open fails, and tar itself then reports the error.
    if (!archiveStaysInReplayFolder(tarPath)) {
        return -1;
    }
    // -C extracts under the daemon folder, so members named replay_file/... land in the replay
    // folder.
    return runUnpackStep(executor,
                         "tar -xf " + shell::quote(tarPath) + " -C " + shell::quote(resources));
}

// Accepts only backup and cache-upload events. It runs the prepare and upload stages with seq and
// supervises them every period. Returns -1 when the supervisor aborted the pipeline; a pipeline
// that finished on its own returns 0.
int RunPipelineJob::replayTemplate(APFSContainer const &container, std::string const &imageName,
                                   int seq, BackupContext *ctx) {
    const BackupRestoreEvent event = ctx->getEventInfo();
    if (event.event_type != EVENT_TYPE_BACKUP && event.event_type != EVENT_TYPE_CACHE_UPLOAD) {
        VANE_LOG(ERROR, kBackupJobComponent, "Not support event type\n");
        ctx->setStatus("error");
        return -1;
    }
    VANE_LOG(INFO, kBackupJobComponent, "Start to upload template\n");
    BackupMacTemplatePrepareWorker prepare(ctx, container, imageName);
    BackupMacTemplateUploadWorker upload(ctx, seq);
    bool failed = false;
    {
        PipelineManager manager;
        manager.pushWorker(&prepare);
        manager.pushWorker(&upload);
        VANE_LOG(INFO, kBackupJobComponent, "manager setProcessingObjectMax");
        manager.setProcessingObjectMax(kTemplateObjectsInFlight);
        VANE_LOG(INFO, kBackupJobComponent, "manager process");
        manager.process();

        BackupRestoreEventList *events = BackupRestoreEventList::getInstance();
        BackupDataManager *state = BackupDataManager::getInstance();
        for (;;) {
            macsim::sleepFor(kSupervisePeriod);
            if (manager.isFinished()) {
                break;
            }
            if (manager.isAbort()) {
                continue;
            }
            // Checks go in order: the context status, then a denied, cancelled or errored running
            // task, then a service or task abort. The first that applies aborts the pipeline and
            // sets failed.
            const std::string status = ctx->getStatus();
            if (status == "error" || status == "disconnected") {
                manager.setAbort();
                failed = true;
            } else if (events->isRunningTaskDenied() || events->isRunningTaskCancelled() ||
                       events->isRunningTaskErrorOccured()) {
                manager.setAbort();
                failed = true;
            } else if (!state->isServiceAbort() && (event.event_type == EVENT_TYPE_CACHE_BACKUP ||
                                                    !state->isRunningTaskAbort())) {
                continue;
            } else {
                // Only this branch sets the abort status; the ones above leave the existing status
                // as it is.
                ctx->setStatus("abort");
                manager.setAbort();
                failed = true;
            }
        }
    }
    VANE_LOG(INFO, kBackupJobComponent, "PrepareMacImageJob done");
    return failed ? -1 : 0;
}

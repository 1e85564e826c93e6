/*
 * Runs the block backup of every snapshotted APFS volume group and volume through the
 * BackupController singleton's pipeline, over one upload link to the server unless the event only
 * fills the local cache. handle prepares the template and controller, opens the link, sends the
 * start request and walks the images. Afterwards it returns the link's slot, merges the
 * controller's record into the context, and decides whether the controller is kept for resuming.
 * backupImage chooses between skipping, cloning the cache or replaying the template;
 * runKextWithPipeline then supervises the pipeline until it finishes, fails, pauses or aborts.
 * Outcomes travel through the context's status string, which handle maps to the job response.
 */
#include "event-handlers/running-task/run_pipeline_job.h"

#include "core/lib/log/logger.h"
#include "event-handlers/running-task/cache_image_file.h"
#include "event-handlers/running-task/event_resume_info.h"
#include "kext/io_connect.h"
#include "lib/channel/channel.h"
#include "lib/connection/connect_method.h"
#include "lib/connection/connection.h"
#include "lib/connection/connection_manager.h"
#include "lib/connection/protocol_client.h"
#include "lib/protocol/pobject.h"
#include "lib/protocol/pstream.h"
#include "log/activity_log.h"
#include "macsim/clock.h"
#include "platform/mac/backup_controller.h"
#include "platform/mac/backup_routine_runner.h"
#include "platform/mac/command_utils.h"
#include "platform/mac/disk_command_utils.h"
#include "service/backup_restore_event_list.h"
#include "shared-struct/log_type.h"
#include "system-db/backup_context.h"
#include "system-db/backup_data_manager.h"
#include "system-db/system-db-data.h"

#include <json/value.h>

#include <chrono>
#include <memory>

#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "backup-job-mac"

namespace {

const char *const kComponent = kBackupJobComponent;
// Context statuses this job sets; at the end, handle maps each to a response, and any other status
// lets the chain go on.
const char kError[] = "error";
const char kAbort[] = "abort";
const char kRetry[] = "retry";
const char kDisconnected[] = "disconnected";

// Send buffer size asked for each upload socket; a refusal is only logged.
const int kSendBufferBytes = 1048576;
// 600 bounds the start and cancel sends; 90 bounds the replies and the other sends.
const int kStartSendTimeout = 600;
const int kReplyTimeout = 90;
const int kShortSendTimeout = 90;
// Replies read for a cancel before the server is taken as gone.
const int kCancelPolls = 30;
// How often runKextWithPipeline checks the pipeline and the task's flags.
const auto kSupervisePeriod = std::chrono::milliseconds(300);
const auto kPollPause = std::chrono::milliseconds(100);
// A lost upload link during an image: new links tried before the image is
// paused for a later run of the event.
const int kReopenAttempts = 3;
const auto kReopenPause = std::chrono::seconds(5);

// Results of one image.
const int kImageDone = 0;
// runKextWithPipeline also returns 1 when the asr run asks for another attempt; backupImage treats
// any value above 0 that way.
const int kImageFailed = -1;
const int kImagePaused = -2;

// Event types.
const int kEventBackup = 1;
// Cache-only events ignore a running task's abort and never talk to the server.
const int kEventCacheOnly = 4;
const int kEventCachedUpload = 5;

// The controller's asr run.
const int kAsrFailed = 2;
const int kAsrRetry = 4;

// Exact string comparison with the context's current status.
bool isStatus(BackupContext *ctx, const char *status) {
    return ctx->getStatus() == status;
}

void runningTaskLog(vanenvk::LogType type, const Json::Value &params, BackupContext *ctx) {
    InsertRunningTaskLog(type, params, ctx->getEventInfo(), true);
}

// One request on the upload link and its reply: 0, or -1 (logged).
int askOnSlot(ProtocolClient *client, Connection::ChannelStat &slot, const PObject &request,
              int sendTimeout, PObject &reply) {
    if (client->SendRequest(slot, request, sendTimeout, 0) < 0) {
        VANE_LOG(ERROR, kComponent, "Failed to request '%s'", request.toString().c_str());
        return -1;
    }
    if (client->RecvResponse(slot, reply, kReplyTimeout) < 0) {
        VANE_LOG(ERROR, kComponent, "Failed to get response");
        return -1;
    }
    return 0;
}

} // namespace

// Runs the images inside a lambda so that every early return still reaches the slot return and the
// controller decision below.
JobResponse RunPipelineJob::handle(BackupContext *ctx) {
    const BackupRestoreEvent event = ctx->getEventInfo();
    VANE_LOG(INFO, kComponent, "Event info: %s", event.toString().c_str());
    // A backup into the local cache runs while the server is away: it opens
    // no upload link and writes its images into the cache.
    const bool local = event.event_type == kEventCacheOnly;
    // The images are walked from this copy.
    const SnapshotInfo snapshot = ctx->getSnapshotInfo();
    // The sum of every image's transfer length is the progress total.
    uint64_t totalBytes = 0;
    for (const auto &image : snapshot.device_spec.images) {
        totalBytes += image.transfer_length;
    }
    ctx->setTotalBytes(totalBytes);

    if (loadCacheMountPath() != 0) {
        return JOB_RESPONSE_LOCAL_ERROR;
    }
    VANE_LOG(INFO, kComponent, "=================Prepare template====================");
    if (prepareTemplate() < 0) {
        VANE_LOG(ERROR, kComponent, "Prepare template file failed");
        return JOB_RESPONSE_LOCAL_ERROR;
    }

    BackupController *controller = BackupController::getInstance();
    // It starts as failed, so an early stop, or a run with no images, closes the controller unless
    // the status says to keep it.
    int imageResult = kImageFailed;
    bool refused = false;
    PStream pstream;
    Connection connection;
    std::unique_ptr<ProtocolClient> client;
    Connection::ChannelStat slot;
    bool slotTaken = false;

    [&] {
        VANE_LOG(INFO, kComponent, "=================Prepare backupcmd====================");
        VANE_LOG(INFO, kComponent, "Starting new backupcmd if needed");
        if (controller->init(ctx) < 0) {
            VANE_LOG(ERROR, kComponent, "Cannot init BackupController");
            ctx->setStatus(kError);
            return;
        }
        if (!event.resume_info.empty()) {
            VANE_LOG(INFO, kComponent,
                     "Resuming from last backupcmd: cmd status=%d, pipeline status=%d",
                     controller->getBackupStatus(), controller->getPipelineStatus());
        }
        if (prepareForceFullBackupList(ctx) < 0) {
            VANE_LOG(ERROR, kComponent, "prepareFullBackupList error");
            ctx->setStatus(kError);
            return;
        }

        if (!local) {
            VANE_LOG(INFO, kComponent,
                     "=================Prepare upload channel====================");
            // The task's encryption setting picks the kind of connection.
            connection = ctx->getTaskInfo().encryption
                             ? ConnectionManager::getInstance().getEncryptedConnection()
                             : ConnectionManager::getInstance().getPlaintextConnection();
            client = std::make_unique<ProtocolClient>(pstream, connection);
            // slotTaken marks a slot that must be closed and pushed back to the pool at the end.
            slot = connection.pop();
            slotTaken = true;
            // A service shutdown interrupts every transfer of the link.
            client->SetAbortFlag(
                const_cast<int *>(BackupDataManager::getInstance()->getServiceAbortInstance()));
            if (client->PrepareChannelStat(slot) < 0) {
                VANE_LOG(ERROR, kComponent, "PrepareChannelStat failed");
                ctx->setStatus(kDisconnected);
                // The slot went back to the pool with the failure: another
                // requester may hold it by now, and must not see it closed.
                slotTaken = false;
                return;
            }
            if (slot.getChannel()->SetSocketSendBufferSize(kSendBufferBytes) < 0) {
                VANE_LOG(WARNING, kComponent, "Failed to set socket send buffer");
            }
            if (slot.getChannel()->SetSocketNoDelayedACK() < 0) {
                VANE_LOG(WARNING, kComponent, "Failed to set socket non delayACK");
            }
            // The context and members point at this function's locals; they are cleared right
            // after the lambda, before those locals go away.
            ctx->setProtocolClient(client.get());
            ctx->setChannelStat(slot);
            m_uploadConnection = &connection;
            m_uploadClient = client.get();
            m_uploadSlot = &slot;

            // kStartRefused when the server answered without success, and -1 when the link failed.
            const int started = sendInitProtocol(ctx, client.get(), slot);
            if (started < 0) {
                // A refusal is answered as a lost server is, but the controller
                // is closed below.
                VANE_LOG(ERROR, kComponent, "sendInitProtocol failed");
                ctx->setStatus(kDisconnected);
                refused = started == kStartRefused;
                return;
            }
        }
        // In local mode this follows the init; with a link, it follows the start reply, which has
        // already filled the controller's done and full-backup sets.
        controller->setResumeInfo(ctx);

        // Each container's snapshotted groups come first, named by uuid, then its snapshotted
        // volumes by name; container "C" and volume "Data" give image "C_Data.img".
        for (const auto &entry : snapshot.device_spec.disk_layout.apfs_containers) {
            const APFSContainer &container = entry.second;
            VANE_LOG(INFO, kComponent,
                     "=========handling container '%s'===========", container.uuid.c_str());
            std::vector<std::string> identifiers;
            for (const APFSVolumeGroup &group : container.apfs_volume_groups) {
                if (!group.snapshot_id.empty()) {
                    identifiers.push_back(group.uuid);
                }
            }
            for (const VolumeInfo &volume : container.apfs_volumes) {
                if (!volume.snapshot_id.empty()) {
                    identifiers.push_back(volume.volume_name);
                }
            }
            for (const std::string &identifier : identifiers) {
                imageResult = backupImage(container, identifier, ctx);
                if (imageResult != kImageDone) {
                    VANE_LOG(ERROR, kComponent, "backupImage failed");
                    break;
                }
            }
            // A failure in a container that had images stops every later container as well.
            if (imageResult != kImageDone && !identifiers.empty()) {
                break;
            }
        }
        // The close request is sent only over a link not known to be lost; its failure is only
        // logged.
        if (!local && !isStatus(ctx, kDisconnected) && sendCloseProtocol(client.get(), slot) < 0) {
            VANE_LOG(ERROR, kComponent, "sendCloseProtocol failed");
        }
    }();

    m_uploadConnection = nullptr;
    m_uploadClient = nullptr;
    m_uploadSlot = nullptr;
    // The slot is closed and expired before it goes back to the pool, so the next requester does
    // not reuse the old socket.
    if (slotTaken) {
        slot.getChannel()->Close(true);
        slot.setExpired();
        connection.push(slot);
        // The context must not keep a client that is gone.
        ctx->setProtocolClient(nullptr);
        client.reset();
    }
    VANE_LOG(INFO, kComponent, "===============recycle channel related done");
    // The controller's record carries what the run added, but only when the
    // controller serves this very record.
    SnapshotInfo held = controller->getSnapshotInfo();
    if (held.id != 0 && held.id == ctx->getSnapshotInfo().id) {
        // The images written into the cache are recorded in the context's.
        keepCacheImagePaths(ctx->getSnapshotInfo(), held);
        ctx->setSnapshotInfo(held);
    }
    const std::string status = ctx->getStatus();
    VANE_LOG(INFO, kComponent, "===============recycle BackupController related done, status '%s'",
             status.c_str());
    // A paused image, a lost server and an image waiting for its next attempt
    // keep the controller for the next run of the event. A refused start left
    // nothing to resume: its lists must not reach a later event.
    if (refused || (imageResult != kImagePaused && status != kDisconnected && status != kRetry)) {
        controller->close();
        // What an unfinished image left in the cache is never resumed.
        cacheimages::discardAll();
    }
    // The checks run in order: error, then abort, then retry, then disconnected.
    if (status == kError) {
        return JOB_RESPONSE_LOCAL_ERROR;
    }
    if (status == kAbort) {
        return JOB_RESPONSE_SERVICE_ABORT;
    }
    if (status == kRetry) {
        return JOB_RESPONSE_RETRY_SOON;
    }
    if (status == kDisconnected) {
        return JOB_RESPONSE_SERVER_UNREACHABLE;
    }
    return doNext(ctx);
}

// Returns kImageDone, kImageFailed, kImagePaused, or the positive retry value of
// runKextWithPipeline.
int RunPipelineJob::backupImage(APFSContainer const &container, std::string const &identifier,
                                BackupContext *ctx) {
    BackupController *controller = BackupController::getInstance();
    const std::string imageBase = container.uuid + "_" + identifier;
    const std::string imageName = imageBase + ".img";
    Json::Value params(Json::objectValue);

    // On an error status, endCheck logs either the cache being lost (a pipeline error reason) or
    // the asr error code, then the volume's error finish; it returns the result unchanged. The
    // abort and cancel returns below skip these logs.
    const auto endCheck = [&](int result) {
        if (isStatus(ctx, kError)) {
            if (controller->getPipelineErrorReason() == ERROR_REASON_PIPELINE) {
                runningTaskLog(vanenvk::LOG_PC_CACHE_NOT_FOUND_DURING_BACKUP,
                               Json::Value(Json::nullValue), ctx);
            } else {
                const std::string asrError = controller->getASRErrorString(identifier);
                if (!asrError.empty()) {
                    Json::Value withCode = params;
                    withCode["error_code"] = asrError;
                    runningTaskLog(vanenvk::LOG_PC_ASR_FAILED, withCode, ctx);
                }
            }
            runningTaskLog(vanenvk::LOG_PC_UPLOAD_VOLUME_FINISH_ERROR, params, ctx);
        }
        return result;
    };

    // An image the server reports as done is only marked complete; if the controller still runs
    // it, the image is unpaused and waited for.
    if (controller->getDoneImageSet().count(imageName) != 0) {
        VANE_LOG(INFO, kComponent, "Image already uploaded: '%s'", imageName.c_str());
        controller->setImageProgressAsComplete(container, imageName);
        if (controller->isImageRunning(imageName)) {
            controller->unpauseImage(ctx);
            controller->waitBackupImageDone(imageName, true);
        }
        return kImageDone;
    }
    // Every later running-task log of the image carries this volume name.
    params["volume_name"] = getVolumeAliasFromUUID(container, identifier);

    const bool cacheOnly = ctx->getEventInfo().event_type == kEventCacheOnly;
    bool needCancel = false;
    std::string cancelName;
    // Also reports whether the server holds a partial image, and under which name, that must be
    // cancelled.
    if (controller->setImageResumeInfo(imageBase, ctx, needCancel, cancelName) < 0) {
        VANE_LOG(ERROR, kComponent, "Failed to setImageResumeInfo");
        ctx->setStatus(kError);
        return endCheck(kImageFailed);
    }
    (void)updateProgress(ctx);

    // Only a fresh start, with no pipeline resumed, cancels on the server and spends a retry.
    if (!controller->isRunning()) {
        // A backup into the cache left nothing on the server to cancel.
        if (needCancel && !cacheOnly && sendCancelRequest(ctx, cancelName) < 0) {
            return endCheck(kImageFailed);
        }
        if (!controller->canRetry(imageName)) {
            VANE_LOG(INFO, kComponent, "Exceeding max retry, error");
            ctx->setStatus(kError);
            return endCheck(kImageFailed);
        }
    }

    // A cancelled or failed running task ends the image without setting a status, so handle maps
    // the status it already had.
    BackupRestoreEventList *events = BackupRestoreEventList::getInstance();
    if (events->isRunningTaskCancelled() || events->isRunningTaskErrorOccured()) {
        return kImageFailed;
    }
    BackupDataManager *state = BackupDataManager::getInstance();
    if (state->isServiceAbort() ||
        (ctx->getEventInfo().event_type != kEventCacheOnly && state->isRunningTaskAbort())) {
        ctx->setStatus(kAbort);
        return kImageFailed;
    }

    int seq = 0;
    bool firstTry = false;
    // The image's attempt sequence, and whether this is its first try.
    controller->getCurrentImageSequence(imageName, seq, firstTry);

    if (needAllowFullDiskAccess()) {
        VANE_LOG(ERROR, kComponent, "Full disk access is not enabled in macOS 13");
        runningTaskLog(vanenvk::LOG_PC_BACKUP_NEED_FULL_DISK_ACCESS, Json::Value(Json::nullValue),
                       ctx);
        ctx->setStatus(kError);
        return kImageFailed;
    }

    bool cbt = false;
    // A resumed pipeline keeps the mode it started in.
    if (controller->isRunning()) {
        // A pipeline resumed from an earlier run.
        cbt = controller->isCurrentCacheCbt();
    } else {
        if (!checkCurrentSnapshot(container, identifier)) {
            VANE_LOG(ERROR, kComponent, "cannot find current snapshot on volume '%s'",
                     params["volume_name"].asString().c_str());
            runningTaskLog(vanenvk::LOG_PC_MAC_SNAPSHOT_NOT_FOUND, params, ctx);
            ctx->setStatus(kError);
            return kImageFailed;
        }
        // An image in the cache is whole: nothing of the server's can fill in
        // the blocks it did not change.
        const bool forced = cacheOnly || controller->getFullBackupSet().count(imageName) != 0;
        bool cloned = false;
        // A failed clone is handled as no clone at all, which means a full backup.
        if (prepareCacheFolder(imageBase, ctx->getSnapshotInfo(), forced, cloned) < 0) {
            VANE_LOG(INFO, kComponent, "clone cache of '%s' failed, start full backup",
                     imageBase.c_str());
            cloned = false;
        }
        if (cloned) {
            cbt = true;
        } else {
            // Lays the template down into the cache, or uses the attempt sequence for the server.
            const int laid = cacheOnly ? replayTemplateIntoCache(container, imageName, ctx)
                                       : replayTemplate(container, imageName, seq, ctx);
            if (laid < 0) {
                VANE_LOG(ERROR, kComponent, "stop while replaying template");
                return endCheck(kImageFailed);
            }
            cbt = false;
        }
        // The start log is written only on an image's first try, marked cbt when the cache was
        // cloned.
        if (firstTry) {
            Json::Value start = params;
            if (cbt) {
                start["cbt"] = true;
            }
            runningTaskLog(vanenvk::LOG_PC_UPLOAD_VOLUME_START, start, ctx);
        }
    }

    const int result = runKextWithPipeline(container, imageName, seq, ctx, cbt);
    if (result < 0) {
        VANE_LOG(ERROR, kComponent, "stop while backuping up container");
        return endCheck(result);
    }
    if (result == 0) {
        (void)updateCacheDB(imageBase, ctx->getSnapshotInfo().id);
        runningTaskLog(vanenvk::LOG_PC_UPLOAD_VOLUME_FINISH, params, ctx);
        return kImageDone;
    }
    // A retry status keeps the controller in handle and returns RETRY_SOON.
    if (controller->canRetry(imageName)) {
        VANE_LOG(INFO, kComponent, "======== retry image %s ========", imageName.c_str());
        ctx->setStatus(kRetry);
        return endCheck(result);
    }
    // With retries used up, a cbt image falls back to a full backup and is retried once more that
    // way.
    if (cbt) {
        controller->fallbackToFullbackup(imageName);
        Json::Value fallback = params;
        fallback["error_code"] = controller->getASRErrorString(identifier);
        runningTaskLog(vanenvk::LOG_PC_MAC_FALLBACK_FULL_BACKUP, fallback, ctx);
        ctx->setStatus(kRetry);
        return endCheck(result);
    }
    VANE_LOG(INFO, kComponent, "Exceeding max retry, error");
    ctx->setStatus(kError);
    return endCheck(kImageFailed);
}

// Returns 0 when done, kImageFailed, kImagePaused, or 1 when the asr run asks for another attempt.
int RunPipelineJob::runKextWithPipeline(APFSContainer const &container,
                                        std::string const &imageName, int seq, BackupContext *ctx,
                                        bool cbt) {
    BackupController *controller = BackupController::getInstance();
    VANE_LOG(INFO, kComponent, "=================Start backup async====================");
    if (controller->isRunning()) {
        VANE_LOG(INFO, kComponent, "unpause BackupController");
        if (controller->unpauseImage(ctx) < 0) {
            ctx->setStatus(kError);
            return kImageFailed;
        }
    } else {
        VANE_LOG(INFO, kComponent, "BackupController backupImage");
        BitmapInfo bitmap;
        // A fresh pipeline needs the bitmap of used blocks, built differently for cbt, before it
        // starts.
        if (getDeviceUsedBitmap(cbt, ctx, imageName, container, bitmap) < 0) {
            VANE_LOG(ERROR, kComponent, "get base file bitmap error");
            return kImageFailed;
        }
        controller->backupImage(imageName, seq, cbt, ctx, bitmap);
    }

    // The side routine runs beside the pipeline and is waited for before the asr status is read.
    BackupRoutineRunner routine;
    routine.startBackupRoutine(ctx);
    BackupRestoreEventList *events = BackupRestoreEventList::getInstance();
    BackupDataManager *state = BackupDataManager::getInstance();
    const bool cacheOnly = ctx->getEventInfo().event_type == kEventCacheOnly;
    int result = kImageFailed;
    for (;;) {
        macsim::sleepFor(kSupervisePeriod);
        const int pipeline = controller->getPipelineStatus();
        // Done is checked first, so a pipeline that finished within the period wins over any flag
        // raised during it.
        if (pipeline == PIPELINE_STATUS_DONE) {
            result = kImageDone;
            break;
        }
        // A system container found full by the side loop ends the image: the
        // copy cannot complete.
        if (pipeline == PIPELINE_STATUS_ERROR || events->isRunningTaskCancelled() ||
            events->isRunningTaskErrorOccured() || isStatus(ctx, kError) || routine.isSpaceFull()) {
            ctx->setStatus(kError);
            result = kImageFailed;
            break;
        }
        if (events->isRunningTaskDenied()) {
            result = kImagePaused;
            break;
        }
        if (controller->isDisconnected()) {
            // The stream waits, paused, for a working link: with one it
            // resumes inside the image from what the server holds.
            if (!cacheOnly && reopenUploadLink(ctx)) {
                continue;
            }
            result = kImagePaused;
            break;
        }
        if (state->isServiceAbort()) {
            ctx->setStatus(kAbort);
            result = kImageFailed;
            break;
        }
        if (!cacheOnly && state->isRunningTaskAbort()) {
            ctx->setStatus(kAbort);
            result = kImageFailed;
            break;
        }
    }

    routine.waitBackupRoutineDone();
    const int asr = controller->getBackupStatus();
    // Precedence: an error status, then an asr failure, then an asr retry on a done pipeline, then
    // a pause.
    if (isStatus(ctx, kError)) {
        result = kImageFailed;
    } else if (asr == kAsrFailed) {
        ctx->setStatus(kError);
        result = kImageFailed;
    } else if (result == kImageDone && asr == kAsrRetry) {
        // An asr retry after an authentication failure is an error, not a retry.
        if (routine.isAuthFailed()) {
            ctx->setStatus(kError);
            result = kImageFailed;
        } else {
            result = 1;
        }
    } else if (result == kImagePaused) {
        if (controller->isDisconnected()) {
            VANE_LOG(INFO, kComponent, "Paused by disconnect");
            controller->pauseImage();
            ctx->setStatus(kDisconnected);
        } else if (events->isRunningTaskDenied()) {
            VANE_LOG(INFO, kComponent, "Paused by backup window");
            controller->pauseImage();
        }
        return kImagePaused;
    }

    // The flag is true for any result but done.
    if (controller->waitBackupImageDone(imageName, result != kImageDone) < 0) {
        ctx->setStatus(kError);
        result = kImageFailed;
    }
    if (result == kImageDone) {
        controller->setImageProgressAsComplete(container, imageName);
        (void)updateProgress(ctx);
    }
    return result;
}

// True only once a new link is started and the image is unpaused. On false the controller stays
// paused. Local mode has no link members, so it always returns false.
bool RunPipelineJob::reopenUploadLink(BackupContext *ctx) {
    if (m_uploadConnection == nullptr || m_uploadClient == nullptr || m_uploadSlot == nullptr) {
        return false;
    }
    BackupController *controller = BackupController::getInstance();
    BackupDataManager *state = BackupDataManager::getInstance();
    // Detached first: nothing of the pipeline talks on the old link while it
    // is replaced.
    controller->pauseImage();
    // Up to 3 attempts, 5 seconds apart, each given up at once on any abort.
    for (int attempt = 1; attempt <= kReopenAttempts; ++attempt) {
        if (state->isServiceAbort() || state->isRunningTaskAbort()) {
            return false;
        }
        if (attempt > 1) {
            macsim::sleepFor(kReopenPause);
        }
        VANE_LOG(INFO, kComponent, "Upload link lost, opening a new one (%d/%d)", attempt,
                 kReopenAttempts);
        // The copy is marked expired so that PrepareChannelStat sets it up anew.
        Connection::ChannelStat slot = *m_uploadSlot;
        slot.setExpired();
        if (m_uploadClient->PrepareChannelStat(slot) < 0) {
            VANE_LOG(ERROR, kComponent, "PrepareChannelStat failed");
            // The failed slot went back to the pool, where any requester may
            // take it: the job borrows another one for its next try (and
            // for its end).
            *m_uploadSlot = m_uploadConnection->pop();
            continue;
        }
        if (slot.getChannel()->SetSocketSendBufferSize(kSendBufferBytes) < 0) {
            VANE_LOG(WARNING, kComponent, "Failed to set socket send buffer");
        }
        if (slot.getChannel()->SetSocketNoDelayedACK() < 0) {
            VANE_LOG(WARNING, kComponent, "Failed to set socket non delayACK");
        }
        ctx->setChannelStat(slot);
        *m_uploadSlot = slot;
        // What the server now holds of the image; without it the stream sends
        // every write it has not had confirmed again.
        BackupRestoreEvent event = ctx->getEventInfo();
        // On a failed lookup, the event's last resume information is kept.
        if (lookUpEventResumeInfo(event) >= 0) {
            ctx->setEventInfo(event);
        } else {
            VANE_LOG(WARNING, kComponent, "No fresh resume information, resuming from the last");
        }
        const int started = sendInitProtocol(ctx, m_uploadClient, slot, true);
        // A refusal ends the reopen at once; a link failure uses up an attempt.
        if (started == kStartRefused) {
            return false;
        }
        if (started < 0) {
            continue;
        }
        if (controller->unpauseImage(ctx) < 0) {
            return false;
        }
        VANE_LOG(INFO, kComponent, "Upload link opened again, the image goes on");
        return true;
    }
    return false;
}

// Returns 0, -1 when the link failed, or kStartRefused. The request is marked resume for an event
// with resume information or a reopened link. is_cache is set only for backup and cached-upload
// events, true for the latter. The reply's done and full-backup images are added to the
// controller.
int RunPipelineJob::sendInitProtocol(BackupContext *ctx, ProtocolClient *client,
                                     Connection::ChannelStat &slot, bool resuming) {
    BackupController *controller = BackupController::getInstance();
    const BackupRestoreEvent event = ctx->getEventInfo();
    PObject request;
    request["action"] = "backup";
    request["subaction"] = "upload_block";
    request["running_task_id"] = static_cast<unsigned long long>(event.running_task_id);
    if (event.event_type == kEventBackup || event.event_type == kEventCachedUpload) {
        request["is_cache"] = event.event_type == kEventCachedUpload;
    }
    // Without the resume flag the server would take the stream as a new one.
    if (!event.resume_info.empty() || resuming) {
        request["resume"] = true;
    }
    const std::set<std::string> full = controller->getFullBackupSet();
    if (!full.empty()) {
        PObject &list = request["full_backup_list"];
        list = PObject::array_type();
        for (const std::string &name : full) {
            list.asArray().push_back(PObject(name));
        }
    }
    // The factory adds the service token to the request.
    ProtocolFactory factory;
    factory.SetToken(BackupDataManager::getInstance()->getToken());
    factory.BuildProtocol(request);
    VANE_LOG(INFO, kComponent, "send init request '%s'", request.toString().c_str());
    PObject reply;
    if (askOnSlot(client, slot, request, kStartSendTimeout, reply) < 0) {
        return -1;
    }
    VANE_LOG(INFO, kComponent, "recv init response '%s'", reply.toString().c_str());
    if (!reply.hasMember("success") || !reply["success"].asBool()) {
        VANE_LOG(ERROR, kComponent, "Server response failed");
        // The server answered: a refusal, not a lost link.
        return kStartRefused;
    }
    for (const PObject &name : reply["done_images"].asArray()) {
        controller->addDoneImage(name.asString());
    }
    for (const PObject &name : reply["full_backup_images"].asArray()) {
        controller->addFullBackupImage(name.asString());
    }
    // A bandwidth in the reply is stored and later bounds the cancel's sends.
    if (reply.hasMember("backup_bandwidth")) {
        BackupDataManager::getInstance()->setBackupBandwidth(reply["backup_bandwidth"].asUInt64());
    }
    VANE_LOG(INFO, kComponent, "Full backup list: %s",
             reply["full_backup_images"].toJsonString().c_str());
    return 0;
}

int RunPipelineJob::sendCloseProtocol(ProtocolClient *client, Connection::ChannelStat &slot) {
    PObject request;
    request["close"] = true;
    VANE_LOG(INFO, kComponent, "send close request '%s'", request.toString().c_str());
    PObject reply;
    // Only a failure to send or to receive counts; the reply's contents are not checked.
    if (askOnSlot(client, slot, request, kShortSendTimeout, reply) < 0) {
        return -1;
    }
    VANE_LOG(INFO, kComponent, "recv close response '%s'", reply.toString().c_str());
    return 0;
}

// Progress is always published locally, and sent to the server only when there is a link. The send
// does not wait for a reply.
int RunPipelineJob::updateProgress(BackupContext *ctx) {
    PObject progress;
    BackupController::getInstance()->getBackupProgress(progress);
    BackupDataManager::getInstance()->setServiceData(BackupDataManager::TYPE_SERVICE,
                                                     SERVICE_STATUS_BACKUP_TRANSFER, progress);
    if (ctx->getEventInfo().event_type == kEventCacheOnly) {
        return 0;
    }
    PObject request;
    request["progress"] = progress;
    VANE_LOG(INFO, kComponent, "updateProgress send request '%s'", request.toString().c_str());
    ProtocolClient *client = ctx->getProtocolClient();
    Connection::ChannelStat slot = ctx->getChannelStat();
    if (client == nullptr || client->SendRequest(slot, request, kShortSendTimeout, 0) < 0) {
        VANE_LOG(ERROR, kComponent, "Failed to request '%s'", request.toString().c_str());
        return -1;
    }
    return 0;
}

// After the cancel, it sends a "recv" request and reads replies. A reply with done true makes it
// send another "recv" before the next read. Replies without cancel_finish wait 100 ms, and every
// reply counts toward the 30. Link failures and running out of replies set the disconnected
// status; a refused cancel sets error.
int RunPipelineJob::sendCancelRequest(BackupContext *ctx, std::string const &imageName) {
    ProtocolClient *client = ctx->getProtocolClient();
    Connection::ChannelStat slot = ctx->getChannelStat();
    const uint64_t bandwidth = BackupDataManager::getInstance()->getBackupBandwidth();
    PObject request;
    request["cancel"] = true;
    request["image_name"] = imageName;
    request["base_image_name"] = "";
    VANE_LOG(INFO, kComponent, "send cancel request '%s'", request.toString().c_str());
    if (client == nullptr || client->SendRequest(slot, request, kStartSendTimeout, bandwidth) < 0) {
        ctx->setStatus(kDisconnected);
        VANE_LOG(ERROR, kComponent, "Failed to request '%s'", request.toString().c_str());
        return -1;
    }
    PObject poll;
    poll["type"] = "recv";
    bool askAgain = true;
    for (int count = 0; count < kCancelPolls; ++count) {
        if (askAgain) {
            VANE_LOG(INFO, kComponent, "send recv request '%s' (retry count %d / %d)",
                     poll.toString().c_str(), count, kCancelPolls);
            if (client->SendRequest(slot, poll, kShortSendTimeout, bandwidth) < 0) {
                ctx->setStatus(kDisconnected);
                VANE_LOG(ERROR, kComponent, "Failed to request '%s'", poll.toString().c_str());
                return -1;
            }
            askAgain = false;
        }
        PObject reply;
        const int received = client->RecvResponse(slot, reply, kReplyTimeout);
        if (received < 0) {
            ctx->setStatus(kDisconnected);
            VANE_LOG(ERROR, kComponent, "failed to recv response '%s', errno %d",
                     reply.toString().c_str(), received);
            return -1;
        }
        VANE_LOG(INFO, kComponent, "get Response '%s'", reply.toString().c_str());
        if (reply["done"].asBool()) {
            VANE_LOG(DEBUG, kComponent, "server has no more object to response");
            askAgain = true;
        }
        if (!reply.hasMember("cancel_finish")) {
            macsim::sleepFor(kPollPause);
            continue;
        }
        if (reply["cancel_finish"].asBool()) {
            VANE_LOG(INFO, kComponent, "cancel success");
            return 0;
        }
        VANE_LOG(ERROR, kComponent, "server canecl failed");
        ctx->setStatus(kError);
        return -1;
    }
    ctx->setStatus(kDisconnected);
    VANE_LOG(ERROR, kComponent, "ERROR: server cancel request exceeds %d times", kCancelPolls);
    return -1;
}

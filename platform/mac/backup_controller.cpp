#include "platform/mac/backup_controller.h"

#include "backup_buffer/stream_helper.h"
#include "core/lib/json/bounded_json.h"
#include "core/lib/log/logger.h"
#include "kext/io_connect.h"
#include "lib/protocol/pobject.h"
#include "macsim/clock.h"
#include "pipeline/std/byte_budget.h"
#include "pipeline/std/pipeline_manager.h"
#include "shared-struct/platform/mac/apfs_container.h"
#include "system-db/backup_context.h"

#include <json/reader.h>
#include <json/value.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace {

const char *const kComponent = "running_task_backup";
const int kMaxSequence = 10;
const int kMaxRuns = 5;
const int kObjectsInFlight = 50;
// Bytes the image's pipeline holds at a time: batches, merged copies, the
// stream's write buffers and the copies it keeps for a resend. Chosen so that
// the daemon stays below 200 MiB resident whatever the volume's size.
const uint64_t kImagePipelineBytes = 80ull * 1048576;
// Blocks from this size on are mapped on their own (see mapLargeBlocks).
const int kMappedBlockBytes = 256 * 1024;
const std::chrono::seconds kPipelinePoll(1);
// waitBackupImageDone's answer when there was no image to wait for, or its
// pipeline never ended.
const int kWaitFailed = -1;

// The image's large buffers (batches, merged copies, write requests, read
// answers) are freed by other threads than the ones that made them. Glibc
// raises its mapping threshold to the largest block freed, after which such
// buffers come from the threads' heaps and what they leave there stays
// resident: the daemon's memory then follows the buffers' history, not what
// the budget lets them hold. A fixed threshold keeps each of them mapped and
// given back as it is freed.
void mapLargeBlocks() {
#if defined(__GLIBC__)
    static std::once_flag once;
    std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, kMappedBlockBytes); });
#endif
}

std::mutex &factoryMutex() {
    static std::mutex mutex;
    return mutex;
}
BackupPipelineFactory &factory() {
    static BackupPipelineFactory instance;
    return instance;
}

// The pipelines given up and not yet freed, each freed on a thread of its own
// once its stages have ended. Never destroyed: such a thread may still run
// while the process ends, and must find this whole.
struct GivenUpPipelines {
    std::mutex mutex;
    std::condition_variable freed;
    int running = 0;
};

GivenUpPipelines &givenUpPipelines() {
    static GivenUpPipelines *const instance = new GivenUpPipelines;
    return *instance;
}

// Parse failures are not errors here: what did not parse reads as no members.
Json::Value parseResumeInfo(const std::string &text) {
    Json::Value root;
    boundedjson::parse(text, root, "the resume information of a backup");
    return root;
}

uint64_t byteCount(const Json::Value &value) {
    return static_cast<uint64_t>(std::atoll(value.asString().c_str()));
}

} // namespace

BackupController *BackupController::getInstance() {
    static BackupController instance;
    return &instance;
}

BackupPipelineFactory BackupController::setPipelineFactory(BackupPipelineFactory next) {
    std::lock_guard<std::mutex> lock(factoryMutex());
    BackupPipelineFactory previous = std::move(factory());
    factory() = std::move(next);
    return previous;
}

BackupController::BackupController() {
    m_backup_cmd_runner.setFallbackHandler(
        [this](const std::string &imageName) { fallbackToFullbackup(imageName); });
}

BackupController::~BackupController() {
    clearImage();
}

int BackupController::init(BackupContext *context) {
    const BackupRestoreEvent event = context->getEventInfo();
    const bool resume = !event.resume_info.empty();
    if (resume && event.task_uuid == m_task_uuid) {
        if (m_initialized) {
            VANE_LOG(INFO, kComponent,
                     "BackupController has already initialized for same task! Skip "
                     "initializing it.");
            return 0;
        }
    } else {
        VANE_LOG(WARNING, kComponent,
                 "New backup, which will close '%s''s BackupController and re-init one, "
                 "is_resume: '%d'",
                 m_task_uuid.c_str(), resume ? 1 : 0);
        close();
    }
    clear();
    if (m_backup_cmd_runner.init(context) < 0) {
        VANE_LOG(ERROR, kComponent, "Failed to init m_backup_cmd_runner.");
        return -1;
    }
    m_task_uuid = event.task_uuid;
    m_initialized = true;
    VANE_LOG(INFO, kComponent, "Succeeded to init BackupController, task_uuid: '%s'.",
             m_task_uuid.c_str());
    return 0;
}

int BackupController::close() {
    if (!m_initialized) {
        VANE_LOG(INFO, kComponent, "BackupController has not initialized, no need to close it");
        return 0;
    }
    if (m_dedup_worker != nullptr) {
        m_dedup_worker->setDummy();
    }
    m_backup_cmd_runner.close();
    m_running = false;
    if (m_manager) {
        waitPipelineEnd(true);
    }
    clear();
    return 0;
}

void BackupController::clear() {
    clearImage();
    m_task_uuid.clear();
    m_current_cache_cbt = false;
    {
        std::lock_guard<std::mutex> lock(m_images_mutex);
        m_retry_count.clear();
        m_sequence.clear();
        m_full_backup_set.clear();
        m_done_image_set.clear();
    }
    m_backup_cmd_runner.clear();
    m_initialized = false;
    m_disconnected = false;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pipeline_status = PIPELINE_STATUS_NONE;
    m_error_reason = ERROR_REASON_NONE;
}

void BackupController::clearImage() {
    const bool hadPipeline = m_manager != nullptr;
    // The manager waits for its supervisor, the workers for their threads:
    // with the pipeline finished neither waits.
    m_manager.reset();
    m_dedup_worker = nullptr;
    m_workers.clear();
    m_stream.reset();
#if defined(__GLIBC__)
    // The image's batches (4 MiB each, up to the cap in flight) and its
    // stream's write buffers were freed above, from several threads' arenas.
    // Glibc gives back only the top of each heap, so without this the idle
    // daemon keeps the image's peak until the next backup, and that backup's
    // batches land beside it in other arenas.
    if (hadPipeline) {
        malloc_trim(0);
    }
#endif
    std::lock_guard<std::mutex> lock(m_name_mutex);
    m_current_image_name.clear();
}

bool BackupController::waitPipelineEnd(bool abortAtOnce) {
    bool aborted = false;
    auto abortPipeline = [&] {
        if (m_dedup_worker != nullptr) {
            m_dedup_worker->setDummy();
        }
        m_manager->setAbort();
        aborted = true;
    };
    if (abortAtOnce) {
        abortPipeline();
    }
    int waited = 0;
    while (!m_manager->isFinished()) {
        if (!aborted && waited >= kPipelineEndSeconds) {
            VANE_LOG(ERROR, kComponent, "pipeline did not end in %d s, abort it", waited);
            abortPipeline();
            waited = 0;
        } else if (aborted && waited >= kPipelineAbortSeconds) {
            VANE_LOG(ERROR, kComponent, "pipeline did not end %d s after its abort, give it up",
                     waited);
            // Its stages may still be inside the stream or the workers: a
            // thread of its own frees them, in the order they need, once they
            // have ended. That thread alone owns them, so the caller never
            // waits for a stage that ignores the abort, and the stream and
            // workers never go before the manager that still watches them.
            // It is counted until it is done, so that the process's end can
            // wait for it (waitGivenUpPipelines).
            GivenUpPipelines &givenUp = givenUpPipelines();
            {
                std::lock_guard<std::mutex> lock(givenUp.mutex);
                ++givenUp.running;
            }
            std::thread([manager = std::move(m_manager), workers = std::move(m_workers),
                         stream = std::move(m_stream), &givenUp]() mutable {
                manager.reset();
                workers.clear();
                stream.reset();
                std::lock_guard<std::mutex> lock(givenUp.mutex);
                --givenUp.running;
                givenUp.freed.notify_all();
            }).detach();
            m_workers.clear();
            m_dedup_worker = nullptr;
            setPipelineStatus(PIPELINE_STATUS_ERROR);
            setErrorReason(ERROR_REASON_PIPELINE);
            return false;
        }
        VANE_LOG(INFO, kComponent, "pipeline not end yet, wait...");
        macsim::sleepFor(kPipelinePoll);
        ++waited;
    }
    return true;
}

bool BackupController::waitGivenUpPipelines(std::chrono::milliseconds patience) {
    GivenUpPipelines &givenUp = givenUpPipelines();
    std::unique_lock<std::mutex> lock(givenUp.mutex);
    return givenUp.freed.wait_for(lock, patience, [&] { return givenUp.running == 0; });
}

int BackupController::setResumeInfo(BackupContext *context) {
    const BackupRestoreEvent event = context->getEventInfo();
    if (event.resume_info.empty()) {
        VANE_LOG(INFO, kComponent, "There's no resume_info.");
        return 0;
    }
    try {
        const Json::Value root = parseResumeInfo(event.resume_info);
        const std::set<std::string> done = getDoneImageSet();
        uint64_t sum = 0;
        for (const std::string &member : root.getMemberNames()) {
            const size_t cut = member.rfind('_');
            const std::string base =
                (cut == std::string::npos ? member : member.substr(0, cut)) + ".img";
            if (done.count(member) != 0 || done.count(base) != 0) {
                sum += byteCount(root[member]["transfer_current"]);
            }
        }
        context->increaseCurrentBytes(sum);
    } catch (const Json::Exception &e) {
        VANE_LOG(ERROR, kComponent, "Exception happened(%s).", e.what());
        return -1;
    }
    return 0;
}

int BackupController::setImageResumeInfo(const std::string &stem, BackupContext *context,
                                         bool &needRetry, std::string &resumeImageName) {
    const std::string finalName = stem + ".img";
    {
        std::lock_guard<std::mutex> lock(m_name_mutex);
        m_current_image_name = finalName;
    }
    const BackupRestoreEvent event = context->getEventInfo();
    if (event.resume_info.empty()) {
        VANE_LOG(INFO, kComponent, "There's no resume_info.");
        return 0;
    }
    VANE_LOG(INFO, kComponent, "setImageResumeInfo image_name %s", finalName.c_str());
    try {
        const Json::Value root = parseResumeInfo(event.resume_info);
        for (int n = 0; n < kMaxSequence; ++n) {
            const std::string key = stem + "_" + std::to_string(n) + ".img";
            if (!root.isMember(key)) {
                VANE_LOG(INFO, kComponent, "no seq_num available for %u!", unsigned(n));
                break;
            }
            resumeImageName = key;
            std::lock_guard<std::mutex> lock(m_images_mutex);
            m_sequence[finalName] = n;
        }
        if (resumeImageName.empty()) {
            return 0;
        }
        const Json::Value &entry = root[resumeImageName];
        if (!entry.isMember("current") || !entry.isMember("transfer_current")) {
            VANE_LOG(WARNING, kComponent, "Unknown resume info: %s, image_name: '%s'",
                     event.resume_info.c_str(), resumeImageName.c_str());
            return 0;
        }
        const uint64_t current = byteCount(entry["current"]);
        if (m_running) {
            VANE_LOG(INFO, kComponent, "Resuming image '%s'", resumeImageName.c_str());
            uint64_t bytes = byteCount(entry["transfer_current"]);
            if (finalName != resumeImageName && root.isMember(finalName)) {
                bytes += byteCount(root[finalName]["transfer_current"]);
            }
            context->increaseCurrentBytes(bytes);
            return 0;
        }
        VANE_LOG(INFO, kComponent, "Need retry!! original_current %llu set to 0",
                 static_cast<unsigned long long>(current));
        needRetry = true;
        int sequence = 0;
        {
            std::lock_guard<std::mutex> lock(m_images_mutex);
            sequence = ++m_sequence[finalName];
        }
        if (sequence >= kMaxSequence) {
            VANE_LOG(ERROR, kComponent, "Exceeding max number of image: '%s'/ %d, error",
                     resumeImageName.c_str(), kMaxSequence);
            return -1;
        }
    } catch (const Json::Exception &e) {
        VANE_LOG(ERROR, kComponent, "Exception happened(%s).", e.what());
        return -1;
    }
    return 0;
}

void BackupController::getCurrentImageSequence(const std::string &imageName, int &sequence,
                                               bool &firstAttempt) {
    std::lock_guard<std::mutex> lock(m_images_mutex);
    sequence = m_sequence[imageName];
    const int runs = m_retry_count[imageName];
    VANE_LOG(INFO, kComponent, "Open image '%s' with seq_num=%d, retry=%d", imageName.c_str(),
             sequence, runs);
    firstAttempt = runs == 0;
}

bool BackupController::canRetry(const std::string &imageName) {
    std::lock_guard<std::mutex> lock(m_images_mutex);
    if (m_sequence[imageName] > kMaxSequence - 1) {
        return false;
    }
    return m_retry_count[imageName] < kMaxRuns;
}

void BackupController::fallbackToFullbackup(const std::string &imageName) {
    std::lock_guard<std::mutex> lock(m_images_mutex);
    m_full_backup_set.insert(imageName);
    m_retry_count[imageName] = 0;
}

std::set<std::string> BackupController::getFullBackupSet() {
    std::lock_guard<std::mutex> lock(m_images_mutex);
    return m_full_backup_set;
}

std::set<std::string> BackupController::getDoneImageSet() {
    std::lock_guard<std::mutex> lock(m_images_mutex);
    return m_done_image_set;
}

void BackupController::addFullBackupImage(const std::string &imageName) {
    std::lock_guard<std::mutex> lock(m_images_mutex);
    m_full_backup_set.insert(imageName);
}

void BackupController::addDoneImage(const std::string &imageName) {
    std::lock_guard<std::mutex> lock(m_images_mutex);
    m_done_image_set.insert(imageName);
}

void BackupController::backupImage(const std::string &imageName, int sequence, bool cacheCbt,
                                   BackupContext *context, BitmapInfo &bitmap) {
    m_running = true;
    {
        std::lock_guard<std::mutex> lock(m_name_mutex);
        m_current_image_name = imageName;
    }
    m_current_cache_cbt = cacheCbt;
    {
        // Direct: an error left by the previous image must not survive.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pipeline_status = PIPELINE_STATUS_RUNNING;
    }
    m_disconnected = false;
    // The first stage ends on an empty queue once the copy's status says the
    // copy has ended. Left as the previous image ended it, it would end this
    // pipeline before the copy started and pass the image for done.
    m_backup_cmd_runner.markImageStarting();

    BackupPipelineFactory make;
    {
        std::lock_guard<std::mutex> lock(factoryMutex());
        make = factory();
    }
    BackupPipelineStages stages;
    if (make) {
        stages = make(this, context, sequence);
    }
    if (!stages.ioCall || !stages.analyze || !stages.dedup) {
        // Without its workers nothing would take the disk's requests and
        // asr would wait on them for ever.
        VANE_LOG(ERROR, kComponent, "No pipeline workers for image '%s'", imageName.c_str());
        setPipelineStatus(PIPELINE_STATUS_ERROR);
        setErrorReason(ERROR_REASON_PIPELINE);
        m_backup_cmd_runner.markImageNotStarted();
        return;
    }
    m_workers.push_back(std::move(stages.ioCall));
    m_workers.push_back(std::move(stages.analyze));
    m_dedup_worker = stages.dedup.get();
    m_workers.push_back(std::move(stages.dedup));

    m_manager = std::make_unique<PipelineManager>();
    for (const auto &worker : m_workers) {
        m_manager->pushWorker(worker.get());
    }
    mapLargeBlocks();
    VANE_LOG(INFO, kComponent, "manager setProcessingObjectMax");
    m_manager->setProcessingObjectMax(kObjectsInFlight);
    m_manager->setByteBudget(std::make_shared<ByteBudget>(kImagePipelineBytes));
    VANE_LOG(INFO, kComponent, "manager process");
    m_manager->process();

    m_backup_cmd_runner.backupImageCmd(imageName, cacheCbt, bitmap);
}

bool BackupController::isImageRunning(const std::string &imageName) {
    std::string current;
    {
        std::lock_guard<std::mutex> lock(m_name_mutex);
        current = m_current_image_name;
    }
    if (m_running && imageName == current) {
        return true;
    }
    VANE_LOG(INFO, kComponent, "image '%s' is not running and m_current_image_name is '%s'",
             imageName.c_str(), current.c_str());
    return false;
}

int BackupController::waitBackupImageDone(const std::string &imageName, bool abort) {
    if (!m_running) {
        VANE_LOG(ERROR, kComponent, "backupImage not running");
        return kWaitFailed;
    }
    m_running = false;
    int result = m_backup_cmd_runner.waitBackupCmdDone(imageName);
    if (m_manager && abort) {
        VANE_LOG(INFO, kComponent, "pipeline set abort and wait for done");
    }
    if (m_manager && !waitPipelineEnd(abort)) {
        result = kWaitFailed;
    }
    clearImage();
    std::lock_guard<std::mutex> lock(m_images_mutex);
    ++m_retry_count[imageName];
    return result;
}

void BackupController::setImageProgressAsComplete(const APFSContainer &container,
                                                  const std::string &imageName) {
    if (imageName.size() < 4) {
        return;
    }
    std::string key = imageName.substr(0, imageName.size() - 4);
    const size_t cut = key.find('_');
    if (cut != std::string::npos) {
        key = key.substr(cut + 1);
    }
    for (const APFSVolumeGroup &group : container.apfs_volume_groups) {
        if (group.uuid == key) {
            m_backup_cmd_runner.setImageProgressAsComplete(group);
            std::lock_guard<std::mutex> lock(m_images_mutex);
            m_done_image_set.insert(group.image_name);
            return;
        }
    }
    for (const VolumeInfo &volume : container.apfs_volumes) {
        if (volume.volume_name == key) {
            m_backup_cmd_runner.setImageProgressAsComplete(volume);
            std::lock_guard<std::mutex> lock(m_images_mutex);
            m_done_image_set.insert(volume.image_name);
            return;
        }
    }
}

void BackupController::pauseImage() {
    if (m_dedup_worker != nullptr) {
        m_dedup_worker->pause();
    }
}

int BackupController::unpauseImage(BackupContext *context) {
    const uint64_t held = m_backup_cmd_runner.getSnapshotInfo().id;
    const uint64_t given = context->getSnapshotInfo().id;
    if (held != given) {
        VANE_LOG(ERROR, kComponent, "Resuming unmatching SnapshotInfo ID: old id=[%d], new id=[%d]",
                 int(held), int(given));
        return -1;
    }
    if (m_dedup_worker != nullptr) {
        m_dedup_worker->unpause(context);
    }
    return 0;
}

void BackupController::setPipelineStatus(PipelineStatus status) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pipeline_status != PIPELINE_STATUS_ERROR) {
        m_pipeline_status = status;
    }
}

PipelineStatus BackupController::getPipelineStatus() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pipeline_status;
}

void BackupController::setErrorReason(ErrorReason reason) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_error_reason == ERROR_REASON_NONE) {
        m_error_reason = reason;
    }
}

ErrorReason BackupController::getPipelineErrorReason() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_error_reason;
}

void BackupController::setStream(DedupEngine::API::StreamHelper *stream) {
    if (m_stream) {
        VANE_LOG(WARNING, kComponent, "Previous StreamHelper remain, clean it.");
    }
    m_stream.reset(stream);
}

void BackupController::increaseImageTransferByte(uint64_t bytes) {
    std::string current;
    {
        std::lock_guard<std::mutex> lock(m_name_mutex);
        current = m_current_image_name;
    }
    m_backup_cmd_runner.increaseTransferredBytes(current, bytes);
}

SnapshotInfo BackupController::getSnapshotInfo() {
    return m_backup_cmd_runner.getSnapshotInfo();
}

int BackupController::getBackupStatus() const {
    return m_backup_cmd_runner.getBackupStatus();
}

std::map<std::string, int> BackupController::getTargetPartitionMap() {
    return m_backup_cmd_runner.getTargetPartitionMap();
}

std::string BackupController::getASRErrorString(const std::string &key) {
    return m_backup_cmd_runner.getASRErrorString(key);
}

void BackupController::getBackupProgress(PObject &out) {
    const int done = int(getDoneImageSet().size());
    m_backup_cmd_runner.getBackupProgress(done, out);
}

/*
 * Carries image writes, reads and checkpoints to a backup server over a protocol client.
 * StreamHelper owns the RADedupFile that carries out each operation and waits for it while polling
 * an interrupt condition. sendWriteRequest sends each write and keeps a copy in m_unacked, charged
 * to an optional ByteBudget, until a pull for "ack" is answered. When a send or acknowledgement
 * fails, the helper pauses and waits for updateConnection to bring a new link. It then drops the
 * copies the server reports holding, resends the rest and pulls an acknowledgement. AliveRunner
 * sends keep-alive requests at a fixed interval until it is aborted.
 */
#include "backup_buffer/stream_helper.h"

#include "backup_buffer/dedup_error.h"
#include "backup_buffer/ra_dedup_file.h"
#include "backup_buffer/stream_protocol.h"
#include "core/lib/json/bounded_json.h"
#include "core/lib/log/logger.h"
#include "core/lib/path/path.h"
#include "lib/connection/protocol_client.h"
#include "macsim/clock.h"
#include "pipeline/std/byte_budget.h"
#include "system-db/backup_context.h"
#include "system-db/backup_data_manager.h"

#include <json/json.h>
#include <lz4.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

namespace DedupEngine {

// Shared by read and write requests. fetch_add is atomic, so concurrent callers never get the same
// index.
std::atomic<unsigned long long> req_idx{0};

namespace {

const char kComponent[] = "ra_dedup_file";
// Requests sent without confirmation before the stream asks for one; the
// window is one more: the request that fills it pulls the acknowledgement.
const size_t MAX_UNACKNOWLEDGED = 50;

// Reads leading digits only and stops at the first other character. Example: "4096 bytes" gives
// 4096, and "" or "x12" give 0.
unsigned long long decimalPrefix(const std::string &text) {
    unsigned long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            break;
        }
        value = value * 10 + static_cast<unsigned long long>(c - '0');
    }
    return value;
}

} // namespace

namespace API {

// ---- AliveRunner ----

void AliveRunner::init() {
    // Clears a previous abort, so a runner that was stopped can run its loop again.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_abort = false;
}

void AliveRunner::setStreamHelper(StreamHelper *stream) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stream = stream;
}

void AliveRunner::setAbort(bool abort) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_abort = abort;
    }
    // The flag is set under the lock before the notify, so the waiting predicate cannot miss it.
    m_wake.notify_all();
}

bool AliveRunner::isAbort() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_abort;
}

int AliveRunner::sendAlive() {
    StreamHelper *stream = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The pointer is copied under the lock and the send runs without it, so setAbort and
        // setStreamHelper never wait on network I/O.
        stream = m_stream;
    }
    const int result =
        stream == nullptr ? -1 : stream->sendWithConnection(keepAliveRequest(), SEND_TIMEOUT);
    if (result < 0) {
        VANE_LOG(ERROR, kComponent, "[RADedup] failed to request, errno %d", result);
        return -1;
    }
    return 0;
}

void AliveRunner::run() {
    VANE_LOG(INFO, kComponent, "alive loop start\n");
    while (!isAbort()) {
        sendAlive();
        // A stop wakes the wait, so stopping the runner costs no full period.
        std::unique_lock<std::mutex> lock(m_mutex);
        // wait_for releases m_mutex while waiting and takes it again before checking m_abort.
        m_wake.wait_for(lock, macsim::scaled(std::chrono::seconds(ALIVE_INTERVAL_SECONDS)),
                        [this] { return m_abort; });
    }
    VANE_LOG(INFO, kComponent, "end alive loop\n");
}

// ---- StreamHelper ----

StreamHelper::StreamHelper() = default;

StreamHelper::~StreamHelper() {
    // The file is released before the copies, and dropping the copies returns their bytes to the
    // budget.
    m_file.reset();
    dropUnacknowledged();
}

void StreamHelper::setInterruptCondition(std::function<bool()> condition) {
    m_interrupt = std::move(condition);
}

void StreamHelper::setByteBudget(std::shared_ptr<ByteBudget> budget) {
    // Moves the charge for the pending copies from the old budget to the new one. Example: copies
    // holding 1000 and 500 bytes give 1500 back to the old budget and take 1500 from the new one.
    uint64_t held = 0;
    for (const std::shared_ptr<PObject> &request : m_unacked) {
        held += heldBytes(*request);
    }
    if (m_budget) {
        m_budget->give(held);
    }
    m_budget = std::move(budget);
    if (m_budget) {
        m_budget->take(held);
    }
    if (m_file) {
        m_file->setByteBudget(m_budget);
    }
}

uint64_t StreamHelper::heldBytes(const PObject &request) {
    // Counts the buffer's capacity, not its payload. A request without a buffer holds nothing.
    return request.hasMember("buffer") ? request["buffer"].asBuffer().capacity : 0;
}

void StreamHelper::keepUnacknowledged(std::shared_ptr<PObject> request) {
    if (m_budget) {
        // Never waited for: the room comes back only with the server's
        // confirmation, which this sender itself asks for.
        m_budget->take(heldBytes(*request));
    }
    m_unacked.push_back(std::move(request));
}

void StreamHelper::dropOldestUnacknowledged() {
    if (m_unacked.empty()) {
        return;
    }
    // The front is the oldest entry because copies are appended with push_back.
    const uint64_t bytes = heldBytes(*m_unacked.front());
    m_unacked.pop_front();
    if (m_budget) {
        m_budget->give(bytes);
    }
}

void StreamHelper::dropUnacknowledged() {
    uint64_t bytes = 0;
    for (const std::shared_ptr<PObject> &request : m_unacked) {
        bytes += heldBytes(*request);
    }
    m_unacked.clear();
    if (m_budget) {
        m_budget->give(bytes);
    }
}

void StreamHelper::open(BackupContext *context, std::function<void()> onDisconnect, bool compress,
                        std::string imageName, unsigned long long imageSize,
                        unsigned long long currentVersion, unsigned long long referenceVersion,
                        int sequenceNumber, ProgressCallback onProgress) {
    DedupFile::BeginParams params;
    // Only the path is normalized; imageName is kept as passed for the file and for m_imageName.
    params.path = vanenvk::Path::normalize(imageName).str();
    params.currentVersion = currentVersion;
    params.referenceVersion = referenceVersion;
    params.imageName = imageName;
    params.sequenceNumber = sequenceNumber;
    params.compress = compress;
    m_onProgress = std::move(onProgress);
    m_stopping = false;
    // The old file (and its task) goes before the new one reads the cache.
    m_file.reset();
    // The file gets this helper's pointer, so the helper must outlive every file it creates.
    m_file = std::make_shared<RADedupFile>(this, imageName, imageSize, params);
    if (m_budget) {
        m_file->setByteBudget(m_budget);
    }
    m_imageName = imageName;
    if (context != nullptr) {
        updateConnection(context, std::move(onDisconnect));
    } else {
        // Paused from the start; the callback of an earlier link must not
        // hear of it, and the new one is kept by updateConnection.
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_onDisconnect = nullptr;
        }
        setPause();
    }
}

void StreamHelper::updateConnection(BackupContext *context, std::function<void()> onDisconnect) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_paused = false;
    m_context = context;
    m_onDisconnect = std::move(onDisconnect);
    // Old offsets are cleared before parsing, so a missing or broken resume text leaves none
    // behind. The text maps image names to objects with a "current" string. Example:
    // {"img":{"current":"8192"}} stores img → 8192.
    m_resumeOffsets.clear();
    if (context == nullptr) {
        return;
    }
    const std::string text = context->getEventInfo().resume_info;
    if (text.empty()) {
        return;
    }
    Json::Value root;
    if (!boundedjson::parse(text, root, "the resume information of a backup") || !root.isObject()) {
        return;
    }
    try {
        for (const std::string &name : root.getMemberNames()) {
            const Json::Value &current = root[name]["current"];
            m_resumeOffsets[name] = decimalPrefix(current.asString());
        }
    } catch (const std::exception &error) {
        VANE_LOG(ERROR, kComponent, "Exception happened when updateConnection (%s)", error.what());
    }
}

bool StreamHelper::isOpen() const {
    return m_file != nullptr;
}

void StreamHelper::close() {
    VANE_LOG(INFO, kComponent, "closing image");
    m_file.reset();
}

void StreamHelper::cancel() {
    // Unlike close, cancel on an unopened helper throws.
    if (!m_file) {
        DEDUP_THROW(Exception, "file [%s] is not opened", m_imageName.c_str());
    }
    m_stopping = false;
    m_file->cancel();
    m_file.reset();
}

bool StreamHelper::isRollbackable() {
    if (!m_file) {
        VANE_LOG(WARNING, kComponent, "rollbackable is not available after close");
        return false;
    }
    return m_file->isRollbackable();
}

bool StreamHelper::stopRequested() {
    // Besides the caller's interrupt condition, it also reports the flag set while a stopped task
    // is being collected.
    return m_stopping || (m_interrupt && m_interrupt());
}

void StreamHelper::checkStop(const char *during) {
    // Only m_stopping is checked here. While awaitOperation collects a stopped task, any
    // sendWriteRequest throws at once.
    if (m_stopping) {
        DEDUP_THROW(StopConditionMet, "stop condition meet while %s", during);
    }
}

bool StreamHelper::waitFor(const std::shared_ptr<RADedupFile> &file, Operation operation,
                           long long ms) {
    switch (operation) {
    case Operation::Write:
        return file->waitWrite(ms);
    case Operation::Read:
        return file->waitRead(ms);
    // Checkpoint leaves the switch and falls through to waitCheckpoint below.
    case Operation::Checkpoint:
        break;
    }
    return file->waitCheckpoint(ms);
}

void StreamHelper::awaitOperation(const std::shared_ptr<RADedupFile> &file, Operation operation) {
    for (;;) {
        // Each round polls the interrupt before each of five waits of 1000, so the interrupt is
        // checked between waits and a debug line is logged once per round.
        for (int step = 0; step < 5; ++step) {
            if (m_interrupt && m_interrupt()) {
                // The task is ended and collected before the caller hears of
                // the stop: a task left running would still use the caller's
                // buffer and block every later operation of the file.
                m_stopping = true;
                try {
                    waitFor(file, operation, -1);
                } catch (const std::exception &error) {
                    VANE_LOG(INFO, kComponent, "stopped task ended: %s", error.what());
                }
                m_stopping = false;
                // A stopped checkpoint is reported with the write message.
                if (operation == Operation::Read) {
                    DEDUP_THROW(StopConditionMet, "stop condition meet while read");
                }
                DEDUP_THROW(StopConditionMet, "stop condition meet while write");
            }
            if (waitFor(file, operation, 1000)) {
                return;
            }
        }
        switch (operation) {
        case Operation::Write:
            VANE_LOG(DEBUG, kComponent, "still wait for dedup write");
            break;
        case Operation::Read:
            VANE_LOG(DEBUG, kComponent, "still wait for dedup read");
            break;
        case Operation::Checkpoint:
            VANE_LOG(DEBUG, kComponent, "still wait for checkpoint");
            break;
        }
    }
}

void StreamHelper::write(unsigned long long offset, unsigned long long length, const char *data) {
    // The local copy keeps the file alive until the wait ends, even if m_file is reset meanwhile.
    std::shared_ptr<RADedupFile> file = m_file;
    if (!file) {
        DEDUP_THROW(Exception, "file [%s] is not opened", m_imageName.c_str());
    }
    if (data == nullptr) {
        DEDUP_THROW(Exception, "data is nullptr");
    }
    file->write(offset, data, length, DATA_TYPE_IMAGE);
    awaitOperation(file, Operation::Write);
}

void StreamHelper::read(unsigned long long offset, unsigned long long length, char *buffer) {
    std::shared_ptr<RADedupFile> file = m_file;
    if (!file) {
        DEDUP_THROW(Exception, "file [%s] is not opened", m_imageName.c_str());
    }
    if (buffer == nullptr) {
        DEDUP_THROW(Exception, "data is nullpt");
    }
    file->read(offset, buffer, length);
    awaitOperation(file, Operation::Read);
}

void StreamHelper::checkpoint(unsigned long long size,
                              std::map<std::string, int> const &targetPartitionMap, bool) {
    std::shared_ptr<RADedupFile> file = m_file;
    if (!file) {
        DEDUP_THROW(Exception, "file [%s] is not opened", m_imageName.c_str());
    }
    VANE_LOG(INFO, kComponent, "checkpoint start");
    DedupFile::EndParams params;
    params.finalSize = size;
    params.flag = false;
    params.targetPartitionMap.insert(targetPartitionMap.begin(), targetPartitionMap.end());
    file->checkpoint(params);
    awaitOperation(file, Operation::Checkpoint);
    VANE_LOG(INFO, kComponent, "checkpoint done");
    // Reached only if the checkpoint finished without throwing. After it the helper is closed, and
    // further writes or reads throw.
    m_file.reset();
}

int StreamHelper::sendWithConnection(PObject const &request, int timeout) {
    // The lock is held for the whole send, so sends, receives, pauses and link changes never
    // interleave.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_paused) {
        VANE_LOG(INFO, kComponent, "sendWithConnection paused");
        return -1;
    }
    ProtocolClient *client = m_context != nullptr ? m_context->getProtocolClient() : nullptr;
    if (client == nullptr) {
        return -1;
    }
    Connection::ChannelStat slot = m_context->getChannelStat();
    return client->SendRequest(slot, request, timeout,
                               BackupDataManager::getInstance()->getBackupBandwidth());
}

int StreamHelper::recvWithConnection(PObject &reply) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_paused) {
        VANE_LOG(INFO, kComponent, "recvWithConnection paused");
        return -1;
    }
    ProtocolClient *client = m_context != nullptr ? m_context->getProtocolClient() : nullptr;
    if (client == nullptr) {
        return -1;
    }
    Connection::ChannelStat slot = m_context->getChannelStat();
    // Keep-alives the client sees while waiting are added to m_signsOfLife.
    unsigned keepAlives = 0;
    const int result = client->RecvResponse(slot, reply, RECV_TIMEOUT, &keepAlives);
    m_signsOfLife += keepAlives;
    return result;
}

// The disconnect callback runs while m_mutex is held, so it must not call any method of this
// helper that takes m_mutex. Clearing it means each link's callback is called at most once.
void StreamHelper::setPause() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_onDisconnect) {
        m_onDisconnect();
    }
    m_paused = true;
    m_resumePending = true;
    m_onDisconnect = nullptr;
    VANE_LOG(INFO, kComponent, "StreamHelper paused [%s]", m_imageName.c_str());
}

void StreamHelper::waitConnection() {
    // Whether a resume is owed, not whether the link is paused: the owner may
    // hand the new link over before the exchange that failed gets here, and
    // the writes the old link lost must be replayed all the same.
    if (!m_resumePending) {
        return;
    }
    for (;;) {
        bool paused = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            paused = m_paused;
        }
        // Polls every 300 ms until updateConnection clears the pause. A stop request ends the wait
        // with StopConditionMet.
        if (paused) {
            if (stopRequested()) {
                DEDUP_THROW(StopConditionMet, "stop condition meet while waiting connection");
            }
            macsim::sleepFor(std::chrono::milliseconds(300));
            continue;
        }
        if (resumeFromCurrentOffset() == 0) {
            m_resumePending = false;
            return;
        }
        // A failed resume pauses again, which calls the new link's callback, and the loop waits
        // for another link.
        setPause();
    }
}

int StreamHelper::resumeFromCurrentOffset() {
    // The offsets are copied under the lock, so a link change during the resend cannot alter them
    // midway.
    std::unordered_map<std::string, unsigned long long> offsets;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        offsets = m_resumeOffsets;
    }
    // A write the server holds only in part is sent again whole: dropping it
    // because it starts below the server's offset would lose its tail.
    while (!m_unacked.empty()) {
        const PObject &head = *m_unacked.front();
        if (!head.hasMember("action") || head["action"].asUInt64() != 1) {
            DEDUP_THROW(InvalidArgument, "unknown pobject in request queue: '%s'",
                        head.toString().c_str());
        }
        auto found = offsets.find(head["image_name"].asString());
        const unsigned long long current = found == offsets.end() ? 0 : found->second;
        // A copy is dropped only if its end is at or below the server's offset. Example: with
        // current 8192, a write at 4096 of length 4096 ends at 8192 and goes; a write at 8000 of
        // length 500 ends at 8500 and stays, along with every copy after it.
        if (head["offset"].asUInt64() + head["length"].asUInt64() > current) {
            break;
        }
        dropOldestUnacknowledged();
    }
    for (const std::shared_ptr<PObject> &request : m_unacked) {
        if (!request->hasMember("action") || (*request)["action"].asUInt64() != 1) {
            DEDUP_THROW(InvalidArgument, "unknown pobject in request queue: '%s'",
                        request->toString().c_str());
        }
        if (sendWithConnection(*request, SEND_TIMEOUT) < 0) {
            VANE_LOG(ERROR, kComponent, "failed when resume from current offset: '%s'",
                     request->toString().c_str());
            return -1;
        }
    }
    // A single pull covers all resent copies. A result of 0 or 1, with or without "ack_finish",
    // means the server has them.
    if (wait_command_request("ack", this) < 0) {
        return -1;
    }
    dropUnacknowledged();
    return 0;
}

void StreamHelper::sendWriteRequest(std::string const &imageName, unsigned long long offset,
                                    char *data, unsigned long long length, bool compress,
                                    std::string const &baseImageName) {
    checkStop("write");
    // The limit also keeps length within int for the casts below.
    if (length > static_cast<unsigned long long>(LZ4_MAX_INPUT_SIZE)) {
        DEDUP_THROW(InvalidArgument, "write request too long (len: %llu)", length);
    }
    auto request = std::make_shared<PObject>(dataRequest(true, req_idx.fetch_add(1), imageName,
                                                         offset, length, compress, baseImageName));
    const int inputSize = static_cast<int>(length);
    // With compression the block is sized for LZ4's worst case, since the compressed size is not
    // known in advance.
    const size_t capacity = compress ? static_cast<size_t>(LZ4_compressBound(inputSize)) : length;
    // A length of 0 asks for 1 byte, so a null return can only mean allocation failure.
    char *block = static_cast<char *>(std::malloc(capacity == 0 ? 1 : capacity));
    if (block == nullptr) {
        std::ostringstream text;
        text << __FILE_NAME__ << ":" << __LINE__ << "(" << static_cast<unsigned>(::getpid())
             << ") send_write_request malloc transfer_data " << static_cast<long long>(capacity)
             << " failed";
        vanenvk::exception::throwErrnoError(ENOMEM, text.str().c_str());
    }
    size_t produced = length;
    if (compress) {
        const int written =
            length == 0 ? 0
                        : LZ4_compress_default(data, block, inputSize, static_cast<int>(capacity));
        if (length != 0 && written <= 0) {
            std::free(block);
            DEDUP_THROW(Exception, "lz4 compression failed (len: %llu)", length);
        }
        produced = static_cast<size_t>(written);
        // The copy is kept until the server confirms it: at its own size,
        // not the bound's.
        if (produced < capacity) {
            void *smaller = std::realloc(block, produced == 0 ? 1 : produced);
            // If realloc fails, the larger block is still valid and is kept.
            if (smaller != nullptr) {
                block = static_cast<char *>(smaller);
            }
        }
    } else if (length != 0) {
        std::memcpy(block, data, length);
    }
    (*request)["buffer"].asBuffer().adopt(block, static_cast<uint32_t>(produced));

    VANE_LOG(DEBUG, kComponent, "[RADedup][REQUEST] SEND write request (off: %llu, len: %llu)",
             offset, length);
    // Retries until the send succeeds, with a pause and a new link between tries. This request is
    // not yet in m_unacked, so the resume replays only older copies and this loop sends it itself
    // afterwards.
    for (;;) {
        const int result = sendWithConnection(*request, SEND_TIMEOUT);
        if (result >= 0) {
            break;
        }
        VANE_LOG(ERROR, kComponent, "[RADedup] failed to request '%s', errno %d",
                 request->toString().c_str(), result);
        setPause();
        waitConnection();
    }
    keepUnacknowledged(request);
    // With a limit of 50, the 51st pending copy triggers the pull.
    if (m_unacked.size() > MAX_UNACKNOWLEDGED) {
        awaitAcknowledgement();
    }
    BackupContext *context = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        context = m_context;
    }
    if (context != nullptr) {
        // Progress counts the uncompressed length, not the bytes sent.
        context->increaseCurrentBytes(length);
    }
    if (m_onProgress) {
        m_onProgress(length);
    }
}

void StreamHelper::awaitAcknowledgement() {
    // One pull per window. Whatever the server answers, "ack_finish" or a
    // bare "done", it has the writes: the copies go. Only a failed transfer
    // keeps them, for the resume, which acknowledges them itself.
    const int acknowledged = wait_command_request("ack", this);
    if (acknowledged >= 0) {
        dropUnacknowledged();
        return;
    }
    // On failure the copies stay; waitConnection resends and acknowledges them once a new link
    // arrives.
    setPause();
    waitConnection();
}

} // namespace API

int send_read_request(API::StreamHelper *stream, std::string &imageName, unsigned long long offset,
                      unsigned long long length, std::string const &baseImageName) {
    // Reads keep no copy and are not retried: a failed send returns -1 to the caller.
    const PObject request =
        dataRequest(false, req_idx.fetch_add(1), imageName, offset, length, false, baseImageName);
    VANE_LOG(DEBUG, kComponent, "[RADedup][REQUEST] SEND read request (off: %llu, len: %llu)",
             offset, length);
    const int result = stream->sendWithConnection(request, SEND_TIMEOUT);
    if (result < 0) {
        VANE_LOG(ERROR, kComponent, "[RADedup] failed to request '%s', errno %d",
                 request.toString().c_str(), result);
        return -1;
    }
    return 0;
}

int wait_command_request(std::string const &name, API::StreamHelper *stream) {
    // One pull, then replies until one with "done" true. "<name>_finish" true marks success and
    // false throws. Returns 0 after a finish, 1 for a done without one, and -1 when sending or
    // receiving fails.
    const std::string finishKey = name + "_finish";
    const PObject pull = pullRequest();
    const int sent = stream->sendWithConnection(pull, SEND_TIMEOUT);
    if (sent < 0) {
        VANE_LOG(ERROR, kComponent, "[RADedup] failed to request '%s', errno %d",
                 pull.toString().c_str(), sent);
        return -1;
    }
    bool success = false;
    for (;;) {
        PObject reply;
        const int received = stream->recvWithConnection(reply);
        if (received < 0) {
            VANE_LOG(ERROR, kComponent, "[RADedup] failed to recv response '%s', errno %d\n",
                     reply.toString().c_str(), received);
            return -1;
        }
        const PObject &answer = reply;
        if (answer.hasMember("done") && answer["done"].asBool()) {
            VANE_LOG(DEBUG, kComponent, "[RADedup] server has no more object to response");
            // A done without a finish returns 1, which callers that test for a negative result
            // still count as acknowledged.
            return success ? 0 : 1;
        }
        if (answer.hasMember(finishKey)) {
            if (!answer[finishKey].asBool()) {
                DEDUP_THROW(Exception, "command %s failed", name.c_str());
            }
            success = true;
            VANE_LOG(INFO, kComponent, "[RADedup] %s success", name.c_str());
            continue;
        }
        // Whatever else the server says, it is still there.
        stream->noteSignOfLife();
        VANE_LOG(WARNING, kComponent, "Dropping unknown response: %s", answer.toString().c_str());
    }
}

} // namespace DedupEngine

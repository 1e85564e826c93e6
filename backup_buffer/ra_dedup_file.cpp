/*
 * Implements the random-access dedup image. A write at or above the sequential buffer's current
 * offset goes to a POP_BEGIN RangeBuffer; its popped segments are joined into runs and sent to the
 * server under a working image name. A write below that offset goes to the LRURangeBuffer, and
 * reads split at the same offset, falling back through a ReadBuffer cache to remote reads over the
 * stream. write, read and checkpoint each start an async task, and only one may exist at a time
 * until the caller collects it with waitWrite, waitRead or waitCheckpoint, which rethrow its
 * failure. A checkpoint commits the working image, then the final image based on it, then saves
 * the read cache.
 */
#include "backup_buffer/ra_dedup_file.h"

#include "backup_buffer/dedup_error.h"
#include "backup_buffer/lru_range_buffer.h"
#include "backup_buffer/range_buffer.h"
#include "backup_buffer/read_buffer.h"
#include "backup_buffer/read_buffer_place_holder.h"
#include "backup_buffer/req_data.h"
#include "backup_buffer/segment_data.h"
#include "backup_buffer/stream_protocol.h"
#include "core/lib/log/logger.h"
#include "core/lib/path/path.h"
#include "pipeline/std/byte_budget.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <vector>

namespace DedupEngine {
namespace API {

namespace {

const char kComponent[] = "ra_dedup_file";

// Collects a finished task: its failure is thrown here.
bool collect(std::future<void> &task, long long ms) {
    // An empty future, never started or already collected, gives false. A negative ms waits with
    // no limit; otherwise a task not ready in time stays for a later call.
    if (!task.valid()) {
        return false;
    }
    if (ms >= 0 && task.wait_for(std::chrono::milliseconds(ms)) != std::future_status::ready) {
        return false;
    }
    // Moving the future out first leaves the member empty even when get() throws, so _actionCheck
    // lets the next action start after a failed task.
    std::future<void> done = std::move(task);
    done.get();
    return true;
}

} // namespace

// Neighbouring ranges of the same type that touch end to end are merged before extraction. {0,
// 100, SERVER} and {100, 50, SERVER} become {0, 150, SERVER}, while a different type or a gap
// starts a new range.
void ReadRange::reset(unsigned long long newOffset, unsigned long long newLength,
                      const DataRanges &newRanges) {
    offset = newOffset;
    length = newLength;
    DataRanges joined;
    for (const DataRange &range : newRanges) {
        if (!joined.empty() && joined.back().type == range.type &&
            joined.back().offset + joined.back().length == range.offset) {
            joined.back().length += range.length;
        } else {
            joined.push_back(range);
        }
    }
    ranges = ReadBuffer::extractDataRange(offset, length, joined);
}

class RADedupFile::impl {
public:
    impl(StreamHelper *stream, std::string imageName, unsigned long long imageSize,
         DedupFile::BeginParams const &params);
    ~impl();

    void write(unsigned long long offset, const char *data, unsigned long long length);
    void read(unsigned long long offset, char *buffer, unsigned long long length);
    void checkpoint(DedupFile::EndParams const &params);
    void cancel();
    // True only while the sequential buffer's current offset is still 0.
    bool isRollbackable() { return m_sequential->getCurrentOff() == 0; }
    void setByteBudget(const std::shared_ptr<ByteBudget> &budget);
    void startAliveRunner();
    void stopAliveRunner();

    bool waitWrite(long long ms) { return collect(m_writeTask, ms); }
    bool waitRead(long long ms) { return collect(m_readTask, ms); }
    bool waitCheckpoint(long long ms) { return collect(m_checkpointTask, ms); }
    ReadRange lastRead() const { return m_lastRead; }
    const std::string &workingName() const { return m_workingName; }

private:
    bool _actionCheck();
    void waitOutstanding();
    void writeTask(unsigned long long offset, const char *data, unsigned long long length);
    void readTask(unsigned long long offset, char *buffer, unsigned long long length);
    void checkpointTask(DedupFile::EndParams params);
    // Adjacent bytes waiting to be sent as one write request.
    struct Run {
        uint64_t offset = 0;
        uint64_t length = 0; // 0: nothing waits
        std::vector<char> bytes;
    };
    void popSegment(SegmentData &segment);
    void sendMergedWriteRequest();
    // Whether bytes at `offset` join the run.
    static bool joinsRun(const Run &run, uint64_t offset);
    // Sends the run, which is empty once it has gone.
    void sendRun(Run &run);
    ReadResult remoteRead(uint64_t offset, char *buffer, size_t length);
    bool pullRead(char *buffer, size_t asked);
    void sendCommandRequest(std::string const &command, std::string const &imageName,
                            std::string const &baseImageName,
                            std::map<std::string, int> const &targetPartitionMap);
    void _commitTemp(DedupFile::EndParams const &params);
    void _commitFinal(DedupFile::EndParams const &params);
    void _saveCache();

    DedupFile::BeginParams m_params;
    StreamHelper *m_stream;
    std::string m_workingName;
    std::string m_finalName;
    unsigned long long m_imageSize;
    bool m_compress;
    // The run the segments popped last are joined in, and the one before it
    // until it has been sent. The bytes are joined as the segments leave,
    // in buffers kept from run to run: a copy per segment and a fresh buffer
    // per run cost the copy of a full image as much as its sending.
    Run m_open;
    Run m_closed;
    // Set on the checkpoint task by _commitFinal. From then on remoteRead reads the final image,
    // with the working image as its base.
    std::atomic<bool> m_final{false};
    std::shared_ptr<ReadBuffer> m_readBuffer;
    std::shared_ptr<ReadBufferPlaceHolder> m_placeHolder;
    std::unique_ptr<RangeBuffer> m_sequential;
    std::unique_ptr<LRURangeBuffer> m_random;
    std::future<void> m_writeTask;
    std::future<void> m_readTask;
    std::future<void> m_checkpointTask;
    std::future<void> m_aliveTask;
    std::unique_ptr<AliveRunner> m_aliveRunner;
    ReadRange m_lastRead;
};

RADedupFile::impl::impl(StreamHelper *stream, std::string imageName, unsigned long long imageSize,
                        DedupFile::BeginParams const &params)
    : m_params(params), m_stream(stream), m_finalName(std::move(imageName)), m_imageSize(imageSize),
      m_compress(params.compress) {
    // A name shorter than four characters is used as it stands, so the working and final images
    // share one name. Otherwise the last four characters are replaced: "disk.img" with sequence
    // number 3 becomes "disk_3.img".
    if (m_finalName.size() < 4) {
        VANE_LOG(ERROR, kComponent, "unexpeced image name: '%s'", m_finalName.c_str());
        m_workingName = m_finalName;
    } else {
        m_workingName = m_finalName.substr(0, m_finalName.size() - 4) + "_" +
                        std::to_string(params.sequenceNumber) + ".img";
    }
    m_readBuffer = std::make_shared<ReadBuffer>(
        vanenvk::Path::normalize(macCacheVolume()), m_params.imageName, m_params.currentVersion,
        m_params.referenceVersion, [this](uint64_t offset, char *buffer, size_t length) {
            return remoteRead(offset, buffer, length);
        });
    m_placeHolder = std::make_shared<ReadBufferPlaceHolder>(m_readBuffer);
    // The sequential buffer's read handler holds its own shared_ptr copy of the place holder
    // rather than this.
    std::shared_ptr<ReadBufferPlaceHolder> holder = m_placeHolder;
    // The sequential buffer pops from its beginning into popSegment and has no reload handler.
    m_sequential = std::make_unique<RangeBuffer>(
        m_placeHolder, [this](SegmentData &segment) { popSegment(segment); },
        RangeBuffer::Handler(),
        [holder](uint64_t offset, char *buffer, size_t length) {
            return holder->read(offset, buffer, length);
        },
        RangeBuffer::POP_BEGIN);
    // The stream goes through senderOf: a null stream leaves the random buffer with no sender, so
    // its dump throws once it has a run to send.
    m_random = std::make_unique<LRURangeBuffer>(m_placeHolder, stream);
}

void RADedupFile::impl::setByteBudget(const std::shared_ptr<ByteBudget> &budget) {
    // The write buffers grow only into room that leaves half of the budget to
    // the data on its way to them: they can always send out instead.
    const uint64_t keepFree = budget ? budget->limit() / 2 : 0;
    // A budget limit of 1000 bytes keeps 500 free; a null budget passes 0.
    m_sequential->setByteBudget(budget, keepFree);
    m_random->rangeBuffer().setByteBudget(budget, keepFree);
}

RADedupFile::impl::~impl() {
    // A keep-alive runner left running would keep its task going for ever.
    if (m_aliveRunner) {
        m_aliveRunner->setAbort(true);
    }
    // Tasks still running use the buffers below: they finish first.
    for (std::future<void> *task : {&m_writeTask, &m_readTask, &m_checkpointTask, &m_aliveTask}) {
        if (task->valid()) {
            task->wait();
        }
    }
}

// Any future still valid, finished or not, blocks a new action until it is collected through a
// wait call. The checkpoint is checked first, so its message is the one logged.
bool RADedupFile::impl::_actionCheck() {
    if (m_checkpointTask.valid()) {
        VANE_LOG(ERROR, kComponent, "action check fail during checkpointing");
        return false;
    }
    if (m_writeTask.valid()) {
        VANE_LOG(ERROR, kComponent, "action check fail during writing");
        return false;
    }
    if (m_readTask.valid()) {
        VANE_LOG(ERROR, kComponent, "action check fail during reading");
        return false;
    }
    return true;
}

void RADedupFile::impl::write(unsigned long long offset, const char *data,
                              unsigned long long length) {
    if (!_actionCheck()) {
        DEDUP_THROW(Exception, "can not write data during other action");
    }
    // The task uses the caller's data pointer after write returns, so that memory must stay valid
    // until waitWrite reports the task done.
    m_writeTask = std::async(std::launch::async,
                             [this, offset, data, length] { writeTask(offset, data, length); });
}

void RADedupFile::impl::read(unsigned long long offset, char *buffer, unsigned long long length) {
    if (!_actionCheck()) {
        DEDUP_THROW(Exception, "can not write data during other action");
    }
    // The caller's buffer is filled by the task after read returns, so it must stay valid until
    // waitRead reports the task done.
    m_readTask = std::async(std::launch::async,
                            [this, offset, buffer, length] { readTask(offset, buffer, length); });
}

void RADedupFile::impl::checkpoint(DedupFile::EndParams const &params) {
    if (!_actionCheck()) {
        DEDUP_THROW(Exception, "can not write data during other action");
    }
    // params is copied into the task, so the caller's object need not outlive this call.
    m_checkpointTask = std::async(std::launch::async, [this, params] { checkpointTask(params); });
}

// Waits for each task with no limit and logs its failure instead of throwing, so cancel goes on.
// The alive task is not waited for here.
void RADedupFile::impl::waitOutstanding() {
    for (std::future<void> *task : {&m_writeTask, &m_readTask, &m_checkpointTask}) {
        try {
            collect(*task, -1);
        } catch (const std::exception &error) {
            VANE_LOG(WARNING, kComponent, "task before cancel failed: %s", error.what());
        }
    }
}

// With current at 8192, a write of 4096..12288 puts the 4096 bytes below 8192 in the random buffer
// and the 4096 from 8192 in the sequential one. A write ending at or below current goes entirely
// to the random buffer; one starting at or above it goes entirely to the sequential one.
void RADedupFile::impl::writeTask(unsigned long long offset, const char *data,
                                  unsigned long long length) {
    const unsigned long long current = m_sequential->getCurrentOff();
    const unsigned long long end = offset + length;
    if (offset < current && end > current) {
        m_random->rangeBuffer().write(offset, data, current - offset);
        m_sequential->write(current, data + (current - offset), end - current);
    } else if (end <= current) {
        m_random->rangeBuffer().write(offset, data, length);
    } else {
        m_sequential->write(offset, data, length);
    }
    // Runs joined from segments popped during this write are sent before the task ends.
    sendMergedWriteRequest();
}

void RADedupFile::impl::readTask(unsigned long long offset, char *buffer,
                                 unsigned long long length) {
    const unsigned long long current = m_sequential->getCurrentOff();
    const unsigned long long end = offset + length;
    ReadResult result{0, DataRanges()};
    if (offset < current && end > current) {
        result = m_random->rangeBuffer().read(offset, buffer, current - offset);
        ReadResult upper = m_sequential->read(current, buffer + (current - offset), end - current);
        result.first += upper.first;
        // The upper part's ranges follow the lower part's, keeping the ranges in offset order.
        result.second.splice(result.second.end(), upper.second);
    } else if (end <= current) {
        result = m_random->rangeBuffer().read(offset, buffer, length);
    } else {
        result = m_sequential->read(offset, buffer, length);
    }
    // m_lastRead records result.first, the length the buffers reported, not the length asked.
    m_lastRead.reset(offset, result.first, result.second);
}

void RADedupFile::impl::popSegment(SegmentData &segment) {
    const uint64_t start = segment.offset();
    uint64_t length = segment.size();
    // Bytes past m_imageSize are not sent. A 4096-byte segment at 1,000,000 in a 1,002,000-byte
    // image sends 2000 bytes; one starting at or past the end sends none.
    if (start >= m_imageSize) {
        VANE_LOG(INFO, kComponent, "[RADedup] write over boundary (off: %lld, new len: %d)",
                 static_cast<long long>(start), 0);
        length = 0;
    } else if (start + length > m_imageSize) {
        length = m_imageSize - start;
        VANE_LOG(INFO, kComponent, "[RADedup] write over boundary (off: %lld, new len: %d)",
                 static_cast<long long>(start), static_cast<int>(length));
    }
    bool runClosed = false;
    if (length > 0) {
        if (m_open.length > 0 && !joinsRun(m_open, start)) {
            // A run left over by a send that failed goes first.
            sendRun(m_closed);
            // After the swap m_closed holds the finished run, and m_open holds the emptied buffer
            // of the run sent before, which is reused for this segment.
            std::swap(m_open, m_closed);
            runClosed = true;
        }
        if (m_open.length == 0) {
            m_open.offset = start;
        }
        // The buffer only grows: once it has reached a run's largest size, later runs reuse it
        // without reallocating.
        if (m_open.bytes.size() < m_open.length + length) {
            m_open.bytes.resize(m_open.length + length);
        }
        std::memcpy(m_open.bytes.data() + m_open.length, segment.data(), length);
        m_open.length += length;
    }
    // The read cache gets the full segment size, even when the length sent was cut at the image
    // end.
    m_readBuffer->update(start, segment.data(), segment.size());
    if (runClosed) {
        // The runs before this segment's are complete: they go now, as they
        // would with the rest later, instead of piling up in memory while a
        // large write or a dump goes on.
        sendRun(m_closed);
    }
}

// length is cleared only after sendWriteRequest returns. A run whose send throws therefore stays
// and is sent first by the next popSegment or sendMergedWriteRequest.
void RADedupFile::impl::sendRun(Run &run) {
    if (run.length == 0) {
        return;
    }
    m_stream->sendWriteRequest(m_workingName, run.offset, run.bytes.data(), run.length, m_compress,
                               "");
    run.length = 0;
}

void RADedupFile::impl::sendMergedWriteRequest() {
    // The closed run is older than the open one, so it goes first and the server receives writes
    // in offset order of popping.
    sendRun(m_closed);
    sendRun(m_open);
}

bool RADedupFile::impl::joinsRun(const Run &run, uint64_t offset) {
    // Only bytes that start right at the run's end join it, and only while the run holds fewer
    // than MAX_MERGED_REQUEST bytes. The last segment joined can therefore take the run past that
    // limit.
    return run.length <= MAX_MERGED_REQUEST - 1 && run.offset + run.length == offset;
}

ReadResult RADedupFile::impl::remoteRead(uint64_t offset, char *buffer, size_t length) {
    // What comes back is kept in the read cache as this version's blocks.
    // Segments already out of the sequential buffer but not yet sent found
    // those blocks uncached when they left, so the cache never took their
    // bytes: the server must hold them before it is asked, or the cache keeps
    // the blocks without them for the next version to read.
    sendMergedWriteRequest();
    // For an image of 10,000 bytes, a read of 4096 at 9000 asks the server for 1000 bytes and
    // zeroes the other 3096.
    size_t asked = length;
    if (offset >= m_imageSize) {
        asked = 0;
    } else if (offset + length > m_imageSize) {
        asked = static_cast<size_t>(m_imageSize - offset);
    }
    // Past the end of the image there is nothing to fetch: the caller gets
    // zeros there, never what its buffer held before.
    if (asked < length) {
        std::memset(buffer + asked, 0, length - asked);
    }
    if (asked > 0) {
        // Retries without limit until the server answers. A failed send or a failed pull pauses
        // the stream and waits for the connection before a fresh request.
        for (;;) {
            // Before _commitFinal sets m_final, reads go to the working image with no base.
            std::string imageName = m_final ? m_finalName : m_workingName;
            const std::string base = m_final ? m_workingName : std::string();
            if (send_read_request(m_stream, imageName, offset, asked, base) < 0) {
                m_stream->setPause();
                m_stream->waitConnection();
                continue;
            }
            if (pullRead(buffer, asked)) {
                break;
            }
            // The link was lost or the server kept silent: pause, wait for
            // the link and ask again with a new request.
            m_stream->setPause();
            m_stream->waitConnection();
        }
    }
    // The result covers the full length asked, zeros past the end included, and all of it is
    // marked as coming from the server.
    return {length, DataRanges{DataRange{offset, length, DATA_SRC_SERVER}}};
}

// Sends a pull and drains replies until the server says done. An action-0 reply with a buffer
// fills the caller's buffer. It returns false on a failed transfer or once the backoff expires
// with no buffer received.
bool RADedupFile::impl::pullRead(char *buffer, size_t asked) {
    PullBackoff backoff;
    unsigned long long heard = m_stream->signsOfLife();
    const PObject pull = pullRequest();
    for (;;) {
        m_stream->checkStop("read");
        const int sent = m_stream->sendWithConnection(pull, SEND_TIMEOUT);
        if (sent < 0) {
            VANE_LOG(ERROR, kComponent, "[RADedup] failed to request '%s', errno %d",
                     pull.toString().c_str(), sent);
            return false;
        }
        bool received = false;
        for (;;) {
            PObject reply;
            const int got = m_stream->recvWithConnection(reply);
            if (got < 0) {
                VANE_LOG(ERROR, kComponent, "[RADedup] failed to recv response '%s', errno %d\n",
                         reply.toString().c_str(), got);
                return false;
            }
            const PObject &answer = reply;
            if (answer.hasMember("done") && answer["done"].asBool()) {
                VANE_LOG(DEBUG, kComponent, "[RADedup] server has no more object to response");
                break;
            }
            if (answer.hasMember("action")) {
                // Replies with a nonzero action are skipped without counting as a sign of life.
                if (answer["action"].asUInt64() != 0) {
                    continue;
                }
                if (!answer.hasMember("buffer")) {
                    VANE_LOG(ERROR, kComponent,
                             "read action response should have buffer but get: '%s'",
                             answer.toString().c_str());
                    DEDUP_THROW(Exception, "read action response should have buffer!");
                }
                const PObject::buffer_type &data = answer["buffer"].asBuffer();
                // At most asked bytes are copied. A shorter reply leaves the rest of the buffer as
                // it was.
                const size_t copied = std::min<size_t>(asked, data.size);
                if (copied > 0) {
                    std::memcpy(buffer, data.data, copied);
                }
                received = true;
                continue;
            }
            // Any other reply still counts as a sign of life for the backoff below.
            m_stream->noteSignOfLife();
            VANE_LOG(WARNING, kComponent, "dropping unknown response: %s",
                     answer.toString().c_str());
        }
        // A received buffer ends the pull only after the done reply; without one the stream pulls
        // again.
        if (received) {
            return true;
        }
        // A sign of life since the last check extends the backoff, so a server that keeps being
        // heard from keeps the pull going past the deadline.
        if (m_stream->signsOfLife() != heard) {
            heard = m_stream->signsOfLife();
            backoff.extend();
        }
        if (backoff.expired()) {
            VANE_LOG(ERROR, kComponent, "[RADedup] no read response within %d s, pausing",
                     static_cast<int>(PullBackoff::DEADLINE.count()));
            return false;
        }
        backoff.sleep();
    }
}

void RADedupFile::impl::sendCommandRequest(std::string const &command, std::string const &imageName,
                                           std::string const &baseImageName,
                                           std::map<std::string, int> const &targetPartitionMap) {
    for (;;) {
        m_stream->checkStop("write");
        const PObject request =
            commandRequest(command, imageName, baseImageName, targetPartitionMap);
        const int sent = m_stream->sendWithConnection(request, COMMAND_TIMEOUT);
        if (sent < 0) {
            VANE_LOG(ERROR, kComponent, "Failed to request '%s', rc '%d'\n",
                     request.toString().c_str(), sent);
            m_stream->setPause();
            m_stream->waitConnection();
            continue;
        }
        // A server may take long to carry a command out (a commit of a large
        // image): every pull it answers shows it is there, and the stream
        // pulls on. Only a failed transfer, or a reply that stays away past
        // the receive time-out, is a lost link, after which the command goes
        // again.
        PullBackoff backoff;
        int result = 1;
        for (;;) {
            m_stream->checkStop("write");
            // A result of 1 means the command is still pending and the wait goes on. A result of 0
            // means it is done. Any other value resends the command once the link is back.
            result = wait_command_request(command, m_stream);
            if (result != 1) {
                break;
            }
            backoff.sleep();
        }
        if (result == 0) {
            return;
        }
        m_stream->setPause();
        m_stream->waitConnection();
    }
}

// The sequential buffer's dump comes first and the merged runs are sent after it, so the
// checkpoint command follows every write of the working image.
void RADedupFile::impl::_commitTemp(DedupFile::EndParams const &) {
    m_sequential->dump();
    sendMergedWriteRequest();
    VANE_LOG(INFO, kComponent, "checkpoint image_name=%s", m_workingName.c_str());
    sendCommandRequest("checkpoint", m_workingName, "", {});
}

void RADedupFile::impl::_commitFinal(DedupFile::EndParams const &params) {
    // m_final is set before the random dump, so any remote read the dump triggers goes to the
    // final image on the working base.
    m_final = true;
    m_random->dump(m_compress, m_finalName, m_workingName, m_readBuffer.get());
    VANE_LOG(INFO, kComponent, "checkpoint image_name=%s, base_image_name=%s", m_finalName.c_str(),
             m_workingName.c_str());
    // The target partition map is copied into an ordered std::map, the type commandRequest is
    // given.
    const std::map<std::string, int> partitions(params.targetPartitionMap.begin(),
                                                params.targetPartitionMap.end());
    sendCommandRequest("checkpoint", m_finalName, m_workingName, partitions);
}

void RADedupFile::impl::_saveCache() {
    // An alive runner runs on the stream while the read cache is saved. A failed save is only
    // logged, so a checkpoint whose images are committed still completes.
    startAliveRunner();
    try {
        if (!m_readBuffer->checkpoint()) {
            VANE_LOG(ERROR, kComponent, "[non-fatal] failed to save read cache, [%s]",
                     "saved state not replaced");
        }
    } catch (const std::exception &error) {
        VANE_LOG(ERROR, kComponent, "[non-fatal] failed to save read cache, [%s]", error.what());
    } catch (...) {
        VANE_LOG(ERROR, kComponent, "[non-fatal] failed to save read cache, unknow error");
    }
    stopAliveRunner();
}

// The order is required: the final image names the working image as its base, so the working one
// is checkpointed first. The cache is saved only after both.
void RADedupFile::impl::checkpointTask(DedupFile::EndParams params) {
    _commitTemp(params);
    _commitFinal(params);
    _saveCache();
}

void RADedupFile::impl::cancel() {
    // The read cache has no lock of its own: no task may still use it.
    waitOutstanding();
    // The cache is dropped before the server is told to cancel.
    m_readBuffer->drop();
    VANE_LOG(INFO, kComponent, "cancel image_name=%s", m_workingName.c_str());
    sendCommandRequest("cancel", m_workingName, "", {});
}

void RADedupFile::impl::startAliveRunner() {
    if (m_aliveRunner) {
        VANE_LOG(INFO, kComponent,
                 "AliveRunner's thread might not properly stop which is leaked, force delete it.");
        // Its task must be done with it before it goes.
        m_aliveRunner->setAbort(true);
        if (m_aliveTask.valid()) {
            m_aliveTask.wait();
        }
        m_aliveRunner.reset();
    }
    m_aliveRunner = std::make_unique<AliveRunner>();
    m_aliveRunner->init();
    m_aliveRunner->setStreamHelper(m_stream);
    // The task holds a raw pointer, so the runner has to live until that task has ended, as
    // stopAliveRunner and the destructor wait for.
    AliveRunner *runner = m_aliveRunner.get();
    m_aliveTask = std::async(std::launch::async, [runner] { runner->run(); });
}

void RADedupFile::impl::stopAliveRunner() {
    if (!m_aliveRunner) {
        return;
    }
    // Aborts the runner and waits in one-second steps, logging each. get() then rethrows any
    // failure of the runner's task.
    m_aliveRunner->setAbort(true);
    while (m_aliveTask.valid() &&
           m_aliveTask.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
        VANE_LOG(INFO, kComponent, "alive runner not end yet, wait 1 sec");
    }
    if (m_aliveTask.valid()) {
        m_aliveTask.get();
    }
    m_aliveRunner.reset();
}

// ---- RADedupFile ----

RADedupFile::RADedupFile(StreamHelper *stream, std::string imageName, unsigned long long imageSize,
                         DedupFile::BeginParams const &params)
    : m_impl(std::make_unique<impl>(stream, std::move(imageName), imageSize, params)) {}

RADedupFile::~RADedupFile() = default;

void RADedupFile::write(unsigned long long offset, const char *data, unsigned long long length,
                        DataType type) {
    // Only DATA_TYPE_IMAGE data is accepted; any other type throws before a task starts.
    if (type != DATA_TYPE_IMAGE) {
        DEDUP_THROW(InvalidArgument, "data type not support");
    }
    m_impl->write(offset, data, length);
}

void RADedupFile::read(unsigned long long offset, char *buffer, unsigned long long length) {
    m_impl->read(offset, buffer, length);
}

void RADedupFile::checkpoint(DedupFile::EndParams const &params) {
    m_impl->checkpoint(params);
}

void RADedupFile::cancel() {
    m_impl->cancel();
}

void RADedupFile::setByteBudget(const std::shared_ptr<ByteBudget> &budget) {
    m_impl->setByteBudget(budget);
}

void RADedupFile::startAliveRunner() {
    m_impl->startAliveRunner();
}

void RADedupFile::stopAliveRunner() {
    m_impl->stopAliveRunner();
}

bool RADedupFile::isRollbackable() {
    return m_impl->isRollbackable();
}

bool RADedupFile::waitWrite(long long ms) {
    return m_impl->waitWrite(ms);
}

bool RADedupFile::waitRead(long long ms) {
    return m_impl->waitRead(ms);
}

bool RADedupFile::waitCheckpoint(long long ms) {
    return m_impl->waitCheckpoint(ms);
}

ReadRange RADedupFile::getLastReadRanges() {
    return m_impl->lastRead();
}

std::string RADedupFile::workingImageName() const {
    return m_impl->workingName();
}

} // namespace API
} // namespace DedupEngine

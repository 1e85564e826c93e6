/*
 * Parses each queued batch of disk requests into records, joins runs of contiguous writes into
 * merged requests, gives each merged request a per-device sequence number, and works against the
 * IOController singleton's local cache: merged writes are stored into it, and reads it can serve
 * are answered straight back to the device. run pops RWRequest objects from the stage's queue and
 * parses them unless they already hold records. It then waits for the object's room via
 * resizeObject, merges, stores the remaining writes, and finally frees or hands on the object. The
 * request's `cached` counter records how many merged entries the cache has already been offered,
 * so each write is stored once and in order. m_sequences outlives each object.
 */
#include "event-handlers/running-task/mac_request_analyze_worker.h"

#include "core/lib/log/logger.h"
#include "event-handlers/running-task/image_pipeline_owner.h"
#include "kext/io_controller.h"
#include "lib/mac-utils/log_cmd_runner.h"
#include "macsim/clock.h"
#include "pipeline/std/pipeline_manager.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "mac-request-analyze-worker"

namespace {

const char kComponent[] = "running_task_backup";
constexpr uint64_t kMiB = 1048576;
// Caps the byte offset at which a record may start: records starting at or past it are left
// unparsed.
constexpr int32_t kParseLimit = static_cast<int32_t>(kBatchParseLimit);
// pop gives up after this wait and returns null, so the loop can check for an abort and for the
// end of input again.
const int kQueueWaitSeconds = 5;

// memcpy reads the field from any position in the batch, aligned or not, in host byte order.
uint32_t readU32(const char *at) {
    uint32_t value = 0;
    std::memcpy(&value, at, 4);
    return value;
}

uint64_t readU64(const char *at) {
    uint64_t value = 0;
    std::memcpy(&value, at, 8);
    return value;
}

// True for a zero length as well; the caller only passes the tail that is too short for a record
// header.
bool allZero(const char *at, uint64_t length) {
    for (uint64_t i = 0; i < length; ++i) {
        if (at[i] != 0) {
            return false;
        }
    }
    return true;
}

// Elapsed nanoseconds on the monotonic clock, so wall-clock changes do not distort the busy time.
unsigned long long nanosSince(std::chrono::steady_clock::time_point start) {
    return static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                               std::chrono::steady_clock::now() - start)
                                               .count());
}

} // namespace

// Asks LogCmdRunner for the window from 60 seconds before to 5 seconds after the macsim wall
// clock's current time; its result is ignored.
void captureLogAroundCacheFailure() {
    const long long now =
        static_cast<long long>(std::chrono::system_clock::to_time_t(macsim::clock().wallNow()));
    LogCmdRunner runner;
    (void)runner.executeLogCmd(now - 60, now + 5);
}

// Worked cases on a 10 MiB image: a 4 KiB read at 0 gets max 2 MiB and min 1 MiB. A 1.5 MiB read
// at 0 gets max 2 MiB and min 1.5 MiB, with min unclipped. A 3 MiB read gets 3 MiB for both. A 4
// KiB read at 9.5 MiB gets 0.5 MiB for both, because upTo clips at the end.
ReadAnswerWindow readAnswerWindow(uint64_t offset, uint64_t length, uint64_t imageSize) {
    const auto upTo = [&](uint64_t bytes) {
        // The image's end cuts an answer (an offset past it leaves nothing).
        if (offset + bytes < imageSize) {
            return bytes;
        }
        // The answer reaches exactly to the image's end; a zero here makes the caller skip the
        // cache.
        return imageSize > offset ? imageSize - offset : 0;
    };
    ReadAnswerWindow window;
    if (length < kMiB) {
        window.max = upTo(2 * kMiB);
        window.min = upTo(kMiB);
    } else if (length < 2 * kMiB) {
        window.max = upTo(2 * kMiB);
        window.min = length;
    } else {
        window.max = length;
        window.min = length;
    }
    return window;
}

// Takes device and type from the last record and offset from the first, and sums the lengths; the
// records are not checked for contiguity, so the caller must only pass a run it has already
// joined. Only a write gets a buffer.
bool contiRequestToMergedRequest(std::vector<Request> &run, MergedRequest &merged) {
    merged = MergedRequest();
    if (run.empty()) {
        return true;
    }
    merged.device_id = run.back().device_id;
    merged.type = run.back().type;
    merged.offset = run.front().offset;
    for (const Request &request : run) {
        merged.length += request.length;
    }
    if (merged.type != RequestType::kWrite) {
        return true;
    }
    // malloc(0) may return null, which would read as a failure, so an empty write still asks for
    // one byte.
    merged.data = static_cast<char *>(std::malloc(merged.length > 0 ? merged.length : 1));
    if (merged.data == nullptr) {
        VANE_LOG(ERROR, kComponent, "malloc buffer size %llu failed",
                 static_cast<unsigned long long>(merged.length));
        return false;
    }
    char *at = merged.data;
    for (const Request &request : run) {
        // Each record's data points into the batch, so the batch must still be alive while the run
        // is copied.
        std::memcpy(at, request.data, request.length);
        at += request.length;
    }
    return true;
}

// Returns 0 for a write, for a device the bridge does not know, for a read at or past the image's
// end and for a miss. The buffer keeps kReadResponseHeader bytes in front for the header, and it
// is freed on every path.
int cacheReadResponseMergeRequest(MergedRequest &merged) {
    if (merged.type == RequestType::kWrite) {
        return 0;
    }
    IOController *bridge = IOController::getInstance();
    const int device = static_cast<int>(merged.device_id);
    uint64_t imageSize = 0;
    if (bridge->getImageSize(device, imageSize) != 0) {
        // A disk the bridge no longer knows cannot be answered from its cache.
        return 0;
    }
    const ReadAnswerWindow window = readAnswerWindow(merged.offset, merged.length, imageSize);
    if (window.max == 0) {
        return 0;
    }
    char *buffer = static_cast<char *>(std::malloc(window.max + kReadResponseHeader));
    if (buffer == nullptr) {
        VANE_LOG(ERROR, kComponent, "malloc buffer size %llu failed",
                 static_cast<unsigned long long>(window.max + kReadResponseHeader));
        return -1;
    }
    uint64_t got = 0;
    // readContent returns below zero on failure, zero on a miss, and otherwise fills `got` bytes
    // after the header, within the window's min and max.
    const int found = bridge->readContent(device, merged.offset, window.max, window.min, got,
                                          buffer + kReadResponseHeader);
    if (found < 0) {
        VANE_LOG(ERROR, kComponent,
                 "[HELPER][RADEDUP] read content from cache failed, backup error!");
        std::free(buffer);
        captureLogAroundCacheFailure();
        return -1;
    }
    if (found == 0) {
        std::free(buffer);
        return 0;
    }
    // The header carries `got`, not the asked length, since the window lets the cache answer more
    // or less than was asked.
    fillReadResponseHeader(buffer, merged.device_id, merged.offset, got);
    const int answered = bridge->setReadResponse(device, buffer, got + kReadResponseHeader);
    std::free(buffer);
    if (answered != 0) {
        VANE_LOG(ERROR, kComponent,
                 "[HELPER][RADEDUP] setReadResponse to device failed offset %llu length %llu",
                 static_cast<unsigned long long>(merged.offset),
                 static_cast<unsigned long long>(got));
        return -1;
    }
    return 1;
}

MacRequestAnalyzeWorker::MacRequestAnalyzeWorker(ImagePipelineOwner *controller)
    : m_controller(controller) {}

MacRequestAnalyzeWorker::~MacRequestAnalyzeWorker() = default;

// Record layout: device id at byte 0, request id at 4, type at 8, offset at 12, length at 20, each
// read with memcpy, then a write's payload. A 4096-byte write's record therefore ends
// kRequestRecordHeader + 4096 bytes on. Records are appended to request->requests and stay there
// even when a later record fails.
int MacRequestAnalyzeWorker::analyzeRequests(RWRequest *request) {
    const char *batch = request->batch;
    const uint64_t length = request->batch_length;
    int64_t index = 0;
    while (index < kParseLimit) {
        const uint64_t at = static_cast<uint64_t>(index);
        if (at >= length) {
            break;
        }
        if (length - at < kRequestRecordHeader) {
            // Zero padding ends the batch; anything else is a cut record.
            if (allZero(batch + at, length - at)) {
                break;
            }
            VANE_LOG(ERROR, kComponent, "request header at %llu runs past the batch of %llu",
                     static_cast<unsigned long long>(at), static_cast<unsigned long long>(length));
            return -1;
        }
        Request record;
        record.device_id = readU32(batch + at);
        // A zero device id also ends the batch, as a normal stop.
        if (record.device_id == 0) {
            break;
        }
        record.request_id = readU32(batch + at + 4);
        record.type = readU32(batch + at + 8);
        record.offset = readU64(batch + at + 12);
        record.length = readU64(batch + at + 20);
        uint64_t next = at + kRequestRecordHeader;
        if (record.type == RequestType::kWrite) {
            // Compared against the bytes left after the header rather than next + length, which
            // cannot overflow.
            if (record.length > length - next) {
                VANE_LOG(
                    ERROR, kComponent, "write of %llu bytes at %llu runs past the batch of %llu",
                    static_cast<unsigned long long>(record.length),
                    static_cast<unsigned long long>(at), static_cast<unsigned long long>(length));
                return -1;
            }
            // No copy: the write's data stays inside the batch.
            record.data = batch + next;
            next += record.length;
        }
        request->requests.push_back(record);
        index = static_cast<int64_t>(next);
    }
    return 0;
}

// Only writes are joined, and only on the same device where one ends where the next starts. Every
// read becomes a merged request of its own. Example: writes (dev 1, 0, 4096), (dev 1, 4096, 4096)
// and then a read (dev 1, 0, 512) give one 8192-byte write at 0 and one read.
int MacRequestAnalyzeWorker::mergeRequests(RWRequest *request) {
    if (request->merged.empty()) {
        request->cached = 0;
    }
    std::vector<Request> run;
    const auto close = [&]() -> int {
        MergedRequest merged;
        const bool built = contiRequestToMergedRequest(run, merged);
        run.clear();
        if (!built) {
            return -1;
        }
        // operator[] starts a new device at 0. Only the low 32 bits are kept, and a read answered
        // from the cache still uses up its number.
        uint64_t &next = m_sequences[static_cast<int>(merged.device_id)];
        merged.sequence = static_cast<int32_t>(next & 0xffffffffu);
        ++next;
        // A read sees every write queued before it: the batch's writes so far
        // reach the cache before the cache may answer it.
        if (merged.type != RequestType::kWrite && cacheMergeRequests(request) != 0) {
            return -1;
        }
        // A write always comes back 0 and is kept.
        const int answered = cacheReadResponseMergeRequest(merged);
        if (answered < 0) {
            std::free(merged.data);
            return -1;
        }
        // Reads the cache answered are dropped; writes and missed reads go on to the next stage.
        if (answered == 0) {
            request->merged.push_back(merged);
        }
        return 0;
    };
    for (const Request &current : request->requests) {
        if (!run.empty()) {
            const Request &last = run.back();
            const bool joins = current.device_id == last.device_id && current.type == last.type &&
                               last.type == RequestType::kWrite &&
                               last.offset + last.length == current.offset;
            // A record that does not join closes the run built so far before it starts a new one.
            if (!joins && close() != 0) {
                return -1;
            }
        }
        run.push_back(current);
    }
    // The last run has no following record to close it.
    if (!run.empty() && close() != 0) {
        return -1;
    }
    return 0;
}

// Walks from request->cached; the index lives in the request, so reads are skipped and a failure
// leaves it on the write that failed, which is tried again on a later call.
int MacRequestAnalyzeWorker::cacheMergeRequests(RWRequest *request) {
    IOController *bridge = IOController::getInstance();
    for (; request->cached < request->merged.size(); ++request->cached) {
        const MergedRequest &merged = request->merged[request->cached];
        if (merged.type != RequestType::kWrite) {
            continue;
        }
        const uint64_t sequence = static_cast<uint64_t>(static_cast<int64_t>(merged.sequence));
        if (bridge->writeContent(static_cast<int>(merged.device_id), sequence, merged.offset,
                                 merged.length, merged.data) != 0) {
            VANE_LOG(ERROR, kComponent, "update cache with write request failed");
            captureLogAroundCacheFailure();
            return -1;
        }
    }
    return 0;
}

// Frees every merged buffer and resets the cache index, while keeping the parsed records, so the
// object can be merged again from them.
void MacRequestAnalyzeWorker::clearMergeRequests(RWRequest *request) {
    for (auto it = request->merged.rbegin(); it != request->merged.rend(); ++it) {
        std::free(it->data);
        it->data = nullptr;
    }
    request->merged.clear();
    request->cached = 0;
}

void MacRequestAnalyzeWorker::run() {
    VANE_LOG(INFO, kComponent, "MacRequestAnalyzeWorker: start to run, queue size %d",
             static_cast<int>(m_queue.size()));
    unsigned long long busyTime = 0;
    while (!m_manager->isAbort()) {
        auto *request = static_cast<RWRequest *>(m_queue.pop(kQueueWaitSeconds));
        if (request == nullptr) {
            // A null pop with input still due only means the wait ran out.
            if (noMoreIncomingObject()) {
                VANE_LOG(INFO, kComponent, "MacRequestAnalyzeWorker: no more incoming object");
                break;
            }
            continue;
        }
        const auto start = std::chrono::steady_clock::now();
        if (!request->merged.empty()) {
            // Handed back by a resumed pipeline: merged again from its parsed
            // records, with fresh sequence numbers.
            clearMergeRequests(request);
        } else if (request->requests.empty() && analyzeRequests(request) != 0) {
            // A cut batch cannot be served: what it lacks is lost.
            m_controller->setPipelineStatus(PIPELINE_STATUS_ERROR);
            break;
        }
        // The fetching stage asked for the room of the merged copies with the
        // object; one that came in otherwise (handed back by a resumed
        // pipeline) waits for it here, before the copies are made. Only an
        // abort or an error ends the wait, which is no work of the stage's.
        const auto waitStart = std::chrono::steady_clock::now();
        // mergedFootprint gives the room the merged copies need.
        const int resized = m_manager->resizeObject(request, mergedFootprint(*request));
        const unsigned long long waited = nanosSince(waitStart);
        if (resized != 0 && (m_manager->isAbort() || m_manager->isError())) {
            break;
        }
        if (mergeRequests(request) != 0) {
            VANE_LOG(ERROR, kComponent, "Merge request failed");
            m_controller->setPipelineStatus(PIPELINE_STATUS_ERROR);
            m_controller->setErrorReason(ERROR_REASON_PIPELINE);
            break;
        }
        if (cacheMergeRequests(request) != 0) {
            VANE_LOG(ERROR, kComponent, "Cache Merge Requests failed");
            m_controller->setPipelineStatus(PIPELINE_STATUS_ERROR);
            m_controller->setErrorReason(ERROR_REASON_PIPELINE);
            break;
        }
        // Excludes the time spent waiting for room; the pop's wait is excluded too, since start is
        // taken after the pop.
        busyTime += nanosSince(start) - waited;
        // Nothing is left when every read was answered and there was no write, so there is nothing
        // to hand on.
        if (request->merged.empty()) {
            m_manager->freeObject(request);
        } else {
            handoverObject(request);
        }
    }
    VANE_LOG(INFO, kComponent, "MacRequestAnalyzeWorker: %llu", busyTime);
    VANE_LOG(INFO, kComponent, "MacRequestAnalyzeWorker: stop");
}

/*
 * Reads a popped batch's record headers to count its records, write bytes and used length, then
 * cuts the buffer to that length and estimates the memory the batch takes once merged. It also
 * frees a batch object and writes read-answer headers. batchShape feeds both trimBatch and the
 * shape form of mergedFootprint. The request form of mergedFootprint builds the same shape from
 * parsed records instead.
 */
#include "event-handlers/running-task/rw_request.h"

#include <cstdlib>
#include <cstring>

void RWRequest::destroy(void *object) {
    auto *request = static_cast<RWRequest *>(object);
    if (request == nullptr) {
        return;
    }
    // Each merged write owns a malloc'ed copy of its data, so these copies are freed before the
    // batch they were copied from.
    for (MergedRequest &merged : request->merged) {
        std::free(merged.data);
        merged.data = nullptr;
    }
    std::free(request->batch);
    delete request;
}

namespace {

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

} // namespace

BatchShape batchShape(const char *batch, uint64_t length) {
    BatchShape shape;
    uint64_t at = 0;
    // Reports the whole length as used, which marks records that do not end cleanly; trimBatch
    // then leaves the buffer alone.
    const auto whole = [&] {
        shape.used = length;
        return shape;
    };
    while (at < kBatchParseLimit && at < length) {
        // A tail shorter than a header ends cleanly only if it is all zero padding. For example,
        // 10 zero bytes after the last record give used = at.
        if (length - at < kRequestRecordHeader) {
            for (uint64_t i = at; i < length; ++i) {
                if (batch[i] != 0) {
                    return whole();
                }
            }
            break;
        }
        // A zero first word ends the records even when header-sized bytes remain.
        if (readU32(batch + at) == 0) {
            break;
        }
        uint64_t next = at + kRequestRecordHeader;
        // Only a write carries data after its 28-byte header, with its size at byte 20. For
        // example, a 4096-byte write at 0 moves next to 4124.
        if (readU32(batch + at + 8) == RequestType::kWrite) {
            const uint64_t size = readU64(batch + at + 20);
            // Comparing the size with the remainder, rather than adding it to next, keeps a huge
            // size from wrapping past length.
            if (size > length - next) {
                return whole();
            }
            next += size;
            shape.writeBytes += size;
        }
        ++shape.records;
        at = next;
    }
    shape.used = at < length ? at : length;
    return shape;
}

BatchShape trimBatch(RWRequest &request) {
    if (request.batch == nullptr) {
        return BatchShape();
    }
    const BatchShape shape = batchShape(request.batch, request.batch_length);
    if (shape.used >= request.batch_length) {
        return shape;
    }
    // Shrinking keeps the bytes; when the allocator cannot give a smaller
    // block the old one stays, longer than its use but intact.
    void *smaller = std::realloc(request.batch, shape.used > 0 ? shape.used : 1);
    if (smaller != nullptr) {
        request.batch = static_cast<char *>(smaller);
    }
    // Set even when realloc fails, since the old block still holds the first used bytes.
    request.batch_length = shape.used;
    return shape;
}

uint64_t mergedFootprint(const BatchShape &shape) {
    // For example, used 4124 with one write record of 4096 bytes gives 4124 + sizeof(Request) +
    // sizeof(MergedRequest) + 4096.
    return shape.used + shape.records * (sizeof(Request) + sizeof(MergedRequest)) +
           shape.writeBytes;
}

uint64_t mergedFootprint(const RWRequest &request) {
    BatchShape shape;
    shape.used = request.batch_length;
    shape.records = request.requests.size();
    for (const Request &record : request.requests) {
        if (record.type == RequestType::kWrite) {
            shape.writeBytes += record.length;
        }
    }
    return mergedFootprint(shape);
}

void fillReadResponseHeader(char *buffer, uint32_t deviceId, uint64_t offset, uint64_t length) {
    std::memcpy(buffer, &deviceId, 4);
    std::memcpy(buffer + 4, &offset, 8);
    std::memcpy(buffer + 12, &length, 8);
}

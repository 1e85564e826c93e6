#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// One record of a batch of the kernel extension's queued requests.
struct Request {
    uint32_t device_id = 0;
    uint32_t request_id = 0;
    uint32_t type = 0;
    uint64_t offset = 0;
    uint64_t length = 0;
    // Into the batch buffer for a write; null for a read.
    const char *data = nullptr;
};

// A run of requests served as one: a read, or contiguous writes of one device.
struct MergedRequest {
    uint32_t device_id = 0;
    uint32_t type = 0;
    int32_t sequence = 0;
    uint64_t offset = 0;
    uint64_t length = 0;
    uint64_t compressed_length = 0;
    bool flag = false;
    // malloc'ed copy of the run's data for a write; null for a read.
    char *data = nullptr;
};

// The object of the image pipeline: one batch popped from the kernel
// extension, its parsed records and the merged requests made of them.
struct RWRequest {
    // malloc'ed by the pop; freed with free().
    char *batch = nullptr;
    // What the pop reported the buffer to hold, until trimBatch cuts it to
    // what its records use; records never reach past it.
    uint64_t batch_length = 0;
    std::vector<Request> requests;
    std::vector<MergedRequest> merged;
    // How many of the merged requests, from the first, have had their writes
    // stored in the local cache.
    size_t cached = 0;

    // The deleter given to the pipeline manager with the object.
    static void destroy(void *object);
};

// What the records of a batch amount to, read from their headers.
struct BatchShape {
    // Bytes up to the end of the last record as the parser reads them; the
    // whole length when the records do not end cleanly.
    uint64_t used = 0;
    size_t records = 0;
    uint64_t writeBytes = 0;
};
BatchShape batchShape(const char *batch, uint64_t length);

// Cuts a popped batch to the bytes its records use, so that a batch carrying
// one small write does not keep the whole pop buffer: the buffer shrinks to
// that length (in place where the allocator can) and batch_length becomes it.
// A batch whose records do not end cleanly is left as it is, for the parser
// to report. Returns the batch's shape.
BatchShape trimBatch(RWRequest &request);

// What an object holds in memory once its records are parsed and its writes
// merged: the batch, the records and a copy of every write's data; from the
// shape before parsing, or from the parsed object.
uint64_t mergedFootprint(const BatchShape &shape);
uint64_t mergedFootprint(const RWRequest &request);

namespace RequestType {
constexpr uint32_t kRead = 0;
constexpr uint32_t kWrite = 1;
} // namespace RequestType

// Record and read-answer layout of the kernel extension.
constexpr uint64_t kRequestRecordHeader = 28;
constexpr uint64_t kReadResponseHeader = 20;
// A full record header still fits below this index of a 4 MiB batch; a larger
// batch holds one record, after which the parser stops.
constexpr uint64_t kBatchParseLimit = 4 * 1048576 - 27;

// Fills the 20-byte read-answer header in front of the data.
void fillReadResponseHeader(char *buffer, uint32_t deviceId, uint64_t offset, uint64_t length);

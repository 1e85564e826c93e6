#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <utility>

namespace DedupEngine {

// Where a range of image data handed out by the read path came from.
enum DataSrcType : uint32_t {
    DATA_SRC_NONE = 0,
    DATA_SRC_SEQ_WRITE_BUFFER = 1,
    DATA_SRC_RANDOM_WRITE_BUFFER = 2,
    DATA_SRC_READ_CACHE = 3,
    DATA_SRC_SERVER = 4,
};

struct DataRange {
    uint64_t offset = 0;
    uint64_t length = 0;
    uint32_t type = DATA_SRC_NONE;

    bool operator==(const DataRange &other) const {
        return offset == other.offset && length == other.length && type == other.type;
    }
};

using DataRanges = std::list<DataRange>;
using ReadResult = std::pair<size_t, DataRanges>;
// Reads image data from elsewhere: (image offset, destination, length) ->
// (bytes delivered, where each delivered range came from).
using FetchFunction = std::function<ReadResult(uint64_t, char *, size_t)>;

} // namespace DedupEngine

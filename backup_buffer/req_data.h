#pragma once

#include <cstdint>
#include <memory>

namespace DedupEngine {

// One range of image data waiting to be sent, with its own copy of the bytes.
struct ReqData {
    uint64_t offset = 0;
    uint64_t length = 0;
    std::unique_ptr<char[]> data;
};

} // namespace DedupEngine

#pragma once

#include "backup_buffer/data_range.h"

#include <cstddef>
#include <memory>

namespace DedupEngine {

class ReadBuffer;

// Reads image data that the write buffers do not hold, one segment at a time,
// through the image's read buffer.
class ReadBufferPlaceHolder {
public:
    explicit ReadBufferPlaceHolder(std::shared_ptr<ReadBuffer> readBuffer);
    ~ReadBufferPlaceHolder();
    ReadBufferPlaceHolder(const ReadBufferPlaceHolder &) = delete;
    ReadBufferPlaceHolder &operator=(const ReadBufferPlaceHolder &) = delete;

    // [offset, offset + length) must lie inside one segment.
    ReadResult read(unsigned long long offset, char *buffer, size_t length);

private:
    std::shared_ptr<ReadBuffer> m_readBuffer;
    std::unique_ptr<char[]> m_scratch;
};

} // namespace DedupEngine

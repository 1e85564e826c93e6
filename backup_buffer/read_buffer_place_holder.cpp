/*
 * Serves a read of any span within one segment by reading the whole aligned segment from the
 * ReadBuffer into an owned, zero-initialised scratch buffer, copying the requested slice out, and
 * clipping the reported ranges to it.
 */
#include "backup_buffer/read_buffer_place_holder.h"

#include "backup_buffer/dedup_error.h"
#include "backup_buffer/read_buffer.h"
#include "backup_buffer/segment_data.h"

#include <cstring>

namespace DedupEngine {

ReadBufferPlaceHolder::ReadBufferPlaceHolder(std::shared_ptr<ReadBuffer> readBuffer)
    : m_readBuffer(std::move(readBuffer)), m_scratch(new char[SEGDATA_SIZE]()) {}

ReadBufferPlaceHolder::~ReadBufferPlaceHolder() = default;

ReadResult ReadBufferPlaceHolder::read(unsigned long long offset, char *buffer, size_t length) {
    const unsigned long long aligned = offset / SEGDATA_SIZE * SEGDATA_SIZE;
    // A span must not cross its segment's end: with 4096-byte segments, 200 bytes at 4000 throws.
    if (aligned + SEGDATA_SIZE < offset + length) {
        DEDUP_THROW(InvalidArgument, "off [%lu] len[%lu] > leftAlignedOff[%lu] + SEGDATA_SIZE[%lu]",
                    static_cast<unsigned long>(offset), static_cast<unsigned long>(length),
                    static_cast<unsigned long>(aligned), static_cast<unsigned long>(SEGDATA_SIZE));
    }
    if (!m_readBuffer) {
        DEDUP_THROW(InvalidArgument, "read buffer can not be null");
    }
    // ReadBuffer::read accepts only READ_SIZE bytes, so this call works only while SEGDATA_SIZE
    // equals READ_SIZE.
    ReadResult got = m_readBuffer->read(aligned, m_scratch.get(), SEGDATA_SIZE);
    if (got.first != SEGDATA_SIZE) {
        DEDUP_THROW(DataCorrupt, "off [%lu] len[%lu] ret [%lu] leftAlignedOff[%lu]",
                    static_cast<unsigned long>(offset), static_cast<unsigned long>(length),
                    static_cast<unsigned long>(got.first), static_cast<unsigned long>(aligned));
    }
    // A zero-length request still reads the segment but copies nothing.
    if (length != 0) {
        std::memcpy(buffer, m_scratch.get() + (offset - aligned), length);
    }
    return {length, ReadBuffer::extractDataRange(offset, length, got.second)};
}

} // namespace DedupEngine

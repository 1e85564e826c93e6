#pragma once

#include "backup_buffer/data_range.h"
#include "backup_buffer/lru_cache.h"
#include "backup_buffer/segment_data.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

class ByteBudget;

namespace DedupEngine {

class ReadBufferPlaceHolder;

constexpr uint64_t RANGE_BUFFER_SIZE = 134217728;
// Segments one range buffer holds in memory at most.
constexpr size_t RANGE_BUFFER_SEGMENTS = RANGE_BUFFER_SIZE / SEGDATA_SIZE;
// What one held segment costs in memory: its bytes, the segment and the
// model's bookkeeping.
constexpr uint64_t SEGDATA_FOOTPRINT = SEGDATA_SIZE + 256;
// Segments a buffer may hold whatever its byte budget says, so that writes
// that do not cover whole segments still meet in memory.
constexpr size_t RANGE_BUFFER_MIN_SEGMENTS = 256;

inline uint64_t alignment_to_segdata_start(uint64_t offset) {
    return offset / SEGDATA_SIZE * SEGDATA_SIZE;
}
// The start of the segment after the one that holds `offset`.
inline uint64_t alignment_to_segdata_end(uint64_t offset) {
    return (offset + SEGDATA_SIZE) / SEGDATA_SIZE * SEGDATA_SIZE;
}

// Written image data held in 4 KiB segments before it is sent. The model
// decides which segment leaves when the buffer is full; a leaving segment is
// completed from the image first and handed to the pop handler, which must
// copy what it keeps: the segment is reused as soon as the handler returns.
// With a byte budget the buffer is also full when the budget has no room for
// another segment (beyond a small floor): it then sends out instead of
// growing. Not locked: one task of the image at a time.
class RangeBuffer {
public:
    class Model {
    public:
        virtual SegmentData *get(unsigned long long offset) = 0;
        virtual SegmentData &set(unsigned long long offset,
                                 std::unique_ptr<SegmentData> &&segment) = 0;
        virtual size_t size() const = 0;
        virtual std::unique_ptr<SegmentData> pop() = 0;
        virtual ~Model() = default;
    };

    enum Pop : int {
        POP_BEGIN = 0, // lowest offset first; nothing below the current offset
        POP_LRU = 1,   // least recently used first
    };

    using Handler = std::function<void(SegmentData &)>;

    RangeBuffer(std::shared_ptr<ReadBufferPlaceHolder> placeHolder, Handler popHandler,
                Handler loadHandler, FetchFunction readFunction, Pop policy);
    ~RangeBuffer();
    RangeBuffer(const RangeBuffer &) = delete;
    RangeBuffer &operator=(const RangeBuffer &) = delete;

    // Counts the held segments against the budget (none: only the segment
    // cap limits the buffer). The buffer grows only while keepFree bytes of
    // the limit stay free for the budget's other holders. The segments held
    // so far move over from the previous budget.
    void setByteBudget(std::shared_ptr<ByteBudget> budget, uint64_t keepFree);

    void write(unsigned long long offset, const char *data, size_t length);
    ReadResult read(unsigned long long offset, char *buffer, size_t length);
    // Sends every segment out through the pop handler and empties the buffer.
    void dump();
    unsigned long long getCurrentOff() const { return m_currentOff; }

    size_t segmentCount() const { return m_model->size(); }

private:
    // Hands a segment that leaves the buffer to the pop handler, whole.
    void release(SegmentData &segment);
    // Whether one more segment may be held, taking its bytes if so.
    bool roomForSegment();
    void giveSegments(size_t count);

    unsigned long long m_currentOff = 0;
    // Set once the buffer first ran out of room since it was last emptied.
    bool m_full = false;
    std::shared_ptr<ByteBudget> m_budget;
    uint64_t m_keepFree = 0;
    // Segments whose bytes the budget holds.
    size_t m_charged = 0;
    Handler m_popHandler;
    Handler m_loadHandler;
    FetchFunction m_readFunction;
    std::unique_ptr<Model> m_model;
    std::shared_ptr<ReadBufferPlaceHolder> m_placeHolder;
    Pop m_policy;
};

// Sequential policy: the lowest offset leaves first.
class BeginModel : public RangeBuffer::Model {
public:
    SegmentData *get(unsigned long long offset) override;
    SegmentData &set(unsigned long long offset, std::unique_ptr<SegmentData> &&segment) override;
    size_t size() const override { return _off2SegData.size(); }
    std::unique_ptr<SegmentData> pop() override;

private:
    std::map<unsigned long long, std::unique_ptr<SegmentData>> _off2SegData;
};

// Random-write policy: the least recently used segment leaves first.
class LRUModel : public RangeBuffer::Model {
public:
    SegmentData *get(unsigned long long offset) override;
    SegmentData &set(unsigned long long offset, std::unique_ptr<SegmentData> &&segment) override;
    size_t size() const override { return _lru.size(); }
    std::unique_ptr<SegmentData> pop() override;

private:
    LRUCache<unsigned long long, SegmentData, RANGE_BUFFER_SEGMENTS> _lru;
};

} // namespace DedupEngine

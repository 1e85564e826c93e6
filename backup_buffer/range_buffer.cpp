/*
 * Holds written image data in segment-aligned SegmentData objects, kept by one of two models:
 * BeginModel orders them by offset and gives up the lowest, LRUModel gives up the one at its
 * cache's front. RangeBuffer::write splits a write at segment boundaries and creates a segment for
 * each piece while roomForSegment allows it (the segment cap, then the optional byte budget).
 * Otherwise it takes a segment out of the model, sends it through release to the pop handler, and
 * reuses it. read serves each piece from a held segment or from the fetch function. dump sends out
 * everything, and m_charged records how many segments' footprints the budget currently holds.
 */
#include "backup_buffer/range_buffer.h"

#include "backup_buffer/dedup_error.h"
#include "backup_buffer/read_buffer.h"
#include "backup_buffer/read_buffer_place_holder.h"
#include "pipeline/std/byte_budget.h"

#include <algorithm>
#include <utility>

namespace DedupEngine {

namespace {

// Narrows values only for the %lu fields of error messages.
unsigned long ul(unsigned long long value) {
    return static_cast<unsigned long>(value);
}

} // namespace

// Null when no segment starts exactly at this offset; the map keeps ownership.
SegmentData *BeginModel::get(unsigned long long offset) {
    auto found = _off2SegData.find(offset);
    return found == _off2SegData.end() ? nullptr : found->second.get();
}

SegmentData &BeginModel::set(unsigned long long offset, std::unique_ptr<SegmentData> &&segment) {
    if (!segment) {
        DEDUP_THROW(InvalidArgument,
                    "[bug] pSegData is null, off[%lu], _off2SegData.size()[%lu] "
                    "RANGE_BUFFER_SIZE[%lu]",
                    ul(offset), ul(_off2SegData.size()), ul(RANGE_BUFFER_SIZE));
    }
    // The cap is checked before inserting, so a model already at RANGE_BUFFER_SEGMENTS rejects any
    // new offset.
    if (_off2SegData.size() >= RANGE_BUFFER_SEGMENTS) {
        DEDUP_THROW(Exception,
                    "[bug] write buffer full, off[%lu] _off2SegData.size()[%lu] "
                    "RANGE_BUFFER_SIZE[%lu]",
                    ul(offset), ul(_off2SegData.size()), ul(RANGE_BUFFER_SIZE));
    }
    // Inserting a null first detects a duplicate without consuming `segment`; on a duplicate the
    // held segment stays as it was.
    auto placed = _off2SegData.emplace(offset, nullptr);
    if (!placed.second) {
        DEDUP_THROW(InvalidArgument, "[bug] off[%lu] already exist in range buffer", ul(offset));
    }
    placed.first->second = std::move(segment);
    return *placed.first->second;
}

// The map is ordered by offset, so begin() is the lowest held segment; ownership moves to the
// caller.
std::unique_ptr<SegmentData> BeginModel::pop() {
    if (_off2SegData.empty()) {
        DEDUP_THROW(InvalidArgument,
                    "[bug] pop from empty range buffer, usage[%lu] RANGE_BUFFER_SIZE[%lu]",
                    ul(_off2SegData.size() * SEGDATA_SIZE), ul(RANGE_BUFFER_SIZE));
    }
    auto lowest = _off2SegData.begin();
    std::unique_ptr<SegmentData> segment = std::move(lowest->second);
    _off2SegData.erase(lowest);
    return segment;
}

SegmentData *LRUModel::get(unsigned long long offset) {
    return _lru.get(offset);
}

SegmentData &LRUModel::set(unsigned long long offset, std::unique_ptr<SegmentData> &&segment) {
    if (!segment) {
        DEDUP_THROW(InvalidArgument,
                    "[bug] pSegData is null, off[%lu], _lru.size()[%lu] RANGE_BUFFER_SIZE[%lu]",
                    ul(offset), ul(_lru.size()), ul(RANGE_BUFFER_SIZE));
    }
    // The cache would evict on its own when full; here a full model is a
    // caller's fault, since the evicted segment must go through the pop handler.
    if (_lru.size() >= RANGE_BUFFER_SEGMENTS) {
        DEDUP_THROW(Exception,
                    "[bug] write buffer full, SEGDATA_SIZE[%lu] _lru.size()[%lu] "
                    "RANGE_BUFFER_SIZE[%lu]",
                    ul(SEGDATA_SIZE), ul(_lru.size()), ul(RANGE_BUFFER_SIZE));
    }
    return _lru.set(offset, std::move(segment));
}

std::unique_ptr<SegmentData> LRUModel::pop() {
    if (_lru.empty()) {
        DEDUP_THROW(InvalidArgument,
                    "[bug] pop from empty range buffer, usage[%lu] RANGE_BUFFER_SIZE[%lu]",
                    ul(_lru.size() * SEGDATA_SIZE), ul(RANGE_BUFFER_SIZE));
    }
    // Takes out the entry at the cache's front by its key and hands ownership to the caller.
    return _lru.take(_lru.front().first);
}

RangeBuffer::RangeBuffer(std::shared_ptr<ReadBufferPlaceHolder> placeHolder, Handler popHandler,
                         Handler loadHandler, FetchFunction readFunction, Pop policy)
    : m_popHandler(std::move(popHandler)), m_loadHandler(std::move(loadHandler)),
      m_readFunction(std::move(readFunction)), m_placeHolder(std::move(placeHolder)),
      m_policy(policy) {
    // Any other policy throws, so m_model is never null once construction succeeds.
    switch (policy) {
    case POP_BEGIN:
        m_model = std::make_unique<BeginModel>();
        break;
    case POP_LRU:
        m_model = std::make_unique<LRUModel>();
        break;
    default:
        DEDUP_THROW(InvalidArgument, "[bug] invalid pop policy[%d]", static_cast<int>(policy));
    }
}

// Held segments are not sent to the pop handler here; only their budget charge is returned.
RangeBuffer::~RangeBuffer() {
    giveSegments(m_charged);
}

void RangeBuffer::setByteBudget(std::shared_ptr<ByteBudget> budget, uint64_t keepFree) {
    // Runs while m_budget is still the old budget, so the old one gets back exactly what it was
    // charged before the switch.
    giveSegments(m_charged);
    m_budget = std::move(budget);
    m_keepFree = keepFree;
    if (m_budget) {
        // What is already held stays held: it is counted, past the limit if
        // need be, and the buffer grows again only once there is room.
        m_charged = m_model->size();
        // With 300 segments held, 300 × SEGDATA_FOOTPRINT bytes are taken at once, even past the
        // budget's limit.
        m_budget->take(m_charged * SEGDATA_FOOTPRINT);
    }
}

// The cap is checked first. Without a budget nothing is charged. Below the floor the bytes are
// taken unconditionally; for example, at 255 held segments the take always succeeds. From 256 on,
// tryTake must leave keepFree bytes free.
bool RangeBuffer::roomForSegment() {
    if (m_model->size() >= RANGE_BUFFER_SEGMENTS) {
        return false;
    }
    if (!m_budget) {
        return true;
    }
    // An empty buffer always gets its segment: the floor is never 0.
    if (m_model->size() < RANGE_BUFFER_MIN_SEGMENTS) {
        m_budget->take(SEGDATA_FOOTPRINT);
    } else if (!m_budget->tryTake(SEGDATA_FOOTPRINT, m_keepFree)) {
        return false;
    }
    ++m_charged;
    return true;
}

void RangeBuffer::giveSegments(size_t count) {
    // Clamped so the budget never gets back more than was taken; without a budget this does
    // nothing.
    count = std::min(count, m_charged);
    if (count == 0 || !m_budget) {
        return;
    }
    m_charged -= count;
    m_budget->give(count * SEGDATA_FOOTPRINT);
}

void RangeBuffer::release(SegmentData &segment) {
    if (m_popHandler) {
        // The segment is completed from the image before the handler sees it. With no pop handler
        // it is neither filled nor handed on.
        segment.fillup(m_readFunction);
        m_popHandler(segment);
    }
}

void RangeBuffer::write(unsigned long long offset, const char *data, size_t length) {
    // Only the sequential policy enforces the lower bound; LRU writes may go anywhere.
    if (m_policy == POP_BEGIN && offset < m_currentOff) {
        DEDUP_THROW(InvalidArgument, "[bug] write before currentOff[%lu] off[%lu]",
                    ul(m_currentOff), ul(offset));
    }
    const unsigned long long end = offset + length;
    // With 4096-byte segments, a write of 8000 bytes at 5000 visits starts 4096, 8192 and 12288,
    // writing [5000,8192), [8192,12288) and [12288,13000).
    for (unsigned long long start = alignment_to_segdata_start(offset); start < end;
         start += SEGDATA_SIZE) {
        SegmentData *segment = m_model->get(start);
        // When no new segment fits, the piece reuses a segment taken from the model, so the count
        // stays the same and nothing more is charged.
        if (segment == nullptr && !roomForSegment()) {
            if (m_policy == POP_BEGIN && !m_full) {
                // Out of room before the segment cap: from now on, as with a
                // buffer at the cap, nothing below the lowest held segment
                // may come in.
                m_full = true;
                // Pop followed by set reads the lowest offset without a peek. The set cannot hit
                // the cap, because the pop just made room.
                std::unique_ptr<SegmentData> lowest = m_model->pop();
                m_currentOff = lowest->offset();
                m_model->set(lowest->offset(), std::move(lowest));
            }
            std::unique_ptr<SegmentData> reused = m_model->pop();
            release(*reused);
            // The start is not held (get returned null), so the set below cannot meet a duplicate.
            reused->reset(start, SEGDATA_SIZE);
            if (m_loadHandler) {
                m_loadHandler(*reused);
            }
            segment = &m_model->set(start, std::move(reused));
        } else if (segment == nullptr) {
            std::unique_ptr<SegmentData> created = SegmentDataFactory::createWriteSegmentData(
                start, SEGDATA_SIZE,
                m_policy == POP_BEGIN ? DATA_SRC_SEQ_WRITE_BUFFER : DATA_SRC_RANDOM_WRITE_BUFFER);
            if (m_loadHandler) {
                m_loadHandler(*created);
            }
            segment = &m_model->set(start, std::move(created));
            if (m_policy == POP_BEGIN && m_model->size() == RANGE_BUFFER_SEGMENTS) {
                // From now on nothing below the lowest held segment may come in.
                m_full = true;
                std::unique_ptr<SegmentData> lowest = m_model->pop();
                m_currentOff = lowest->offset();
                m_model->set(lowest->offset(), std::move(lowest));
            }
        }
        const unsigned long long from = std::max(offset, start);
        const unsigned long long to = std::min(end, start + SEGDATA_SIZE);
        // `data` is indexed relative to the write's own offset, not the segment's.
        segment->write(from, data + (from - offset), to - from);
    }
}

ReadResult RangeBuffer::read(unsigned long long offset, char *buffer, size_t length) {
    // Same lower bound as write: under POP_BEGIN, data below m_currentOff has already left the
    // buffer.
    if (m_policy == POP_BEGIN && offset < m_currentOff) {
        DEDUP_THROW(InvalidArgument, "[bug] read before currentOff[%lu] off[%lu]", ul(m_currentOff),
                    ul(offset));
    }
    ReadResult result{0, DataRanges()};
    const unsigned long long end = offset + length;
    for (unsigned long long start = alignment_to_segdata_start(offset); start < end;
         start += SEGDATA_SIZE) {
        const unsigned long long from = std::max(offset, start);
        const unsigned long long to = std::min(end, start + SEGDATA_SIZE);
        char *target = buffer + (from - offset);
        SegmentData *segment = m_model->get(start);
        ReadResult part = segment != nullptr
                              ? segment->read(from, target, to - from, m_readFunction)
                              : m_readFunction(from, target, to - from);
        result.first += part.first;
        // A segment reports its written ranges whole; only this part's share counts.
        DataRanges clipped = ReadBuffer::extractDataRange(from, to - from, part.second);
        // Pieces are visited in ascending order, so the ranges stay sorted.
        result.second.splice(result.second.end(), clipped);
    }
    return result;
}

void RangeBuffer::dump() {
    while (m_model->size() != 0) {
        // Under BeginModel segments leave in ascending order, so m_currentOff ends just past the
        // highest one sent, and later sequential writes below it are rejected.
        std::unique_ptr<SegmentData> segment = m_model->pop();
        release(*segment);
        m_currentOff = segment->offset() + SEGDATA_SIZE;
        // The segment is freed before its charge goes back, so the budget never counts memory that
        // is already gone.
        segment.reset();
        giveSegments(1);
    }
    // Cleared so the next time the buffer runs out of room, m_currentOff is recomputed from
    // whatever is then the lowest segment.
    m_full = false;
}

} // namespace DedupEngine

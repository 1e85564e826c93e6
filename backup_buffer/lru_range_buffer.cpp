/*
 * Backs a least-recently-used RangeBuffer with a spill file. The constructor wires the buffer's
 * evict, reload and read-miss handlers to spill, reload and readThrough, which move whole segments
 * between memory and the file. Each segment offset gets one fixed slot in the file, kept in
 * m_spillSlots. m_spilled maps each offset whose current bytes live only in the file to the record
 * that reads them back. dump has the range buffer dump first, then walks m_spilled in ascending
 * offset order and sends contiguous segments as merged runs, updating the read buffer with each
 * run.
 */
#include "backup_buffer/lru_range_buffer.h"

#include "backup_buffer/dedup_error.h"
#include "backup_buffer/range_buffer.h"
#include "backup_buffer/read_buffer.h"
#include "backup_buffer/read_buffer_place_holder.h"
#include "backup_buffer/req_data.h"
#include "backup_buffer/segment_data.h"
#include "core/lib/log/logger.h"
#include "core/lib/scoped_temp/scoped_temp_file.h"

#include <cstring>
#include <utility>

namespace DedupEngine {

namespace {

// Segments one final write request carries at most (2 MiB).
const size_t MAX_RUN_SEGMENTS = 512;

} // namespace

// m_scratch is one zeroed, segment-sized buffer that reload, readThrough and dump all load records
// into. Members are initialised in declaration order, so m_spillPath can already ask m_spillFile,
// which is declared before it.
LRURangeBuffer::LRURangeBuffer(std::shared_ptr<ReadBufferPlaceHolder> placeHolder,
                               WriteSender sender)
    : m_scratch(new char[SEGDATA_SIZE]()),
      // mkstemp makes it 0600 under the host's temporary folder: it holds the
      // user's disk content.
      m_spillFile(std::make_unique<vanenvk::ScopedTempFile>("", true)),
      m_spillPath(m_spillFile->getPath().str()), m_placeHolder(std::move(placeHolder)),
      m_sender(std::move(sender)) {
    // It is built from the member m_placeHolder because the parameter has been moved from. The
    // handlers capture this, so the range buffer must not outlive this object.
    m_rangeBuffer = std::make_unique<RangeBuffer>(
        m_placeHolder, [this](SegmentData &segment) { spill(segment); },
        [this](SegmentData &segment) { reload(segment); },
        [this](uint64_t offset, char *buffer, size_t length) {
            return readThrough(offset, buffer, length);
        },
        RangeBuffer::POP_LRU);
}

// The spill file goes last, with m_spillFile.
LRURangeBuffer::~LRURangeBuffer() = default;

std::string LRURangeBuffer::spillPath() const {
    return m_spillPath;
}

// A first spill of an offset, with m_spillEnd at 0, writes at file position 0 and moves m_spillEnd
// to segment.size(). A later spill of the same offset rewrites at that same position, so the file
// grows by one slot per distinct offset.
void LRURangeBuffer::spill(SegmentData &segment) {
    const uint64_t offset = segment.offset();
    auto slot = m_spillSlots.find(offset);
    std::unique_ptr<SegmentDataFile> record;
    if (slot != m_spillSlots.end()) {
        record = segment.dump(m_spillPath, slot->second);
    } else {
        record = segment.dump(m_spillPath, m_spillEnd);
        m_spillSlots.emplace(offset, m_spillEnd);
        m_spillEnd += segment.size();
    }
    // The slot now holds these bytes: an older record would fail its CRC.
    m_spilled[offset] = std::move(record);
}

// An offset that was never spilled, or is already back, has nothing to restore and keeps what the
// segment holds. Dropping the record afterwards stops readThrough and dump from using the file's
// bytes for this offset, while its slot stays reserved for the next spill.
void LRURangeBuffer::reload(SegmentData &segment) {
    auto found = m_spilled.find(segment.offset());
    if (found == m_spilled.end()) {
        return;
    }
    found->second->load(m_spillPath, m_scratch.get(), SEGDATA_SIZE);
    segment.write(segment.offset(), m_scratch.get(), SEGDATA_SIZE);
    m_spilled.erase(found);
}

// Serves a read miss. When the segment holding offset is spilled, the bytes come from its record;
// otherwise they come from the place holder. For example, offset 5000 in a segment starting at
// 4096 copies from scratch position 904.
ReadResult LRURangeBuffer::readThrough(uint64_t offset, char *buffer, size_t length) {
    const uint64_t start = alignment_to_segdata_start(offset);
    auto found = m_spilled.find(start);
    if (found == m_spilled.end()) {
        return m_placeHolder->read(offset, buffer, length);
    }
    check_vaild(offset, length, start, SEGDATA_SIZE);
    found->second->load(m_spillPath, m_scratch.get(), SEGDATA_SIZE);
    // A zero length copies nothing but still returns a range entry.
    if (length != 0) {
        std::memcpy(buffer, m_scratch.get() + (offset - start), length);
    }
    return {length, DataRanges{DataRange{offset, length, DATA_SRC_RANDOM_WRITE_BUFFER}}};
}

// A null read buffer is refused before anything is sent.
void LRURangeBuffer::dump(bool compress, std::string imageName, std::string baseImageName,
                          ReadBuffer *readBuffer) {
    if (readBuffer == nullptr) {
        DEDUP_THROW(InvalidArgument, "read buffer can not be null");
    }
    VANE_LOG(INFO, "ra_dedup_file", "[RADedup] start to dump lru buffer!!!");
    m_rangeBuffer->dump();

    std::vector<ReqData> run;
    auto sendRun = [&]() {
        sendMergedWriteRequest(compress, imageName, baseImageName, run);
        for (const ReqData &entry : run) {
            readBuffer->update(entry.offset, entry.data.get(), entry.length);
        }
        run.clear();
    };
    for (const auto &spilled : m_spilled) {
        spilled.second->load(m_spillPath, m_scratch.get(), SEGDATA_SIZE);
        // A run closes when it holds MAX_RUN_SEGMENTS entries or the next spilled offset does not
        // follow its last segment. With 4 KiB segments, offsets 0, 4096 and 12288 give the runs
        // [0, 8192) and [12288, 16384).
        if (!run.empty() && (run.size() >= MAX_RUN_SEGMENTS ||
                             run.back().offset + run.back().length != spilled.first)) {
            sendRun();
        }
        ReqData entry;
        entry.offset = spilled.first;
        entry.length = SEGDATA_SIZE;
        entry.data.reset(new char[SEGDATA_SIZE]);
        std::memcpy(entry.data.get(), m_scratch.get(), SEGDATA_SIZE);
        run.push_back(std::move(entry));
    }
    // The last run goes here. When nothing was spilled the run is empty, and
    // sendMergedWriteRequest returns without sending.
    sendRun();
}

// Joins the entries' bytes, in order, into one zeroed block and sends it at the first entry's
// offset. Contiguity is not checked here; dump builds only contiguous runs. A missing sender
// throws, but only when there is something to send.
void LRURangeBuffer::sendMergedWriteRequest(bool compress, std::string imageName,
                                            std::string baseImageName, std::vector<ReqData> &run) {
    if (run.empty()) {
        return;
    }
    if (!m_sender) {
        DEDUP_THROW(InvalidArgument, "[bug] no stream to send to");
    }
    unsigned long long total = 0;
    for (const ReqData &entry : run) {
        total += entry.length;
    }
    std::unique_ptr<char[]> merged(new char[total]());
    unsigned long long position = 0;
    for (const ReqData &entry : run) {
        std::memcpy(merged.get() + position, entry.data.get(), entry.length);
        position += entry.length;
    }
    m_sender(imageName, run.front().offset, merged.get(), total, compress, baseImageName);
}

} // namespace DedupEngine

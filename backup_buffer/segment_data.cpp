/*
 * Keeps a window of image bytes in memory, together with a map from start to end offset of the
 * parts that hold real data. write copies bytes in and merges every overlapping filled range into
 * one. read first runs _fillup, which fetches each unfilled gap through the caller's function into
 * the same buffer. It returns data ranges: filled parts tagged with the segment's own type,
 * fetched parts as the fetch function reports them. WriteSegmentData can copy its bytes into a
 * spill file as a SegmentDataFile, which keeps their position, length and CRC-32 and checks the
 * CRC on load.
 */
#include "backup_buffer/segment_data.h"

#include "backup_buffer/dedup_error.h"
#include "backup_buffer/scoped_fd.h"
#include "core/lib/crc32/crc32.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace DedupEngine {

namespace {

using Filled = std::map<uint64_t, uint64_t>;

// The filled ranges [s, e) with s < end and e > start, in ascending order.
std::vector<Filled::iterator> overlapping(Filled &filled, uint64_t start, uint64_t end) {
    // Filled ranges never overlap, so at most one range starting before start can reach into the
    // query. lower_bound skips it, and the prev step adds it back. Example: with {0:10, 20:30} and
    // query [5,25), lower_bound gives 20, the range 0:10 ends after 5, and both are returned.
    std::vector<Filled::iterator> result;
    auto it = filled.lower_bound(start);
    if (it != filled.begin()) {
        auto before = std::prev(it);
        if (before->second > start) {
            it = before;
        }
    }
    // Ranges that only touch the query are excluded because both comparisons are strict. Adjacent
    // ranges such as [0,10) and [10,20) therefore stay separate entries.
    for (; it != filled.end() && it->first < end; ++it) {
        if (it->second > start) {
            result.push_back(it);
        }
    }
    return result;
}

} // namespace

// Example: a segment at offset 4096 with size 4096 spans [4096,8192). start 8000 with length 200
// ends at 8200 and throws; start 4000 throws because it lies before the segment.
void check_vaild(uint64_t start, uint64_t length, uint64_t segOffset, uint64_t segSize) {
    if (start < segOffset) {
        DEDUP_THROW(InvalidArgument,
                    "[bug] start[%lu] should > expectStart[%lu] size[%lu] expectSize[%lu]",
                    static_cast<unsigned long>(start), static_cast<unsigned long>(segOffset),
                    static_cast<unsigned long>(length), static_cast<unsigned long>(segSize));
    }
    if (start + length > segOffset + segSize) {
        DEDUP_THROW(InvalidArgument,
                    "[bug] over size start[%lu] expectStart[%lu] size[%lu] expectSize[%lu]",
                    static_cast<unsigned long>(start), static_cast<unsigned long>(segOffset),
                    static_cast<unsigned long>(length), static_cast<unsigned long>(segSize));
    }
}

SegmentData::SegmentData(uint64_t offset, uint64_t size, DataSrcType type)
    : m_offset(offset), m_size(size), m_data(size, '\0'), m_type(type) {}

SegmentData::~SegmentData() = default;

// The base class cannot be spilled; only WriteSegmentData overrides dump.
std::unique_ptr<SegmentDataFile> SegmentData::dump(const std::string &, uint64_t) {
    DEDUP_THROW(Exception, "[bug] not implemented");
}

// The buffer is reallocated and zeroed only when the size changes. Otherwise old bytes remain, but
// clearing the map marks them unfilled, so later reads fetch them again.
void SegmentData::reset(uint64_t offset, uint64_t size) {
    m_offset = offset;
    if (size != m_size) {
        m_data.assign(size, '\0');
        m_size = size;
    }
    m_filled.clear();
}

void SegmentData::write(uint64_t start, const char *source, uint64_t length) {
    check_vaild(start, length, m_offset, m_size);
    // Returning early keeps an empty range [start, start) out of the map.
    if (length == 0) {
        return;
    }
    std::memcpy(m_data.data() + (start - m_offset), source, length);
    uint64_t low = start;
    uint64_t high = start + length;
    // Erasing one std::map entry leaves the other collected iterators valid, so erasing inside the
    // loop is allowed. Example: with {0:10, 20:30}, writing [5,25) gives low 0 and high 30, and
    // the map becomes {0:30}.
    for (Filled::iterator range : overlapping(m_filled, start, start + length)) {
        low = std::min(low, range->first);
        high = std::max(high, range->second);
        m_filled.erase(range);
    }
    m_filled[low] = high;
}

// Makes the asked range fully filled. The ranges it returns, and the new map entry, cover the
// union with every overlapping filled range, which can reach past the request.
DataRanges SegmentData::_fillup(uint64_t start, uint64_t length, const FetchFunction &fetch) {
    check_vaild(start, length, m_offset, m_size);
    DataRanges result;
    if (length == 0) {
        return result;
    }
    const uint64_t end = start + length;
    const std::vector<Filled::iterator> ranges = overlapping(m_filled, start, end);
    if (ranges.empty()) {
        ReadResult got = fetch(start, m_data.data() + (start - m_offset), length);
        // A short fetch would leave unfilled bytes marked as filled, so any count other than the
        // full length throws.
        if (got.first != length) {
            DEDUP_THROW(Exception, "unexpected read ret[%lu] len[%lu]",
                        static_cast<unsigned long>(got.first), static_cast<unsigned long>(length));
        }
        m_filled[start] = end;
        return std::move(got.second);
    }
    // Example: with segment offset 0 and filled {100:200}, a request [150,300) gives low 100 and
    // high 300. The range [100,200) is reported with m_type, [200,300) is fetched, and the map
    // becomes {100:300}.
    const uint64_t low = std::min(start, ranges.front()->first);
    const uint64_t high = std::max(end, ranges.back()->second);
    auto fetchGap = [&](uint64_t from, uint64_t to) {
        ReadResult got = fetch(from, m_data.data() + (from - m_offset), to - from);
        if (got.first != to - from) {
            DEDUP_THROW(Exception, "unexpected read size[%lu] expect[%lu]",
                        static_cast<unsigned long>(got.first),
                        static_cast<unsigned long>(to - from));
        }
        // splice moves the fetched ranges without copying and keeps the result in ascending offset
        // order.
        result.splice(result.end(), got.second);
    };
    uint64_t position = low;
    for (Filled::iterator range : ranges) {
        if (position < range->first) {
            fetchGap(position, range->first);
        }
        result.push_back(DataRange{range->first, range->second - range->first, m_type});
        position = range->second;
    }
    if (position < high) {
        fetchGap(position, high);
    }
    // Erasing is done after the walk because the walk still reads these iterators.
    for (Filled::iterator range : ranges) {
        m_filled.erase(range);
    }
    m_filled[low] = high;
    return result;
}

ReadResult SegmentData::read(uint64_t start, char *buffer, uint64_t length,
                             const FetchFunction &fetch) {
    DataRanges ranges = _fillup(start, length, fetch);
    if (length != 0) {
        // Only the requested bytes are copied, even when the returned ranges reach wider.
        std::memcpy(buffer, m_data.data() + (start - m_offset), length);
    }
    return {length, std::move(ranges)};
}

void SegmentData::fillup(const FetchFunction &fetch) {
    // Fetches every unfilled gap of the whole segment.
    _fillup(m_offset, m_size, fetch);
}

std::unique_ptr<SegmentDataFile> WriteSegmentData::dump(const std::string &path,
                                                        uint64_t position) {
    return std::make_unique<SegmentDataFile>(*this, path, position);
}

std::unique_ptr<WriteSegmentData>
SegmentDataFactory::createWriteSegmentData(uint64_t offset, uint64_t size, DataSrcType type) {
    return std::make_unique<WriteSegmentData>(offset, size, type);
}

SegmentDataFile::SegmentDataFile(const SegmentData &segment, const std::string &path,
                                 uint64_t position)
    : m_offset(segment.offset()), m_position(position), m_length(segment.size()),
      m_crc(crc32(0, segment.data(), segment.size())) {
    // The file is opened without O_CREAT, so it must already exist.
    ScopedFd file(path, O_WRONLY, 0600);
    const uint64_t fileSize = static_cast<uint64_t>(file.getSize());
    // position may equal the file size, which appends, but may not lie past it, so the write never
    // leaves a hole.
    if (fileSize < position) {
        DEDUP_THROW(InvalidArgument, "lseekOffset[%lu] > fileSize[%lu]",
                    static_cast<unsigned long>(position), static_cast<unsigned long>(fileSize));
    }
    file.lseek(static_cast<long long>(position), SEEK_SET);
    file.write(segment.data(), m_length);
}

SegmentDataFile::~SegmentDataFile() = default;

uint64_t SegmentDataFile::load(const std::string &path, char *buffer, uint64_t length) {
    if (length != m_length) {
        DEDUP_THROW(InvalidArgument, "len[%lu] != _length[%lu] please provide same size buffer",
                    static_cast<unsigned long>(length), static_cast<unsigned long>(m_length));
    }
    ScopedFd file(path, O_RDONLY, 0600);
    // pread at the recorded position. A short read means the file was cut, and it is reported as
    // corruption rather than as an I/O error.
    const size_t got = file.pread(buffer, length, static_cast<long long>(m_position));
    if (got != length) {
        DEDUP_THROW(DataCorrupt,
                    "unexpected read ret[%lu] len[%lu] _lseekOffset[%lu] path[%s] pathSize[%lu]",
                    static_cast<unsigned long>(got), static_cast<unsigned long>(length),
                    static_cast<unsigned long>(m_position), path.c_str(),
                    static_cast<unsigned long>(file.getSize()));
    }
    const uint32_t crc = crc32(0, buffer, length);
    if (crc != m_crc) {
        DEDUP_THROW(DataCorrupt, "crc32 check failed _crc[%lu] crc[%lu]",
                    static_cast<unsigned long>(m_crc), static_cast<unsigned long>(crc));
    }
    return length;
}

} // namespace DedupEngine

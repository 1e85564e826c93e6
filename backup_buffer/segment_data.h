#pragma once

#include "backup_buffer/data_range.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace DedupEngine {

constexpr uint64_t SEGDATA_SIZE = 4096;

class SegmentDataFile;

// Throws InvalidArgument unless [start, start + length) lies inside the segment.
void check_vaild(uint64_t start, uint64_t length, uint64_t segOffset, uint64_t segSize);

// A piece of the image held in memory before it is sent: its bytes, which
// ranges of them were written (image offsets, end exclusive), and the source
// type its own bytes are reported with. Missing parts are fetched on demand.
class SegmentData {
public:
    SegmentData(uint64_t offset, uint64_t size, DataSrcType type);
    virtual ~SegmentData();
    SegmentData(const SegmentData &) = delete;
    SegmentData &operator=(const SegmentData &) = delete;

    virtual std::unique_ptr<SegmentDataFile> dump(const std::string &path, uint64_t position);

    void reset(uint64_t offset, uint64_t size);
    void write(uint64_t start, const char *source, uint64_t length);
    ReadResult read(uint64_t start, char *buffer, uint64_t length, const FetchFunction &fetch);
    void fillup(const FetchFunction &fetch);
    DataRanges _fillup(uint64_t start, uint64_t length, const FetchFunction &fetch);

    uint64_t offset() const { return m_offset; }
    uint64_t size() const { return m_size; }
    const char *data() const { return m_data.data(); }
    const std::map<uint64_t, uint64_t> &filled() const { return m_filled; }
    DataSrcType type() const { return m_type; }

private:
    uint64_t m_offset;
    uint64_t m_size;
    std::vector<char> m_data;
    std::map<uint64_t, uint64_t> m_filled;
    DataSrcType m_type;
};

class WriteSegmentData : public SegmentData {
public:
    using SegmentData::SegmentData;
    std::unique_ptr<SegmentDataFile> dump(const std::string &path, uint64_t position) override;
};

class SegmentDataFactory {
public:
    static std::unique_ptr<WriteSegmentData> createWriteSegmentData(uint64_t offset, uint64_t size,
                                                                    DataSrcType type);
};

// A segment's bytes copied into a spill file at a position the caller chose,
// with their CRC-32; the spill file has no index of its own.
class SegmentDataFile {
public:
    // Writes the segment's bytes into the existing file.
    SegmentDataFile(const SegmentData &segment, const std::string &path, uint64_t position);
    virtual ~SegmentDataFile();

    uint64_t load(const std::string &path, char *buffer, uint64_t length);

    uint64_t offset() const { return m_offset; }
    uint64_t position() const { return m_position; }
    uint64_t length() const { return m_length; }
    uint32_t crc() const { return m_crc; }

private:
    uint64_t m_offset;
    uint64_t m_position;
    uint64_t m_length;
    uint32_t m_crc;
};

} // namespace DedupEngine

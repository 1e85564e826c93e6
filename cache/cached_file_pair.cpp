/*
 * Writes one image's segments into a header file and a data file opened together under one shared
 * name. writeSegment appends a segment's bytes to the data file first, so the record it then
 * appends to the header file can carry their position. A segment without bytes gets a record with
 * zero data position and length.
 */
#include "cache/cached_file_pair.h"

#include "core/lib/log/logger.h"
#include "core/lib/tmpname/tmp_name_gen.h"
#include "lib/protocol/pobject.h"

namespace {

const char kComponent[] = "default_component";

// A missing key counts as false, so a segment without that member leaves the bit clear.
bool flag(const PObject &segment, const char *key) {
    return segment.hasMember(key) && segment[key].asBool();
}

} // namespace

int CachedFilePair::initialize(const std::string &folder, int id, const std::string &mode) {
    // One name for both, so the two files of an image sort side by side.
    const std::string name = TmpNameGen::getInstance().getTmpName();
    const int error = m_header_file.initialize(folder, id, name, mode);
    // The data file opens only after the header file did; when it fails, the header file stays
    // open until deinitialize or destruction.
    return error != 0 ? error : m_data_file.initialize(folder, id, name, mode);
}

int CachedFilePair::initialize(const std::string &headerPath, const std::string &dataPath,
                               const std::string &mode) {
    const int error = m_header_file.initialize(headerPath, mode);
    return error != 0 ? error : m_data_file.initialize(dataPath, mode);
}

void CachedFilePair::deinitialize() {
    m_header_file.deinitialize();
    m_data_file.deinitialize();
}

int CachedFilePair::flush() {
    const int header = m_header_file.flush();
    // Both flushes run even when the first fails; the header's error is returned before the
    // data's.
    const int data = m_data_file.flush();
    return header != 0 ? header : data;
}

void CachedFilePair::getFilePaths(std::string &headerPath, std::string &dataPath) const {
    headerPath = m_header_file.getPath();
    dataPath = m_data_file.getPath();
}

int CachedFilePair::writeSegment(const PObject &segment) {
    CachedSegmentHeader header;
    if (segment.hasMember("buffer")) {
        const PObject::buffer_type &buffer = segment["buffer"].asBuffer();
        unsigned long long position = 0;
        const int error = m_data_file.writeData(buffer.data, buffer.size, position);
        if (error != 0) {
            VANE_LOG(ERROR, kComponent, "m_data_file writeData failed");
            return error;
        }
        // Example: a 4096-byte buffer written when the data file already held 8192 bytes gives
        // data_position 8192 and data_length 4096.
        header.data_position = position;
        header.data_length = buffer.size;
    }
    header.offset = segment["offset"].asUInt64();
    header.length = segment["length"].asUInt64();
    header.flags = (flag(segment, "used") ? CachedSegmentHeader::kUsed : 0) |
                   (flag(segment, "changed") ? CachedSegmentHeader::kChanged : 0) |
                   (flag(segment, "compressed") ? CachedSegmentHeader::kCompressed : 0) |
                   (flag(segment, "is_interval_cbt") ? CachedSegmentHeader::kIntervalCbt : 0);
    const int error = m_header_file.writeHeader(header);
    if (error != 0) {
        VANE_LOG(ERROR, kComponent, "m_header_file writeHeader failed");
        return error;
    }
    return 0;
}

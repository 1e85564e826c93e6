#include "cache/cached_file_pair.h"

#include "core/lib/log/logger.h"
#include "core/lib/tmpname/tmp_name_gen.h"
#include "lib/protocol/pobject.h"

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

const char kComponent[] = "default_component";
constexpr size_t kMaxPath = 4095;

// One record of the header file, 40 bytes.
struct SegmentRecord {
    uint64_t offset = 0;
    uint64_t length = 0;
    uint64_t dataPosition = 0;
    uint64_t dataBytes = 0;
    uint64_t flags = 0;
};
static_assert(sizeof(SegmentRecord) == 40, "a header record is 40 bytes");

constexpr uint64_t kUsed = 1;
constexpr uint64_t kChanged = 2;
constexpr uint64_t kCompressed = 4;
constexpr uint64_t kIntervalCbt = 8;

bool flag(const PObject &segment, const char *key) {
    return segment.hasMember(key) && segment[key].asBool();
}

std::string fileName(const std::string &folder, int id, const char *kind, const std::string &name) {
    char text[kMaxPath + 1];
    std::snprintf(text, sizeof(text), "%s%lu_%d_cached_%s_%s", folder.c_str(),
                  static_cast<unsigned long>(std::time(nullptr)), id, kind, name.c_str());
    return text;
}

} // namespace

CachedFilePair::~CachedFilePair() {
    deinitialize();
}

int CachedFilePair::open(const std::string &path, const std::string &mode, FILE *&file) {
    file = std::fopen(path.c_str(), mode.c_str());
    if (file == nullptr) {
        const int error = errno;
        VANE_LOG(ERROR, kComponent, "open file '%s' failed, error: %d", path.c_str(), error);
        return error;
    }
    return 0;
}

int CachedFilePair::initialize(const std::string &folder, int id, const std::string &mode) {
    const std::string name = TmpNameGen::getInstance().getTmpName();
    return initialize(fileName(folder, id, "header", name), fileName(folder, id, "data", name),
                      mode);
}

int CachedFilePair::initialize(const std::string &headerPath, const std::string &dataPath,
                               const std::string &mode) {
    deinitialize();
    m_headerPath = headerPath;
    m_dataPath = dataPath;
    int error = open(headerPath, mode, m_header);
    if (error == 0) {
        error = open(dataPath, mode, m_data);
    }
    if (error == 0 && m_data != nullptr && std::fseek(m_data, 0, SEEK_END) == 0) {
        // Appending to a resumed pair continues after the data already there.
        const long end = std::ftell(m_data);
        m_dataPosition = end > 0 ? static_cast<uint64_t>(end) : 0;
    }
    return error;
}

void CachedFilePair::deinitialize() {
    for (FILE **file : {&m_header, &m_data}) {
        if (*file != nullptr) {
            std::fclose(*file);
            *file = nullptr;
        }
    }
}

void CachedFilePair::getFilePaths(std::string &headerPath, std::string &dataPath) const {
    headerPath = m_headerPath;
    dataPath = m_dataPath;
}

int CachedFilePair::writeSegment(const PObject &segment) {
    if (m_header == nullptr || m_data == nullptr) {
        VANE_LOG(ERROR, kComponent, "m_header_file writeHeader failed");
        return EBADF;
    }
    SegmentRecord record;
    if (segment.hasMember("buffer")) {
        const PObject::buffer_type &buffer = segment["buffer"].asBuffer();
        if (buffer.size > 0 && std::fwrite(buffer.data, 1, buffer.size, m_data) != buffer.size) {
            const int error = errno != 0 ? errno : EIO;
            VANE_LOG(ERROR, kComponent, "CachedDataFile: fwrite failed, error: %d", error);
            VANE_LOG(ERROR, kComponent, "m_data_file writeData failed");
            return error;
        }
        record.dataPosition = m_dataPosition;
        record.dataBytes = buffer.size;
        m_dataPosition += buffer.size;
    }
    record.offset = segment["offset"].asUInt64();
    record.length = segment["length"].asUInt64();
    const uint64_t none = 0;
    record.flags = (flag(segment, "used") ? kUsed : none) |
                   (flag(segment, "changed") ? kChanged : none) |
                   (flag(segment, "compressed") ? kCompressed : none) |
                   (flag(segment, "is_interval_cbt") ? kIntervalCbt : none);
    if (std::fwrite(&record, sizeof(record), 1, m_header) != 1) {
        const int error = errno != 0 ? errno : EIO;
        VANE_LOG(ERROR, kComponent, "CachedHeaderFile: fwrite failed, error: %d", error);
        VANE_LOG(ERROR, kComponent, "m_header_file writeHeader failed");
        return error;
    }
    return 0;
}

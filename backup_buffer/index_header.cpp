/*
 * Builds, reads and validates the 64-byte header that opens an index file, and gives subclasses
 * typed big-endian fields inside its body. Headers read from a file or a buffer are checked for
 * magic, header CRC and version against an IndexVersion for the intended action. Headers changed
 * through set or setMinor are marked dirty, so output recomputes the CRC before they are written.
 * CacheMetaHeader stores the reference version, the new version and the records CRC of a read
 * cache's .meta file at body offsets 8, 16 and 24.
 */
#include "backup_buffer/index_header.h"

#include "backup_buffer/dedup_error.h"
#include "backup_buffer/scoped_fd.h"
#include "core/lib/crc32/crc32.h"
#include "core/lib/path/path.h"

#include <cstring>

namespace DedupEngine {

const char HEADER_MAGIC[4] = {'g', 'D', 'I', 'm'};

namespace {

uint32_t readBigEndian32(const unsigned char *bytes) {
    return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
           (static_cast<uint32_t>(bytes[2]) << 8) | static_cast<uint32_t>(bytes[3]);
}

// Most significant byte first: value 0x0102 with width 2 gives the bytes 0x01, 0x02.
void writeBigEndian(unsigned char *bytes, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) {
        bytes[width - 1 - i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

uint64_t readBigEndian(const unsigned char *bytes, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

// If normalizing throws, the raw path is used so the error message still names the file.
std::string normalPath(const std::string &path) {
    try {
        return vanenvk::Path::normalize(path).str();
    } catch (const std::exception &) {
        return path;
    }
}

} // namespace

void IndexVersion::check(const std::pair<uint16_t, uint16_t> &version, OpenAction action,
                         const vanenvk::Path &path) const {
    const uint16_t major = version.first;
    const uint16_t minor = version.second;
    // Reading needs only a known major; control and erase also need a known minor; writing needs
    // the minor to be exactly the supported one. With DefaultVersion, a 0.1 file is readable but
    // neither writable nor controllable.
    switch (action) {
    case OPEN_ACTION_READ:
        if (major > supportedMajor()) {
            DEDUP_THROW(NotSupportNewerVersion, "Version not support for action read[%s]",
                        path.c_str());
        }
        break;
    case OPEN_ACTION_CONTROL:
    case OPEN_ACTION_ERASE:
        if (major > supportedMajor()) {
            DEDUP_THROW(NotSupportNewerVersion, "Version not support for control/erase[%s]",
                        path.c_str());
        }
        if (minor > supportedMinor(major)) {
            DEDUP_THROW(NotSupportNewerVersion, "Version not support for constrol/erase[%s]",
                        path.c_str());
        }
        break;
    case OPEN_ACTION_WRITE:
        if (major > supportedMajor()) {
            DEDUP_THROW(NotSupportNewerVersion, "Version not support for write[%s]", path.c_str());
        }
        if (minor > supportedMinor(major)) {
            DEDUP_THROW(NotSupportNewerVersion, "Version not support for write[%s]", path.c_str());
        }
        if (minor < supportedMinor(major)) {
            DEDUP_THROW(NotSupportOlderVersion, "Version not support for write[%s]", path.c_str());
        }
        break;
    }
}

// The CRC bytes stay zero and m_dirty stays true, so the first output fills in the CRC.
IndexHeader::IndexHeader(const char *magic, uint16_t major, uint16_t minor) {
    std::memset(m_bytes, 0, SIZE);
    std::memcpy(m_bytes, magic, 4);
    writeBigEndian(m_bytes + 4, major, 2);
    writeBigEndian(m_bytes + 6, minor, 2);
}

IndexHeader::IndexHeader(const ScopedFd &file, const char *magic, const IndexVersion &version,
                         OpenAction action) {
    std::memset(m_bytes, 0, SIZE);
    // Reads at the file's current position, so a freshly opened descriptor reads bytes 0-63.
    const size_t got = file.read(reinterpret_cast<char *>(m_bytes), SIZE);
    if (got != SIZE) {
        DEDUP_THROW(DataCorrupt, "failed to read index header[%s], buf_size[%zd], ret[%zd]",
                    file.path().c_str(), static_cast<ssize_t>(SIZE), static_cast<ssize_t>(got));
    }
    validate(file.path(), magic, version, action);
    m_dirty = false;
}

IndexHeader::IndexHeader(const char *buffer, const std::string &path, const char *magic,
                         const IndexVersion &version, OpenAction action) {
    if (buffer == nullptr) {
        DEDUP_THROW(InvalidArgument, "Invalid empty buffer");
    }
    std::memcpy(m_bytes, buffer, SIZE);
    validate(path, magic, version, action);
    m_dirty = false;
}

void IndexHeader::validate(const std::string &path, const char *magic, const IndexVersion &version,
                           OpenAction action) const {
    const std::string normal = normalPath(path);
    // Magic is checked before the CRC, and the version only after both, so a foreign or torn file
    // is reported as corrupt rather than as an unsupported version.
    if (std::memcmp(m_bytes, magic, 4) != 0) {
        DEDUP_THROW(DataCorrupt, "Invalid header magic[%s]", normal.c_str());
    }
    if (crc32(0, m_bytes, CRC_OFFSET) != readBigEndian32(m_bytes + CRC_OFFSET)) {
        DEDUP_THROW(DataCorrupt, "Invalid header crc[%s]", normal.c_str());
    }
    version.check(getVer(), action, vanenvk::Path::createPath(normal));
}

const unsigned char *IndexHeader::output() {
    // The CRC is recomputed only after a change, so repeated output calls cost nothing more.
    if (m_dirty) {
        writeBigEndian(m_bytes + CRC_OFFSET, crc32(0, m_bytes, CRC_OFFSET), 4);
        m_dirty = false;
    }
    return m_bytes;
}

std::pair<uint16_t, uint16_t> IndexHeader::getVer() const {
    return {static_cast<uint16_t>(readBigEndian(m_bytes + 4, 2)),
            static_cast<uint16_t>(readBigEndian(m_bytes + 6, 2))};
}

void IndexHeader::set(size_t offset, const void *bytes, size_t length) {
    // The body ends before the CRC: offset 24 with 4 bytes ends at 28 and passes, while offset 56
    // with 4 bytes reaches 60 and throws.
    if (offset < BODY_BEGIN || length >= CRC_OFFSET || offset + length >= CRC_OFFSET) {
        DEDUP_THROW(InvalidArgument, "offset out of range[%zu]", offset);
    }
    std::memcpy(m_bytes + offset, bytes, length);
    m_dirty = true;
}

const unsigned char *IndexHeader::get(size_t offset) const {
    if (offset < 1 || offset >= SIZE) {
        DEDUP_THROW(InvalidArgument, "offset out of range[%zu]", offset);
    }
    return m_bytes + offset;
}

uint16_t IndexHeader::setMinor(uint16_t minor) {
    const uint16_t previous = getVer().second;
    // Equal or lower minors throw, so a minor is only ever raised.
    if (minor <= previous) {
        DEDUP_THROW(DedupException, "Invalid minor to set[%u][%u]", static_cast<unsigned>(minor),
                    static_cast<unsigned>(previous));
    }
    writeBigEndian(m_bytes + 6, minor, 2);
    m_dirty = true;
    return previous;
}

void IndexHeader::putU64(size_t offset, uint64_t value) {
    // Values go big-endian through set, so the body range check and the dirty flag apply to them.
    unsigned char bytes[8];
    writeBigEndian(bytes, value, 8);
    set(offset, bytes, 8);
}

uint64_t IndexHeader::getU64(size_t offset) const {
    return readBigEndian(get(offset), 8);
}

void IndexHeader::putU32(size_t offset, uint32_t value) {
    unsigned char bytes[4];
    writeBigEndian(bytes, value, 4);
    set(offset, bytes, 4);
}

uint32_t IndexHeader::getU32(size_t offset) const {
    return readBigEndian32(get(offset));
}

// A fresh cache header: the cache magic, version 0.0 and an empty body.
CacheMetaHeader::CacheMetaHeader() : IndexHeader(HEADER_MAGIC, 0, 0) {}

CacheMetaHeader::CacheMetaHeader(const ScopedFd &file, const IndexVersion &version,
                                 OpenAction action)
    : IndexHeader(file, HEADER_MAGIC, version, action) {}

} // namespace DedupEngine

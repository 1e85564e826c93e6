#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace vanenvk {
class Path;
}

namespace DedupEngine {

class ScopedFd;

// What an opener means to do with an index file; control and erase are alike.
enum OpenAction : int {
    OPEN_ACTION_READ = 0,
    OPEN_ACTION_CONTROL = 1,
    OPEN_ACTION_ERASE = 2,
    OPEN_ACTION_WRITE = 3,
};

// Which (major, minor) versions of an index file this program may open how.
class IndexVersion {
public:
    virtual ~IndexVersion() = default;
    // Throws NotSupportNewerVersion / NotSupportOlderVersion.
    virtual void check(const std::pair<uint16_t, uint16_t> &version, OpenAction action,
                       const vanenvk::Path &path) const;
    virtual uint16_t supportedMajor() const = 0;
    virtual uint16_t supportedMinor(uint16_t major) const = 0;
};

class DefaultVersion : public IndexVersion {
public:
    uint16_t supportedMajor() const override { return 0; }
    uint16_t supportedMinor(uint16_t) const override { return 0; }
};

// The 64 bytes that open an index file: magic, big-endian major and minor
// version, a body of the file's kind (bytes 8-59) and the CRC-32 of bytes 0-59.
class IndexHeader {
public:
    static constexpr size_t SIZE = 64;
    static constexpr size_t BODY_BEGIN = 8;
    static constexpr size_t CRC_OFFSET = 60;

    IndexHeader(const char *magic, uint16_t major, uint16_t minor);
    // Reads 64 bytes at the file's position and validates them.
    IndexHeader(const ScopedFd &file, const char *magic, const IndexVersion &version,
                OpenAction action);
    IndexHeader(const char *buffer, const std::string &path, const char *magic,
                const IndexVersion &version, OpenAction action);
    virtual ~IndexHeader() = default;

    // The bytes to store, with a fresh header CRC.
    const unsigned char *output();
    std::pair<uint16_t, uint16_t> getVer() const;
    // Body only: offset >= 8 and offset + length < 60.
    void set(size_t offset, const void *bytes, size_t length);
    // Bytes from offset (1 to 63) on.
    const unsigned char *get(size_t offset) const;
    // Only raises the minor version; returns the previous one.
    uint16_t setMinor(uint16_t minor);
    bool isDirty() const { return m_dirty; }

protected:
    void putU64(size_t offset, uint64_t value);
    uint64_t getU64(size_t offset) const;
    void putU32(size_t offset, uint32_t value);
    uint32_t getU32(size_t offset) const;

private:
    void validate(const std::string &path, const char *magic, const IndexVersion &version,
                  OpenAction action) const;

    unsigned char m_bytes[SIZE];
    bool m_dirty = true;
};

extern const char HEADER_MAGIC[4];

// Header of a read cache's ".meta" file.
class CacheMetaHeader : public IndexHeader {
public:
    CacheMetaHeader();
    CacheMetaHeader(const ScopedFd &file, const IndexVersion &version, OpenAction action);

    uint64_t refVersion() const { return getU64(8); }
    uint64_t newVersion() const { return getU64(16); }
    uint32_t recordsCrc() const { return getU32(24); }
    void setRefVersion(uint64_t version) { putU64(8, version); }
    void setNewVersion(uint64_t version) { putU64(16, version); }
    void setRecordsCrc(uint32_t crc) { putU32(24, crc); }
};

} // namespace DedupEngine

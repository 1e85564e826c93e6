#pragma once

#include <cstdint>
#include <string>

namespace DedupEngine {

// One 128 KiB block of the read cache: a numbered slot of a data file (128 KiB
// each), the block's image offset and which version it belongs to.
struct CacheMeta {
    enum VersionStatus : uint32_t {
        STATUS_FREE = 0,
        STATUS_NEW_VERSION = 1,
        STATUS_REF_VERSION = 2,
    };

    uint32_t data_idx = 0;
    uint32_t data_crc = 0;
    uint64_t offset = 0;
    VersionStatus status = STATUS_FREE;

    // 0 when free; the offset for the new version, offset + 1 for the reference
    // version, so both copies of one block have keys of their own.
    uint64_t getKey() const;

    // Part of the slot into memory; false when the slot cannot be read whole or
    // (with checkCrc) no longer matches data_crc.
    bool readData(const std::string &path, uint64_t shift, char *buffer, uint64_t size,
                  bool checkCrc) const;
    // The whole slot into `slot` (CACHE_DATA_SIZE bytes), as readData.
    bool readSlot(const std::string &path, char *slot, bool checkCrc) const;
    // Part of the slot as the file holds it now, unchecked; false when it
    // cannot be read whole.
    bool readPiece(const std::string &path, uint64_t shift, char *buffer, uint64_t size) const;
    void writeData(const std::string &path, uint64_t shift, const char *buffer, uint64_t size,
                   bool updateCrc);
};

} // namespace DedupEngine

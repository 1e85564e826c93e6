/*
 * Moves a cached block between its numbered 128 KiB slot in a data file and memory, and keeps
 * CacheMetaLRU's entries consistent with their keys. Slot i starts at byte i * 131072, and
 * data_crc is the CRC-32 of the whole slot, so any read that checks it loads the full slot even
 * when only a piece is wanted. CacheMetaLRU refuses free, duplicate or excess entries, and it
 * returns removed slots cleared to free with their slot number kept for reuse.
 */
#include "backup_buffer/cache_meta.h"

#include "backup_buffer/cache_meta_lru.h"
#include "backup_buffer/dedup_error.h"
#include "backup_buffer/scoped_fd.h"
#include "core/lib/crc32/crc32.h"
#include "core/lib/log/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

namespace DedupEngine {

// Block starts are multiples of 131072, so offset + 1 never equals another block's new-version
// key: block 262144 has keys 262144 and 262145.
uint64_t CacheMeta::getKey() const {
    switch (status) {
    case STATUS_FREE:
        return 0;
    case STATUS_NEW_VERSION:
        return offset;
    case STATUS_REF_VERSION:
        return offset + 1;
    }
    // Reached only for a status value outside the enum, such as one cast from a loaded record.
    DEDUP_THROW(Exception, "bug: unknown version status: %d", static_cast<int>(status));
}

namespace {

void checkSlotRange(uint64_t shift, uint64_t size) {
    if (shift + size > CACHE_DATA_SIZE) {
        DEDUP_THROW(InvalidArgument, "CacheMeta readData out of range: shift[%llu], size[%llu]",
                    static_cast<unsigned long long>(shift), static_cast<unsigned long long>(size));
    }
}

// Slot 3 at shift 4096 gives 3 * 131072 + 4096 = 397312.
long long slotPosition(uint32_t index, uint64_t shift) {
    return static_cast<long long>(index) * static_cast<long long>(CACHE_DATA_SIZE) +
           static_cast<long long>(shift);
}

} // namespace

bool CacheMeta::readData(const std::string &path, uint64_t shift, char *buffer, uint64_t size,
                         bool checkCrc) const {
    if (status == STATUS_FREE || ::access(path.c_str(), F_OK) != 0) {
        return false;
    }
    checkSlotRange(shift, size);
    // The whole slot is read so the CRC can cover it, and then only the requested part is copied
    // out.
    std::vector<char> slot(CACHE_DATA_SIZE, '\0');
    if (!readSlot(path, slot.data(), checkCrc)) {
        return false;
    }
    std::copy(slot.begin() + static_cast<std::ptrdiff_t>(shift),
              slot.begin() + static_cast<std::ptrdiff_t>(shift + size), buffer);
    return true;
}

bool CacheMeta::readSlot(const std::string &path, char *slot, bool checkCrc) const {
    if (status == STATUS_FREE) {
        return false;
    }
    size_t got = 0;
    try {
        ScopedFd file(path, O_RDONLY, 0600);
        // Open or read errors are logged and count as a miss rather than an exception.
        got = file.pread(slot, CACHE_DATA_SIZE, slotPosition(data_idx, 0));
    } catch (const std::exception &error) {
        VANE_LOG(ERROR, "default_component", "CacheMeta readData catch error [%s]", error.what());
        return false;
    }
    // A short read means the file ends inside this slot.
    if (got < CACHE_DATA_SIZE) {
        return false;
    }
    if (checkCrc && crc32(0, slot, CACHE_DATA_SIZE) != data_crc) {
        VANE_LOG(ERROR, "default_component", "CacheMeta readData check crc fail");
        return false;
    }
    return true;
}

bool CacheMeta::readPiece(const std::string &path, uint64_t shift, char *buffer,
                          uint64_t size) const {
    if (status == STATUS_FREE) {
        return false;
    }
    checkSlotRange(shift, size);
    try {
        ScopedFd file(path, O_RDONLY, 0600);
        // No CRC check here; the caller compares the bytes with a copy it checked before.
        return file.pread(buffer, size, slotPosition(data_idx, shift)) == size;
    } catch (const std::exception &) {
        return false;
    }
}

void CacheMeta::writeData(const std::string &path, uint64_t shift, const char *buffer,
                          uint64_t size, bool updateCrc) {
    if (status == STATUS_FREE) {
        return;
    }
    if (shift + size > CACHE_DATA_SIZE) {
        DEDUP_THROW(InvalidArgument, "CacheMeta writeData out of range: shift[%llu], size[%llu]",
                    static_cast<unsigned long long>(shift), static_cast<unsigned long long>(size));
    }
    // Cached image data is the user's disk content: owner only.
    ScopedFd file(path, O_WRONLY | O_CREAT, 0600);
    const long long slotStart =
        static_cast<long long>(data_idx) * static_cast<long long>(CACHE_DATA_SIZE);
    file.pwrite(buffer, size, slotStart + static_cast<long long>(shift));
    if (!updateCrc) {
        return;
    }
    // A full-slot write gets its CRC from the buffer; a partial one reads the slot back and hashes
    // all 131072 bytes, throwing if the file is shorter than the slot's end.
    if (size == CACHE_DATA_SIZE) {
        data_crc = crc32(0, buffer, size);
        return;
    }
    std::vector<char> slot(CACHE_DATA_SIZE, '\0');
    ScopedFd reader(path, O_RDONLY, 0600);
    if (reader.pread(slot.data(), slot.size(), slotStart) < CACHE_DATA_SIZE) {
        DEDUP_THROW(Exception, "CacheMeta writeData read failed fot crc update");
    }
    data_crc = crc32(0, slot.data(), slot.size());
}

CacheMeta *CacheMetaLRU::get(uint64_t key, bool touch) {
    // With touch the lookup goes through LRUCache::get; without it, through peek, which update
    // uses to patch a block.
    return touch ? LRUCache::get(key) : peek(key);
}

CacheMeta &CacheMetaLRU::add(std::unique_ptr<CacheMeta> meta) {
    if (!meta || meta->status == CacheMeta::STATUS_FREE) {
        DEDUP_THROW(InvalidArgument, "add failed: meta is null or not set");
    }
    const uint64_t key = meta->getKey();
    // Duplicate keys throw, and so does a 16385th entry.
    if (has(key)) {
        DEDUP_THROW(InvalidArgument, "key: llu is already set");
    }
    if (size() >= CACHE_DATA_COUNT) {
        DEDUP_THROW(Exception, "cache is full, max size[%llu] _lru.size()[%llu], ",
                    static_cast<unsigned long long>(CACHE_DATA_COUNT),
                    static_cast<unsigned long long>(size()));
    }
    return append(key, std::move(meta));
}

std::unique_ptr<CacheMeta> CacheMetaLRU::unset(uint64_t key) {
    std::unique_ptr<CacheMeta> meta = take(key);
    if (!meta) {
        DEDUP_THROW(InvalidArgument, "unset meta not found");
    }
    // data_idx is kept so the slot can be reused at the same place in the data file.
    meta->data_crc = 0;
    meta->offset = 0;
    meta->status = CacheMeta::STATUS_FREE;
    return meta;
}

std::unique_ptr<CacheMeta> CacheMetaLRU::pop() {
    if (empty()) {
        DEDUP_THROW(Exception, "failed to pop from empty lru");
    }
    return take(front().first);
}

} // namespace DedupEngine

/*
 * Implements the bit-per-block map. `initialize` copies the bytes, AND and OR merge two maps byte
 * by byte up to the longer length, and `isIntervalMeaningful` turns a byte range into block bits.
 * When it cannot tell (no block size, or a range past the map's end), `isIntervalMeaningful`
 * answers "marked". `resizeBlockSize` builds the new map by asking `isIntervalMeaningful` about
 * each new block against the old map, so it inherits that rule. The only state is the byte vector
 * and the block size: `initialize` and `resizeBlockSize` refuse size 0, but a default-built map
 * starts with it.
 */
#include "platform/bitmap/bitmap_context.h"

#include "core/lib/log/logger.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>

namespace {

const char kComponent[] = "bitmap_context";

// Bits set in a byte, for the share of marked blocks.
int bitsSet(unsigned char byte) {
    int count = 0;
    // Each pass clears the lowest set bit, so the loop runs once per set bit: 0x0A becomes 0x08,
    // then 0, counting 2.
    for (; byte != 0; byte &= static_cast<unsigned char>(byte - 1)) {
        ++count;
    }
    return count;
}

// Mask of bits [from, to] of one byte (0 <= from <= to <= 7).
unsigned char bitRange(unsigned from, unsigned to) {
    // The right shift keeps bits up to `to` and the left shift keeps bits from `from`; for from 2,
    // to 5: 0x3F & 0x3FC gives 0x3C.
    return static_cast<unsigned char>((0xFFu >> (7 - to)) & (0xFFu << from));
}

} // namespace

int BitmapContext::initialize(const unsigned char *bytes, size_t length, uint64_t blockSize) {
    if (blockSize == 0) {
        VANE_LOG(ERROR, kComponent, "Refused a bitmap with block size 0");
        return -1;
    }
    // As an empty range, a null pointer just empties the map.
    if (bytes == nullptr) {
        length = 0;
    }
    m_bitmap.assign(bytes, bytes + length);
    m_block_size = blockSize;
    return 0;
}

const unsigned char *BitmapContext::getBitmap() const {
    return m_bitmap.empty() ? nullptr : m_bitmap.data();
}

void BitmapContext::andBitmap(const BitmapContext &other) {
    const size_t mine = m_bitmap.size();
    // `mine` is taken before the insert, so the loop below combines only the original bytes:
    // {0x3C} AND {0x0F, 0xF0} grows to {0x3C, 0xF0}, then byte 0 becomes 0x0C.
    if (other.m_bitmap.size() > mine) {
        // This map ends first: its missing bytes are all ones, so the other
        // map's bytes pass through.
        m_bitmap.insert(m_bitmap.end(), other.m_bitmap.begin() + static_cast<long>(mine),
                        other.m_bitmap.end());
    }
    const size_t common = std::min(mine, other.m_bitmap.size());
    for (size_t i = 0; i < common; ++i) {
        m_bitmap[i] &= other.m_bitmap[i];
    }
}

void BitmapContext::orBitmap(const BitmapContext &other) {
    const size_t mine = m_bitmap.size();
    // The tail copied from the longer map is already the OR result, since missing bytes count as
    // 0.
    if (other.m_bitmap.size() > mine) {
        m_bitmap.insert(m_bitmap.end(), other.m_bitmap.begin() + static_cast<long>(mine),
                        other.m_bitmap.end());
    }
    const size_t common = std::min(mine, other.m_bitmap.size());
    for (size_t i = 0; i < common; ++i) {
        m_bitmap[i] |= other.m_bitmap[i];
    }
}

bool BitmapContext::isIntervalMeaningful(uint64_t offset, uint64_t length) const {
    if (length == 0) {
        return false;
    }
    if (m_block_size == 0) {
        VANE_LOG(ERROR, kComponent, "Bitmap without a block size asked for %llu %llu",
                 static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length));
        return true;
    }
    const uint64_t maxOffset = std::numeric_limits<uint64_t>::max();
    // Saturates the range's last byte at the 64-bit maximum rather than wrapping, so a range
    // running off the top lands past the map's end and counts as marked.
    const uint64_t lastByte = length - 1 > maxOffset - offset ? maxOffset : offset + length - 1;
    const uint64_t first = offset / m_block_size;
    const uint64_t last = lastByte / m_block_size;
    // With block size 4096 and 3 bytes (blocks 0 to 23), offset 21 * 4096 with length 3 * 4096 + 1
    // reaches block 24, which is in byte 3, past the end.
    if (last / 8 >= m_bitmap.size()) {
        VANE_LOG(INFO, kComponent,
                 "request block %llu %llu is greater than that in bitmap (length %zu)",
                 static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length),
                 m_bitmap.size());
        return true;
    }
    const uint64_t firstByte = first / 8;
    const uint64_t endByte = last / 8;
    // Within one byte only bits first to last matter: offset 0 with length 3 * 4096 + 1 covers
    // blocks 0 to 3, giving mask 0x0F.
    if (firstByte == endByte) {
        return (m_bitmap[firstByte] & bitRange(first % 8, last % 8)) != 0;
    }
    // Across bytes, only the first byte's high bits and the last byte's low bits belong to the
    // range; any whole bytes between them are checked after.
    if ((m_bitmap[firstByte] & bitRange(first % 8, 7)) != 0 ||
        (m_bitmap[endByte] & bitRange(0, last % 8)) != 0) {
        return true;
    }
    for (uint64_t i = firstByte + 1; i < endByte; ++i) {
        if (m_bitmap[i] != 0) {
            return true;
        }
    }
    return false;
}

int BitmapContext::resizeBlockSize(uint64_t newBlockSize) {
    // An old map with bytes but no block size cannot be placed; an empty one can, and only takes
    // the new size.
    if (newBlockSize == 0 || (m_block_size == 0 && !m_bitmap.empty())) {
        VANE_LOG(ERROR, kComponent, "Cannot convert a bitmap from block size %llu to %llu",
                 static_cast<unsigned long long>(m_block_size),
                 static_cast<unsigned long long>(newBlockSize));
        return -1;
    }
    // The covered size can exceed 64 bits for a large map of large blocks.
    const unsigned __int128 covered =
        static_cast<unsigned __int128>(m_bitmap.size()) * m_block_size;
    // The new byte count is ceil(old bytes * old size / new size), since the 8 bits per byte
    // cancel: 1 byte at 4096 converted to 8192 gives ceil(4096 / 8192) = 1 byte.
    const unsigned __int128 newLength = (covered + newBlockSize - 1) / newBlockSize;
    if (newLength > std::numeric_limits<size_t>::max() / 8) {
        VANE_LOG(ERROR, kComponent, "Bitmap too large for block size %llu",
                 static_cast<unsigned long long>(newBlockSize));
        return -1;
    }
    // Built apart because `isIntervalMeaningful` reads `m_bitmap` and `m_block_size`, which must
    // stay the old ones until the swap.
    std::vector<unsigned char> converted(static_cast<size_t>(newLength), 0);
    for (size_t i = 0; i < converted.size(); ++i) {
        for (unsigned k = 0; k < 8; ++k) {
            const uint64_t block = static_cast<uint64_t>(i) * 8 + k;
            // A block whose offset would overflow is asked about at the maximum offset, which
            // lands past the end and is marked.
            const uint64_t offset = block > std::numeric_limits<uint64_t>::max() / newBlockSize
                                        ? std::numeric_limits<uint64_t>::max()
                                        : block * newBlockSize;
            // One old-map query per new bit. A new block reaching past the old end is marked, so
            // {0x01} at 4096 converted to 8192 gives 0xF1.
            if (isIntervalMeaningful(offset, newBlockSize)) {
                converted[i] = static_cast<unsigned char>(converted[i] | (1u << k));
            }
        }
    }
    m_bitmap.swap(converted);
    m_block_size = newBlockSize;
    return 0;
}

double BitmapContext::getMeaningfulPercentage() const {
    if (m_bitmap.empty()) {
        // An empty map says nothing, so it is treated as all marked, like ranges past the end.
        return 1.0;
    }
    uint64_t set = 0;
    for (unsigned char byte : m_bitmap) {
        set += static_cast<uint64_t>(bitsSet(byte));
    }
    // {0x01, 0x80, 0x11, 0x00} has 4 of 32 bits set, giving 0.125.
    return static_cast<double>(set) / (static_cast<double>(m_bitmap.size()) * 8.0);
}

int BitmapContext::dumpToFile(const std::string &path) const {
    // Mode "w" empties an existing file, so a shorter map leaves no older bytes behind.
    FILE *file = std::fopen(path.c_str(), "wbe");
    if (file == nullptr) {
        VANE_LOG(ERROR, kComponent, "Failed to open file '%s', %d", path.c_str(), errno);
        return -1;
    }
    const bool written = std::fwrite(m_bitmap.data(), 1, m_bitmap.size(), file) == m_bitmap.size();
    // Saved before `fclose`, which can change errno; a close failure after a full write logs the
    // close's own errno instead.
    const int writeError = errno;
    if (std::fclose(file) != 0 || !written) {
        // A cut-off map would be read back as a different map: leave none.
        VANE_LOG(ERROR, kComponent, "Failed to write file '%s', %d", path.c_str(),
                 written ? errno : writeError);
        std::remove(path.c_str());
        return -1;
    }
    return 0;
}

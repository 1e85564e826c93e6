#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A bit-per-block map of a disk or volume range: bit i (bit i % 8 of byte
// i / 8, least significant first) covers bytes [i * blockSize, (i + 1) *
// blockSize) of the range and says whether that block holds data of interest
// (used, changed, excluded). One thread at a time.
class BitmapContext {
public:
    BitmapContext() = default;
    virtual ~BitmapContext() = default;
    BitmapContext(const BitmapContext &) = default;
    BitmapContext &operator=(const BitmapContext &) = default;

    // Takes a copy of the bytes and the block size. A block size of 0 would
    // make every later range question meaningless: it is refused with -1 and
    // the map stays as it was.
    int initialize(const unsigned char *bytes, size_t length, uint64_t blockSize);

    // Null for an empty map.
    const unsigned char *getBitmap() const;
    size_t getBitmapLength() const { return m_bitmap.size(); }
    uint64_t getBlockSize() const { return m_block_size; }

    // Byte-wise AND / OR with another map of the same block size (the caller
    // converts first; sizes are not compared). The result is as long as the
    // longer map; missing bytes count as 0xFF for AND and 0 for OR.
    void andBitmap(const BitmapContext &other);
    void orBitmap(const BitmapContext &other);

    // Re-expresses the map in blocks of another size: a new block is marked
    // when any old block it overlaps is marked, or when it reaches past the old
    // map's end. -1, map unchanged, when either block size is 0.
    int resizeBlockSize(uint64_t newBlockSize);

    // Whether any block touched by the byte range is marked. A range reaching
    // past the map's end counts as marked (we cannot tell, so we keep it); an
    // empty range touches no block.
    bool isIntervalMeaningful(uint64_t offset, uint64_t length) const;

    // Share of set bits, 0 to 1; 1.0 for an empty map.
    double getMeaningfulPercentage() const;

    // Writes the bytes to the file (created or emptied); 0 or -1.
    int dumpToFile(const std::string &path) const;

private:
    std::vector<unsigned char> m_bitmap;
    uint64_t m_block_size = 0;
};

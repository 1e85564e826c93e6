/*
 * Computes the reflected CRC-32 with polynomial 0xEDB88320 in several interchangeable ways, from
 * one bit at a time up to sixteen bytes per step. Every public variant inverts the incoming CRC,
 * runs its core over the bytes and inverts the result, so a previous result can be passed back in
 * to continue over a further piece. All lookup tables are built at compile time from row 0, the
 * 256-entry byte table. The block variants consume whole blocks with slice8 or slice16 and hand
 * the remaining tail to the byte loop, which works on the same un-inverted state.
 */
#include "core/lib/crc32/crc32.h"

#include <cstring>

namespace {

constexpr uint32_t Polynomial = 0xEDB88320u;

struct Tables {
    // rows[k][n] is the CRC change caused by byte n followed by k zero bytes; row 0 is the
    // ordinary byte table, and slicing uses row k for the byte that has k more bytes after it in
    // its block.
    uint32_t rows[16][256];
};

constexpr Tables makeTables() {
    Tables t{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t crc = n;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ ((crc & 1u) != 0 ? Polynomial : 0u);
        }
        t.rows[0][n] = crc;
    }
    for (int k = 1; k < 16; ++k) {
        for (uint32_t n = 0; n < 256; ++n) {
            const uint32_t prev = t.rows[k - 1][n];
            // Row k is row k-1 pushed through one more zero byte, which is a byte step with a zero
            // input byte: shift by 8 and look up the low byte in row 0.
            t.rows[k][n] = (prev >> 8) ^ t.rows[0][prev & 0xFFu];
        }
    }
    return t;
}

// Computed by the compiler: no set-up on any call.
constexpr Tables Crc32Tables = makeTables();
constexpr const uint32_t (&Crc32Lookup)[16][256] = Crc32Tables.rows;

struct HalfByteTable {
    uint32_t entries[16];
};

constexpr HalfByteTable makeHalfByte() {
    HalfByteTable t{};
    for (uint32_t n = 0; n < 16; ++n) {
        // Entry n is the effect of four bit steps on nibble n: the low four bits of 16*n are zero,
        // so the first four of row 0's eight steps only shift, leaving four real steps; e.g. n=1
        // takes row 0 entry 16.
        t.entries[n] = Crc32Tables.rows[0][16 * n];
    }
    return t;
}

constexpr HalfByteTable Crc32HalfByte = makeHalfByte();
constexpr const uint32_t (&Crc32Lookup16)[16] = Crc32HalfByte.entries;

// The byte-step value of each single bit, for the variant built from masks.
struct BitTable {
    uint32_t entries[8];
};

constexpr BitTable makeBitValues() {
    BitTable t{};
    for (int bit = 0; bit < 8; ++bit) {
        // The byte step is linear over XOR, so the table value of any byte is the XOR of these
        // entries for its set bits.
        t.entries[bit] = Crc32Tables.rows[0][1u << bit];
    }
    return t;
}

constexpr BitTable BitValues = makeBitValues();

inline uint32_t loadLittle32(const uint8_t *p) {
    uint32_t value;
    // memcpy allows unaligned addresses; on big-endian hosts the swap puts p[0] in the low bits,
    // so the result is the little-endian reading the slicing code expects.
    std::memcpy(&value, p, sizeof(value));
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    value = __builtin_bswap32(value);
#endif
    return value;
}

inline uint32_t byteStep(uint32_t crc, uint8_t byte) {
    return (crc >> 8) ^ Crc32Lookup[0][(crc ^ byte) & 0xFFu];
}

inline uint32_t bytewise(uint32_t crc, const uint8_t *p, size_t length) {
    while (length-- != 0) {
        crc = byteStep(crc, *p++);
    }
    return crc;
}

inline uint32_t slice8(uint32_t crc, const uint8_t *p) {
    // The running CRC meets only the first four bytes, as it would in the byte loop. The low byte
    // of one is p[0], with seven bytes after it, so it uses row 7; the top byte of two is p[7] and
    // uses row 0.
    const uint32_t one = loadLittle32(p) ^ crc;
    const uint32_t two = loadLittle32(p + 4);
    return Crc32Lookup[0][(two >> 24) & 0xFF] ^ Crc32Lookup[1][(two >> 16) & 0xFF] ^
           Crc32Lookup[2][(two >> 8) & 0xFF] ^ Crc32Lookup[3][two & 0xFF] ^
           Crc32Lookup[4][(one >> 24) & 0xFF] ^ Crc32Lookup[5][(one >> 16) & 0xFF] ^
           Crc32Lookup[6][(one >> 8) & 0xFF] ^ Crc32Lookup[7][one & 0xFF];
}

inline uint32_t slice16(uint32_t crc, const uint8_t *p) {
    const uint32_t one = loadLittle32(p) ^ crc;
    const uint32_t two = loadLittle32(p + 4);
    const uint32_t three = loadLittle32(p + 8);
    const uint32_t four = loadLittle32(p + 12);
    return Crc32Lookup[0][(four >> 24) & 0xFF] ^ Crc32Lookup[1][(four >> 16) & 0xFF] ^
           Crc32Lookup[2][(four >> 8) & 0xFF] ^ Crc32Lookup[3][four & 0xFF] ^
           Crc32Lookup[4][(three >> 24) & 0xFF] ^ Crc32Lookup[5][(three >> 16) & 0xFF] ^
           Crc32Lookup[6][(three >> 8) & 0xFF] ^ Crc32Lookup[7][three & 0xFF] ^
           Crc32Lookup[8][(two >> 24) & 0xFF] ^ Crc32Lookup[9][(two >> 16) & 0xFF] ^
           Crc32Lookup[10][(two >> 8) & 0xFF] ^ Crc32Lookup[11][two & 0xFF] ^
           Crc32Lookup[12][(one >> 24) & 0xFF] ^ Crc32Lookup[13][(one >> 16) & 0xFF] ^
           Crc32Lookup[14][(one >> 8) & 0xFF] ^ Crc32Lookup[15][one & 0xFF];
}

} // namespace

uint32_t crc32(uint32_t previousCrc32, const void *data, uint64_t length) {
    // Delegates to slicing-by-16 with the argument order changed; the 64-bit length is narrowed to
    // size_t.
    return crc32_16bytes(data, static_cast<size_t>(length), previousCrc32);
}

uint32_t crc32_bitwise(const void *data, size_t length, uint32_t previousCrc32) {
    uint32_t crc = ~previousCrc32;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    while (length-- != 0) {
        crc ^= *p++;
        for (int bit = 0; bit < 8; ++bit) {
            // -(crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial
            // is folded in without a branch.
            crc = (crc >> 1) ^ (-static_cast<int32_t>(crc & 1u) & Polynomial);
        }
    }
    return ~crc;
}

uint32_t crc32_halfbyte(const void *data, size_t length, uint32_t previousCrc32) {
    uint32_t crc = ~previousCrc32;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    while (length-- != 0) {
        crc = Crc32Lookup16[(crc ^ *p) & 0x0F] ^ (crc >> 4);
        crc = Crc32Lookup16[(crc ^ (*p >> 4)) & 0x0F] ^ (crc >> 4);
        ++p;
    }
    return ~crc;
}

uint32_t crc32_1byte(const void *data, size_t length, uint32_t previousCrc32) {
    return ~bytewise(~previousCrc32, static_cast<const uint8_t *>(data), length);
}

uint32_t crc32_1byte_tableless(const void *data, size_t length, uint32_t previousCrc32) {
    uint32_t crc = ~previousCrc32;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    while (length-- != 0) {
        // The eight bit steps folded into one expression over the byte.
        const uint32_t s = (crc ^ *p++) & 0xFFu;
        const uint32_t low = (s ^ (s << 6)) & 0xFFu;
        const uint32_t a = low * ((1u << 23) + (1u << 14) + (1u << 2));
        crc = (crc >> 8) ^ (low * ((1u << 24) + (1u << 16) + (1u << 8))) ^ a ^ (a >> 1) ^
              (low * ((1u << 20) + (1u << 12))) ^ (low << 19) ^ (low << 17) ^ (low >> 2);
    }
    return ~crc;
}

uint32_t crc32_1byte_tableless2(const void *data, size_t length, uint32_t previousCrc32) {
    uint32_t crc = ~previousCrc32;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    while (length-- != 0) {
        const uint32_t x = (crc ^ *p++) & 0xFFu;
        uint32_t step = 0;
        for (int bit = 0; bit < 8; ++bit) {
            // 0u minus a bit gives all ones for a set bit, so the entry of each set bit of x is
            // XORed in without a branch; the total equals row 0 entry x.
            step ^= (0u - ((x >> bit) & 1u)) & BitValues.entries[bit];
        }
        crc = (crc >> 8) ^ step;
    }
    return ~crc;
}

uint32_t crc32_8bytes(const void *data, size_t length, uint32_t previousCrc32) {
    uint32_t crc = ~previousCrc32;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    for (; length >= 8; length -= 8, p += 8) {
        crc = slice8(crc, p);
    }
    return ~bytewise(crc, p, length);
}

uint32_t crc32_4x8bytes(const void *data, size_t length, uint32_t previousCrc32) {
    uint32_t crc = ~previousCrc32;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    // Four consecutive slice8 calls per 32 bytes; e.g. length 70 runs two iterations and leaves
    // six bytes for the byte loop.
    for (; length >= 32; length -= 32, p += 32) {
        crc = slice8(crc, p);
        crc = slice8(crc, p + 8);
        crc = slice8(crc, p + 16);
        crc = slice8(crc, p + 24);
    }
    return ~bytewise(crc, p, length);
}

uint32_t crc32_16bytes(const void *data, size_t length, uint32_t previousCrc32) {
    uint32_t crc = ~previousCrc32;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    // Four slice16 calls per 64 bytes; e.g. length 130 runs two iterations and leaves two bytes.
    for (; length >= 64; length -= 64, p += 64) {
        crc = slice16(crc, p);
        crc = slice16(crc, p + 16);
        crc = slice16(crc, p + 32);
        crc = slice16(crc, p + 48);
    }
    return ~bytewise(crc, p, length);
}

uint32_t crc32_16bytes_prefetch(const void *data, size_t length, uint32_t previousCrc32,
                                size_t prefetchAhead) {
    uint32_t crc = ~previousCrc32;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    // The loop requires prefetchAhead bytes beyond the block, so the prefetched address stays
    // inside the buffer; with the default 256, a buffer shorter than 320 bytes goes entirely
    // through the byte loop, and prefetchAhead 0 behaves like crc32_16bytes.
    for (; length >= prefetchAhead + 64; length -= 64, p += 64) {
        __builtin_prefetch(p + prefetchAhead);
        crc = slice16(crc, p);
        crc = slice16(crc, p + 16);
        crc = slice16(crc, p + 32);
        crc = slice16(crc, p + 48);
    }
    return ~bytewise(crc, p, length);
}

/*
 * Checks the CRC-32 functions against published check values, confirms that chaining pieces
 * through the previous-CRC argument equals one pass over the whole, and confirms that every
 * variant gives the same value as crc32() across lengths around each block size.
 */
#include "core/lib/crc32/crc32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

namespace {

std::vector<uint8_t> pattern(size_t length) {
    std::vector<uint8_t> bytes(length);
    uint32_t state = 0x12345678u;
    for (uint8_t &b : bytes) {
        state = state * 1103515245u + 12345u;
        // Takes the high bits of a linear congruential state, giving a repeatable byte pattern.
        b = static_cast<uint8_t>(state >> 23);
    }
    return bytes;
}

} // namespace

TEST(Crc32, StandardCheckValueAndEmptyInput) {
    const char *digits = "123456789";
    EXPECT_EQ(crc32(0, digits, 9), 0xCBF43926u);
    EXPECT_EQ(crc32(0, "", 0), 0u);
    // A zero length leaves any previous value unchanged, since the two inversions cancel.
    EXPECT_EQ(crc32(0xDEADBEEFu, digits, 0), 0xDEADBEEFu);
    EXPECT_EQ(crc32(0, "The quick brown fox jumps over the lazy dog", 43), 0x414FA339u);
}

TEST(Crc32, ChainedPiecesEqualTheWhole) {
    const std::vector<uint8_t> data = pattern(200);
    const uint32_t whole = crc32(0, data.data(), data.size());
    // cut runs to data.size() inclusive, so both an empty first piece and an empty second piece
    // are covered.
    for (size_t cut = 0; cut <= data.size(); ++cut) {
        const uint32_t first = crc32(0, data.data(), cut);
        EXPECT_EQ(crc32(first, data.data() + cut, data.size() - cut), whole) << cut;
    }
}

TEST(Crc32, EveryVariantAgreesAcrossBlockSizes) {
    using Variant = std::function<uint32_t(const void *, size_t, uint32_t)>;
    const std::pair<const char *, Variant> variants[] = {
        {"bitwise", crc32_bitwise},
        {"halfbyte", crc32_halfbyte},
        {"1byte", crc32_1byte},
        {"1byte_tableless", crc32_1byte_tableless},
        {"1byte_tableless2", crc32_1byte_tableless2},
        {"8bytes", crc32_8bytes},
        {"4x8bytes", crc32_4x8bytes},
        {"16bytes", crc32_16bytes},
        {"16bytes_prefetch 0",
         [](const void *d, size_t n, uint32_t c) { return crc32_16bytes_prefetch(d, n, c, 0); }},
        {"16bytes_prefetch 256",
         [](const void *d, size_t n, uint32_t c) { return crc32_16bytes_prefetch(d, n, c, 256); }},
    };
    const std::vector<uint8_t> data = pattern(1024 + 1);
    // Lengths sit on both sides of the 8, 32 and 64 byte blocks and of 320, where the default
    // prefetch variant starts its block loop; the nonzero seed exercises the previous-CRC path.
    for (size_t length : {0, 1, 7, 8, 9, 31, 32, 33, 63, 64, 65, 127, 128, 319, 320, 321, 1024}) {
        // Offset by one byte, so the block loads are unaligned.
        const uint8_t *start = data.data() + 1;
        const uint32_t expected = crc32(0x5A5A5A5Au, start, length);
        EXPECT_EQ(crc32_bitwise(start, length, 0x5A5A5A5Au), expected) << length;
        for (const auto &variant : variants) {
            EXPECT_EQ(variant.second(start, length, 0x5A5A5A5Au), expected)
                << variant.first << " length " << length;
        }
    }
}

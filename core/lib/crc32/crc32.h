#pragma once

#include <cstddef>
#include <cstdint>

// CRC-32 as used by zlib, PNG and Ethernet (reflected polynomial 0xEDB88320).
// Pass the previous result to continue over a further piece; start with 0.
uint32_t crc32(uint32_t previousCrc32, const void *data, uint64_t length);

// Interchangeable ways to compute the same value; crc32() uses slicing-by-16.
uint32_t crc32_bitwise(const void *data, size_t length, uint32_t previousCrc32 = 0);
uint32_t crc32_halfbyte(const void *data, size_t length, uint32_t previousCrc32 = 0);
uint32_t crc32_1byte(const void *data, size_t length, uint32_t previousCrc32 = 0);
uint32_t crc32_1byte_tableless(const void *data, size_t length, uint32_t previousCrc32 = 0);
uint32_t crc32_1byte_tableless2(const void *data, size_t length, uint32_t previousCrc32 = 0);
uint32_t crc32_8bytes(const void *data, size_t length, uint32_t previousCrc32 = 0);
uint32_t crc32_4x8bytes(const void *data, size_t length, uint32_t previousCrc32 = 0);
uint32_t crc32_16bytes(const void *data, size_t length, uint32_t previousCrc32 = 0);
uint32_t crc32_16bytes_prefetch(const void *data, size_t length, uint32_t previousCrc32 = 0,
                                size_t prefetchAhead = 256);

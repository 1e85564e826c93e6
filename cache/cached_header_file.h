#pragma once

#include "cache/cached_file.h"

#include <cstdint>

// One record of a header file: a segment of the image, where its bytes lie in
// the data file and what kind of segment it is. Stored as these 40 bytes, in
// the machine's byte order, records back to back.
struct CachedSegmentHeader {
    static constexpr uint64_t kUsed = 1;
    static constexpr uint64_t kChanged = 2;
    static constexpr uint64_t kCompressed = 4;
    static constexpr uint64_t kIntervalCbt = 8;

    uint64_t offset = 0;
    uint64_t length = 0;
    // Both 0 for a segment without data.
    uint64_t data_position = 0;
    uint64_t data_length = 0;
    uint64_t flags = 0;
};
static_assert(sizeof(CachedSegmentHeader) == 40, "a header record is 40 bytes");

// The header file of a cached image: segment records appended one by one.
class CachedHeaderFile : public CachedFile {
public:
    int writeHeader(const CachedSegmentHeader &header);

protected:
    const char *kind() const override { return "header"; }
};

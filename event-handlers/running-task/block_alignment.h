#pragma once

#include <cstdint>
#include <utility>
#include <vector>

class PObject;

// Ranges cut at, and joined on, 4096-byte boundaries. Segments are PObject
// maps with "offset", "length", "used", "changed" and, when they carry data,
// "buffer".
class BlockAlignment {
public:
    // first becomes first followed by second: its length the sum, its flags
    // the union (a used, unchanged block and a changed, unused one make a
    // used, unchanged block), its buffer both buffers (zeros for a side
    // without one). 0; -1 when first does not start on a boundary or second
    // does not follow it directly, or memory runs out (first then unchanged).
    static int mergeBlocks(PObject &first, PObject &second);
    // An unaligned head up to the next boundary, an aligned body of whole
    // 4096-byte units and a shorter tail, as (offset, length) pairs.
    static std::vector<std::pair<uint64_t, uint64_t>> splitRange(uint64_t offset, uint64_t length);
};

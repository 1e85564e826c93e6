/*
 * Cuts byte ranges at 4096-byte boundaries and joins two adjacent segment maps into one.
 * splitRange walks a range and emits an unaligned head, then a body of whole blocks, then a short
 * tail. mergeBlocks requires the first segment to start on a boundary and the second to follow it
 * directly. It combines the flags of both, and when either carries data it builds one zero-padded
 * buffer that the first segment adopts. Nothing is shared between calls.
 */
#include "event-handlers/running-task/block_alignment.h"

#include "core/lib/log/logger.h"
#include "lib/protocol/pobject.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

const char kComponent[] = "default_component";
constexpr uint64_t kBlock = 4096;

// A missing key reads as false, so a segment without "used" or "changed" counts as neither.
bool flag(const PObject &segment, const char *key) {
    return segment.hasMember(key) && segment[key].asBool();
}

} // namespace

std::vector<std::pair<uint64_t, uint64_t>> BlockAlignment::splitRange(uint64_t offset,
                                                                      uint64_t length) {
    std::vector<std::pair<uint64_t, uint64_t>> pieces;
    // A zero length returns an empty vector.
    while (length != 0) {
        uint64_t piece = 0;
        // Example: offset 1000, length 10000 gives a head of 3096 bytes up to 4096. The aligned
        // pass then takes 4096 of the remaining 6904, and the last 2808 bytes fit in one block, so
        // the pieces are (1000,3096), (4096,4096), (8192,2808).
        if (offset % kBlock != 0) {
            piece = std::min(length, kBlock - offset % kBlock);
        } else {
            // A remainder of one block or less is taken whole as the tail. A longer one is trimmed
            // to whole blocks, and the leftover becomes the next pass's tail.
            piece = length <= kBlock ? length : length - length % kBlock;
        }
        pieces.emplace_back(offset, piece);
        offset += piece;
        length -= piece;
    }
    return pieces;
}

int BlockAlignment::mergeBlocks(PObject &first, PObject &second) {
    const uint64_t firstOffset = first["offset"].asUInt64();
    const uint64_t firstLength = first["length"].asUInt64();
    const uint64_t secondOffset = second["offset"].asUInt64();
    const uint64_t secondLength = second["length"].asUInt64();
    if (firstOffset % kBlock != 0) {
        VANE_LOG(ERROR, kComponent, "lblock offset unaligned: %s", first.toString().c_str());
        return -1;
    }
    // The checks come before anything is written, so on -1 both segments are untouched.
    if (firstOffset + firstLength != secondOffset) {
        VANE_LOG(ERROR, kComponent, "Non-continuous unaligned blocks: %llu, %llu, %llu",
                 static_cast<unsigned long long>(firstOffset),
                 static_cast<unsigned long long>(firstLength),
                 static_cast<unsigned long long>(secondOffset));
        return -1;
    }
    const bool firstUsed = flag(first, "used");
    const bool firstChanged = flag(first, "changed");
    const bool secondUsed = flag(second, "used");
    const bool secondChanged = flag(second, "changed");
    bool used = firstUsed || secondUsed;
    bool changed = firstChanged || secondChanged;
    // A used, unchanged block beside a changed, unused one stays used and
    // unchanged as a whole, not changed by the unused neighbour.
    if (firstUsed != secondUsed && firstChanged != secondChanged && firstUsed != firstChanged) {
        // The mirrored case also matches: an unused, changed first and a used, unchanged second.
        // Both give used true and changed false.
        used = true;
        changed = false;
    }

    const uint64_t total = firstLength + secondLength;
    const bool firstHasData = first.hasMember("buffer");
    const bool secondHasData = second.hasMember("buffer");
    // Without a buffer on either side, only the flags and the length of first change.
    if (firstHasData || secondHasData) {
        // A buffer's size is 32 bits wide.
        char *block = total <= std::numeric_limits<uint32_t>::max()
                          ? static_cast<char *>(std::malloc(total != 0 ? total : 1))
                          : nullptr;
        if (block == nullptr) {
            // When total is over 32 bits, malloc never ran, so ENOMEM is reported instead of
            // errno. first is still unchanged here.
            VANE_LOG(ERROR, kComponent, "Failed to mallocate. (%s)",
                     std::strerror(total <= std::numeric_limits<uint32_t>::max() ? errno : ENOMEM));
            return -1;
        }
        // Each side fills its own length: data it lacks, or holds short of its
        // length, is zeros.
        const auto fill = [](char *to, uint64_t length, const PObject &segment, bool hasData) {
            uint64_t copied = 0;
            if (hasData) {
                const PObject::buffer_type &buffer = segment["buffer"].asBuffer();
                copied = std::min<uint64_t>(buffer.size, length);
                if (copied > 0) {
                    std::memcpy(to, buffer.data, copied);
                }
            }
            // Example: a 100-byte buffer on a 4096-byte side copies 100 bytes and zeros 3996. A
            // buffer longer than its side is cut to the side's length.
            std::memset(to + copied, 0, length - copied);
        };
        fill(block, firstLength, first, firstHasData);
        fill(block + firstLength, secondLength, second, secondHasData);
        // A first segment without a buffer gets an empty one, so that it can adopt the joined
        // block.
        if (!firstHasData) {
            first["buffer"] = PObject::buffer_type();
        }
        // first's buffer takes ownership of block. second is left as it was.
        first["buffer"].asBuffer().adopt(block, static_cast<uint32_t>(total));
    }
    first["used"] = used;
    first["changed"] = changed;
    first["length"] = static_cast<unsigned long long>(total);
    return 0;
}

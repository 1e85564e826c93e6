#pragma once

#include <cstdint>
#include <vector>

struct CbtInfo;
struct DiskInterval;
class UsedContext;

// Used bytes of the interval (share of set bits of its used-block map times
// its length) and the bytes of files kept out of its image, which are masked
// out of `used`. 0, or -1 when a map cannot be set up.
int getUsedBitmapWithExcludedFile(const DiskInterval &interval, uint64_t &usedBytes,
                                  uint64_t &excludedBytes, UsedContext *used);

// Sets the bits of the blocks the byte range touches in a raw bitmap of
// `bitmapBytes` bytes; blocks past its end are left alone.
void markIntervalUsed(int blockSize, uint64_t bitmapBytes, char *bitmap, uint64_t offset,
                      uint64_t length);

// ORs the changed-block files, in the given order, into one map as long as the
// last file. 0, or -1 at the first file that cannot be read whole (`out` then
// holds the merge so far).
int getHistoryCbtBitmap(const std::vector<CbtInfo> &files, std::vector<char> &out);

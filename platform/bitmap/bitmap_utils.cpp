/*
 * Holds three independent helpers on block maps. The first sizes an interval's used and excluded
 * bytes and masks excluded blocks out of the caller's used map. The second sets the bits of a byte
 * range in a raw char bitmap, and the third merges changed-block files read from disk by OR. None
 * keeps state between calls; the caller owns every map and output.
 */
#include "platform/bitmap/bitmap_utils.h"

#include "core/lib/log/logger.h"
#include "lib/file-op/file_op.h"
#include "platform/bitmap/excluded_file_context.h"
#include "platform/bitmap/used_context.h"
#include "platform/mac/utilities.h"
#include "system-db/system-db-data.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

const char kComponent[] = "default_component";

} // namespace

int getUsedBitmapWithExcludedFile(const DiskInterval &interval, uint64_t &usedBytes,
                                  uint64_t &excludedBytes, UsedContext *used) {
    // Kept as a double so the bit shares can scale it.
    const double length = static_cast<double>(interval.source_end - interval.source_start);
    if (used == nullptr || used->initialize(interval.path) != 0) {
        VANE_LOG(ERROR, kComponent, "Failed to initialize used context on '%s'",
                 interval.path.c_str());
        return -1;
    }
    // The share of marked blocks times the interval: a half-set map over 1 GiB gives 512 MiB, and
    // an empty map counts as all used.
    usedBytes = static_cast<uint64_t>(used->getMeaningfulPercentage() * length);

    const std::vector<std::string> excludedFiles =
        getExcludedFileFromSnapshot(interval.device_name);
    ExcludedFileContext excluded;
    if (excluded.initialize(interval.path) != 0) {
        VANE_LOG(ERROR, kComponent, "Failed to initialize excluded file context at '%s'",
                 interval.path.c_str());
        return -1;
    }
    for (const std::string &file : excludedFiles) {
        // Each file's extents are ignored here; only the excluded map itself is used afterwards.
        excluded.excludeFile(file, [](const std::vector<uint64_t> &, uint64_t) {});
    }
    // The AND below pairs bytes without looking at block sizes, so the excluded map is first
    // brought to the used map's size; a map with no block size is left as it is.
    if (excluded.getBlockSize() != used->getBlockSize() && excluded.getBlockSize() != 0 &&
        used->getBlockSize() != 0) {
        excluded.resizeBlockSize(used->getBlockSize());
    }
    // The unset share counts as excluded, matching the AND below, which clears those bits from
    // `used`. An empty excluded map has share 1.0, so nothing is excluded and `used` stays
    // unchanged.
    excludedBytes = static_cast<uint64_t>((1.0 - excluded.getMeaningfulPercentage()) * length);
    used->andBitmap(excluded);
    return 0;
}

void markIntervalUsed(int blockSize, uint64_t bitmapBytes, char *bitmap, uint64_t offset,
                      uint64_t length) {
    const uint64_t block = static_cast<uint64_t>(static_cast<int64_t>(blockSize));
    if (block == 0 || length == 0 || bitmap == nullptr) {
        return;
    }
    const uint64_t first = offset / block;
    // The range's last byte, kept inside 64 bits for a range that runs past
    // the end of them (a peer's extent, say): such a range reaches the end.
    const uint64_t lastByte = length - 1 > UINT64_MAX - offset ? UINT64_MAX : offset + (length - 1);
    // One past the last touched block: offset 4096 and length 40960 with block size 4096 touch
    // blocks 1 to 10, so end is 11.
    const uint64_t end = lastByte / block + 1;
    const uint64_t last = std::min(end, bitmapBytes * 8);
    uint64_t bit = first;
    // Sets single bits up to the next byte boundary. In the example that is bits 1 to 7; the
    // remaining 3 bits are too few for a whole byte and go to the last loop.
    for (; bit < last && bit % 8 != 0; ++bit) {
        bitmap[bit / 8] = static_cast<char>(bitmap[bit / 8] | (1 << (bit % 8)));
    }
    // Whole bytes at once: a used range of a large disk covers millions of blocks.
    if (bit < last && last - bit >= 8) {
        const uint64_t bytes = (last - bit) / 8;
        std::memset(bitmap + bit / 8, 0xFF, static_cast<size_t>(bytes));
        bit += bytes * 8;
    }
    for (; bit < last; ++bit) {
        bitmap[bit / 8] = static_cast<char>(bitmap[bit / 8] | (1 << (bit % 8)));
    }
}

int getHistoryCbtBitmap(const std::vector<CbtInfo> &files, std::vector<char> &out) {
    out.clear();
    for (const CbtInfo &file : files) {
        VANE_LOG(INFO, kComponent, "CBT file '%s' is from '%llu' to '%llu'", file.path.c_str(),
                 static_cast<unsigned long long>(file.base_snapshot_id),
                 static_cast<unsigned long long>(file.snapshot_id));
        FILE_INFO info;
        if (FSStat(file.path, info) != 0) {
            VANE_LOG(ERROR, kComponent, "Failed to stat CBT file %s(%d)", file.path.c_str(),
                     getSystemErrorCode());
            return -1;
        }
        if (!info.exists) {
            VANE_LOG(ERROR, kComponent, "File %s doesn't exist", file.path.c_str());
            return -1;
        }
        FILE *in = FSOpen(file.path, "rb");
        if (in == nullptr) {
            VANE_LOG(ERROR, kComponent, "failed to open CBT file %s(%d)", file.path.c_str(),
                     getSystemErrorCode());
            return -1;
        }
        // The file is read whole into a buffer sized by stat; reading fewer bytes than stat
        // reported fails the check below.
        std::vector<char> bytes(static_cast<size_t>(info.size));
        const size_t got = bytes.empty() ? 0 : std::fread(bytes.data(), 1, bytes.size(), in);
        // Taken before `fclose` so the close cannot change the error that is logged.
        const int error = getSystemErrorCode();
        std::fclose(in);
        if (got != bytes.size()) {
            VANE_LOG(ERROR, kComponent, "failed to read bitmap at %s(%d)", file.path.c_str(),
                     error);
            return -1;
        }
        // The first file is taken as it is; later ones are ORed in.
        if (out.empty()) {
            out = std::move(bytes);
            continue;
        }
        // The merge takes each new file's length: a 4-byte merge followed by a 2-byte file is cut
        // to 2 bytes, while a longer file pads it with zeros first.
        out.resize(bytes.size(), 0);
        for (size_t i = 0; i < out.size(); ++i) {
            out[i] = static_cast<char>(out[i] | bytes[i]);
        }
    }
    return 0;
}

/*
 * Builds all four read-only template tables from the one row array kRows, so every table has the
 * same keys, the disk size classes, in the same ascending order.
 */
#include "platform/mac/replay_template_tables.h"

namespace {

const uint64_t kGiB = 1073741824ull;

// Every template puts the image file 200 MiB + 20 KiB into the disk and keeps
// 128 MiB + 20 KiB of the disk after it.
const uint64_t kImageFileOffset = 209735680ull;
// The image offset plus the 128 MiB + 20 KiB kept after the image: 209735680 + 134238208 =
// 343973888, so an image's length is its disk size class minus this value.
const uint64_t kTemplateOverhead = 343973888ull;

struct Row {
    uint64_t diskSize;
    const char *replayFile;
    uint64_t blockSize;
};

// The last row has no upper container size; its name carries 32768.
const Row kRows[] = {
    {153 * kGiB, "128_replay_file", 4096},    {307 * kGiB, "256_replay_file", 4096},
    {614 * kGiB, "512_replay_file", 4096},    {1228 * kGiB, "1024_replay_file", 4096},
    {2457 * kGiB, "2048_replay_file", 8192},  {4915 * kGiB, "4096_replay_file", 8192},
    {9830 * kGiB, "8192_replay_file", 16384}, {39321 * kGiB, "32768_replay_file", 65536},
};

std::vector<std::string> replayFiles() {
    std::vector<std::string> names;
    for (const Row &row : kRows) {
        names.emplace_back(row.replayFile);
    }
    return names;
}

std::map<uint64_t, std::string> replayFileMap() {
    std::map<uint64_t, std::string> map;
    for (const Row &row : kRows) {
        // Each path sits under replay_file/ in the resource folder, for example
        // "replay_file/128_replay_file" for the 153 GiB class.
        map.emplace(row.diskSize, std::string("replay_file/") + row.replayFile);
    }
    return map;
}

std::map<uint64_t, uint64_t> blockSizeMap() {
    std::map<uint64_t, uint64_t> map;
    for (const Row &row : kRows) {
        map.emplace(row.diskSize, row.blockSize);
    }
    return map;
}

std::map<uint64_t, std::pair<uint64_t, uint64_t>> offsetLengthMap() {
    std::map<uint64_t, std::pair<uint64_t, uint64_t>> map;
    for (const Row &row : kRows) {
        // For the 153 GiB class: 153 × 1073741824 = 164282499072 bytes, minus 343973888 gives a
        // length of 163938525184 bytes starting at offset 209735680.
        map.emplace(row.diskSize,
                    std::make_pair(kImageFileOffset, row.diskSize - kTemplateOverhead));
    }
    return map;
}

} // namespace

// Filled once during static initialization from kRows and never changed afterwards.
const std::vector<std::string> REPLAY_FILES = replayFiles();
const std::map<uint64_t, std::string> REPLAY_FILE_MAP = replayFileMap();
const std::map<uint64_t, uint64_t> TEMPLATE_BLOCK_SIZE_MAP = blockSizeMap();
const std::map<uint64_t, std::pair<uint64_t, uint64_t>> HFS_OFFSET_LENGTH_MAP = offsetLengthMap();

/*
 * Checks the replay template tables against `containerSizeToDiskSize`, which rounds a container
 * size to the disk size used as key. Each key needs one row in the file, block size and
 * offset-length maps, and there are eight classes in all. Every row starts at the same offset, and
 * offset plus length plus `kTail` gives back the key: for the 128 GiB class, 209735680 +
 * 163938525184 + 134238208 = 164282499072, which is 153 GiB. The file list follows the offset
 * map's iteration order, so row n of that map names `REPLAY_FILES[n]`.
 */
#include "lib/utils/utils.h"
#include "platform/mac/disk_command_utils.h"
#include "platform/mac/replay_template_tables.h"

#include <gtest/gtest.h>

namespace {

const uint64_t GiB = 1073741824ull;
const uint64_t TiB = 1024 * GiB;
// What every template keeps of the disk after its image file.
const uint64_t kTail = 134238208ull;

// Each size class a container can round to: its row in all three maps and the
// file name in the same place of the list.
TEST(ReplayTemplateTables, EveryClassHasOneConsistentRow) {
    // From one byte to 38 TiB, below the smallest class and above the largest, every size must
    // round to a key that exists.
    const uint64_t containers[] = {1,       128 * GiB, 200 * GiB, 512 * GiB, 1 * TiB,
                                   2 * TiB, 4 * TiB,   8 * TiB,   20 * TiB,  38 * TiB};
    for (uint64_t container : containers) {
        const uint64_t key = containerSizeToDiskSize(container);
        EXPECT_EQ(REPLAY_FILE_MAP.count(key), 1u) << container;
        EXPECT_EQ(TEMPLATE_BLOCK_SIZE_MAP.count(key), 1u) << container;
        EXPECT_EQ(HFS_OFFSET_LENGTH_MAP.count(key), 1u) << container;
    }
    ASSERT_EQ(REPLAY_FILES.size(), 8u);
    ASSERT_EQ(REPLAY_FILE_MAP.size(), 8u);
    ASSERT_EQ(TEMPLATE_BLOCK_SIZE_MAP.size(), 8u);
    ASSERT_EQ(HFS_OFFSET_LENGTH_MAP.size(), 8u);
    size_t row = 0;
    for (const auto &entry : HFS_OFFSET_LENGTH_MAP) {
        const uint64_t key = entry.first;
        EXPECT_EQ(entry.second.first, 209735680u) << key;
        EXPECT_EQ(entry.second.first + entry.second.second + kTail, key) << key;
        // Holds only while the list stays in the same order the offset map iterates its keys.
        EXPECT_EQ(REPLAY_FILE_MAP.at(key), "replay_file/" + REPLAY_FILES[row]) << key;
        ++row;
    }
}

TEST(ReplayTemplateTables, RowsAtTheClassBounds) {
    const struct {
        uint64_t container;
        const char *file;
        uint64_t blockSize;
        uint64_t length;
    } cases[] = {
        {128 * GiB, "replay_file/128_replay_file", 4096, 163938525184ull},
        {128 * GiB + 1, "replay_file/256_replay_file", 4096, 329294766080ull},
        {2 * TiB, "replay_file/2048_replay_file", 8192, 2637839687680ull},
        {8 * TiB, "replay_file/8192_replay_file", 16384, 10554538156032ull},
        {10 * TiB, "replay_file/32768_replay_file", 65536, 42220258287616ull},
    };
    for (const auto &c : cases) {
        const uint64_t key = containerSizeToDiskSize(c.container);
        EXPECT_EQ(REPLAY_FILE_MAP.at(key), c.file) << c.container;
        EXPECT_EQ(TEMPLATE_BLOCK_SIZE_MAP.at(key), c.blockSize) << c.container;
        EXPECT_EQ(HFS_OFFSET_LENGTH_MAP.at(key).second, c.length) << c.container;
    }
    EXPECT_EQ(REPLAY_FILES.front(), "128_replay_file");
    EXPECT_EQ(REPLAY_FILES.back(), "32768_replay_file");
    EXPECT_STREQ(INSTANT_RESTORE_FOLDER_NAME, "@InstantRestore");
    EXPECT_STREQ(INSTANT_RESTORE_FUSE_NAME, "@FuseMountpoint");
}

} // namespace

// The tables of the snapshot step: exclusion reasons to log types, and where
// the image file lies in each disk size class's layout template.
#include "platform/mac/disk_command_utils.h"
#include "platform/mac/snapshot/snapshot_runner.h"

#include <gtest/gtest.h>

TEST(SnapshotStepTables, ExclusionReasonLogTypes) {
    const struct {
        int reason;
        int type;
    } cases[] = {{0, 1000},  {1, 7074},  {2, 7068},  {3, 7069}, {4, 7070},  {5, 7071},
                 {6, 7072},  {7, 7073},  {8, 7070},  {9, 7087}, {10, 7087}, {11, 7087},
                 {12, 7087}, {13, 7104}, {14, 1000}, {-1, 1000}};
    for (const auto &c : cases) {
        EXPECT_EQ(static_cast<int>(excludeReasonLogType(c.reason)), c.type) << c.reason;
    }
}

TEST(SnapshotStepTables, TemplateImageRangeOfEverySizeClass) {
    const uint64_t GiB = 1073741824ull;
    const struct {
        uint64_t container;
        uint64_t length;
    } cases[] = {
        {100 * GiB, 163938525184ull},    {200 * GiB, 329294766080ull},
        {500 * GiB, 658933506048ull},    {1000 * GiB, 1318210985984ull},
        {2000 * GiB, 2637839687680ull},  {4000 * GiB, 5277097091072ull},
        {8000 * GiB, 10554538156032ull}, {20000 * GiB, 42220258287616ull},
    };
    for (const auto &c : cases) {
        uint64_t offset = 0;
        uint64_t length = 0;
        // Container sizes go through containerSizeToDiskSize first, since templateImageRange takes
        // a disk size class.
        ASSERT_TRUE(templateImageRange(containerSizeToDiskSize(c.container), offset, length))
            << c.container;
        // Every size class places the image at the same offset. Only the length differs.
        EXPECT_EQ(offset, 209735680u);
        EXPECT_EQ(length, c.length) << c.container;
    }
    // Preset to 1 to show that a failed lookup leaves offset unchanged. Zero and a raw 100 GiB
    // container size are not disk sizes of any class.
    uint64_t offset = 1;
    uint64_t length = 1;
    EXPECT_FALSE(templateImageRange(0, offset, length));
    EXPECT_FALSE(templateImageRange(100 * GiB, offset, length));
    EXPECT_EQ(offset, 1u);
}

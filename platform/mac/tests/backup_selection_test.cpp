/*
 * Checks the volume-selection predicates against a task's source type and custom volume list:
 * which volumes count as chosen, whether the list names a system path, and whether a disk image's
 * interval must be uploaded.
 */
#include "platform/mac/volume-info/backup_selection.h"

#include "shared-struct/platform/mac/volume_info.h"
#include "system-db/system-db-data.h"

#include <gtest/gtest.h>

TEST(BackupSelectionTest, SourceTypesAndPredicates) {
    VolumeInfo system;
    system.role = 0x1;
    system.mount_path = "";
    VolumeInfo work;
    work.mount_path = "/Volumes/Work";
    VolumeInfo preboot;
    preboot.role = 0x10;
    VolumeInfo xart;
    xart.role = 0x100;
    TaskInfo task;
    struct Case {
        int sourceType;
        const VolumeInfo *volume;
        bool inList;
    };
    // The custom list is set once before the loop and only source_type changes per row, so the
    // type-3 rows pass or fail by this one path.
    task.custom_volume = {"/Volumes/Work"};
    const Case cases[] = {
        {1, &work, true},  {1, &xart, true},    {2, &system, true}, {2, &preboot, true},
        {2, &work, false}, {2, &xart, false},   {3, &work, true},   {3, &system, false},
        {0, &work, false}, {7, &system, false},
    };
    for (const Case &c : cases) {
        task.source_type = c.sourceType;
        EXPECT_EQ(c.inList, isVolumeInCustomList(task, *c.volume))
            << c.sourceType << " " << c.volume->role;
    }

    task.source_type = 3;
    task.custom_volume = {"/System/Volumes/Data"};
    EXPECT_TRUE(isTaskHasSystemPath(task));
    task.custom_volume = {"/Volumes/Work"};
    EXPECT_FALSE(isTaskHasSystemPath(task));
    DiskImage image;
    image.intervals.resize(1);
    image.intervals[0].is_system = true;
    image.intervals[0].type = 1;
    // A system interval whose mount path is not listed is not uploaded under source type 3. Naming
    // a listed path makes it uploaded, and type 5 turns that off again.
    EXPECT_FALSE(isDiskNeedUpload(task, image));
    image.intervals[0].mount_path = "/Volumes/Work";
    EXPECT_TRUE(isDiskNeedUpload(task, image));
    image.intervals[0].type = 5;
    EXPECT_FALSE(isDiskNeedUpload(task, image));
    EXPECT_EQ("/Volumes/Work", normalizeMountPath("/Volumes/Work"));
}

// The last stage of a backup into the local cache, alone behind a feeder on a
// live disk of the driver: writes go into the image's cache files, reads are
// answered from what the run wrote (zeros elsewhere), and how the files end
// follows how the asr run ended.
#include "event-handlers/running-task/backup_mac_cache_write_worker.h"
#include "event-handlers/running-task/cache_image_file.h"
#include "event-handlers/running-task/tests/image_pipeline_support.h"
#include "system-db/backup_context.h"
#include "system-db/backup_data_manager.h"
#include "system-db/system-db.h"
#include "testing/support/byte_pattern.h"
#include "testing/support/wait.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

namespace {

using namespace pipelinetest;

// Ten GiB, so every read and write offset below (up to 64 MiB) lies well inside the disk.
const uint64_t kImageSize = 10 * 1024 * MiB;
const char kImageName[] = "vol.img";

// Gives the worker what it reads through the context: a cache-enabled task, a cache-backup event
// and a stored snapshot with one image holding one interval of type 1.
class CacheWriteWorkerTest : public KextDiskTest {
protected:
    void SetUp() override {
        KextDiskTest::SetUp();
        disk = addDisk(kImageName, kImageSize);
        ASSERT_GT(disk, 0);
        // The database has to exist before setConfig and addSnapshot below can store anything.
        ASSERT_EQ(0, SystemDB::initialize(root.file("system.db")));
        // The cache volume as the backup pre-check found and mounted it.
        ASSERT_EQ(0, SystemDB::setConfig("mac_cache_mount_path", "/Volumes/Halcyra_Reserved"));
        std::filesystem::create_directories(root.file("Volumes/Halcyra_Reserved"));
        TaskInfo task;
        task.id = 3;
        task.task_uuid = "task-w";
        task.cached_enabled = true;
        task.cached_mount_path = "/Volumes/Halcyra_Reserved";
        task.cached_volume_name = "VOL-W";
        // The uuid "task-w" names the folder that cacheFiles lists, and "VOL-W" is the volume name
        // the stored header path must start with, as "{VOL-W}/task-w/".
        ASSERT_EQ(0, BackupDataManager::getInstance()->updateAllTaskInfos({task}));
        BackupRestoreEvent event;
        event.id = 8;
        event.task_id = 3;
        event.task_uuid = "task-w";
        event.event_type = EVENT_TYPE_CACHE_BACKUP;
        ASSERT_EQ(0, context.setEventInfo(event));
        SnapshotInfo record;
        record.task_id = 3;
        record.task_uuid = "task-w";
        record.status = "";
        DiskImage image;
        image.image_name = kImageName;
        image.intervals.resize(1);
        image.intervals[0].type = 1;
        record.disk_images = {image};
        uint64_t id = 0;
        // addSnapshot hands back the row id; it is set on the record before the context gets it,
        // so later getSnapshotByID calls look up this same row.
        ASSERT_EQ(0, SystemDB::addSnapshot(record, id));
        record.id = id;
        context.setSnapshotInfo(record);
    }

    void TearDown() override {
        // Drops the cache images still held, so the next test starts with an empty set before the
        // database goes away.
        cacheimages::discardAll();
        BackupDataManager::getInstance()->clearAllTaskInfos();
        SystemDB::destroy();
        KextDiskTest::TearDown();
    }

    // The feeder is pushed first, so its objects reach the worker; the wait gives up after 60 s,
    // and an ASSERT in this void helper only leaves the helper.
    void runStage(std::vector<RWRequest *> objects) {
        auto feeder = std::make_unique<Feeder>(std::move(objects));
        BackupMacCacheWriteWorker worker(&owner, &context);
        auto manager = std::make_unique<PipelineManager>();
        manager->pushWorker(feeder.get());
        manager->pushWorker(&worker);
        manager->setProcessingObjectMax(50);
        manager->process();
        ASSERT_TRUE(
            vanetest::waitUntil([&] { return manager->isFinished(); }, std::chrono::seconds(60)));
    }

    // Returns an empty list when the task folder does not exist, because directory_iterator would
    // throw on a missing path.
    std::vector<std::string> cacheFiles() const {
        std::vector<std::string> files;
        const std::string folder = root.file("Volumes/Halcyra_Reserved/task-w");
        if (std::filesystem::exists(folder)) {
            for (const auto &entry : std::filesystem::directory_iterator(folder)) {
                files.push_back(entry.path().string());
            }
        }
        return files;
    }

    int disk = -1;
    FakeOwner owner;
    BackupContext context;
};

TEST_F(CacheWriteWorkerTest, ReadsGetWhatTheRunWroteAndZerosElsewhere) {
    const uint32_t D = uint32_t(disk);
    // The layout the job laid in before the pipeline.
    std::shared_ptr<CacheImageFile> file =
        cacheimages::open(kImageName, context.getTaskInfo(), context.getSnapshotInfo().id);
    ASSERT_TRUE(file);
    const std::string layout = vanetest::pattern(4096, 3);
    ASSERT_EQ(0, file->write(0, layout.data(), layout.size()));
    const std::string written = vanetest::pattern(MiB, 4);
    // Cleared so that only this run's read responses are counted below.
    journal->clear();
    owner.backupStatus = 3;
    // Each read is answered in whole MiB: the 4096-byte read at 0 gets 1 MiB (4096 layout bytes,
    // then zeros), and the one at 64 MiB gets 1 MiB of zeros.
    runStage({mergedObject({mergedWrite(D, 0, 8 * MiB, MiB)}, {written}),
              mergedObject({mergedRead(D, 1, 0, 4096), mergedRead(D, 2, 8 * MiB, MiB),
                            mergedRead(D, 3, 64 * MiB, 4096)})});
    EXPECT_EQ(PIPELINE_STATUS_DONE, owner.getPipelineStatus());
    // The answers the kernel got: a 20-byte header, then the bytes (the
    // journal keeps their start).
    const auto calls = journal->calls({FunctionIndexSetReadResponse});
    ASSERT_EQ(3u, calls.size());
    const struct {
        uint64_t offset;
        std::string expected;
    } reads[] = {
        {0, layout + std::string(MiB - 4096, '\0')},
        {8 * MiB, written},
        {64 * MiB, std::string(MiB, '\0')},
    };
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(reads[i].offset);
        uint64_t offset = 0;
        // Bytes 4 to 11 of the header hold the offset; memcpy avoids an unaligned load.
        std::memcpy(&offset, calls[i].in.data() + 4, 8);
        EXPECT_EQ(reads[i].offset, offset);
        // structIn is the full answer size, e.g. 1 MiB + 20, while `in` keeps only its start, so
        // only a prefix is compared.
        EXPECT_EQ(reads[i].expected.size() + 20, calls[i].structIn);
        // More than 4096 data bytes are kept, so the whole layout region at offset 0 is compared.
        ASSERT_GT(calls[i].in.size(), 4096u + 20);
        const std::string start(calls[i].in.begin() + 20, calls[i].in.end());
        EXPECT_TRUE(start == reads[i].expected.substr(0, start.size()));
    }
}

TEST_F(CacheWriteWorkerTest, TheFilesAreRecordedOnlyWhenTheCopyFinished) {
    const uint32_t D = uint32_t(disk);
    struct Case {
        const char *name;
        int asr;
        int pipeline;
        bool kept;
    };
    const Case cases[] = {
        {"finished", 3, PIPELINE_STATUS_DONE, true},
        {"rolled back for another try", 4, PIPELINE_STATUS_DONE, false},
        {"failed", 2, PIPELINE_STATUS_ERROR, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Files left by the previous case are removed so each count reflects only its own run.
        for (const std::string &left : cacheFiles()) {
            std::filesystem::remove(left);
        }
        // Reset because the failed case leaves the status at PIPELINE_STATUS_ERROR.
        owner.pipelineStatus = PIPELINE_STATUS_RUNNING;
        owner.backupStatus = c.asr;
        runStage({mergedObject({mergedWrite(D, 0, 0, MiB)}, {vanetest::pattern(MiB, 5)})});
        EXPECT_EQ(c.pipeline, owner.getPipelineStatus());
        // The finished run keeps exactly two files in the task folder; the other endings leave
        // none.
        EXPECT_EQ(c.kept ? 2u : 0u, cacheFiles().size());
        EXPECT_FALSE(cacheimages::find(kImageName)) << "the image left the set";
        SnapshotInfo stored;
        ASSERT_EQ(0, SystemDB::getSnapshotByID(context.getSnapshotInfo().id, stored));
        const DiskInterval &interval = stored.disk_images.at(0).intervals.at(0);
        // rfind with position 0 is a prefix test on the path stored in the database.
        EXPECT_EQ(c.kept, interval.cached_header_path.rfind("{VOL-W}/task-w/", 0) == 0)
            << interval.cached_header_path;
        EXPECT_EQ(
            c.kept,
            !context.getSnapshotInfo().disk_images.at(0).intervals.at(0).cached_data_path.empty());
        // What the next case starts from.
        SnapshotInfo record = context.getSnapshotInfo();
        // Both the context and the stored row go back to a blank type-1 interval, as SetUp left
        // them.
        record.disk_images[0].intervals[0] = DiskInterval();
        record.disk_images[0].intervals[0].type = 1;
        context.setSnapshotInfo(record);
        ASSERT_EQ(0, SystemDB::updateSnapshot(record));
    }
}

} // namespace

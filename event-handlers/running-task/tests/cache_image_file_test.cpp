// An image written into the local cache: the virtual disk reads back what the
// run wrote last at each byte and zeros elsewhere, the files replay to the
// same image, and an unfinished image leaves no file behind.
#include "event-handlers/running-task/cache_image_file.h"

#include "system-db/system-db-data.h"
#include "system-db/system-db.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// One write of the run: its bytes go at `offset` and replace whatever an earlier write left there.
struct Write {
    uint64_t offset;
    std::string bytes;
};

// A named list of writes; the name goes into SCOPED_TRACE, so a failure shows which case it came
// from.
struct Case {
    const char *name;
    std::vector<Write> writes;
};

class CacheImageFileTest : public ::testing::Test {
protected:
    // HALCYRA_ROOT points at the temporary folder while the fixture lives, so the cache mount path
    // resolves under it; the second test expects the header under m_dir.path() +
    // "/Volumes/Halcyra_Reserved/task-a/".
    CacheImageFileTest() : m_root("HALCYRA_ROOT", m_dir.path()) {
        m_task.task_uuid = "task-a";
        m_task.cached_enabled = true;
        m_task.cached_mount_path = "/Volumes/Halcyra_Reserved";
        m_task.cached_volume_name = "VOL-1";
    }

    // The cache volume as the backup pre-check found and mounted it.
    void SetUp() override {
        // setConfig needs an initialized database. TearDown destroys it, so each test starts with
        // a fresh one.
        ASSERT_EQ(SystemDB::initialize(m_dir.file("system-db.sqlite")), 0);
        ASSERT_EQ(SystemDB::setConfig("mac_cache_mount_path", "/Volumes/Halcyra_Reserved"), 0);
        std::filesystem::create_directories(m_dir.file("Volumes/Halcyra_Reserved"));
    }
    void TearDown() override { SystemDB::destroy(); }

    // The image the writes leave, as a byte string of `size`.
    static std::string expected(const std::vector<Write> &writes, size_t size) {
        // Later writes overwrite earlier ones. For example, {8,"cccccc"} then {12,"DDDDDD"} give
        // zeros at 0–7, "cccc" at 8–11, "DDDDDD" at 12–17 and zeros to the end.
        std::string image(size, '\0');
        for (const Write &write : writes) {
            image.replace(write.offset, write.bytes.size(), write.bytes);
        }
        return image;
    }

    // The image the two files describe: each record's bytes at its offset.
    static std::string replay(const std::string &header, const std::string &data, size_t size) {
        const std::string records = vanetest::readFile(header);
        const std::string bytes = vanetest::readFile(data);
        std::string image(size, '\0');
        // Each record is 40 bytes, five uint64 fields. field[0] is the image offset, field[2] is
        // the offset in the data file and field[3] is the length. A trailing partial record is
        // skipped by the at + 40 bound, and later records overwrite earlier ones.
        for (size_t at = 0; at + 40 <= records.size(); at += 40) {
            uint64_t field[5];
            std::memcpy(field, records.data() + at, sizeof(field));
            EXPECT_EQ(field[4], 3u) << "used and changed";
            image.replace(field[0], field[3], bytes.substr(field[2], field[3]));
        }
        return image;
    }

    vanetest::TempDir m_dir;
    vanetest::ScopedEnv m_root;
    TaskInfo m_task;
};

TEST_F(CacheImageFileTest, ReadsGiveTheLastWriteOfEachByteAndZerosElsewhere) {
    // The furthest write ends at byte 35 ("the same range again"), so 64 bytes holds every case.
    const size_t size = 64;
    const Case cases[] = {
        {"apart", {{0, "aaaa"}, {20, "bbbb"}}},
        {"over the middle of one", {{8, "cccccccccccc"}, {12, "DD"}}},
        {"over the end of one", {{8, "cccccc"}, {12, "DDDDDD"}}},
        {"over the start of one", {{8, "cccccc"}, {4, "DDDDDD"}}},
        {"over several whole and cut",
         {{2, "aa"}, {6, "bbb"}, {11, "cc"}, {16, "dddd"}, {4, "XXXXXXXXXXXXXX"}}},
        {"the same range again", {{30, "first"}, {30, "again"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new file, so no bytes carry over from the previous case.
        CacheImageFile file;
        ASSERT_EQ(file.create(m_task, 7), 0);
        for (const Write &write : c.writes) {
            ASSERT_EQ(file.write(write.offset, write.bytes.data(), write.bytes.size()), 0);
        }
        const std::string want = expected(c.writes, size);
        // The reads start at and inside the write ranges (9 and 13 fall within "over the middle of
        // one") and run to the end, so the zeros after the last write are checked too. `got` is
        // prefilled with 'x', so unwritten bytes must come back as real zeros.
        for (uint64_t offset : {0u, 3u, 9u, 13u, 31u}) {
            std::string got(size - offset, 'x');
            ASSERT_EQ(file.read(offset, got.size(), &got[0]), 0);
            EXPECT_EQ(got, want.substr(offset)) << "from " << offset;
        }
        // The files are replayed only after finish(), and they must give the same image the reads
        // returned.
        ASSERT_EQ(file.finish(), 0);
        std::string header;
        std::string data;
        file.getPaths(header, data);
        EXPECT_EQ(replay(header, data, size), want);
    }
}

TEST_F(CacheImageFileTest, AFinishedImageIsRecordedAndAnUnfinishedOneLeavesNoFile) {
    std::shared_ptr<CacheImageFile> done = cacheimages::open("c_g.img", m_task, 9);
    ASSERT_TRUE(done);
    ASSERT_EQ(done->write(4096, "data", 4), 0);
    ASSERT_EQ(done->finish(), 0);
    // The image is released only after it is finished. It is expected to stay on disk after
    // discardAll below, unlike c_h.img, which is never finished.
    cacheimages::release("c_g.img");
    std::string header;
    std::string data;
    done->getPaths(header, data);
    const std::string folder = m_dir.path() + "/Volumes/Halcyra_Reserved/task-a/";
    EXPECT_EQ(header.compare(0, folder.size(), folder), 0) << header;

    SnapshotInfo record;
    record.id = 9;
    DiskImage image;
    image.image_name = "c_g.img";
    // With two intervals, the loop below checks that recordCacheImage fills in every interval, not
    // only the first.
    image.intervals.resize(2);
    record.disk_images = {image};
    ASSERT_TRUE(recordCacheImage(record, m_task, "c_g.img", header, data));
    // The token is built from m_task: the cache volume name in braces, then the task uuid. Only
    // the file names come from the paths on disk.
    const std::string token = "{VOL-1}/task-a/";
    for (const DiskInterval &interval : record.disk_images[0].intervals) {
        EXPECT_EQ(interval.cached_header_path,
                  token + std::filesystem::path(header).filename().string());
        EXPECT_EQ(interval.cached_data_path,
                  token + std::filesystem::path(data).filename().string());
        EXPECT_NE(interval.file_hash.find('='), std::string::npos);
    }
    // An image name that the record does not hold is refused.
    EXPECT_FALSE(recordCacheImage(record, m_task, "other.img", header, data));
    // What the controller's copy of the record lacks is kept over it.
    SnapshotInfo held;
    // `held` has the same two intervals but empty cache paths. keepCacheImagePaths must copy them
    // in from `record`.
    held.disk_images = {image};
    keepCacheImagePaths(record, held);
    EXPECT_EQ(held.disk_images[0].intervals[1].cached_data_path,
              record.disk_images[0].intervals[1].cached_data_path);

    // A run that ends before its image is complete discards its files.
    std::shared_ptr<CacheImageFile> cut = cacheimages::open("c_h.img", m_task, 9);
    ASSERT_TRUE(cut);
    ASSERT_EQ(cut->write(0, "part", 4), 0);
    std::string cutHeader;
    std::string cutData;
    cut->getPaths(cutHeader, cutData);
    EXPECT_TRUE(std::filesystem::exists(cutData));
    // The files of c_h.img exist before this call, so their absence afterwards is due to
    // discardAll. The finished c_g.img is checked to survive it.
    cacheimages::discardAll();
    EXPECT_FALSE(std::filesystem::exists(cutHeader));
    EXPECT_FALSE(std::filesystem::exists(cutData));
    EXPECT_FALSE(cacheimages::find("c_h.img"));
    EXPECT_TRUE(std::filesystem::exists(header)) << "the finished image stays";
    EXPECT_TRUE(std::filesystem::exists(data));
}

} // namespace

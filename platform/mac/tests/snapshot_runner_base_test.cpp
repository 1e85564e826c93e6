// The runner base's own disk snapshot and image measurement, through a runner
// that keeps them and scripts only the hooks.
#include "platform/mac/snapshot/snapshot_runner_base.h"

#include "core/lib/encoding/encoding.h"
#include "platform/bitmap/used_context.h"
#include "system-db/backup_context.h"
#include "system-db/backup_data_manager.h"
#include "system-db/system-db.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

const uint64_t MiB = 1048576;
// Distinct enough not to occur in the temporary folder's own name.
const char kTask[] = "task-7f3e";

// The using-declarations make protected members of the base callable from the tests. Every
// overridden hook below is scripted from the public fields, so snapshotDisk, createFileFromDisk,
// convertPath, reportNotToSnapshotPath and getImageLengthMeta run as the base defines them.
class DefaultsRunner : public SnapshotRunnerBase {
public:
    using SnapshotRunnerBase::createFileFromDisk;
    using SnapshotRunnerBase::convertPath;
    using SnapshotRunnerBase::getImageLengthMeta;
    using SnapshotRunnerBase::reportNotToSnapshotPath;
    using SnapshotRunnerBase::snapshotDisk;

    explicit DefaultsRunner(BackupContext *context) : SnapshotRunnerBase(context) {}

    // Direct access to the base's m_snapshot_info, whose disk images snapshotDisk reads and
    // rewrites in place.
    SnapshotInfo &info() { return m_snapshot_info; }

    // Volume name -> shadow path; a volume not listed is not snapshotable.
    std::map<std::string, std::string> shadows;
    // Returned by getDiskPath for every image. Empty makes getDiskPath fail with -1.
    std::string disk;
    // Returned by generateCachedLocation. Empty makes that hook fail with -1, which the
    // createFileFromDisk test uses to force a failure.
    std::string cacheFolder;
    // Bitmap bytes that getUsedBitmap hands to UsedContext with 65536 bytes per bit.
    std::vector<unsigned char> usedFixture;
    // Volume names passed to addUnsupportedVolume, in call order.
    std::vector<std::string> unsupported;

protected:
    // Each requested volume gets the id "snap-<volume>" and its shadow path from shadows.
    // operator[] inserts and returns "" for a name not listed there.
    void createSnapshot(SnapshotMap &snapshots) override {
        for (auto &entry : snapshots) {
            entry.second.id = "snap-" + entry.first;
            entry.second.shadow_path = shadows[entry.first];
        }
    }
    int getDiskPath(DiskImage const &, std::string &path) override {
        path = disk;
        return disk.empty() ? -1 : 0;
    }
    int getDeviceSpec() override { return 0; }
    // A volume counts as snapshotable when it is listed in shadows, even with an empty shadow path
    // as "Empty" has.
    bool isSnapshotableInterval(DiskInterval const &interval) override {
        return shadows.count(interval.volume_name) != 0;
    }
    bool isDiskIntervalChanged(std::string const &, int, int, DiskInterval const &,
                               DiskInterval const &) override {
        return false;
    }
    void insertSnapshotFailedLog(Json::Value const &, long, std::string const &) override {}
    void insertCBTMissLog(std::string const &) override {}
    void insertNotSupportDynamicDiskLog(std::vector<VolumeInfo> const &) override {}
    void addUnsupportedVolume(DiskInterval const &interval) override {
        unsupported.push_back(interval.volume_name);
    }
    int setFilesNotToSnapshotReg() override { return 0; }
    int unsetFilesNotToSnapshotReg() override { return 0; }
    int generateCachedLocation(std::string &location) override {
        location = cacheFolder;
        return cacheFolder.empty() ? -1 : 0;
    }
    // Every volume UUID is the volume name behind "UUID-". The expected strings of the path tests
    // are built from that.
    std::string retrieveVolumeUUID(std::string const &volume) override {
        return "UUID-" + volume;
    }
    // used is the set fraction of the bitmap times the interval length, and excluded is always 7.
    // For example, 0x0F in the first of 16 bytes sets 4 of 128 bits, giving 1/32 of 8 MiB =
    // 262144.
    int getUsedBitmap(DiskInterval const &interval, uint64_t &used, uint64_t &excluded,
                      UsedContext &context) override {
        context.initialize(usedFixture.data(), usedFixture.size(), 65536);
        used = static_cast<uint64_t>(context.getMeaningfulPercentage() *
                                     static_cast<double>(interval.source_end -
                                                         interval.source_start));
        excluded = 7;
        return 0;
    }
};

// Reads the whole file in binary mode, for byte-exact comparison with copied ranges.
std::string readAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The disk and source ranges are the same, the alias is "<volume>-alias" and the mount path is
// "/Volumes/<volume>".
DiskInterval interval(const std::string &volume, int type, uint64_t start, uint64_t end,
                      const std::string &fs = "", bool system = false) {
    DiskInterval i;
    i.volume_name = volume;
    i.alias_name = volume + "-alias";
    i.mount_path = "/Volumes/" + volume;
    i.file_system = fs;
    i.type = type;
    i.is_system = system;
    i.disk_start = start;
    i.disk_end = end;
    i.source_start = start;
    i.source_end = end;
    return i;
}

class SnapshotRunnerBaseTest : public ::testing::Test {
protected:
    // Each test gets a new system database in its own temporary folder and an event naming kTask
    // as a backup. It also gets a 3 MiB disk file and a cache folder "<temp>/<task>/", so
    // convertPath can find the task folder in cached paths.
    void SetUp() override {
        ASSERT_EQ(SystemDB::initialize(m_dir.file("system-db.sqlite")), 0);
        BackupRestoreEvent event;
        event.task_uuid = kTask;
        event.event_type = EVENT_TYPE_BACKUP;
        m_context.setEventInfo(event);
        m_runner.disk = m_dir.file("disk");
        std::string bytes(3 * MiB, '\0');
        for (size_t i = 0; i < bytes.size(); ++i) {
            // The byte at offset i is 7*i mod 251, a pattern with period 251. A copy taken from an
            // offset that differs by a multiple of 4096 or of a MiB would therefore not match.
            bytes[i] = static_cast<char>(i * 7 % 251);
        }
        std::ofstream(m_runner.disk, std::ios::binary) << bytes;
        m_runner.cacheFolder = m_dir.path() + "/" + kTask + "/";
        std::filesystem::create_directories(m_runner.cacheFolder);
    }
    void TearDown() override {
        // The abort flag lives on a singleton that outlives the fixture, so it is reset for the
        // tests that follow.
        BackupDataManager::getInstance()->setRunningTaskAbort(false);
        SystemDB::destroy();
    }

    vanetest::TempDir m_dir;
    BackupContext m_context;
    // Declared after m_context: members are built in declaration order, so the runner receives a
    // pointer to an already constructed context.
    DefaultsRunner m_runner{&m_context};
};

TEST_F(SnapshotRunnerBaseTest, SnapshotDiskSettlesEveryIntervalType) {
    const uint64_t GiB = 1024 * MiB;
    // Data gets a shadow path. Empty is snapshotable but its snapshot has no shadow path. Every
    // other volume is not snapshotable.
    m_runner.shadows = {{"Data", "/snap/Data"}, {"Empty", ""}};
    DiskImage image;
    image.need_upload = true;
    image.intervals = {
        interval("Data", 1, 0, MiB),
        interval("Empty", 1, MiB, 2 * MiB),
        interval("Sys", 1, 0, 4 * GiB, "hfs", true),
        interval("Other", 1, 0, MiB),
        interval("Small", 3, 4096, 4096 + 100000),
        interval("Large", 3, 0, 16777216),
        interval("Swap", 2, 0, MiB, "swap_partition_body"),
        interval("Lvm", 2, 0, MiB, "LVM2_member"),
        interval("FreeBig", 2, 0, GiB + 1),
        interval("FreeOk", 2, 0, GiB),
    };
    DiskImage skipped;
    skipped.intervals = {interval("Data", 3, 0, 10)};
    m_runner.info().disk_images = {image, skipped};

    ASSERT_EQ(m_runner.snapshotDisk(), 0);
    const std::vector<DiskInterval> &out = m_runner.info().disk_images[0].intervals;
    const struct {
        int type;
        std::string path;
    } expected[] = {
        {1, "/snap/Data"}, {4, ""},           {2, m_runner.disk},         {5, ""},
        {3, ""},           {2, m_runner.disk}, {5, m_runner.disk},         {5, m_runner.disk},
        {5, m_runner.disk}, {2, m_runner.disk},
    };
    ASSERT_EQ(out.size(), std::size(expected));
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].type, expected[i].type) << out[i].volume_name;
        // Small's path holds a generated cache file name, so it is checked on its own below.
        if (i != 4) {
            EXPECT_EQ(out[i].path, expected[i].path) << out[i].volume_name;
        }
    }
    EXPECT_EQ(out[0].snapshot_id, "snap-Data");
    // snapshotDisk returned 0 while the context records a partial result.
    EXPECT_EQ(m_context.getStatus(), "partial");
    EXPECT_EQ(m_runner.unsupported, std::vector<std::string>{"Other"});
    // A raw range is read from the disk where it lies on the disk.
    EXPECT_EQ(out[5].source_end, 16777216u);
    // The small range went into the cache: its path is relative to the cache
    // volume from the task folder on, its hash that of the copied bytes.
    ASSERT_EQ(out[4].path.rfind(std::string("UUID-/") + kTask + "/", 0), 0u) << out[4].path;
    // Dropping "UUID-/" leaves the part from the task folder on. Because the cache folder is
    // "<temp>/<task>/", prefixing the temporary folder gives the real file.
    const std::string cached = m_dir.path() + "/" + out[4].path.substr(std::string("UUID-/").size());
    const std::string copied = readAll(cached);
    EXPECT_EQ(copied, readAll(m_runner.disk).substr(4096, 100000));
    EXPECT_EQ(out[4].file_hash, HashFileMD5(cached));
    // An image not uploaded is left alone.
    EXPECT_EQ(m_runner.info().disk_images[1].intervals[0].type, 3);
}

// With no volume snapshotable, the call fails and the context's status becomes "error".
TEST_F(SnapshotRunnerBaseTest, SnapshotDiskFailsWhenNoSnapshotWasTaken) {
    DiskImage image;
    image.need_upload = true;
    image.intervals = {interval("Other", 1, 0, MiB)};
    m_runner.info().disk_images = {image};
    EXPECT_EQ(m_runner.snapshotDisk(), -1);
    EXPECT_EQ(m_context.getStatus(), "error");

    m_runner.shadows = {{"Other", "/snap/Other"}};
    // Even with a shadow path available, an interval with an empty mount path makes snapshotDisk
    // fail.
    m_runner.info().disk_images[0].intervals[0].mount_path.clear();
    EXPECT_EQ(m_runner.snapshotDisk(), -1);
}

TEST_F(SnapshotRunnerBaseTest, CreateFileFromDiskStopsOnAbortUnlessCachingLocally) {
    const struct {
        bool abort;
        EventType event;
        int result;
    } cases[] = {
        {false, EVENT_TYPE_BACKUP, 0},
        {true, EVENT_TYPE_BACKUP, -2},
        {true, EVENT_TYPE_CACHE_BACKUP, 0},
    };
    for (const auto &c : cases) {
        BackupRestoreEvent event;
        event.task_uuid = kTask;
        event.event_type = c.event;
        m_context.setEventInfo(event);
        BackupDataManager::getInstance()->setRunningTaskAbort(c.abort);
        std::string out;
        // The range runs from MiB up to, but not including, 2 MiB + 5, so the file must equal the
        // MiB + 5 bytes starting at MiB.
        EXPECT_EQ(m_runner.createFileFromDisk(m_runner.disk, "f", MiB, 2 * MiB + 5, out),
                  c.result)
            << c.abort << " " << c.event;
        if (c.result == 0) {
            EXPECT_EQ(readAll(out), readAll(m_runner.disk).substr(MiB, MiB + 5));
        }
    }
    BackupDataManager::getInstance()->setRunningTaskAbort(false);
    std::string out;
    // An unreadable source gives -1, as does a failing cache location below.
    EXPECT_EQ(m_runner.createFileFromDisk(m_dir.file("missing"), "g", 0, 10, out), -1);
    m_runner.cacheFolder.clear();
    EXPECT_EQ(m_runner.createFileFromDisk(m_runner.disk, "h", 0, 10, out), -1);
}

TEST_F(SnapshotRunnerBaseTest, PathConversions) {
    // The task folder directly under "/Volumes/<volume>" leads to "<uuid>/<task>/...". A relative
    // path under an empty task name is joined to the UUID. A path whose folder is not the given
    // task is returned unchanged.
    EXPECT_EQ(m_runner.convertPath("Cache", "T", "/Volumes/Cache/T/a"), "UUID-Cache/T/a");
    EXPECT_EQ(m_runner.convertPath("Cache", "", "x/a"), "UUID-Cache/x/a");
    EXPECT_EQ(m_runner.convertPath("Cache", "U", "/Volumes/Cache/T/a"), "/Volumes/Cache/T/a");

    std::vector<DiskImage> images(2);
    images[0].intervals = {interval("A", 1, 0, 1)};
    images[0].intervals[0].cached_header_path = "/c/only-header";
    images[1].intervals = {interval("B", 1, 0, 1), interval("C", 1, 0, 1)};
    images[1].intervals[0].cached_header_path = "/c/T/B.hdr";
    images[1].intervals[0].cached_data_path = "/c/T/B.dat";
    images[1].intervals[1].cached_header_path = "/d/T/C.hdr";
    images[1].intervals[1].cached_data_path = "/d/T/C.dat";
    std::string text = "kept";
    // An interval with only a cached header path adds nothing, and the text keeps its value.
    m_runner.reportNotToSnapshotPath({images[0]}, text);
    EXPECT_EQ(text, "kept");
    m_runner.reportNotToSnapshotPath(images, text);
    EXPECT_EQ(text, "/c/T/* /s\r\n");
}

// Used blocks 0-3 of 128 (64 KiB each) over an 8 MiB volume, so that the
// map re-counted in 1 MiB blocks fills exactly one byte.
TEST_F(SnapshotRunnerBaseTest, ImageLengthWithoutChangeTrackingCountsAllAsChanged) {
    m_runner.usedFixture.assign(16, 0);
    m_runner.usedFixture[0] = 0x0F;
    DiskImage image;
    // The four intervals add up to 11 MiB. Data supplies the bitmap's 262144 used bytes and the
    // hook's 7 excluded bytes, and Raw adds its whole MiB to used and changed. One MiB more goes
    // to excluded and none to used from Gone and Skip.
    image.intervals = {interval("Data", 1, 0, 8 * MiB), interval("Raw", 2, 8 * MiB, 9 * MiB),
                       interval("Gone", 4, 9 * MiB, 10 * MiB),
                       interval("Skip", 5, 10 * MiB, 11 * MiB)};
    DeviceSpec::Image out;
    // Preset so the check shows the value is overwritten, not added to.
    out.transfer_length_4k = 99;
    ASSERT_EQ(m_runner.getImageLengthMeta(image, out), 0);
    EXPECT_EQ(out.length, 11 * MiB);
    EXPECT_EQ(out.used_length, 262144 + MiB);
    EXPECT_EQ(out.original_used_length, 262144 + MiB);
    EXPECT_EQ(out.excluded_length, 7 + MiB);
    // Without change tracking, all 8 MiB of Data count as changed.
    EXPECT_EQ(out.changed_length, 8 * MiB + MiB);
    EXPECT_EQ(out.transfer_length_4k, 262144 + MiB);
    // Re-counted in 1 MiB blocks, the first MiB must be sent whole.
    EXPECT_EQ(out.transfer_length, MiB + MiB);
}

// The stored base holds Data, and the change map 0x0C marks blocks 2 and 3 at 64 KiB each. Those
// blocks are also used, so 2 × 65536 = 131072 is changed and sent, and with change tracking the
// transfer length is not widened to a whole MiB.
TEST_F(SnapshotRunnerBaseTest, ImageLengthWithChangeTrackingSendsOnlyChangedUsedBlocks) {
    SnapshotInfo base;
    DiskImage baseImage;
    baseImage.intervals = {interval("Data", 1, 0, 2 * MiB)};
    base.task_uuid = kTask;
    base.disk_images = {baseImage};
    uint64_t baseId = 0;
    ASSERT_EQ(SystemDB::addSnapshot(base, baseId), 0);

    CbtInfo cbt;
    cbt.base_snapshot_id = baseId;
    cbt.snapshot_id = baseId;
    cbt.task_uuid = kTask;
    cbt.volume_name = "Data";
    cbt.block_size = 65536;
    cbt.path = m_dir.file("cbt");
    std::string changed(16, '\0');
    changed[0] = 0x0C;
    std::ofstream(cbt.path, std::ios::binary) << changed;
    ASSERT_EQ(SystemDB::addCbtFile({cbt}), 0);

    BackupRestoreEvent event;
    event.task_uuid = kTask;
    event.base_snapshot_id = baseId;
    m_context.setEventInfo(event);

    m_runner.usedFixture.assign(16, 0);
    m_runner.usedFixture[0] = 0x0F;
    DiskImage image;
    image.intervals = {interval("Data", 1, 0, 8 * MiB)};
    // The runner's own info also carries the volume, so the fallback case below renames it there
    // as well as in the image passed in.
    m_runner.info().disk_images = {image};
    DeviceSpec::Image out;
    ASSERT_EQ(m_runner.getImageLengthMeta(image, out), 0);
    EXPECT_EQ(out.used_length, 262144u);
    EXPECT_EQ(out.changed_length, 131072u);
    EXPECT_EQ(out.transfer_length_4k, 131072u);
    EXPECT_EQ(out.transfer_length, 131072u);

    // A base record without this volume falls back to a full measurement.
    m_runner.info().disk_images[0].intervals[0].volume_name = "Renamed";
    image.intervals[0].volume_name = "Renamed";
    ASSERT_EQ(m_runner.getImageLengthMeta(image, out), 0);
    // The renamed volume finds no change map, so all 8 MiB count as changed again.
    EXPECT_EQ(out.changed_length, 8 * MiB);
}

} // namespace

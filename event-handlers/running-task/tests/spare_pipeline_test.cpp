/*
 * Tests of the backup pipeline's block alignment, compression and cache-writing steps.
 * BlockAlignment's splitRange and mergeBlocks are checked directly on PObject segments that carry
 * offset, length, used and changed, plus an optional buffer. The compress and cached-write workers
 * run over copies of segments through vanetest::runThrough. They use a BackupContext whose task is
 * set by useTask, with fresh log and system databases in a temp folder. Cached-write runs start
 * with a marker naming a header and data file pair. They then check file bytes, resume
 * information, the snapshot's stored paths and hash, and error logs.
 */
#include "event-handlers/running-task/backup_cached_write_worker.h"
#include "event-handlers/running-task/backup_compress_worker.h"
#include "event-handlers/running-task/block_alignment.h"
#include "event-handlers/running-task/tests/pipeline_harness.h"

#include "core/lib/encoding/encoding.h"
#include "lib/protocol/pobject.h"
#include "log/log-db.h"
#include "log/upload_log_manager.h"
#include "pipeline/std/pipeline_manager.h"
#include "system-db/backup_context.h"
#include "system-db/backup_data_manager.h"
#include "system-db/system-db-data.h"
#include "system-db/system-db.h"
#include "testing/support/stored_logs.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <lz4.h>

#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <list>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Pieces = std::vector<std::pair<uint64_t, uint64_t>>;

const uint64_t kTaskId = 12;
const char kTaskUuid[] = "9b1f3e20-cache-task";

// Builds a segment with the four fields the stages read; no buffer is set.
PObject segment(uint64_t offset, uint64_t length, bool used, bool changed) {
    PObject object;
    object["offset"] = static_cast<unsigned long long>(offset);
    object["length"] = static_cast<unsigned long long>(length);
    object["used"] = used;
    object["changed"] = changed;
    return object;
}

void setBuffer(PObject &object, const std::string &bytes) {
    PObject::buffer_type buffer;
    // Fails the test if assign does not return 0; the ASSERT only leaves this helper.
    ASSERT_EQ(buffer.assign(bytes.data(), static_cast<unsigned>(bytes.size())), 0);
    object["buffer"] = buffer;
}

std::string bufferOf(const PObject &object) {
    const PObject::buffer_type &buffer = object["buffer"].asBuffer();
    return std::string(buffer.data, buffer.size);
}

void freeSegment(void *object) {
    delete static_cast<PObject *>(object);
}

// Runs copies of the segments through the stage; copies of what came out.
std::vector<PObject> runThrough(PipelineWorker &stage, const std::vector<PObject> &segments) {
    std::vector<PObject *> copies;
    for (const PObject &object : segments) {
        copies.push_back(new PObject(object));
    }
    std::vector<PObject> seen;
    vanetest::runThrough<PObject>(stage, copies, &freeSegment,
                                  [&](PObject &object) { seen.push_back(object); });
    return seen;
}

TEST(BlockAlignmentTest, RangesSplitIntoHeadAlignedBodyAndTail) {
    struct Case {
        uint64_t offset, length;
        Pieces pieces;
    };
    // Block size 4096. 4000+10000 splits into a head of 96 up to 4096, an aligned body of 8192 up
    // to 12288, and a tail of 1712 ending at 14000. 0+10000 gives 8192 then 1808. 100+50 stays
    // whole inside one block. 4095+2 splits at 4096 into two 1-byte pieces. Length 0 gives
    // nothing.
    for (const Case &c :
         {Case{4000, 10000, {{4000, 96}, {4096, 8192}, {12288, 1712}}},
          Case{8192, 4096, {{8192, 4096}}}, Case{0, 10000, {{0, 8192}, {8192, 1808}}},
          Case{100, 50, {{100, 50}}}, Case{4095, 2, {{4095, 1}, {4096, 1}}}, Case{4096, 0, {}}}) {
        SCOPED_TRACE(testing::Message() << c.offset << ", " << c.length);
        EXPECT_EQ(BlockAlignment::splitRange(c.offset, c.length), c.pieces);
    }
}

TEST(BlockAlignmentTest, MergedFlagsAreTheUnionExceptAUsedUnchangedBesideAChangedUnused) {
    struct Flags {
        bool used, changed;
    };
    struct Case {
        Flags first, second, merged;
    };
    // A used-unchanged block beside a changed-unused one merges to used and unchanged, in either
    // order; otherwise the flags are ORed. The length becomes 4096 + 100 = 4196, and no buffer
    // appears when neither side had one.
    for (const Case &c : {Case{{true, false}, {false, true}, {true, false}},
                          Case{{false, true}, {true, false}, {true, false}},
                          Case{{true, true}, {false, false}, {true, true}},
                          Case{{false, false}, {true, true}, {true, true}},
                          Case{{true, false}, {true, true}, {true, true}},
                          Case{{false, false}, {false, false}, {false, false}}}) {
        SCOPED_TRACE(testing::Message() << c.first.used << c.first.changed << " + " << c.second.used
                                        << c.second.changed);
        PObject first = segment(8192, 4096, c.first.used, c.first.changed);
        PObject second = segment(12288, 100, c.second.used, c.second.changed);
        ASSERT_EQ(BlockAlignment::mergeBlocks(first, second), 0);
        EXPECT_EQ(first["used"].asBool(), c.merged.used);
        EXPECT_EQ(first["changed"].asBool(), c.merged.changed);
        EXPECT_EQ(first["length"].asUInt64(), 4196u);
        EXPECT_FALSE(first.hasMember("buffer"));
    }
}

TEST(BlockAlignmentTest, MergedDataIsBothBuffersWithZerosForASideWithout) {
    PObject first = segment(0, 4096, true, true);
    setBuffer(first, std::string(4096, 'a'));
    PObject second = segment(4096, 100, false, false);
    ASSERT_EQ(BlockAlignment::mergeBlocks(first, second), 0);
    // A side without a buffer adds zeros of its length: 4096 'a' then 100 zeros. Below, a bare
    // 8-byte first block gives 8 zeros then "wxyz", length 12.
    EXPECT_EQ(bufferOf(first), std::string(4096, 'a') + std::string(100, '\0'));

    PObject bare = segment(4096, 8, true, true);
    PObject tail = segment(4104, 4, true, true);
    setBuffer(tail, "wxyz");
    ASSERT_EQ(BlockAlignment::mergeBlocks(bare, tail), 0);
    EXPECT_EQ(bufferOf(bare), std::string(8, '\0') + "wxyz");
    EXPECT_EQ(bare["length"].asUInt64(), 12u);
}

TEST(BlockAlignmentTest, AnUnalignedOrDetachedFirstBlockIsRefusedAndLeftAlone) {
    struct Case {
        const char *name;
        uint64_t firstOffset, secondOffset;
    };
    for (const Case &c :
         {Case{"unaligned", 4000, 4100}, Case{"gap", 4096, 4200}, Case{"overlap", 4096, 4100}}) {
        SCOPED_TRACE(c.name);
        PObject first = segment(c.firstOffset, 100, true, false);
        setBuffer(first, std::string(100, 'f'));
        PObject second = segment(c.secondOffset, 50, false, true);
        EXPECT_EQ(BlockAlignment::mergeBlocks(first, second), -1);
        EXPECT_EQ(first["length"].asUInt64(), 100u);
        EXPECT_EQ(bufferOf(first), std::string(100, 'f'));
        EXPECT_FALSE(first["changed"].asBool());
    }
}

// A backup context whose task has the given settings.
class ContextTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Fresh log and system databases in the temp folder for each test.
        ASSERT_EQ(LogDB::initialize(m_dir.file("log-db.sqlite")), 0);
        ASSERT_EQ(SystemDB::initialize(m_dir.file("system-db.sqlite")), 0);
    }
    void TearDown() override {
        std::list<LogData> sink;
        // Drains the queued activity logs so they do not carry over to the next test.
        UploadLogManager::getInstance()->getUploadActivityLog(sink);
        BackupDataManager::getInstance()->clearAllTaskInfos();
        SystemDB::destroy();
        LogDB::destroy();
    }
    void useTask(const TaskInfo &settings) {
        TaskInfo task = settings;
        // Fixes id, uuid and name so that the event set below refers to this task, whatever
        // settings the caller passed.
        task.id = kTaskId;
        task.task_uuid = kTaskUuid;
        task.name = "Cached Mac";
        BackupDataManager::getInstance()->updateAllTaskInfos({task});
        BackupRestoreEvent event;
        event.id = 3;
        event.task_id = kTaskId;
        event.task_uuid = kTaskUuid;
        ASSERT_EQ(m_context.setEventInfo(event), 0);
    }
    std::list<LogData> stored(int type) { return vanetest::storedLogs(type); }

    vanetest::TempDir m_dir;
    BackupContext m_context;
};

using CompressWorkerTest = ContextTest;

TEST_F(CompressWorkerTest, UncompressedBuffersAreCompressedAndOthersPassUnchanged) {
    // 65000 highly repetitive bytes, so LZ4 output comes out smaller.
    const std::string data = std::string(60000, 'x') + std::string(5000, 'y');
    const std::string packed = "already-packed-bytes";
    PObject plain = segment(0, data.size(), true, true);
    setBuffer(plain, data);
    // Already marked compressed: its buffer and flag must pass through unchanged even with
    // compression on.
    PObject compressed = segment(65536, 4096, true, true);
    setBuffer(compressed, packed);
    compressed["compressed"] = true;
    // Unchanged and without a buffer: it must not gain a buffer or a compressed flag.
    PObject noData = segment(69632, 4096, true, false);

    for (const bool compression : {true, false}) {
        SCOPED_TRACE(compression ? "compression on" : "compression off");
        TaskInfo task;
        task.compression = compression;
        useTask(task);
        BackupCompressWorker worker(&m_context);
        const std::vector<PObject> out = runThrough(worker, {plain, compressed, noData});
        ASSERT_EQ(out.size(), 3u);

        if (compression) {
            EXPECT_TRUE(out[0]["compressed"].asBool());
            const PObject::buffer_type &buffer = out[0]["buffer"].asBuffer();
            // The compressed buffer must be smaller, and LZ4_decompress_safe must restore exactly
            // the 65000 original bytes.
            EXPECT_LT(buffer.size, data.size());
            std::string restored(data.size(), '\0');
            EXPECT_EQ(LZ4_decompress_safe(buffer.data, &restored[0], static_cast<int>(buffer.size),
                                          static_cast<int>(restored.size())),
                      static_cast<int>(data.size()));
            EXPECT_EQ(restored, data);
        } else {
            EXPECT_FALSE(out[0].hasMember("compressed"));
            EXPECT_EQ(bufferOf(out[0]), data);
        }
        EXPECT_EQ(bufferOf(out[1]), packed);
        EXPECT_TRUE(out[1]["compressed"].asBool());
        EXPECT_FALSE(out[2].hasMember("buffer"));
        EXPECT_FALSE(out[2].hasMember("compressed"));
        EXPECT_EQ(m_context.getStatus(), "");
    }
}

class CachedWriteWorkerTest : public ContextTest {
protected:
    void SetUp() override {
        ContextTest::SetUp();
        // The cache folder is the task uuid folder in the temp folder. The snapshot gives one
        // image, img-disk3, with one volume, and the context starts with 1000 bytes counted.
        m_cacheFolder = m_dir.file(kTaskUuid);
        fs::create_directories(m_cacheFolder);
        TaskInfo task;
        task.cached_enabled = true;
        task.cached_volume_name = "NvqCache";
        useTask(task);

        SnapshotInfo record;
        record.task_id = kTaskId;
        record.task_uuid = kTaskUuid;
        DiskImage image;
        image.image_name = "img-disk3";
        DiskInterval volume;
        volume.volume_name = "Macintosh HD";
        volume.path = "/private/snap/disk3s1";
        image.intervals.push_back(volume);
        record.disk_images.push_back(image);
        ASSERT_EQ(SystemDB::addSnapshot(record, record.id), 0);
        m_context.setSnapshotInfo(record);
        m_context.setTotalBytes(1u << 30);
        m_context.increaseCurrentBytes(1000);
    }

    // The first object of each run. It announces the img-disk3 volume interval being cached, with
    // resume set, and names the header and data files the worker writes.
    PObject marker(const std::string &header, const std::string &data) {
        PObject object;
        object["init_interval"] = true;
        object["interval_type"] = 1;
        object["image_name"] = "img-disk3";
        object["snapshot_id"] = static_cast<unsigned long long>(m_context.getSnapshotInfo().id);
        object["snapshot_path"] = "/private/snap/disk3s1";
        object["resume"] = true;
        object["cached_header_path"] = header;
        object["cached_data_path"] = data;
        return object;
    }

    std::string m_cacheFolder;
};

TEST_F(CachedWriteWorkerTest, SegmentsLandInThePairAndTheResumeInformationIsStored) {
    const std::string header = m_cacheFolder + "/1_7_cached_header_k3j9";
    const std::string data = m_cacheFolder + "/1_7_cached_data_k3j9";
    PObject first = segment(0, 4096, true, true);
    setBuffer(first, std::string(4096, 'p'));
    PObject unchanged = segment(4096, 4096, true, false);
    PObject last = segment(8192, 100, true, true);
    setBuffer(last, std::string(100, 'q'));
    last["compressed"] = true;

    BackupCachedWriteWorker worker(&m_context);
    const std::vector<PObject> out =
        runThrough(worker, {marker(header, data), first, unchanged, last});
    EXPECT_EQ(out.size(), 4u);
    EXPECT_EQ(m_context.getStatus(), "");

    EXPECT_EQ(vanetest::readFile(data), std::string(4096, 'p') + std::string(100, 'q'));
    const std::string records = vanetest::readFile(header);
    // One 40-byte record of five 64-bit fields per segment, read back here in native byte order.
    ASSERT_EQ(records.size(), 3u * 40u);
    uint64_t fields[15];
    // Flags read as used 1, changed 2, compressed 4. The first segment has 1|2 at data position 0.
    // The unchanged one has only 1 and no data bytes. The last has 1|2|4 at data position 4096.
    std::memcpy(fields, records.data(), sizeof(fields));
    // offset, length, data position, data bytes, flags
    const uint64_t expected[15] = {0, 4096, 0,    4096, 1 | 2, 4096, 4096,     0,
                                   0, 1,    8192, 100,  4096,  100,  1 | 2 | 4};
    for (int i = 0; i < 15; ++i) {
        EXPECT_EQ(fields[i], expected[i]) << "field " << i;
    }

    Json::Value resume;
    ASSERT_TRUE(Json::Reader().parse(m_context.getEventInfo().resume_info, resume));
    // current is the end of the last segment, 8192 + 100 = 8292. transfer_current adds only data
    // bytes to the starting 1000, giving 5196.
    EXPECT_EQ(resume["img-disk3"]["current"].asString(), "8292");
    EXPECT_EQ(resume["img-disk3"]["transfer_current"].asString(),
              std::to_string(1000 + 4096 + 100));

    SnapshotInfo stored;
    ASSERT_EQ(SystemDB::getSnapshotByID(m_context.getSnapshotInfo().id, stored), 0);
    // Only segments that carry a buffer go into the data file: 4096 'p' then 100 'q'. The
    // unchanged segment adds nothing.
    ASSERT_EQ(stored.disk_images.size(), 1u);
    const DiskInterval &volume = stored.disk_images[0].intervals.at(0);
    // Stored paths are written as the cache volume name in braces, then the task uuid folder, then
    // the file name.
    EXPECT_EQ(volume.cached_header_path,
              std::string("{NvqCache}/") + kTaskUuid + "/1_7_cached_header_k3j9");
    EXPECT_EQ(volume.cached_data_path,
              std::string("{NvqCache}/") + kTaskUuid + "/1_7_cached_data_k3j9");
    // file_hash joins the MD5 of the header and the MD5 of the data with '='.
    EXPECT_EQ(volume.file_hash, HashFileMD5(header) + "=" + HashFileMD5(data));
}

TEST_F(CachedWriteWorkerTest, AResumedImageAppendsToItsStoredFilesOnTheCacheVolume) {
    TaskInfo task;
    task.cached_enabled = true;
    task.cached_volume_name = "NvqCache";
    task.cached_mount_path = m_dir.path();
    // With cached_mount_path set to the temp folder, marker paths in the stored braces form
    // resolve under it. The existing data file is therefore appended to.
    useTask(task);
    const std::string name = "/4_7_cached_header_r5t6";
    const std::string stored = std::string("{NvqCache}/") + kTaskUuid;
    ASSERT_TRUE(vanetest::writeFile(m_cacheFolder + "/4_7_cached_data_r5t6", "earlier"));
    PObject more = segment(0, 4096, true, true);
    setBuffer(more, "later");

    BackupCachedWriteWorker worker(&m_context);
    runThrough(worker, {marker(stored + name, stored + "/4_7_cached_data_r5t6"), more});
    EXPECT_EQ(m_context.getStatus(), "");
    EXPECT_EQ(vanetest::readFile(m_cacheFolder + "/4_7_cached_data_r5t6"), "earlierlater");
    // The header gains one 40-byte record for the one segment, and nothing is created relative to
    // the working directory.
    EXPECT_EQ(vanetest::readFile(m_cacheFolder + name).size(), 40u);
    EXPECT_FALSE(fs::exists(fs::current_path() / kTaskUuid));
}

TEST_F(CachedWriteWorkerTest, AFailedWriteRemovesTheHalfWrittenPairAndIsLogged) {
    const std::string header = m_cacheFolder + "/2_7_cached_header_z8r1";
    const std::string data = m_cacheFolder + "/2_7_cached_data_z8r1";
    PObject fits = segment(0, 4096, true, true);
    setBuffer(fits, std::string(4096, 'a'));
    PObject tooLarge = segment(4096, 2u << 20, true, true);
    setBuffer(tooLarge, std::string(2u << 20, 'b'));

    // Files may grow to 1 MiB only: the large segment's write fails part-way.
    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // SIGXFSZ is ignored so that going past the limit makes the write fail with EFBIG instead of
    // ending the process. The limit and the handler are restored right after the run.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 1u << 20;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    BackupCachedWriteWorker worker(&m_context);
    const std::vector<PObject> out = runThrough(worker, {marker(header, data), fits, tooLarge});
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    // The marker and the fitting segment come out; the 2 MiB segment does not.
    EXPECT_EQ(out.size(), 2u);
    EXPECT_EQ(m_context.getStatus(), "error");
    // Both half-written files are removed. The single type-7062 entry records EFBIG, and no resume
    // information is kept.
    EXPECT_FALSE(fs::exists(header));
    EXPECT_FALSE(fs::exists(data));
    const std::list<LogData> failed = stored(7062);
    ASSERT_EQ(failed.size(), 1u);
    Json::Value params;
    ASSERT_TRUE(Json::Reader().parse(failed.front().event, params));
    EXPECT_EQ(params["error_code"].asString(), std::to_string(EFBIG));
    EXPECT_TRUE(m_context.getEventInfo().resume_info.empty());
}

TEST_F(CachedWriteWorkerTest, APairThatCannotBeOpenedStopsTheStageWithTheErrorCode) {
    // The data file's place is taken by a folder.
    const std::string header = m_cacheFolder + "/3_7_cached_header_q2w4";
    const std::string data = m_cacheFolder + "/3_7_cached_data_q2w4";
    // A folder at the data path makes opening the file fail with EISDIR.
    fs::create_directories(data);
    BackupCachedWriteWorker worker(&m_context);
    const std::vector<PObject> out =
        runThrough(worker, {marker(header, data), segment(0, 4096, true, true)});
    EXPECT_EQ(m_context.getStatus(), "error");
    const std::list<LogData> failed = stored(7060);
    ASSERT_EQ(failed.size(), 1u);
    Json::Value params;
    ASSERT_TRUE(Json::Reader().parse(failed.front().event, params));
    EXPECT_EQ(params["error_code"].asString(), std::to_string(EISDIR));
    // Nothing comes out, not even the marker: the stage stops at the failed open, leaving one
    // type-7060 entry.
    EXPECT_TRUE(out.empty());
}

} // namespace

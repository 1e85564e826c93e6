// The layout replay of a full image into the server double's image store, on
// the backup's upload link.

#include "event-handlers/running-task/cache_image_file.h"
#include "event-handlers/running-task/tests/upload_link_rig.h"

#include "system-db/system-db.h"
#include "testing/support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace jobtest {
namespace {

// The image every replay in this file writes to, except the format cases, which each use their
// own.
const char kTemplateImage[] = "C0FFEE00-0000-4000-8000-000000000001_9A42F917.img";

// Byte i is seed + 7*i narrowed to char, so it wraps every 256 values. For example, seed 'a' gives
// 'a', 'h', 'o', and so on. Each record therefore differs, and a misplaced record shows on
// read-back.
std::string pattern(size_t size, char seed) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        out[i] = static_cast<char>(seed + i * 7);
    }
    return out;
}

// The write requests the stream sent (it aligns and merges what it is given).
std::vector<PObject> writesSince(const vanetest::ImageStore &store, size_t from) {
    // Scans the store's messages from index from onward. A test passes a count taken before its
    // action, so only what that action sent is seen. It keeps sends whose action field is 1.
    std::vector<PObject> writes;
    const std::vector<PObject> messages = store.messages();
    for (size_t i = from; i < messages.size(); ++i) {
        if (messages[i]["type"].asString() == "send" && messages[i]["action"].asUInt64() == 1) {
            writes.push_back(messages[i]);
        }
    }
    return writes;
}

// Half-open range check: a write at offset 0 with length 4096 covers offset 4095 but not 4096.
bool covers(const PObject &write, uint64_t offset) {
    return write["offset"].asUInt64() <= offset &&
           offset < write["offset"].asUInt64() + write["length"].asUInt64();
}

class TemplateReplayTest : public UploadLinkTest {};

TEST_F(TemplateReplayTest, RecordsLandAtTheirOffsetsBehindTheSizeMarkerAndTheStreamStaysOpen) {
    // Records at the start, at an unaligned offset 512 bytes past 1 MiB, and 8192 bytes before the
    // disk's end. This checks head, unaligned middle and tail placement.
    const std::vector<ReplayRecord> records = {
        {0, pattern(4096, 'a')},
        {1048576 + 512, pattern(100, 'k')},
        {kSmallDisk - 8192, pattern(4096, 'z')},
    };
    writeSmallReplay(replayBytes(records));

    // Returns 0 with an empty status and leaves the stream open, so the controller can keep
    // writing into the same image.
    ASSERT_EQ(0, job.replayTemplate(smallContainer(), kTemplateImage, 1, &context));
    EXPECT_EQ("", context.getStatus());
    ASSERT_TRUE(stream);
    EXPECT_TRUE(stream->isOpen());

    // Exactly one end message, and it carries this image's name.
    const std::vector<PObject> done = linkMessages("template_upload_done");
    ASSERT_EQ(1u, done.size());
    EXPECT_EQ(kTemplateImage, done[0]["image_name"].asString());

    // The stream the controller took goes on into the same image.
    const std::string more = pattern(4096, 'q');
    // Writes at 2 MiB, past every record. The checkpoint at kSmallDisk then commits the image.
    stream->write(2 * 1048576, more.size(), more.data());
    stream->checkpoint(kSmallDisk, {}, false);
    ASSERT_TRUE(m_server.imageStore().committed(kTemplateImage));
    // The size marker gave the image its full length (the stream orders its
    // own requests, so only its presence shows on the wire).
    const std::vector<PObject> writes = writesSince(m_server.imageStore(), 0);
    // Only one write reaches the last byte, kSmallDisk - 1, and that byte reads back as zero.
    EXPECT_EQ(1, std::count_if(writes.begin(), writes.end(),
                               [](const PObject &write) { return covers(write, kSmallDisk - 1); }));
    EXPECT_EQ(std::string(1, '\0'), m_server.imageStore().read(kTemplateImage, kSmallDisk - 1, 1));
    for (const ReplayRecord &record : records) {
        EXPECT_TRUE(m_server.imageStore().read(kTemplateImage, record.offset, record.data.size()) ==
                    record.data)
            << "record at " << record.offset;
    }
    EXPECT_TRUE(m_server.imageStore().read(kTemplateImage, 2 * 1048576, more.size()) == more);
    // The store recorded no request that broke its rules.
    EXPECT_TRUE(m_server.imageStore().violations().empty());
}

TEST_F(TemplateReplayTest, FilesThatBreakTheFormatStopWithAnErrorAndNoEnd) {
    struct Case {
        const char *name;
        bool write;
        std::string bytes;
        int result; // -2: either, the status carries it
        std::string status;
        size_t records; // writes after the size marker
        bool end;
    };
    // One full 4096-byte record at offset 4096. It is reused as the valid prefix of the broken
    // files.
    const std::string record = replayBytes({{4096, pattern(4096, 'r')}});
    // An empty file is a valid replay with nothing in it: result 0, no error, end message sent. A
    // full record followed by 100 bytes of the next, or by a record given the explicit length 4097
    // with 16 bytes of data, stops after the one good record, with error status and no end. A
    // missing file gives an error and no records.
    const std::vector<Case> cases = {
        {"empty file", true, "", 0, "", 0, true},
        {"partial record", true, record + record.substr(0, 100), -2, "error", 1, false},
        {"length beyond its field", true, record + replayBytes({{8192, pattern(16, 's'), 4097}}),
         -2, "error", 1, false},
        {"missing file", false, "", -2, "error", 0, false},
    };
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // An image of its own per case: a committed image takes no more writes.
        const std::string image =
            "C0FFEE00-0000-4000-8000-000000000001_case" + std::to_string(++index) + ".img";
        vanetest::ServerDouble &server = m_server;
        // Counts taken before the case, so only this case's own writes and end messages are
        // compared.
        const size_t writesBefore = server.imageStore().messages().size();
        const size_t endsBefore = linkMessages("template_upload_done").size();
        // Removed every time, so the missing-file case really has no file; the other cases write
        // it again.
        std::filesystem::remove(resources() + "/replay_file/128_replay_file");
        if (c.write) {
            writeSmallReplay(c.bytes);
        }
        // Status and stream are reset so that an earlier case's error or stream cannot satisfy
        // this case's checks.
        context.setStatus("");
        stream.reset();
        const int result = job.replayTemplate(smallContainer(), image, 1, &context);
        if (c.result != -2) {
            EXPECT_EQ(c.result, result);
        }
        EXPECT_EQ(c.status, context.getStatus());
        EXPECT_EQ(c.end ? endsBefore + 1 : endsBefore, linkMessages("template_upload_done").size());
        ASSERT_TRUE(stream) << "the size marker opened the image in every case";
        // As the image's own pipeline does when it takes the stream over.
        stream->setInterruptCondition([] { return false; });
        // Flushes and commits what the stream holds, so its writes reach the store before they are
        // counted.
        stream->checkpoint(kSmallDisk, {}, false);
        size_t writes = 0;
        for (const PObject &write : writesSince(server.imageStore(), writesBefore)) {
            // Writes covering the last byte belong to the size marker; all other writes count as
            // record writes.
            if (!covers(write, kSmallDisk - 1)) {
                ++writes;
            }
        }
        EXPECT_EQ(c.records, writes);
    }
}

TEST_F(TemplateReplayTest, ACacheBackupCannotReplay) {
    writeSmallReplay(replayBytes({{0, pattern(10, 'x')}}));
    BackupRestoreEvent event = context.getEventInfo();
    event.event_type = EVENT_TYPE_CACHE_BACKUP;
    context.setEventInfo(event);
    vanetest::LogCapture log;
    // replayTemplate refuses the cache-backup event type. It returns -1, sets error status and
    // logs the line, opens no stream and sends nothing.
    EXPECT_EQ(-1, job.replayTemplate(smallContainer(), kTemplateImage, 1, &context));
    EXPECT_EQ("error", context.getStatus());
    EXPECT_NE(std::string::npos, log.text().find("Not support event type"));
    EXPECT_FALSE(stream);
    EXPECT_TRUE(m_server.imageStore().messages().empty());
}

TEST_F(TemplateReplayTest, ACacheBackupLaysTheLayoutIntoTheImagesCacheFiles) {
    const std::vector<ReplayRecord> records = {
        {0, pattern(4096, 'a')},
        {1048576 + 512, pattern(100, 'k')},
    };
    writeSmallReplay(replayBytes(records));
    // Task 3 has caching enabled, with its cache volume at the given mount path. The event set
    // below points at this task.
    TaskInfo task;
    task.id = 3;
    task.task_uuid = "task-c";
    task.cached_enabled = true;
    task.cached_mount_path = "/Volumes/Halcyra_Reserved";
    task.cached_volume_name = "VOL-C";
    ASSERT_EQ(0, BackupDataManager::getInstance()->updateAllTaskInfos({task}));
    // The cache volume as the backup pre-check found and mounted it.
    ASSERT_EQ(0, SystemDB::setConfig("mac_cache_mount_path", "/Volumes/Halcyra_Reserved"));
    // The header's folder is expected under this temp-folder copy of the mount path, inside a
    // folder named after the task uuid.
    std::filesystem::create_directories(m_dir.file("Volumes/Halcyra_Reserved"));
    BackupRestoreEvent event = context.getEventInfo();
    event.event_type = EVENT_TYPE_CACHE_BACKUP;
    event.task_id = 3;
    event.running_task_id = 0;
    context.setEventInfo(event);
    const size_t before = m_server.imageStore().messages().size();

    // Lays the layout into a cache image file instead of sending it to the server: no stream is
    // opened and no server messages are added.
    ASSERT_EQ(0, job.replayTemplateIntoCache(smallContainer(), kTemplateImage, &context));
    EXPECT_EQ("", context.getStatus());
    EXPECT_FALSE(stream);
    EXPECT_EQ(before, m_server.imageStore().messages().size()) << "nothing went to the server";
    const std::shared_ptr<CacheImageFile> file = cacheimages::find(kTemplateImage);
    ASSERT_TRUE(file);
    for (const ReplayRecord &record : records) {
        std::string held(record.data.size(), 'x');
        ASSERT_EQ(0, file->read(record.offset, held.size(), &held[0]));
        EXPECT_TRUE(held == record.data) << "record at " << record.offset;
    }
    std::string header;
    std::string data;
    // getPaths fills in the header and data paths. The header must sit in the task uuid folder on
    // the cache volume.
    file->getPaths(header, data);
    EXPECT_EQ(m_dir.file("Volumes/Halcyra_Reserved/task-c"),
              std::filesystem::path(header).parent_path().string());
    // discardAll removes the cache files, shown by the header no longer existing. Task infos are
    // cleared afterwards.
    cacheimages::discardAll();
    EXPECT_FALSE(std::filesystem::exists(header));
    BackupDataManager::getInstance()->clearAllTaskInfos();
}

TEST_F(TemplateReplayTest, AServiceShutdownAbortsAndReturnsOnlyOnceBothStagesEnded) {
    std::vector<ReplayRecord> records;
    // 200 consecutive records of 4096 bytes, 819200 bytes in all.
    for (uint64_t i = 0; i < 200; ++i) {
        records.push_back({i * 4096, pattern(4096, static_cast<char>(i))});
    }
    writeSmallReplay(replayBytes(records));
    // The upload stage is held when it hands the stream over, until the
    // supervision has seen the shutdown.
    std::atomic<bool> released{false};
    std::atomic<bool> stageWentOn{false};
    // Runs when the upload stage takes the stream. It raises the service abort and waits until
    // supervision sets the status to abort. It then keeps the stage busy for 200 ms before letting
    // it end.
    onSetStream = [&] {
        BackupDataManager::getInstance()->setServiceAbort(true, ABORT_REASON_NONE);
        while (context.getStatus() != "abort") {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        released = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stageWentOn = true;
    };
    // stageWentOn must already be true when replayTemplate returns. This proves the call waited
    // out the held upload stage rather than returning once the abort was seen. No end message may
    // be sent.
    EXPECT_EQ(-1, job.replayTemplate(smallContainer(), kTemplateImage, 1, &context));
    EXPECT_TRUE(released);
    EXPECT_TRUE(stageWentOn) << "returned before the upload stage ended";
    EXPECT_EQ("abort", context.getStatus());
    EXPECT_TRUE(linkMessages("template_upload_done").empty());
}

} // namespace
} // namespace jobtest

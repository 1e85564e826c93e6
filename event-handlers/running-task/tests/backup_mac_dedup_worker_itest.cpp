#include "backup_buffer/tests/stream_rig.h"
#include "event-handlers/running-task/backup_mac_dedup_worker.h"
#include "event-handlers/running-task/tests/image_pipeline_support.h"
#include "lib/connection/protocol_client.h"
#include "system-db/backup_data_manager.h"
#include "testing/support/byte_pattern.h"
#include "testing/support/log_capture.h"
#include "testing/support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>

namespace {

using namespace pipelinetest;

const char *const kDedupLevels = "running_task_backup=7\ndefault_component=6\n";
const uint64_t kDedupImageSize = 10 * 1024 * MiB;

// Writes of the stream (action 1) in arrival order.
std::vector<PObject> writesOf(vanetest::ImageStore &store) {
    std::vector<PObject> writes;
    for (const PObject &message : store.messages()) {
        if (message["type"].asString() == "send" && message["action"].asUInt64() == 1) {
            writes.push_back(message);
        }
    }
    return writes;
}

std::vector<PObject> reportsOf(vanetest::ServerDouble &server) {
    std::vector<PObject> reports;
    for (const auto &received : server.journal()) {
        if (received.request.hasMember("performance")) {
            reports.push_back(received.request);
        }
    }
    return reports;
}

// The rig's link becomes a backup's upload link, on which the double takes
// the stage's reports one way.
void makeUploadLink(vanetest::StreamRig &rig) {
    ProtocolClient *client = rig.context.getProtocolClient();
    Connection::ChannelStat slot = rig.context.getChannelStat();
    PObject start;
    start["action"] = "backup";
    start["subaction"] = "upload_block";
    PObject reply;
    ASSERT_EQ(0, client->SendRequest(slot, start, 10, 0));
    ASSERT_EQ(0, client->RecvResponse(slot, reply, 10));
    ASSERT_TRUE(reply["success"].asBool());
}

// The last stage alone behind a feeder, against the server double's image
// store and a live disk of 10 GiB named "vol.img".
class DedupWorkerTest : public KextDiskTest {
protected:
    void SetUp() override {
        KextDiskTest::SetUp();
        disk = addDisk("vol.img", kDedupImageSize);
        ASSERT_GT(disk, 0);
        rig = std::make_unique<vanetest::StreamRig>();
        makeUploadLink(*rig);
        SnapshotInfo snapshot;
        snapshot.id = 5;
        snapshot.base_snapshot_id = 4;
        rig->context.setSnapshotInfo(snapshot);
        owner.snapshot = snapshot;
        // The report of an earlier test must not be taken for this one's.
        BackupDataManager::getInstance()->getRunningTaskPerformanceData();
    }

    void TearDown() override {
        rig.reset();
        KextDiskTest::TearDown();
    }

    // Runs the stage over the objects until the pipeline has finished.
    void runStage(std::vector<RWRequest *> objects,
                  std::function<void(size_t)> before = std::function<void(size_t)>(),
                  std::function<void(BackupMacDedupWorker &)> ready =
                      std::function<void(BackupMacDedupWorker &)>()) {
        auto feeder = std::make_unique<Feeder>(std::move(objects), std::move(before));
        auto worker = std::make_unique<BackupMacDedupWorker>(&owner, &rig->context, 1);
        current = worker.get();
        if (ready) {
            ready(*worker);
        }
        auto manager = std::make_unique<PipelineManager>();
        manager->pushWorker(feeder.get());
        manager->pushWorker(worker.get());
        manager->setProcessingObjectMax(50);
        manager->process();
        ASSERT_TRUE(
            vanetest::waitUntil([&] { return manager->isFinished(); }, std::chrono::seconds(60)));
        manager.reset();
        current = nullptr;
    }

    int disk = -1;
    FakeOwner owner;
    std::unique_ptr<vanetest::StreamRig> rig;
    BackupMacDedupWorker *current = nullptr;
};

// Reads the local cache lacks come from the server image at least 1 MiB at a
// time (cut at the image's end), go into the cache and answer the kernel.
TEST_F(DedupWorkerTest, ReadsFetchAtLeastOneMiBCutAtTheImageEndIntoTheCache) {
    vanetest::LogCapture log(kDedupLevels);
    const uint32_t D = uint32_t(disk);
    struct Case {
        uint64_t offset, length, fetched;
    };
    const Case cases[] = {
        {32 * MiB, 4096, MiB},
        {64 * MiB, 3 * MiB, 3 * MiB},
        {kDedupImageSize - 8192, 4096, 8192},
    };
    std::vector<RWRequest *> objects;
    int32_t sequence = 1;
    for (const Case &c : cases) {
        objects.push_back(mergedObject({mergedRead(D, sequence++, c.offset, c.length)}));
    }
    journal->clear();
    owner.backupStatus = 3;
    runStage(objects);
    const auto sent = answers();
    ASSERT_EQ(3u, sent.size());
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(cases[i].offset);
        EXPECT_EQ(D, sent[i].device);
        EXPECT_EQ(cases[i].offset, sent[i].offset);
        EXPECT_EQ(cases[i].fetched, sent[i].length);
        EXPECT_EQ(cases[i].fetched + 20, sent[i].size);
        // What was fetched is now the cache's.
        std::string back(cases[i].fetched, 'x');
        uint64_t got = 0;
        EXPECT_EQ(1, bridge->readContent(disk, cases[i].offset, cases[i].fetched, cases[i].fetched,
                                         got, &back[0]));
    }
    // The first request always reports, with the bytes the kernel asked for.
    const auto reports = reportsOf(rig->server);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(4096u, reports[0]["performance"]["recv"]["size"].asUInt64());
    EXPECT_FALSE(reports[0]["performance"].hasMember("send"));
    EXPECT_EQ(1, reports[0]["progress"]["images"].asInteger());
    EXPECT_EQ(PIPELINE_STATUS_DONE, owner.getPipelineStatus());
    EXPECT_NE(log.text().find("(cur=5)(ref=4)(compress=0)(seq_num=1)"), std::string::npos);
}

// How the server image ends follows how the asr run ended.
TEST_F(DedupWorkerTest, TheImageEndFollowsTheAsrRun) {
    const uint32_t D = uint32_t(disk);
    const std::string first = vanetest::pattern(MiB, 1), second = vanetest::pattern(MiB, 2);
    struct Case {
        const char *name;
        int asr;
        bool fullBackup;
        bool committed;
        const char *logged;
    };
    const Case cases[] = {
        {"finished", 3, true, true, "(cur=5)(ref=0)"},
        {"rolled back", 4, false, false, "[HELPER][RADEDUP] start cancel"},
        {"failed", 2, false, false, "Bad BackupCmdStatus '2' , skip checkpoint"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vanetest::LogCapture log(kDedupLevels);
        // One sandbox at a time: each rig points the root at its own.
        rig.reset();
        rig = std::make_unique<vanetest::StreamRig>();
        makeUploadLink(*rig);
        rig->context.setSnapshotInfo(owner.snapshot);
        delete owner.stream.load();
        owner.stream = nullptr;
        owner.pipelineStatus = PIPELINE_STATUS_RUNNING;
        owner.fullBackup.clear();
        if (c.fullBackup) {
            owner.fullBackup.insert("vol.img");
        }
        owner.backupStatus = c.asr;
        runStage({mergedObject({mergedWrite(D, 0, 0, MiB), mergedWrite(D, 1, MiB, MiB)},
                               {first, second})});
        EXPECT_EQ(PIPELINE_STATUS_DONE, owner.getPipelineStatus());
        EXPECT_EQ(c.committed, rig->store().committed("vol.img"));
        if (c.committed) {
            EXPECT_TRUE(rig->store().read("vol.img", 0, 2 * MiB) == first + second);
            EXPECT_EQ(rig->store().partitionMap("vol.img"),
                      (std::map<std::string, int>{{"disk9s1", 1}}));
        }
        EXPECT_EQ(2 * MiB, owner.transferred.load());
        EXPECT_NE(log.text().find(c.logged), std::string::npos);
        EXPECT_FALSE(owner.stream.load()->isOpen());
    }
}

// Closing mode: once the stream is open, writes are dropped without
// statistics and reads are answered with zeros, and the stage ends normally.
TEST_F(DedupWorkerTest, DummyModeDropsWritesAndAnswersReadsWithZeros) {
    vanetest::LogCapture log(kDedupLevels);
    const uint32_t D = uint32_t(disk);
    const std::string data = vanetest::pattern(MiB, 3);
    owner.backupStatus = 2;
    journal->clear();
    runStage(
        {mergedObject({mergedWrite(D, 0, 0, MiB)}, {data}),
         mergedObject({mergedWrite(D, 1, MiB, MiB), mergedRead(D, 2, 32 * MiB, 4096)}, {data})},
        [&](size_t index) {
            if (index == 1) {
                ASSERT_TRUE(vanetest::waitUntil(
                    [&] { return owner.stream != nullptr && owner.stream.load()->isOpen(); },
                    std::chrono::seconds(20)));
                current->setDummy();
            }
        });
    for (const PObject &write : writesOf(rig->store())) {
        EXPECT_LT(write["offset"].asUInt64(), MiB) << "the write after setDummy was sent";
    }
    const auto sent = answers();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(MiB, sent[0].length);
    const auto calls = journal->calls({FunctionIndexSetReadResponse});
    const std::string zeros(calls[0].in.size() - 20, '\0');
    EXPECT_EQ(0, std::memcmp(calls[0].in.data() + 20, zeros.data(), zeros.size()));
    EXPECT_NE(log.text().find("DUMMY READ: offset 33554432 length 1048576"), std::string::npos);
    EXPECT_EQ(PIPELINE_STATUS_DONE, owner.getPipelineStatus());
    // The dropped write leaves no statistics; the first write and the
    // answered read do. A report the reporter has taken but the server not
    // yet stored is in neither place for a moment, so the sum is awaited;
    // what the test takes from the counters is its own and kept.
    uint64_t taken = 0;
    const auto reportedSize = [&] {
        const auto left = BackupDataManager::getInstance()->getRunningTaskPerformanceData();
        for (const auto &entry : left.performance_data) {
            taken += entry.second.size;
        }
        uint64_t reported = taken;
        for (const PObject &report : reportsOf(rig->server)) {
            reported += report["performance"]["send"]["size"].asUInt64() +
                        report["performance"]["recv"]["size"].asUInt64();
        }
        return reported;
    };
    vanetest::waitUntil([&] { return reportedSize() == MiB + 4096; }, std::chrono::seconds(20));
    EXPECT_EQ(MiB + 4096, reportedSize());
}

TEST_F(DedupWorkerTest, PauseAndUnpauseHoldAndReleaseTheKernelsWrites) {
    vanetest::LogCapture log(kDedupLevels);
    BackupMacDedupWorker worker(&owner, &rig->context, 0);
    bool blocking = true;
    worker.unpause(&rig->context);
    EXPECT_NE(log.text().find("Pipeline not paused! status: '1'"), std::string::npos);
    ASSERT_EQ(0, bridge->getWriteBlocking(blocking));
    EXPECT_FALSE(blocking);

    worker.pause();
    worker.pause();
    ASSERT_EQ(0, bridge->getWriteBlocking(blocking));
    EXPECT_TRUE(blocking);
    const std::string text = log.text();
    const auto skip = text.find("Pipeline is already paused, skip!");
    ASSERT_NE(skip, std::string::npos);
    EXPECT_EQ(text.find("Pipeline is already paused, skip!", skip + 1), std::string::npos);
    EXPECT_EQ(worker.alive(), 0);

    owner.disconnected = true;
    worker.unpause(&rig->context);
    ASSERT_EQ(0, bridge->getWriteBlocking(blocking));
    EXPECT_FALSE(blocking);
    EXPECT_FALSE(owner.disconnected.load());
    EXPECT_NE(log.text().find("Unpaused"), std::string::npos);
}

} // namespace

namespace {

// Ends that must not pass for success: the stream's local read cache cannot
// be made, or the stream was opened before the pipeline and nothing came.
TEST_F(DedupWorkerTest, EndsThatCannotCommitAreErrors) {
    const uint32_t D = uint32_t(disk);
    {
        SCOPED_TRACE("no local read cache");
        vanetest::LogCapture log(kDedupLevels);
        std::filesystem::remove_all(macsim::hostPath("/Library/Norvane/Halcyra/Halcyra_Reserved"));
        owner.backupStatus = 3;
        runStage({mergedObject({mergedWrite(D, 0, 0, MiB)}, {std::string(MiB, 'n')})});
        EXPECT_EQ(PIPELINE_STATUS_ERROR, owner.getPipelineStatus());
        EXPECT_EQ(ERROR_REASON_PIPELINE, owner.reason());
        EXPECT_FALSE(rig->store().committed("vol.img"));
        EXPECT_NE(log.text().find("[HELPER][RADEDUP] stream helper error: "), std::string::npos);
    }
    {
        SCOPED_TRACE("opened ahead, nothing came");
        vanetest::LogCapture log(kDedupLevels);
        rig.reset();
        rig = std::make_unique<vanetest::StreamRig>();
        makeUploadLink(*rig);
        owner.pipelineStatus = PIPELINE_STATUS_RUNNING;
        delete owner.stream.load();
        auto *ahead = new DedupEngine::API::StreamHelper;
        owner.stream = ahead;
        ahead->open(
            &rig->context, [] {}, false, "vol.img", kDedupImageSize, 5, 0, 1);
        owner.backupStatus = 3;
        runStage({});
        EXPECT_EQ(PIPELINE_STATUS_ERROR, owner.getPipelineStatus());
        EXPECT_FALSE(ahead->isOpen());
        EXPECT_FALSE(rig->store().committed("vol.img"));
        EXPECT_NE(log.text().find("stream helper from template upload worker"), std::string::npos);
    }
}

} // namespace

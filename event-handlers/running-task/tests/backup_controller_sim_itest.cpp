// A whole backup through the backup handler and the backup controller on the
// simulated Mac: a stand-in chain takes the snapshot and runs each image
// through the controller, whose pipeline is a test consumer that takes the
// virtual disk's requests and writes and reads them through the dedup
// stream to the server double's image store. Full, then incremental, then
// a link lost in the middle of an image; each committed image must hold
// what the simulated Mac's snapshot holds.
#include "event-handlers/running-task/backup_handler.h"

#include "backup_buffer/stream_helper.h"
#include "event-handlers/running-task/tests/storage_fixture.h"
#include "kext/io_connect.h"
#include "kext/io_controller.h"
#include "lib/channel/channel.h"
#include "lib/connection/connection.h"
#include "lib/connection/connection_manager.h"
#include "lib/connection/protocol_client.h"
#include "lib/protocol/pstream.h"
#include "log/log-db.h"
#include "macsim/clock.h"
#include "macsim/host_root.h"
#include "macsim/sim_control.h"
#include "macsim/sim_disk_layout.h"
#include "macsim/sim_link.h"
#include "pipeline/std/pipeline_manager.h"
#include "platform/mac/backup_controller.h"
#include "platform/mac/paths.h"
#include "service/backup_restore_event_list.h"
#include "system-db/backup_context.h"
#include "system-db/backup_data_manager.h"
#include "system-db/system-db.h"
#include "testing/sandbox/mac_sandbox.h"
#include "testing/sandbox/mac_sim_test.h"
#include "testing/server/image_store.h"
#include "testing/server/image_volume.h"
#include "testing/server/server_double.h"
#include "testing/support/disk_request_consumer.h"
#include "testing/support/quick_clock.h"
#include "testing/support/test_certificates.h"
#include "testing/support/wait.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using vanetest::ServerDouble;

const uint64_t GiB = 1073741824ull;
const uint64_t MiB = 1048576ull;
const uint64_t kDiskSize = 153 * GiB;
const uint64_t kDataSize = 64 * MiB;
const char *const kContainerUuid = "74B03C3E-64EE-5C22-A55E-A183127492A7";
const char *const kGroupUuid = "4B818091-C5C2-5322-B646-028DE5D57C4D";
const char *const kSimDataUuid = "CF6C57FE-05CA-514E-93CA-0671E07A4365";
// The system volume's sealed snapshot in the storage fixture.
const char *const kBlessedSnapshot =
    "com.apple.os.update-0F3A5C7E9B1D3F5A7C9E1B3D5F7A9C1E3B5D7F9A1C3E5B7D9F1A3C5E7B9D1F3A";
const char *const kSimTaskUuid = "task-uuid-whole";
const uint64_t kSimTaskId = 41;

std::string image() {
    return std::string(kContainerUuid) + "_" + kGroupUuid + ".img";
}
std::string stem() {
    return image().substr(0, image().size() - 4);
}

std::string fileBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The link the image streams on, and what the dedup stage does to get a
// fresh one after a loss.
struct StreamLink {
    Connection connection;
    PStream pstream;
    std::unique_ptr<ProtocolClient> client;
};

// The dedup stage of the test pipeline: it opens the image's stream, hands
// it to the controller, and re-attaches it to a fresh link on unpause.
class ConsumerState {
public:
    ConsumerState(StreamLink &link, vanetest::ImageStore &store) : m_link(link), m_store(store) {}

    // Set per image by the chain.
    uint64_t currentVersion = 1;
    uint64_t referenceVersion = 0;
    std::atomic<int> failures{0};
    std::atomic<int> unpauses{0};

    std::function<void()> onDisconnect(BackupController *controller) {
        return [controller] { controller->setDisconnected(true); };
    }

    void reattach(BackupController *controller, BackupContext *context) {
        ++unpauses;
        Connection::ChannelStat stat = context->getChannelStat();
        stat.setExpired();
        while (m_link.client->PrepareChannelStat(stat) != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        BackupRestoreEvent event = context->getEventInfo();
        event.resume_info = m_store.resumeInfo();
        context->setEventInfo(event);
        context->setChannelStat(stat);
        if (DedupEngine::API::StreamHelper *stream = controller->getStream()) {
            stream->updateConnection(context, onDisconnect(controller));
        }
    }

private:
    StreamLink &m_link;
    vanetest::ImageStore &m_store;
};

// Takes the disk's requests through the controller of the kernel extension:
// writes go into the disk's caches and the stream, reads come from the
// caches or the stream. Ends once the image's copy has ended and the disk
// has nothing left.
class ConsumerStage : public PipelineWorker {
public:
    ConsumerStage(BackupController *controller, BackupContext *context, int sequence,
                  ConsumerState &state)
        : m_controller(controller), m_context(context), m_sequence(sequence), m_state(state) {}

    void run() override {
        auto *stream = new DedupEngine::API::StreamHelper();
        m_controller->setStream(stream);
        try {
            stream->open(
                m_context, m_state.onDisconnect(m_controller), false, image(), kDiskSize,
                m_state.currentVersion, m_state.referenceVersion, m_sequence,
                [this](unsigned long long n) { m_controller->increaseImageTransferByte(n); });
            if (m_state.referenceVersion == 0) {
                for (const macsim::layout::Record &record :
                     macsim::layout::templateRecords(kDiskSize)) {
                    stream->write(record.offset, record.data.size(), record.data.data());
                }
            }
            IOController *disk = IOController::getInstance();
            int idle = 0;
            while (!m_manager->isAbort()) {
                char *batch = nullptr;
                uint64_t length = 0;
                const int popped = disk->popRequests(&batch, &length);
                if (popped < 0) {
                    ++m_state.failures;
                    break;
                }
                if (popped == 0) {
                    const bool copying =
                        m_controller->getBackupStatus() == BackupCmdStatus::kRunning;
                    if (!copying && ++idle > 50) {
                        break;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                idle = 0;
                serve(*stream, batch, length);
                std::free(batch);
            }
            if (!m_manager->isAbort() &&
                m_controller->getBackupStatus() == BackupCmdStatus::kDone) {
                stream->checkpoint(kDiskSize, m_controller->getTargetPartitionMap(), false);
                m_controller->setPipelineStatus(PIPELINE_STATUS_DONE);
            }
            stream->close();
        } catch (const std::exception &e) {
            ++m_state.failures;
            m_controller->setErrorReason(ERROR_REASON_PIPELINE);
            m_controller->setPipelineStatus(PIPELINE_STATUS_ERROR);
        }
    }

private:
    void serve(DedupEngine::API::StreamHelper &stream, const char *batch, uint64_t length) {
        using vanetest::DiskRequestConsumer;
        IOController *disk = IOController::getInstance();
        DiskRequestConsumer::forEachRecord(
            batch, length, [&](const DiskRequestConsumer::Record &record) {
                if (record.type == DiskRequestConsumer::kWrite) {
                    const uint64_t seq = ++m_writes[record.id];
                    if (disk->writeContent(int(record.id), seq, record.offset, record.bytes,
                                           record.data) != 0) {
                        ++m_state.failures;
                    }
                    stream.write(record.offset, record.bytes, record.data);
                    return;
                }
                const bool answered =
                    DiskRequestConsumer::answerRead(*disk, record, [&](char *data) {
                        uint64_t got = 0;
                        if (disk->readContent(int(record.id), record.offset, record.bytes,
                                              record.bytes, got, data) != 1 ||
                            got != record.bytes) {
                            stream.read(record.offset, record.bytes, data);
                        }
                    });
                if (!answered) {
                    ++m_state.failures;
                }
            });
    }

    BackupController *m_controller;
    BackupContext *m_context;
    int m_sequence;
    ConsumerState &m_state;
    std::map<uint32_t, uint64_t> m_writes;
};

class PassStage : public PipelineWorker {
public:
    void run() override {
        while (!m_manager->isAbort() && !noMoreIncomingObject()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
};

class LinkStage : public BackupDedupStage {
public:
    LinkStage(BackupController *controller, ConsumerState &state)
        : m_controller(controller), m_state(state) {}
    void run() override {
        while (!m_manager->isAbort() && !noMoreIncomingObject()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    void setDummy() override {}
    void pause() override {}
    void unpause(BackupContext *context) override {
        m_state.reattach(m_controller, context);
        m_controller->setDisconnected(false);
    }

private:
    BackupController *m_controller;
    ConsumerState &m_state;
};

class WholeBackupTest : public vanetest::MacSimTest {
protected:
    // The storage Mac with a data volume of 64 MiB.
    std::string fixtureName() const override {
        return vanetest::writeStorageFixture(m_fixtureDir.file("storage-64.json"), kSimDataUuid,
                                             kDataSize, false);
    }

    void SetUp() override {
        macsim::setClock(&m_clock);
        vanetest::MacSimTest::SetUp();
        std::error_code failure;
        for (const char *folder :
             {"/Applications/Norvane Halcyra Agent.app/Contents/Norvane Halcyra Daemon.app/"
              "Contents/Resources",
              "/Library/Norvane/Halcyra/data/log", "/Library/Norvane/Halcyra/Halcyra_Reserved",
              "/tmp"}) {
            std::filesystem::create_directories(macsim::hostPath(folder), failure);
        }
        std::filesystem::create_directories(root() + "/cache", failure);
        ASSERT_EQ(0, SystemDB::initialize(root() + "/system.db"));
        ASSERT_EQ(0, LogDB::initialize(root() + "/log.db"));
        ASSERT_EQ(0, SystemDB::setConfig("mac_cache_mount_path", root() + "/cache"));
        ASSERT_EQ(0, IOController::getInstance()->prepareKext(
                         IOConnect::kBundleV2,
                         macsim::hostPath("/Library/Norvane/Halcyra/HalcyraKextV2.kext")));

        // Paths outside the sandbox's root would be taken as the Mac's.
        std::filesystem::copy_file(m_certs.caFile, root() + "/certs.pem", failure);
        Channel::SetVerifyCAPath(root() + "/certs.pem");
        BackupDataManager *state = BackupDataManager::getInstance();
        state->setToken("tok-whole-secret");
        state->setDisconnected(false);
        ConnectionInfo info;
        info.server_name = "backup.test";
        info.server_ip = "127.0.0.1";
        info.server_port = m_server.port();
        info.qv_id = "server-double";
        ConnectionManager::getInstance().setConnectionInfo(info, ProxyInfo());
        TaskInfo task;
        task.id = kSimTaskId;
        task.task_uuid = kSimTaskUuid;
        task.name = "Mac";
        task.sched_content = R"({"schedule_setting_type": 1})";
        state->updateAllTaskInfos({task});
        BackupRestoreEventList::getInstance()->clearAllEvents();
        m_server.setReply("backup/check_complete", ServerDouble::completionStatus("complete"));

        m_link.connection = Connection(info, ProxyInfo(), false, 2);
        m_link.client = std::make_unique<ProtocolClient>(m_link.pstream, m_link.connection);
        m_stat = m_link.connection.pop();
        ASSERT_EQ(0, m_link.client->PrepareChannelStat(m_stat));

        m_previous = BackupController::setPipelineFactory(
            [this](BackupController *controller, BackupContext *context, int sequence) {
                BackupPipelineStages stages;
                stages.ioCall =
                    std::make_unique<ConsumerStage>(controller, context, sequence, m_consumer);
                stages.analyze = std::make_unique<PassStage>();
                stages.dedup = std::make_unique<LinkStage>(controller, m_consumer);
                return stages;
            });
    }

    void TearDown() override {
        BackupController::getInstance()->close();
        BackupController::setPipelineFactory(m_previous);
        IOController::getInstance()->close();
        Connection::ChannelStat stat = m_stat;
        stat.setExpired();
        m_link.connection.push(stat);
        ConnectionManager::getInstance().clearConnectionInfo();
        BackupDataManager::getInstance()->clearAllTaskInfos();
        BackupDataManager::getInstance()->setToken("");
        LogDB::destroy();
        SystemDB::destroy();
        vanetest::MacSimTest::TearDown();
        macsim::setClock(nullptr);
    }

    static void takeSnapshot(const std::string &name) {
        Json::Value request;
        request["op"] = "call";
        request["call"] = "fs_snapshot_create";
        request["path"] = "/System/Volumes/Data";
        request["name"] = "vane-" + name;
        Json::Value reply;
        std::string error;
        ASSERT_TRUE(macsim::simRequest(request, reply, error)) << error;
        ASSERT_EQ(reply["result"].asInt(), 0) << reply.toStyledString();
    }

    // A different seed per version: blocks rewritten again with the same
    // one would leave the volume as it was.
    static void rewriteBlocks(int every, int seed) {
        Json::Value request;
        request["op"] = "call";
        request["call"] = "sim_volume_write";
        request["volume"] = "disk1s1";
        request["seed"] = seed;
        for (uint64_t block = 0; block < kDataSize / 4096; block += every) {
            request["blocks"].append(Json::UInt64(block));
        }
        Json::Value reply;
        std::string error;
        ASSERT_TRUE(macsim::simRequest(request, reply, error)) << error;
        ASSERT_EQ(reply["result"].asInt(), 0);
    }

    // A backup version of the System/Data group at the snapshot.
    static SnapshotInfo version(const std::string &snapshot) {
        APFSContainer c;
        c.uuid = kContainerUuid;
        c.identifier = "disk1";
        c.disk_number = 1;
        c.total_size = 128 * GiB;
        APFSVolumeGroup g;
        g.uuid = kGroupUuid;
        // The system volume refuses new snapshots: the group goes by its
        // sealed one, as the snapshot step records it, and only the data
        // volume carries the agent's. A group named after the agent's would
        // find that name on the copy's system volume only after a full copy.
        g.snapshot_id = kBlessedSnapshot;
        g.image_name = image();
        for (const auto &v : {std::make_pair("disk1s5", 1), std::make_pair("disk1s1", 2)}) {
            VolumeInfo volume;
            volume.device_name = v.first;
            volume.volume_name = v.second == 1 ? "SYSTEM-UUID" : "DATA-UUID";
            volume.alias_name = v.first;
            volume.role = v.second;
            volume.used_size = v.second == 1 ? MiB : kDataSize;
            // The macOS 11 way: the system volume has no snapshot of its
            // own, the data volume's carries the agent's name.
            volume.snapshot_id = v.second == 1 ? "" : "vane-" + snapshot;
            volume.mount_path = v.second == 1 ? "/" : "/System/Volumes/Data";
            volume.image_name = image();
            g.apfs_volumes.push_back(volume);
        }
        g.system_volume_idx = 0;
        g.data_volume_idx = 1;
        c.apfs_volume_groups.push_back(g);
        SnapshotInfo info;
        info.task_id = kSimTaskId;
        info.task_uuid = kSimTaskUuid;
        info.device_spec.disk_layout.apfs_containers[1] = c;
        for (const VolumeInfo &v : g.apfs_volumes) {
            info.device_spec.mount_map[v.volume_name].mount_path = v.mount_path;
        }
        DiskImage disk;
        disk.image_name = image();
        disk.need_upload = true;
        info.disk_images.push_back(disk);
        return info;
    }

    // The stand-in chain: each image of the version through the controller.
    // A lost link pauses the image, and the same run resumes it, as a later
    // run of the event would.
    JobResponse chain(BackupContext *context, SnapshotInfo info, bool incremental) {
        context->setSnapshotInfo(info);
        // The upload link the handshake step would have opened.
        context->setProtocolClient(m_link.client.get());
        context->setChannelStat(m_stat);
        struct KeepLink {
            BackupContext *context;
            Connection::ChannelStat &stat;
            ~KeepLink() { stat = context->getChannelStat(); }
        } keep{context, m_stat};
        BackupController *controller = BackupController::getInstance();
        if (controller->init(context) != 0) {
            return JOB_RESPONSE_LOCAL_ERROR;
        }
        bool retry = false;
        std::string resumeName;
        if (controller->setImageResumeInfo(stem(), context, retry, resumeName) != 0) {
            return JOB_RESPONSE_LOCAL_ERROR;
        }
        int sequence = 0;
        bool first = false;
        controller->getCurrentImageSequence(image(), sequence, first);
        m_bitmap.assign(4108 + kDiskSize / 4096 / 8, incremental ? char(0xff) : 0);
        BitmapInfo bitmap{m_bitmap.size(), 4096, m_bitmap.data()};
        controller->backupImage(image(), sequence, incremental, context, bitmap);
        bool resumed = false;
        for (;;) {
            const bool ended = vanetest::waitUntil(
                [&] {
                    // The copy ends once the driver has queued its last
                    // write; the stream may still be sending then.
                    return (controller->getBackupStatus() != BackupCmdStatus::kRunning &&
                            controller->getPipelineStatus() != PIPELINE_STATUS_RUNNING) ||
                           controller->isDisconnected();
                },
                std::chrono::seconds(240));
            if (!ended) {
                ADD_FAILURE() << "the image did not end";
                return JOB_RESPONSE_LOCAL_ERROR;
            }
            if (!controller->isDisconnected()) {
                break;
            }
            // The link went down: pause, then come back as the event's next
            // run does, with the server's resume information.
            controller->pauseImage();
            resumed = true;
            BackupRestoreEvent event = context->getEventInfo();
            event.resume_info = m_server.imageStore().resumeInfo();
            context->setEventInfo(event);
            EXPECT_EQ(0, controller->init(context)) << "the same task keeps its image running";
            EXPECT_TRUE(controller->isImageRunning(image()));
            EXPECT_EQ(0, controller->setImageResumeInfo(stem(), context, retry, resumeName));
            EXPECT_FALSE(retry);
            if (controller->unpauseImage(context) != 0) {
                return JOB_RESPONSE_LOCAL_ERROR;
            }
        }
        EXPECT_EQ(resumed, m_expectDrop);
        const int copied = controller->getBackupStatus();
        const int result = controller->waitBackupImageDone(image(), false);
        if (copied != BackupCmdStatus::kDone || result != 0 ||
            controller->getPipelineStatus() != PIPELINE_STATUS_DONE) {
            ADD_FAILURE() << "copy " << copied << ", wait " << result << ", pipeline "
                          << controller->getPipelineStatus();
            return JOB_RESPONSE_LOCAL_ERROR;
        }
        // A failed base check copies in full and still matches: only the
        // controller's set tells.
        EXPECT_TRUE(!incremental || controller->getFullBackupSet().empty())
            << "the incremental fell back to a full copy";
        const SnapshotInfo done = controller->getSnapshotInfo();
        controller->setImageProgressAsComplete(done.device_spec.disk_layout.apfs_containers.at(1),
                                               image());
        EXPECT_EQ(controller->getDoneImageSet(), std::set<std::string>{image()});
        m_done = done;
        m_done.id = info.id;
        m_done.base_snapshot_id = info.base_snapshot_id;
        return JOB_RESPONSE_FINISHED;
    }

    // One run of the backup event through the handler.
    EventAction runEvent(SnapshotInfo &info, bool incremental) {
        uint64_t id = 0;
        EXPECT_EQ(0, SystemDB::addSnapshot(info, id));
        info.id = id;
        BackupRestoreEvent event;
        event.id = id;
        event.event_type = EVENT_TYPE_BACKUP;
        event.task_id = kSimTaskId;
        event.task_uuid = kSimTaskUuid;
        event.task_name = "Mac";
        event.running_task_id = 7000 + id;
        event.result_id = 9000 + id;
        event.snapshot_id = id;
        BackupHandler handler(
            [&](BackupContext *context) { return chain(context, info, incremental); });
        return handler.handle(event);
    }

    // The committed image holds, at each target volume's region, what the
    // source snapshot holds.
    void expectImageMatches(const std::string &snapshot) {
        ASSERT_TRUE(m_server.imageStore().committed(image()));
        const vanetest::ImageVolume data =
            vanetest::imageVolume(m_server.imageStore(), image(), "Data");
        ASSERT_TRUE(data.superblock);
        Json::Value state;
        std::string error;
        ASSERT_TRUE(macsim::readState(state, error)) << error;
        std::string snapshotUuid;
        for (const Json::Value &c : state["containers"]) {
            for (const Json::Value &v : c["volumes"]) {
                if (v["uuid"].asString() != kSimDataUuid) {
                    continue;
                }
                for (const Json::Value &s : v["snapshots"]) {
                    if (s["name"].asString() == "vane-" + snapshot) {
                        snapshotUuid = s["uuid"].asString();
                    }
                }
            }
        }
        ASSERT_FALSE(snapshotUuid.empty());
        const std::string expected =
            fileBytes(macsim::simFolder() + "/state/data/" + kSimDataUuid + "/" + snapshotUuid);
        ASSERT_EQ(expected.size(), kDataSize);
        ASSERT_TRUE(data.found);
        EXPECT_EQ(data.used, kDataSize);
        const std::string held = m_server.imageStore().read(image(), data.offset, expected.size());
        EXPECT_TRUE(held == expected) << "the data volume's copy differs from " << snapshot;
        const std::vector<std::string> violations = m_server.imageStore().violations();
        EXPECT_TRUE(violations.empty()) << violations.front();
    }

    // What the cache-folder step does for the next version of an image.
    void carryCacheTo(uint64_t from, uint64_t to) {
        std::filesystem::rename(root() + "/cache/" + stem() + "_" + std::to_string(from),
                                root() + "/cache/" + stem() + "_" + std::to_string(to));
    }

    vanetest::QuickClock m_clock{20};
    vanetest::TempDir m_fixtureDir;
    vanetest::TestCertificates m_certs =
        vanetest::TestCertificates::make(m_fixtureDir.path(), "backup.test", {"backup.test"});
    ServerDouble m_server{m_certs.certFile, m_certs.keyFile};
    StreamLink m_link;
    Connection::ChannelStat m_stat;
    ConsumerState m_consumer{m_link, m_server.imageStore()};
    BackupPipelineFactory m_previous;
    std::vector<char> m_bitmap;
    SnapshotInfo m_done;
    bool m_expectDrop = false;
};

TEST_F(WholeBackupTest, FullThenIncrementalThenALostLinkEachCommittedAsTheSnapshotHoldsIt) {
    // Full.
    takeSnapshot("A");
    SnapshotInfo first = version("A");
    m_consumer.currentVersion = 1;
    m_consumer.referenceVersion = 0;
    ASSERT_EQ(runEvent(first, false), EVENT_ACTION_DONE);
    expectImageMatches("A");
    ASSERT_FALSE(HasFailure());
    SnapshotInfo stored;
    ASSERT_EQ(0, SystemDB::getSnapshotByID(first.id, stored));
    EXPECT_EQ(stored.status, "complete");
    m_done.status = "complete";
    ASSERT_EQ(0, SystemDB::updateSnapshot(m_done));

    // Incremental over 5 % of the data volume's blocks rewritten: asr reads
    // the unchanged blocks back through the stream first.
    rewriteBlocks(20, 7);
    takeSnapshot("B");
    SnapshotInfo second = version("B");
    second.base_snapshot_id = first.id;
    carryCacheTo(first.id, first.id + 1);
    m_server.imageStore().startVersion(image(), 1);
    m_consumer.currentVersion = 2;
    m_consumer.referenceVersion = 1;
    ASSERT_EQ(runEvent(second, true), EVENT_ACTION_DONE);
    expectImageMatches("B");
    ASSERT_FALSE(HasFailure());
    m_done.status = "complete";
    ASSERT_EQ(0, SystemDB::updateSnapshot(m_done));

    // A second incremental over the first: its base is the copy an
    // incremental left, and the read cache the one it saved.
    rewriteBlocks(20 * 2, 8);
    takeSnapshot("C");
    SnapshotInfo third = version("C");
    third.base_snapshot_id = second.id;
    carryCacheTo(second.id, second.id + 1);
    m_server.imageStore().startVersion(image(), 2);
    m_consumer.currentVersion = 3;
    m_consumer.referenceVersion = 2;
    ASSERT_EQ(runEvent(third, true), EVENT_ACTION_DONE);
    expectImageMatches("C");
    ASSERT_FALSE(HasFailure());
    m_done.status = "complete";
    ASSERT_EQ(0, SystemDB::updateSnapshot(m_done));

    // The upload link drops in the middle of the next image, a full one:
    // the image is paused, resumed by the controller and still matches.
    rewriteBlocks(20 * 3, 9);
    takeSnapshot("D");
    SnapshotInfo fourth = version("D");
    m_server.imageStore().startVersion(image(), 0);
    m_consumer.currentVersion = 4;
    m_consumer.referenceVersion = 0;
    m_server.imageStore().dropAfterMessages(20);
    m_expectDrop = true;
    EXPECT_EQ(runEvent(fourth, false), EVENT_ACTION_DONE);
    expectImageMatches("D");
    EXPECT_EQ(m_consumer.unpauses.load(), 1);
    EXPECT_EQ(m_consumer.failures.load(), 0);

    // Every run asked the server whether the backup was complete.
    int reports = 0;
    for (const ServerDouble::Received &r : m_server.journal()) {
        reports += r.request["subaction"].asString() == "check_complete";
    }
    EXPECT_EQ(reports, 4);
}

} // namespace

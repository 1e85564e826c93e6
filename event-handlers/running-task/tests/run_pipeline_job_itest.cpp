#include "event-handlers/running-task/tests/upload_link_rig.h"

#include "event-handlers/running-task/image_pipeline_factory.h"
#include "kext/io_controller.h"
#include "macsim/host_root.h"
#include "macsim/iokit/in_process/kernel_transport.h"
#include "platform/mac/backup_controller.h"
#include "platform/mac/replay_template_tables.h"
#include "shared-struct/log_type.h"
#include "system-db/system-db.h"
#include "testing/support/fake_tools.h"
#include "testing/support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using jobtest::TailJob;
using jobtest::UploadLinkTest;

const char *const kLevels = "running_task_backup=6\ndefault_component=6\n";

// The whole job on a fresh context, its messages read from the double's
// journal of upload links.
class RunPipelineJobTest : public UploadLinkTest {
protected:
    void SetUp() override {
        UploadLinkTest::SetUp();
        ASSERT_EQ(0, SystemDB::setConfig("mac_cache_mount_path", m_dir.file("cache")));
        // The controller opens the kernel extension of the test process.
        kernel = std::make_shared<macsim::iokit::KernelTransport>();
        ASSERT_NE(nullptr, kernel->loadDriver("com_norvane_halcyra_main_v2",
                                              "com_norvane_halcyra_userclient_v2"));
        macsim::iokit::setTransport(kernel);
        kextstat = std::make_unique<vanetest::FakeTool>(m_dir.path(), "/usr/sbin/kextstat");
        kextstat->otherwise({"  171 0 0x1 0x2 0x3 com.norvane.halcyrakext-v2 (1.7) <5>\n", "", 0});
        const std::string logDir = m_dir.file("kext-log");
        std::filesystem::create_directories(logDir + "/log");
        ASSERT_EQ(0, IOController::getInstance()->prepareKext(
                         IOConnect::kBundleV2,
                         macsim::hostPath("/Library/Norvane/Halcyra/HalcyraKextV2.kext")));
        ASSERT_EQ(0, IOController::getInstance()->init(logDir, false));
        m_factory = BackupController::setPipelineFactory(&makeImagePipeline);
        // Every replay file is in place: nothing is unpacked.
        for (const std::string &name : REPLAY_FILES) {
            writeFile(resources() + "/replay_file/" + name,
                      jobtest::replayBytes({{0, std::string(4096, 'r')}}));
        }
        event.id = 77;
        event.event_type = EVENT_TYPE_BACKUP;
        event.running_task_id = 9001;
        event.task_uuid = "task-47";
        record.id = 12;
        record.task_uuid = "task-47";
    }
    void TearDown() override {
        BackupController::getInstance()->close();
        BackupController::setPipelineFactory(m_factory);
        IOController::getInstance()->close();
        macsim::iokit::setTransport(nullptr);
        UploadLinkTest::TearDown();
    }

    // A container of one volume group with a snapshot.
    void addGroup(const std::string &uuid) {
        APFSContainer &container = record.device_spec.disk_layout.apfs_containers[0];
        container.uuid = smallContainer().uuid;
        container.total_size = smallContainer().total_size;
        APFSVolumeGroup group;
        group.uuid = uuid;
        group.snapshot_id = "snap-" + uuid;
        group.image_name = container.uuid + "_" + uuid + ".img";
        container.apfs_volume_groups.push_back(group);
    }
    std::string imageOf(const std::string &uuid) const {
        return smallContainer().uuid + "_" + uuid + ".img";
    }

    JobResponse runJob() {
        TailJob *tail = new TailJob(JOB_RESPONSE_FINISHED);
        RunPipelineJob job(tail);
        BackupContext ctx;
        ctx.setEventInfo(event);
        ctx.setSnapshotInfo(record);
        const JobResponse result = job.handle(&ctx);
        tailCalls = tail->calls;
        status = ctx.getStatus();
        return result;
    }

    std::vector<int> runningTaskLogTypes() {
        std::vector<int> types;
        for (const LogData &log : activityLogs()) {
            types.push_back(log.type);
        }
        return types;
    }

    std::vector<PObject> starts() {
        std::vector<PObject> found;
        for (const auto &received : m_server.journal()) {
            if (received.request["subaction"].asString() == "upload_block" &&
                received.request["running_task_id"].asUInt64() == 9001) {
                found.push_back(received.request);
            }
        }
        return found;
    }

    BackupPipelineFactory m_factory;
    std::shared_ptr<macsim::iokit::KernelTransport> kernel;
    std::unique_ptr<vanetest::FakeTool> kextstat;
    BackupRestoreEvent event;
    SnapshotInfo record;
    int tailCalls = 0;
    std::string status;
};

bool contains(const std::vector<int> &values, int value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

TEST_F(RunPipelineJobTest, WithoutACacheVolumeNothingIsSent) {
    ASSERT_EQ(0, SystemDB::setConfig("mac_cache_mount_path", ""));
    addGroup("G1");
    EXPECT_EQ(JOB_RESPONSE_LOCAL_ERROR, runJob());
    EXPECT_TRUE(starts().empty());
    EXPECT_EQ("", status);
    EXPECT_EQ(0, tailCalls);
}

// The start and close messages frame the run; images the server already
// holds pass without a transfer and without start or finish entries.
TEST_F(RunPipelineJobTest, StartAndCloseFrameTheRunAndHeldImagesPass) {
    struct Case {
        const char *name;
        std::vector<std::string> groups;
    };
    const Case cases[] = {{"no image", {}}, {"an image the server holds", {"G1"}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vanetest::LogCapture log(kLevels);
        record.device_spec.disk_layout.apfs_containers.clear();
        for (const std::string &group : c.groups) {
            addGroup(group);
            m_server.setUploadBlockImages({imageOf(group)}, {});
        }
        const size_t closesBefore = linkMessages("close").size();
        EXPECT_EQ(JOB_RESPONSE_FINISHED, runJob());
        EXPECT_EQ(1, tailCalls);
        EXPECT_EQ("", status);
        ASSERT_FALSE(starts().empty());
        const PObject start = starts().back();
        EXPECT_FALSE(start["is_cache"].asBool());
        EXPECT_TRUE(start.hasMember("is_cache"));
        EXPECT_FALSE(start.hasMember("resume"));
        EXPECT_FALSE(start.hasMember("full_backup_list"));
        EXPECT_EQ(closesBefore + 1, linkMessages("close").size());
        const auto types = runningTaskLogTypes();
        EXPECT_FALSE(contains(types, vanenvk::LOG_PC_UPLOAD_VOLUME_START));
        EXPECT_FALSE(contains(types, vanenvk::LOG_PC_UPLOAD_VOLUME_FINISH));
        for (const std::string &group : c.groups) {
            EXPECT_NE(log.text().find("Image already uploaded: '" + imageOf(group) + "'"),
                      std::string::npos);
        }
    }
}

// A refused start is the server's answer, not a lost link; a link that
// cannot be made is. Neither sends the close message.
TEST_F(RunPipelineJobTest, RefusedStartAndLostLink) {
    addGroup("G1");
    {
        SCOPED_TRACE("refused");
        vanetest::ServerDouble::Reply refusal;
        refusal.answer["success"] = false;
        m_server.setReply("backup/upload_block", refusal);
        EXPECT_EQ(JOB_RESPONSE_SERVER_BUSY, runJob());
        EXPECT_EQ("", status);
        EXPECT_FALSE(BackupDataManager::getInstance()->isDisconnected());
        EXPECT_TRUE(linkMessages("close").empty());
        EXPECT_EQ(0, tailCalls);
    }
    {
        SCOPED_TRACE("lost");
        m_server.goDown();
        EXPECT_EQ(JOB_RESPONSE_SERVER_UNREACHABLE, runJob());
        EXPECT_EQ("disconnected", status);
        EXPECT_TRUE(linkMessages("close").empty());
        m_server.comeBack();
    }
}

// An upload an earlier run left unfinished is cancelled first; a server that
// never confirms within 30 polls counts as lost.
TEST_F(RunPipelineJobTest, UnfinishedUploadWhoseCancelNeverFinishes) {
    vanetest::LogCapture log(kLevels);
    addGroup("G1");
    const std::string base = smallContainer().uuid + "_G1";
    event.resume_info =
        "{\"" + base + "_0.img\": {\"current\": \"4096\", \"transfer_current\": \"4096\"}}";
    m_server.imageStore().emptyDones(30);
    EXPECT_EQ(JOB_RESPONSE_SERVER_UNREACHABLE, runJob());
    EXPECT_EQ("disconnected", status);
    EXPECT_TRUE(starts().back()["resume"].asBool());
    EXPECT_NE(log.text().find("ERROR: server cancel request exceeds 30 times"), std::string::npos);
    size_t cancels = 0;
    for (const PObject &message : m_server.imageStore().messages()) {
        if (message.hasMember("cancel")) {
            ++cancels;
            EXPECT_EQ(base + "_0.img", message["image_name"].asString());
            EXPECT_EQ("", message["base_image_name"].asString());
        }
    }
    EXPECT_EQ(1u, cancels);
    EXPECT_EQ(30u, m_server.imageStore().pulls());
    EXPECT_TRUE(linkMessages("close").empty());
}

// The walk ends at the first image that fails: the second of three (a full
// image whose copy cannot start on this machine) fails with its start and
// failure entries, and the third is not started in this run.
TEST_F(RunPipelineJobTest, TheSecondOfThreeFailingLeavesTheThirdUntouched) {
    vanetest::LogCapture log(kLevels);
    addGroup("G1");
    addGroup("G2");
    addGroup("G3");
    m_server.setUploadBlockImages({imageOf("G1")}, {});
    EXPECT_EQ(JOB_RESPONSE_LOCAL_ERROR, runJob());
    EXPECT_EQ("error", status);
    EXPECT_EQ(0, tailCalls);
    const std::string text = log.text();
    EXPECT_NE(text.find("Image already uploaded: '" + imageOf("G1") + "'"), std::string::npos);
    EXPECT_NE(text.find("Open image '" + imageOf("G2") + "'"), std::string::npos);
    EXPECT_EQ(text.find(imageOf("G3")), std::string::npos);
    const auto types = runningTaskLogTypes();
    EXPECT_EQ(1, std::count(types.begin(), types.end(), int(vanenvk::LOG_PC_UPLOAD_VOLUME_START)));
    EXPECT_EQ(
        1, std::count(types.begin(), types.end(), int(vanenvk::LOG_PC_UPLOAD_VOLUME_FINISH_ERROR)));
    EXPECT_FALSE(contains(types, vanenvk::LOG_PC_UPLOAD_VOLUME_FINISH));
    // A local failure still closes the link properly.
    EXPECT_EQ(1u, linkMessages("close").size());
}

} // namespace

#include "event-handlers/running-task/tests/upload_link_rig.h"

#include "event-handlers/running-task/image_pipeline_factory.h"
#include "kext/io_controller.h"
#include "log/log-db.h"
#include "macsim/clock.h"
#include "macsim/host_root.h"
#include "macsim/iokit/in_process/kernel_transport.h"
#include "platform/mac/backup_controller.h"
#include "platform/mac/command_utils.h"
#include "platform/mac/device_info.h"
#include "platform/mac/disk_command_utils.h"
#include "platform/mac/replay_template_tables.h"
#include "shared-struct/log_type.h"
#include "system-db/system-db.h"
#include "testing/sandbox/mac_sandbox.h"
#include "testing/support/fake_tools.h"
#include "testing/support/log_capture.h"
#include "testing/support/quick_clock.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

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
    // A volume group whose copy gets as far as the image's virtual disk.
    void addCopyableGroup(const std::string &uuid) {
        addGroup(uuid);
        APFSVolumeGroup &group =
            record.device_spec.disk_layout.apfs_containers[0].apfs_volume_groups.back();
        VolumeInfo system;
        system.alias_name = "Macintosh HD";
        system.device_name = "disk3s1";
        system.volume_name = uuid + "-SYSTEM";
        system.role = VOLUME_ROLE_SYSTEM;
        group.apfs_volumes.push_back(system);
        group.system_volume_idx = 0;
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

    // The running-task entries of one type, oldest first, their parameters
    // parsed.
    std::vector<Json::Value> entriesOf(vanenvk::LogType type) {
        std::vector<Json::Value> found;
        for (const LogData &log : activityLogs()) {
            if (log.type != type) {
                continue;
            }
            Json::Value params;
            Json::CharReaderBuilder builder;
            std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
            std::string errors;
            reader->parse(log.event.data(), log.event.data() + log.event.size(), &params, &errors);
            found.insert(found.begin(), params);
        }
        return found;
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

// Every fixed wait of the product a tenth as long.
int occurrences(const std::string &text, const std::string &part) {
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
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

// A start the server refuses (no "success", or "success" false) ends the run
// as a lost link does: no close message, status "disconnected". The lost link
// keeps the controller for the event's next run; the refusal closes it, so
// the lists an earlier run left do not reach the next run's start.
TEST_F(RunPipelineJobTest, RefusedStartAndLostLink) {
    addGroup("G1");
    BackupController *controller = BackupController::getInstance();
    const auto heldFromAnEarlierRun = [&] {
        event.resume_info = "{\"images\":{}}";
        BackupContext earlier;
        earlier.setEventInfo(event);
        ASSERT_EQ(0, controller->init(&earlier));
        controller->addFullBackupImage("earlier-full.img");
        controller->addDoneImage("earlier-done.img");
    };
    struct Refusal {
        const char *name;
        bool hasSuccess;
    };
    for (const Refusal &c : {Refusal{"success false", true}, Refusal{"no success", false}}) {
        SCOPED_TRACE(c.name);
        heldFromAnEarlierRun();
        vanetest::ServerDouble::Reply refusal;
        if (c.hasSuccess) {
            refusal.answer["success"] = false;
        } else {
            refusal.answer["full_backup_images"] = PObject::array_type();
        }
        m_server.setReplySequence("backup/upload_block", {refusal});
        const size_t startsBefore = starts().size();
        const size_t closesBefore = linkMessages("close").size();
        EXPECT_EQ(JOB_RESPONSE_SERVER_UNREACHABLE, runJob());
        EXPECT_EQ("disconnected", status);
        EXPECT_EQ(closesBefore, linkMessages("close").size());
        EXPECT_EQ(0, tailCalls);
        ASSERT_EQ(startsBefore + 1, starts().size());
        EXPECT_TRUE(starts().back().hasMember("full_backup_list"));
        EXPECT_TRUE(controller->getFullBackupSet().empty());
        EXPECT_TRUE(controller->getDoneImageSet().empty());

        // The next run of the event starts afresh.
        m_server.setUploadBlockImages({imageOf("G1")}, {});
        EXPECT_EQ(JOB_RESPONSE_FINISHED, runJob());
        EXPECT_FALSE(starts().back().hasMember("full_backup_list"));
    }
    {
        SCOPED_TRACE("lost");
        heldFromAnEarlierRun();
        m_server.goDown();
        const size_t closesBefore = linkMessages("close").size();
        EXPECT_EQ(JOB_RESPONSE_SERVER_UNREACHABLE, runJob());
        EXPECT_EQ("disconnected", status);
        EXPECT_EQ(closesBefore, linkMessages("close").size());
        EXPECT_EQ(std::set<std::string>{"earlier-full.img"}, controller->getFullBackupSet());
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

// Each attempt of the image ends in a state that asks for another (the new
// virtual disk never shows up in the disk list), until the controller allows
// no more: an incremental image then falls back to a full backup and waits for
// its next attempt, a full image fails.
TEST_F(RunPipelineJobTest, AnImageOutOfAttempts) {
    struct Case {
        const char *name;
        bool incremental;
        JobResponse last;
        const char *lastStatus;
    };
    const Case cases[] = {
        {"incremental", true, JOB_RESPONSE_RETRY_SOON, "retry"},
        {"full", false, JOB_RESPONSE_LOCAL_ERROR, "error"},
    };
    const int kAttempts = 5;
    vanetest::ScopedQuickClock quick{10};
    // The side loop finds the system's container; the image's new disk is
    // never listed.
    vanetest::FakeTool diskutil(m_dir.path(), "/usr/sbin/diskutil");
    diskutil.on({"list", "-plist", "/"},
                {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                 "<key>WholeDisks</key><array><string>disk3</string></array></dict></plist>\n",
                 "", 0});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BackupController::getInstance()->close();
        ASSERT_EQ(0, LogDB::clearLogs());
        record.device_spec.disk_layout.apfs_containers.clear();
        addCopyableGroup("G1");
        const std::string image = imageOf("G1");
        record.base_snapshot_id = 0;
        if (c.incremental) {
            SnapshotInfo base;
            base.task_uuid = record.task_uuid;
            uint64_t baseId = 0;
            ASSERT_EQ(0, SystemDB::addSnapshot(base, baseId));
            record.base_snapshot_id = baseId;
            // The base version's cache, empty, cloned for the incremental copy.
            const std::string cache =
                m_dir.file("cache") + "/" + smallContainer().uuid + "_G1_" + std::to_string(baseId);
            for (const char *file : {"interval_index", "interval_data", "lru_index"}) {
                writeFile(cache + "/" + file, "");
            }
        }
        // Later runs of the event find the controller of the first one.
        event.resume_info = "{}";
        vanetest::LogCapture log(kLevels);
        for (int attempt = 1; attempt < kAttempts; ++attempt) {
            SCOPED_TRACE(attempt);
            EXPECT_EQ(JOB_RESPONSE_RETRY_SOON, runJob());
            EXPECT_EQ("retry", status);
        }
        EXPECT_EQ(c.last, runJob());
        EXPECT_EQ(c.lastStatus, status);
        EXPECT_EQ(0, tailCalls);
        const std::string text = log.text();
        EXPECT_EQ(kAttempts - 1, occurrences(text, "======== retry image " + image));

        // Only the first attempt is announced, with its mode.
        const auto started = entriesOf(vanenvk::LOG_PC_UPLOAD_VOLUME_START);
        ASSERT_EQ(1u, started.size());
        EXPECT_EQ("Macintosh HD", started[0]["volume_name"].asString());
        EXPECT_EQ(c.incremental, started[0]["cbt"].asBool());
        EXPECT_TRUE(entriesOf(vanenvk::LOG_PC_UPLOAD_VOLUME_FINISH).empty());

        const auto fallback = entriesOf(vanenvk::LOG_PC_MAC_FALLBACK_FULL_BACKUP);
        const auto failed = entriesOf(vanenvk::LOG_PC_UPLOAD_VOLUME_FINISH_ERROR);
        if (c.incremental) {
            ASSERT_EQ(1u, fallback.size());
            EXPECT_EQ("Macintosh HD", fallback[0]["volume_name"].asString());
            EXPECT_TRUE(fallback[0].isMember("error_code"));
            EXPECT_TRUE(failed.empty());
            // The next run starts the image afresh as a full one, and says so.
            EXPECT_EQ(JOB_RESPONSE_RETRY_SOON, runJob());
            const PObject list = starts().back()["full_backup_list"];
            ASSERT_EQ(1u, list.asArray().size());
            EXPECT_EQ(image, list.asArray()[0].asString());
            const auto restarted = entriesOf(vanenvk::LOG_PC_UPLOAD_VOLUME_START);
            ASSERT_EQ(2u, restarted.size());
            EXPECT_FALSE(restarted[1].isMember("cbt"));
        } else {
            EXPECT_TRUE(fallback.empty());
            ASSERT_EQ(1u, failed.size());
            EXPECT_EQ("Macintosh HD", failed[0]["volume_name"].asString());
            EXPECT_NE(text.find("Exceeding max retry, error"), std::string::npos);
        }
    }
}

// The privacy database of a Mac whose owner never gave the daemon full disk
// access: present, and refused to the daemon when it reads it.
class PrivacyDatabaseClosed {
public:
    explicit PrivacyDatabaseClosed(const std::string &root) {
        const std::string path = root + "/Library/Application Support/com.apple.TCC/TCC.db";
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path) << "SQLite format 3";
        ::chmod(path.c_str(), 0);
        // Root reads whatever the mode says: this thread, the one the job
        // runs on, gives up that power while the guard lives. What else the
        // job opens belongs to root, whose owner permissions let it in.
        if (::geteuid() == 0) {
            m_header.version = _LINUX_CAPABILITY_VERSION_3;
            m_header.pid = 0;
            m_saved = ::syscall(SYS_capget, &m_header, m_before) == 0;
            __user_cap_data_struct reduced[2] = {m_before[0], m_before[1]};
            reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
            m_saved = m_saved && ::syscall(SYS_capset, &m_header, reduced) == 0;
        }
    }
    ~PrivacyDatabaseClosed() {
        if (m_saved) {
            ::syscall(SYS_capset, &m_header, m_before);
        }
    }
    PrivacyDatabaseClosed(const PrivacyDatabaseClosed &) = delete;
    PrivacyDatabaseClosed &operator=(const PrivacyDatabaseClosed &) = delete;

private:
    __user_cap_header_struct m_header{};
    __user_cap_data_struct m_before[2]{};
    bool m_saved = false;
};

// On macOS 13 without full disk access the image stops before anything is
// prepared for it: the access entry is its only trace, with neither a start
// nor a failure entry.
TEST_F(RunPipelineJobTest, WithoutFullDiskAccessOnlyTheAccessEntry) {
    {
        // The process learns its Mac (the Intel one runs macOS 13) once.
        vanetest::TempDir macRoot;
        vanetest::ScopedEnv env("HALCYRA_ROOT", macRoot.path());
        // The identifier's folder goes one level below /etc, which every Mac has.
        std::filesystem::create_directories(macRoot.path() + "/etc");
        vanetest::MacSandbox mac(macRoot.path());
        std::string error;
        ASSERT_TRUE(mac.start("intel", error)) << error;
        const int learned = DeviceInfo::getInstance().initialize();
        EXPECT_TRUE(mac.stop(error)) << error;
        ASSERT_EQ(0, learned);
    }
    ASSERT_EQ(4u, DeviceInfo::getInstance().getMajorVersion());
    vanetest::LogCapture log(kLevels);
    addCopyableGroup("G1");
    addCopyableGroup("G2");
    PrivacyDatabaseClosed closed(m_dir.path());
    ASSERT_EQ(FullDiskAccess::Denied, probeFullDiskAccess());

    EXPECT_EQ(JOB_RESPONSE_LOCAL_ERROR, runJob());
    EXPECT_EQ("error", status);
    EXPECT_EQ(0, tailCalls);
    EXPECT_EQ(std::vector<int>{int(vanenvk::LOG_PC_BACKUP_NEED_FULL_DISK_ACCESS)},
              runningTaskLogTypes());
    const std::string text = log.text();
    EXPECT_NE(text.find("Full disk access is not enabled in macOS 13"), std::string::npos);
    // Nothing was prepared for the image, and the walk ended with it.
    EXPECT_EQ(text.find("BackupController backupImage"), std::string::npos);
    EXPECT_EQ(text.find(imageOf("G2")), std::string::npos);
    EXPECT_EQ(1u, linkMessages("close").size());
}

} // namespace

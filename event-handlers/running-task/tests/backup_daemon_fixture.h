#pragma once

// The real daemon in a simulated Mac where the agent is installed, linked to
// the server double that holds one task backing up the Mac's system volumes:
// what the tests of a whole backup through the daemon start from.

#include "event-handlers/running-task/tests/storage_fixture.h"
#include "lib/protocol/pobject.h"
#include "macsim/sim_control.h"
#include "macsim/sim_link.h"
#include "shared-struct/log_type.h"
#include "system-db/system-db-data.h"
#include "testing/server/image_store.h"
#include "testing/server/image_volume.h"
#include "testing/server/server_double.h"
#include "testing/support/build_paths.h"
#include "testing/support/linked_daemon_test.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace vanetest {

// The components whose info lines the backup tests read in the daemon's log.
constexpr const char kBackupLogComponents[] =
    "event_list=6\nbackup_restore_worker=6\nrunning_task_backup=6\ndefault_component=6\n";

// A task of the system volumes (the boot group's System and Data), run only
// when asked.
inline TaskInfo systemVolumesTask(uint64_t id, const std::string &uuid, const std::string &name) {
    TaskInfo task;
    task.id = id;
    task.task_uuid = uuid;
    task.name = name;
    task.source_type = 2;
    task.backup_external = false;
    task.sched_content = R"({"schedule_setting_type": 1})";
    return task;
}

// The desktop application's "backup now" of the task.
inline std::string backupNowRequest(uint64_t id, const std::string &name, const std::string &uuid) {
    return R"({"action": "generate_event", "event_type": "backup", "task_id": )" +
           std::to_string(id) + R"(, "task_name": ")" + name + R"(", "task_uuid": ")" + uuid +
           R"("})";
}

class BackupDaemonFixture : public LinkedDaemonTest {
protected:
    BackupDaemonFixture(std::string password, uint64_t taskId, std::string taskUuid,
                        std::string taskName)
        : LinkedDaemonTest(std::move(password)), m_taskId(taskId), m_taskUuid(std::move(taskUuid)),
          m_taskName(std::move(taskName)) {}

    // The sandbox as the installer leaves it: the kernel extension's bundle,
    // the folder of the stream's read cache and the daemon's layout templates.
    void SetUp() override {
        LinkedDaemonTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        std::filesystem::create_directories(host("/Library/Norvane/Halcyra/HalcyraKextV2.kext"));
        std::filesystem::create_directories(host("/Library/Norvane/Halcyra/Halcyra_Reserved"));
        const std::string resources = host("/Applications/Norvane Halcyra Agent.app/Contents/"
                                           "Norvane Halcyra Daemon.app/Contents/Resources");
        std::filesystem::create_directories(resources);
        std::filesystem::copy_file(buildDir() + "/resources/daemon/replay_file.tar.bz2",
                                   resources + "/replay_file.tar.bz2");
    }

    TaskInfo task() const { return systemVolumesTask(m_taskId, m_taskUuid, m_taskName); }

    // The server holds `task` alone and finds each version complete.
    void serve(const TaskInfo &task) {
        m_server.setTasks({task.toPObject()});
        m_server.setReply("backup/check_complete", ServerDouble::completionStatus("complete"));
    }

    // The server runs the backup the daemon registered `count`th, and tells
    // it so; after a lost link or daemon it tells it again, with what it
    // holds of the run's images.
    void tellRunning(size_t count, const std::string &resumeInfo = "") {
        PObject running = ServerDouble::runningBackupTask(m_server.backupTasks()[count - 1]);
        running["backup_task"]["task_name"] = m_taskName;
        running["backup_task"]["task_uuid"] = m_taskUuid;
        if (!resumeInfo.empty()) {
            running["backup_task"]["resume_info"] = resumeInfo;
        }
        m_server.announceRunningTasks({running}, ++m_serverEvents);
    }

    // A backup now, as the desktop application asks for it, registered as
    // the `count`th and told to run; false, with the failure added, when the
    // daemon did not get that far.
    bool startBackupNow(size_t count) {
        using namespace std::chrono_literals;
        const std::string request = backupNowRequest(m_taskId, m_taskName, m_taskUuid);
        // The daemon takes the request once it has fetched the task after
        // the link.
        if (!waitUntil([&] { return ask(request)["event_id"].asInteger() > 0; }, 20s)) {
            ADD_FAILURE() << "the daemon never queued the backup";
            return false;
        }
        if (!m_server.waitUntil([&] { return m_server.backupTasks().size() >= count; }, 60s)) {
            ADD_FAILURE() << "the daemon never registered the backup";
            return false;
        }
        tellRunning(count);
        return true;
    }

    // How often the server was asked whether a version is complete.
    size_t completionChecks() const {
        size_t asked = 0;
        for (const auto &received : m_server.journal()) {
            asked += received.request["subaction"].asString() == "check_complete";
        }
        return asked;
    }

    // True once the server was asked that for the `count`th time.
    bool completionChecked(size_t count) {
        using namespace std::chrono_literals;
        return m_server.waitUntil([&] { return completionChecks() >= count; }, 180s);
    }

    // The starts of a block upload the journal holds from its `from`th
    // request on.
    std::vector<PObject> uploadStartsSince(size_t from) const {
        std::vector<PObject> starts;
        const auto journal = m_server.journal();
        for (size_t i = from; i < journal.size(); ++i) {
            if (journal[i].request["subaction"].asString() == "upload_block") {
                starts.push_back(journal[i].request);
            }
        }
        return starts;
    }

    // The parameters of the entries of `type` the daemon reported from the
    // `from`th on.
    std::vector<Json::Value> reportedSince(size_t from, vanenvk::LogType type) const {
        std::vector<Json::Value> found;
        const std::vector<PObject> logs = m_server.reportedLogs();
        for (size_t i = from; i < logs.size(); ++i) {
            if (logs[i]["log_type"].asInteger() == static_cast<uint64_t>(type)) {
                Json::Value params;
                std::istringstream text(logs[i]["other_params"].asString());
                std::string errors;
                EXPECT_TRUE(
                    Json::parseFromStream(Json::CharReaderBuilder(), text, &params, &errors))
                    << errors;
                found.push_back(params);
            }
        }
        return found;
    }

    // The image's writes among the store's messages from the `from`th on,
    // and their bytes.
    void writesSince(size_t from, size_t &count, uint64_t &bytes) {
        count = 0;
        bytes = 0;
        const std::vector<PObject> messages = m_server.imageStore().messages();
        for (size_t i = from; i < messages.size(); ++i) {
            if (messages[i]["type"].asString() == "send" && messages[i]["action"].asUInt64() == 1) {
                ++count;
                bytes += messages[i]["length"].asUInt64();
            }
        }
    }

    // After a backup stopped and started again: the `count`th backup the
    // server registered went on as the same version, incremental on `base`,
    // with no image asked for or started in full since the journal's
    // `journalFrom`th request and the `logsFrom`th reported log. `version`
    // is then the resumed one's.
    void expectResumedIncrementalOn(int base, size_t count, size_t journalFrom, size_t logsFrom,
                                    int &version) {
        ASSERT_EQ(m_server.backupTasks().size(), count) << "the backup was registered again";
        const PObject registered = m_server.backupTasks()[count - 1];
        EXPECT_EQ(registered["base_version_id"].asInt32(), base);
        for (const PObject &start : uploadStartsSince(journalFrom)) {
            EXPECT_FALSE(start.hasMember("full_backup_list")) << start.toString();
        }
        for (const Json::Value &started :
             reportedSince(logsFrom, vanenvk::LOG_PC_UPLOAD_VOLUME_START)) {
            EXPECT_TRUE(started["cbt"].asBool()) << "an image started in full: " << started;
        }
        version = registered["version_id"].asInt32();
    }

    // After a daemon ended mid-backup: waits until the server has closed the
    // first `links` links (the ended daemon's), so that all it sent is taken
    // before a new daemon numbers its requests from 0 again.
    void waitUntilLinksClosed(size_t links) {
        using namespace std::chrono_literals;
        ASSERT_TRUE(m_server.waitUntil(
            [&] {
                const std::vector<ServerDouble::Connection> connections = m_server.connections();
                for (size_t i = 0; i < links; ++i) {
                    if (!connections[i].closed) {
                        return false;
                    }
                }
                return true;
            },
            60s))
            << "the ended daemon's links stayed open";
    }

    // Starts the daemon again and waits until it logged in on its stored link.
    void restartOnStoredLink() {
        using namespace std::chrono_literals;
        const size_t loginsBefore = requestsOf("auth").size();
        startDaemon();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(
            m_server.waitUntil([&] { return requestsOf("auth").size() > loginsBefore; }, 60s))
            << "the stored link did not log in again\n"
            << daemonLog();
    }

    const uint64_t m_taskId;
    const std::string m_taskUuid;
    const std::string m_taskName;
    // The id of the server's last event for the daemon.
    uint64_t m_serverEvents = 100;
};

// The same on the storage Mac with a data volume of 16 MiB, all of them used.
class SmallStorageBackupFixture : public BackupDaemonFixture {
protected:
    using BackupDaemonFixture::BackupDaemonFixture;

    static constexpr uint64_t kDataSize = 16 * 1048576ull;
    // The data volume's size; a test whose copy must last longer takes a
    // larger one.
    virtual uint64_t dataSize() const { return kDataSize; }
    static constexpr const char *kContainerUuid = "74B03C3E-64EE-5C22-A55E-A183127492A7";
    static constexpr const char *kGroupUuid = "4B818091-C5C2-5322-B646-028DE5D57C4D";
    static constexpr const char *kDataUuid = "CF6C57FE-05CA-514E-93CA-0671E07A4365";

    std::string macFixture() const override {
        // The daemon copies volumes of macOS 13 only with full disk access.
        return writeStorageFixture(m_fixtureDir.path() + "/storage-small.json", kDataUuid,
                                   dataSize(), true);
    }

    // The boot group's image on the server.
    static std::string image() { return std::string(kContainerUuid) + "_" + kGroupUuid + ".img"; }

    // The Mac's users rewrite every `every`th block of the data volume, with
    // bytes that differ by `seed`; only the blocks of its first `upTo` bytes
    // when that is not 0.
    void rewriteBlocks(int every, int seed = 7, uint64_t upTo = 0) const {
        Json::Value request;
        request["op"] = "call";
        request["call"] = "sim_volume_write";
        request["volume"] = "disk1s1";
        request["seed"] = seed;
        const uint64_t end = upTo != 0 ? std::min(upTo, dataSize()) : dataSize();
        for (uint64_t block = 0; block < end / 4096; block += every) {
            request["blocks"].append(Json::UInt64(block));
        }
        Json::Value reply;
        std::string error;
        ASSERT_TRUE(macsim::simRequest(request, reply, error)) << error;
        ASSERT_EQ(reply["result"].asInt(), 0);
    }

    // Links, backs up in full and waits until the server committed the
    // image within `limit`; the version the backup made, or -1 with the
    // failure added.
    int firstFullBackup(std::chrono::seconds limit) {
        link();
        if (HasFatalFailure() || !startBackupNow(1)) {
            return -1;
        }
        if (!completionChecked(1)) {
            ADD_FAILURE() << "the server was never asked whether the backup is complete\n"
                          << daemonLog();
            return -1;
        }
        if (!m_server.waitUntil([&] { return m_server.imageStore().committed(image()); }, limit)) {
            ADD_FAILURE() << "the server never committed the image";
            return -1;
        }
        return m_server.backupTasks()[0]["version_id"].asInt32();
    }

    // What the server held when an incremental round began.
    struct RoundStart {
        std::set<std::string> snapshots;
        // The backup the daemon will register for the round, counted from 1.
        size_t count = 0;
        size_t completionChecks = 0;
        size_t violations = 0;
    };

    // As the server does once `version` is complete: the next builds on it.
    RoundStart nextRoundOn(int version) {
        m_server.setBaseVersion(m_taskId, version);
        m_server.imageStore().startVersion(image(), static_cast<uint64_t>(version));
        RoundStart start;
        start.snapshots = snapshots();
        start.count = m_server.backupTasks().size() + 1;
        start.completionChecks = completionChecks();
        start.violations = m_server.imageStore().violations().size();
        return start;
    }

    // The uuids of the data volume's snapshots.
    static std::set<std::string> snapshots() {
        std::set<std::string> uuids;
        Json::Value state;
        std::string error;
        EXPECT_TRUE(macsim::readState(state, error)) << error;
        for (const Json::Value &c : state["containers"]) {
            for (const Json::Value &v : c["volumes"]) {
                if (v["uuid"].asString() != kDataUuid) {
                    continue;
                }
                for (const Json::Value &s : v["snapshots"]) {
                    uuids.insert(s["uuid"].asString());
                }
            }
        }
        return uuids;
    }

    // What the simulated Mac holds in the data volume's snapshot `uuid`.
    static std::string dataSnapshotBytes(const std::string &uuid) {
        return readFile(macsim::simFolder() + "/state/data/" + kDataUuid + "/" + uuid);
    }

    // The image on the server holds, at the data volume's region, what each
    // snapshot taken since `before` holds (a run that ended midway may have
    // taken one of its own; nothing was written in between).
    void expectImageMatchesSnapshotsSince(const std::set<std::string> &before) {
        const ImageVolume data = imageVolume(m_server.imageStore(), image(), "Data");
        ASSERT_TRUE(data.superblock) << "the image starts with no container superblock";
        ASSERT_TRUE(data.found) << "the image holds no data volume";
        const std::string held = m_server.imageStore().read(image(), data.offset, dataSize());
        size_t compared = 0;
        for (const std::string &uuid : snapshots()) {
            if (before.count(uuid) != 0) {
                continue;
            }
            const std::string expected = dataSnapshotBytes(uuid);
            ASSERT_EQ(expected.size(), dataSize());
            EXPECT_TRUE(held == expected)
                << "the data volume's copy differs from snapshot " << uuid;
            ++compared;
        }
        EXPECT_GT(compared, 0u) << "the daemon took no snapshot";
    }

    TempDir m_fixtureDir;
};

// Whether macsimd answers a request within `patience`: a wedged simulated
// Mac must fail a test, not hang it.
inline bool simAnswersWithin(std::chrono::milliseconds patience) {
    Json::Value ping;
    ping["op"] = "ping";
    Json::Value reply;
    std::string error;
    return macsim::simRequest(ping, reply, error, patience);
}

// The server stops answering (every request's link closed unanswered), or
// answers again.
inline void setServerAway(ServerDouble &server, bool away) {
    ServerDouble::Reply hangUp;
    hangUp.hangUp = true;
    for (const char *action :
         {"query_server_info", "auth", "heart_beat", "long_poll", "pull_event", "done_event",
          "log_report", "backup", "client_trigger", "get_task", "get_running_task"}) {
        if (away) {
            server.setReply(action, hangUp);
        } else {
            server.clearReply(action);
        }
    }
}

// The storage Mac with the agent's cache volume beside its system volumes.
class SmallStorageCacheFixture : public SmallStorageBackupFixture {
protected:
    using SmallStorageBackupFixture::SmallStorageBackupFixture;

    static constexpr const char *kCacheMount = "/Volumes/Halcyra_Reserved";
    static constexpr const char *kCacheVolumeUuid = "3B67DE0D-E49A-529B-8D09-EA0D2C339673";

    std::string macFixture() const override {
        const std::string path = SmallStorageBackupFixture::macFixture();
        Json::Value mac;
        std::ifstream in(path);
        Json::CharReaderBuilder reader;
        std::string errors;
        EXPECT_TRUE(Json::parseFromStream(reader, in, &mac, &errors)) << errors;
        in.close();
        Json::Value cache;
        cache["id"] = "disk1s6";
        cache["name"] = "Halcyra_Reserved";
        cache["uuid"] = kCacheVolumeUuid;
        cache["roles"] = Json::Value(Json::arrayValue);
        cache["used"] = 524288;
        cache["quota"] = 0;
        cache["reserve"] = 0;
        cache["mountPoint"] = kCacheMount;
        mac["containers"][0]["volumes"].append(cache);
        std::ofstream(path) << mac.toStyledString();
        return path;
    }
};

} // namespace vanetest

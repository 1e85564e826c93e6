// A linked Mac that the server no longer knows: the token login's refusal
// takes away every trace of the Mac's backups, on the simulated Mac with its
// cache volume and the server double.
#include "event-handlers/async/auth_handler.h"

#include "lib/connection/connection_manager.h"
#include "lib/protocol/pobject.h"
#include "log/log-db.h"
#include "macsim/tests/sim_support.h"
#include "platform/mac/snapshot/snapshot_controller.h"
#include "service/backup_restore_event_list.h"
#include "system-db/backup_data_manager.h"
#include "system-db/system-db-data.h"
#include "system-db/system-db.h"
#include "testing/sandbox/mac_sim_test.h"
#include "testing/server/server_double.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_certificates.h"
#include "threads/async_event_list.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vanetest::ServerDouble;

// The password of the account that SetUp gives the server double for alice; link() logs in with
// it, so both must stay equal.
const char kCleanupPassword[] = "Pw-5101-secret";
// The cache volume's mount path. It is stored as config in SetUp and as the task's
// cached_mount_path, and the cache folder and the task's cached files are created under it.
const char kCache[] = "/Volumes/Halcyra_Reserved";
// Used as the task's cached_volume_name and, in braces, at the front of each interval's cached
// paths, e.g. "{<uuid>}/task-forgotten/h1"; the test expects the matching file
// kCache/task-forgotten/h1 to be removed.
const char kCacheUuid[] = "3B67DE0D-E49A-529B-8D09-EA0D2C339673";
const char kDataMount[] = "/System/Volumes/Data";
const char kDataUuid[] = "F61C5222-7B78-5FB7-B20E-820278ED70DB";
// The volume id that snapshotsOf() matches in the simulated Mac's state; the snapshots taken at
// kDataMount are expected under it, two before the refusal and one after.
const char kDataDevice[] = "disk3s5";
// Only this snapshot is named in the version's interval; kOtherSnapshot is referenced by no row,
// and the test expects it to survive the cleanup.
const char kAgentSnapshot[] = "com.norvane.halcyra.forgot51";
const char kOtherSnapshot[] = "com.other.backup.keep5101";
const char kTaskUuid[] = "task-forgotten";
// cachedVersion() drops the last four characters of this name to get the stem of the cache
// folder's name.
const char kImage[] = "883687DE-114D-55B1-8214-9D8A19FB6EB1_F61C5222.img";
// The change-tracking file cbt_<version id> is written into this folder.
const char kWorkingSpace[] = "/Library/Norvane/Halcyra/data";

// The process-wide BackupDataManager. Token, service data, task infos and the token-login error
// log live there across tests, which is why reset() and TearDown() clear them.
BackupDataManager *cleanupState() {
    return BackupDataManager::getInstance();
}

// Reads a fresh copy of the simulated Mac's state and collects, in listed order, the snapshot
// names of every volume in any container whose id equals device; an unknown device gives an empty
// vector.
std::vector<std::string> snapshotsOf(const std::string &device) {
    const Json::Value mac = simtest::state();
    std::vector<std::string> names;
    for (const Json::Value &container : mac["containers"]) {
        for (const Json::Value &volume : container["volumes"]) {
            if (volume["id"].asString() == device) {
                for (const Json::Value &snapshot : volume["snapshots"]) {
                    names.push_back(snapshot["name"].asString());
                }
            }
        }
    }
    return names;
}

class ForgottenMacTest : public vanetest::MacSimTest {
protected:
    // Passed to the base class to pick the simulated Mac's starting state; the test relies on it
    // having a volume that snapshotsOf(kDataDevice) finds.
    std::string fixtureName() const override { return "reserved-cache"; }

    // The databases must exist before config can be written into them. The account is added so
    // that link()'s password login succeeds, and reset() removes state that an earlier test in the
    // same process left in the singletons.
    void SetUp() override {
        vanetest::MacSimTest::SetUp();
        ASSERT_EQ(SystemDB::initialize(m_db.file("system-db.sqlite")), 0);
        ASSERT_EQ(LogDB::initialize(m_db.file("log-db.sqlite")), 0);
        ASSERT_EQ(SystemDB::setConfig("mac_cache_mount_path", kCache), 0);
        ASSERT_EQ(SystemDB::setConfig("mac_cache_volume_id", "disk3s7"), 0);
        m_server.addAccount({"alice", kCleanupPassword, "", false});
        reset();
    }
    // The singletons and stored task infos are cleared before the databases are destroyed, and the
    // base class is torn down last, in reverse order of SetUp.
    void TearDown() override {
        reset();
        cleanupState()->updateAllTaskInfos({});
        LogDB::destroy();
        SystemDB::destroy();
        vanetest::MacSimTest::TearDown();
    }
    // Clears the connection, the token, the service status of both types, the token-login error
    // log and both event queues. All of these are singletons and would otherwise carry over from
    // one test into the next.
    void reset() {
        ConnectionManager::getInstance().clearConnectionInfo();
        cleanupState()->setToken("");
        cleanupState()->setServiceData(BackupDataManager::TYPE_BOTH, SERVICE_STATUS_NONE,
                                       PObject());
        cleanupState()->resetAuthByTokenErrLog();
        AsyncEventList::getInstance()->clearAllEvents();
        BackupRestoreEventList::getInstance()->clearAllEvents();
    }

    // Wraps content in an "auth" event with retry off and hands it straight to a new AuthHandler,
    // bypassing the queue; the handler's return value is passed back unchanged.
    int auth(const PObject &content) {
        AsyncEvent event;
        event.type = "auth";
        event.retry = false;
        event.content = content;
        AuthHandler handler;
        return handler.handle(event);
    }
    int link() {
        PObject content;
        content["subaction"] = "auth_by_password";
        // The double listens on loopback at its own port, which is sent both inside the address
        // and as a separate field.
        content["address"] = "127.0.0.1:" + std::to_string(m_server.port());
        content["port"] = static_cast<int>(m_server.port());
        content["username"] = "alice";
        content["password"] = kCleanupPassword;
        content["otp"] = "";
        // The sandbox's root hides the test's CA bundle: the certificate is
        // accepted and pinned instead.
        content["ssl_allow_untrust"] = true;
        return auth(content);
    }
    // Sends only the subaction, so the handler must use the token stored by an earlier link().
    int tokenLogin() {
        PObject content;
        content["subaction"] = "auth_by_token";
        return auth(content);
    }

    // Maps a path on the simulated Mac to the real file under the sandbox root, e.g. "/a/b"
    // becomes root() + "/a/b".
    std::string host(const std::string &macPath) const { return root() + macPath; }
    void file(const std::string &macPath) {
        // The sandbox holds none of these folders, so the parents are created before the file is
        // written; a few bytes are enough for the later existence checks.
        fs::create_directories(fs::path(host(macPath)).parent_path());
        std::ofstream(host(macPath)) << "bytes";
    }

    // Task 41 with caching on the cache volume. Its id and uuid match the version, the
    // change-tracking row and the pending event, which is what ties them all to this task.
    TaskInfo task() const {
        TaskInfo task;
        task.id = 41;
        task.task_uuid = kTaskUuid;
        task.name = "Forgotten Mac";
        task.cached_enabled = true;
        task.cached_mount_path = kCache;
        task.cached_volume_name = kCacheUuid;
        return task;
    }

    // A cached version of the task: the agent's snapshot of the data volume,
    // its image's cache folder with its row, its cached files in the task's
    // folder on the cache volume and its change-tracking file with its row.
    uint64_t cachedVersion() {
        Snapshot::SnapshotController controller;
        Snapshot::SnapshotMap map;
        for (const char *name : {kAgentSnapshot, kOtherSnapshot}) {
            map[name].mount_path = kDataMount;
            map[name].id = name;
        }
        // EXPECT rather than ASSERT here because gtest's ASSERT macros only work in functions
        // returning void.
        EXPECT_TRUE(controller.TakeSnapshot(map));

        DiskInterval interval;
        interval.type = 1;
        interval.snapshot_id = kAgentSnapshot;
        interval.volume_name = kDataUuid;
        interval.cached_header_path = std::string("{") + kCacheUuid + "}/" + kTaskUuid + "/h1";
        interval.cached_data_path = std::string("{") + kCacheUuid + "}/" + kTaskUuid + "/d1";
        DiskImage image;
        image.image_name = kImage;
        image.intervals = {interval};
        SnapshotInfo version;
        version.task_id = 41;
        version.task_uuid = kTaskUuid;
        version.status = "cached";
        version.disk_images = {image};
        // addSnapshot fills id with the new row's id, which then names both the cache folder and
        // the change-tracking file.
        uint64_t id = 0;
        EXPECT_EQ(SystemDB::addSnapshot(version, id), 0);

        // With a version id of 7, the folder becomes kCache + "/" + stem + "_7".
        const std::string stem = std::string(kImage).substr(0, std::string(kImage).size() - 4);
        m_cacheFolder = std::string(kCache) + "/" + stem + "_" + std::to_string(id);
        file(m_cacheFolder + "/interval_index");
        // Recorded as the image job records it: by the folder's name.
        MacCacheInfo row;
        // The row ties the cache file to the version id, so removing the version must take the row
        // along; getMacCacheFile is expected to return nothing afterwards.
        row.snapshot_id = id;
        row.folder = stem + "_" + std::to_string(id);
        row.file_path = "interval_index";
        EXPECT_EQ(SystemDB::addMacCacheFile({row}), 0);

        for (const char *name : {"h1", "d1"}) {
            file(std::string(kCache) + "/" + kTaskUuid + "/" + name);
        }
        m_cbtFile = std::string(kWorkingSpace) + "/cbt_" + std::to_string(id);
        file(m_cbtFile);
        CbtInfo cbt;
        cbt.snapshot_id = id;
        cbt.task_uuid = kTaskUuid;
        cbt.volume_name = kDataUuid;
        cbt.block_size = 65536;
        cbt.path = m_cbtFile;
        EXPECT_EQ(SystemDB::addCbtFile({cbt}), 0);
        return id;
    }

    // Members are initialised in declaration order: m_certs writes into m_db's folder and m_server
    // loads m_certs' files, so this order must be kept.
    vanetest::TempDir m_db;
    vanetest::TestCertificates m_certs =
        vanetest::TestCertificates::make(m_db.path(), "127.0.0.1", {"127.0.0.1"});
    ServerDouble m_server{m_certs.certFile, m_certs.keyFile};
    // Filled in by cachedVersion() so that the test can check these paths after the refusal.
    std::string m_cacheFolder;
    std::string m_cbtFile;
};

} // namespace

TEST_F(ForgottenMacTest, ATokenTheServerNoLongerKnowsTakesEveryVersionAndItsFilesAway) {
    // The link stores the token that both later token logins send.
    ASSERT_EQ(link(), 0);
    ASSERT_EQ(cleanupState()->updateAllTaskInfos({task()}), 0);
    const uint64_t id = cachedVersion();
    BackupRestoreEvent pending;
    pending.event_type = EVENT_TYPE_BACKUP;
    pending.task_id = 41;
    pending.task_uuid = kTaskUuid;
    // A pending backup for task 41, which the refusal is expected to remove from the queue.
    BackupRestoreEventList::getInstance()->addEvent(pending);
    // While the server still accepts the token, nothing may be removed: both snapshots are still
    // present.
    ASSERT_EQ(tokenLogin(), 0) << "the server still knows the Mac";
    ASSERT_EQ(snapshotsOf(kDataDevice).size(), 2u);

    ServerDouble::Reply forgotten;
    // From here on, the double answers every "auth" with the unknown-token error.
    forgotten.answer = ServerDouble::errorAnswer(ServerDouble::kTokenUnknown, "token not found");
    forgotten.answer["server"]["package_version"]["build"] = "3100";
    m_server.setReply("auth", forgotten);
    // The cleanup is expected to have finished inside this call, since the checks that follow do
    // not wait.
    EXPECT_EQ(tokenLogin(), -1);

    SnapshotInfo gone;
    // A missing row still returns 0 and leaves gone.id at 0, which is how the test detects that
    // the row is gone.
    ASSERT_EQ(SystemDB::getSnapshotByID(id, gone), 0);
    EXPECT_EQ(gone.id, 0u) << "the version's row";
    EXPECT_EQ(snapshotsOf(kDataDevice), std::vector<std::string>{kOtherSnapshot})
        << "only the agent's own snapshot goes";
    for (const std::string &path : {m_cacheFolder, std::string(kCache) + "/" + kTaskUuid + "/h1",
                                    std::string(kCache) + "/" + kTaskUuid + "/d1", m_cbtFile}) {
        EXPECT_FALSE(fs::exists(host(path))) << path;
    }
    std::vector<MacCacheInfo> cacheRows;
    ASSERT_EQ(SystemDB::getMacCacheFile(0, "", "", cacheRows), 0);
    EXPECT_TRUE(cacheRows.empty());
    std::vector<CbtInfo> cbtRows;
    ASSERT_EQ(SystemDB::getCbtFile(0, 0, kTaskUuid, "", cbtRows), 0);
    EXPECT_TRUE(cbtRows.empty());
    // The stored tasks are emptied as well, so no task of the forgotten Mac stays scheduled.
    std::map<uint64_t, TaskInfo> tasks;
    cleanupState()->getAllTaskInfos(tasks);
    EXPECT_TRUE(tasks.empty());
    EXPECT_FALSE(BackupRestoreEventList::getInstance()->hasBackupEvent(41));
}

// The real daemon on a macOS 10.15 Mac linked to the server double: there "/"
// is the system volume itself. The server's folder browser sees the boot
// group by its data volume, which is not the system drive ("/"), and a
// backup snapshots the system volume like any volume, so the boot group's
// image holds it as its snapshot holds it beside the data volume.
#include "event-handlers/running-task/tests/backup_daemon_fixture.h"
#include "lib/protocol/pobject.h"
#include "macsim/sim_control.h"
#include "macsim/sim_link.h"
#include "testing/server/image_store.h"
#include "testing/server/image_volume.h"
#include "testing/server/server_double.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
const char kPassword[] = "Catalina-pw-1015";
const uint64_t kTaskId = 23;
const char kTaskUuid[] = "task-uuid-catalina";

// What the fixture Mac says of its boot container's volumes.
struct Volume {
    std::string uuid;
    uint64_t dataSize = 0;
};

class CatalinaBackupTest : public vanetest::BackupDaemonFixture {
protected:
    CatalinaBackupTest() : BackupDaemonFixture(kPassword, kTaskId, kTaskUuid, "Catalina") {}

    std::string macFixture() const override { return "catalina"; }

    void SetUp() override {
        BackupDaemonFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        serve(task());

        Json::Value mac;
        std::string error;
        ASSERT_TRUE(macsim::readState(mac, error)) << error;
        const Json::Value &container = mac["containers"][0];
        m_image = container["uuid"].asString() + "_" +
                  container["volumeGroups"][0]["uuid"].asString() + ".img";
        for (const Json::Value &volume : container["volumes"]) {
            const std::string role = volume["roles"][0].asString();
            if (role == "System" || role == "Data") {
                m_volumes[role] = {volume["uuid"].asString(), volume["dataSize"].asUInt64()};
            }
        }
        ASSERT_EQ(2u, m_volumes.size());
    }

    // A backup now, as the desktop application asks for it, run by the
    // server; true once the server was asked whether the version is complete.
    bool backUp() { return startBackupNow(1) && completionChecked(1); }

    // The snapshots of each volume the simulated Mac holds, by volume uuid.
    static std::map<std::string, std::set<std::string>> snapshots() {
        std::map<std::string, std::set<std::string>> found;
        Json::Value state;
        std::string error;
        EXPECT_TRUE(macsim::readState(state, error)) << error;
        for (const Json::Value &volume : state["containers"][0]["volumes"]) {
            for (const Json::Value &snapshot : volume["snapshots"]) {
                found[volume["uuid"].asString()].insert(snapshot["uuid"].asString());
            }
        }
        return found;
    }

    std::string m_image;
    std::map<std::string, Volume> m_volumes;
};

TEST_F(CatalinaBackupTest, BootGroupIsCommittedWithBothVolumesAsTheirSnapshotsHoldThem) {
    // No sealed system snapshot stands in for the system volume here.
    ASSERT_TRUE(snapshots()[m_volumes["System"].uuid].empty());
    link();
    ASSERT_FALSE(HasFatalFailure());

    // The server browses the Mac's top level.
    PObject browse;
    browse["action"] = "act_client";
    browse["id"] = 61ull;
    browse["webapi_task"]["subaction"] = "list_nodes";
    browse["webapi_task"]["node_path"] = "";
    m_server.raiseHasEvent({browse});
    ASSERT_TRUE(m_server.waitUntil([&] { return !requestsOf("act_client_result").empty(); }, 60s))
        << daemonLog();
    const PObject answer = requestsOf("act_client_result").front().request;
    ASSERT_EQ(1u, answer["node_list"].asArray().size()) << answer.toString();
    const PObject &top = answer["node_list"][0];
    EXPECT_EQ("/System/Volumes/Data", top["path"].asString());
    EXPECT_FALSE(top["is_system_drive"].asBool());
    EXPECT_EQ(m_volumes["Data"].uuid, top["volume_name"].asString());
    ASSERT_TRUE(backUp()) << daemonLog();
    ASSERT_TRUE(m_server.waitUntil([&] { return m_server.imageStore().committed(m_image); }, 30s))
        << daemonLog();

    // The system volume and the data volume each got one snapshot of the
    // agent, and the image holds, in each volume's region, what it holds.
    const auto taken = snapshots();
    for (const char *role : {"System", "Data"}) {
        SCOPED_TRACE(role);
        const Volume &volume = m_volumes[role];
        ASSERT_EQ(1u, taken.count(volume.uuid)) << "no snapshot of the volume\n" << daemonLog();
        ASSERT_EQ(1u, taken.at(volume.uuid).size());
        const std::string snapshot = *taken.at(volume.uuid).begin();
        const vanetest::ImageVolume region =
            vanetest::imageVolume(m_server.imageStore(), m_image, role);
        ASSERT_TRUE(region.superblock) << "the image starts with no container superblock";
        ASSERT_TRUE(region.found) << "the image holds no such volume";
        const std::string expected =
            vanetest::readFile(macsim::simFolder() + "/state/data/" + volume.uuid + "/" + snapshot);
        ASSERT_EQ(volume.dataSize, expected.size());
        const std::string held =
            m_server.imageStore().read(m_image, region.offset, expected.size());
        EXPECT_TRUE(held == expected) << "the volume's copy differs from its snapshot";
    }
    const std::vector<std::string> violations = m_server.imageStore().violations();
    EXPECT_TRUE(violations.empty()) << violations.front();
    ASSERT_EQ(1u, m_server.backupTasks().size());
    EXPECT_EQ(0, m_server.backupTasks()[0]["base_version_id"].asInt32());
}

} // namespace

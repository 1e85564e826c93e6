// The real daemon in a simulated Mac updating itself when the server says so:
// the server's download reply carries the image and its version only, and
// the package inside runs only when the Mac's package tool finds it signed by
// our developer identity; otherwise the server hears that the update ended.
// The package's installer, detached to outlive the daemon it replaces, gets
// none of the daemon's descriptors.
#include "lib/protocol/pobject.h"
#include "macsim/sim_control.h"
#include "macsim/sim_link.h"
#include "testing/server/server_double.h"
#include "testing/support/child_descriptors.h"
#include "testing/support/linked_daemon_test.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace {

using namespace std::chrono_literals;
using vanetest::ServerDouble;

const char kPassword[] = "Update-pw-5110";
const char kOurIdentity[] = "Developer ID Installer: Norvane Inc. (NRV8H2C4QX)";

class AgentUpdateDaemonTest : public vanetest::LinkedDaemonTest {
protected:
    AgentUpdateDaemonTest() : LinkedDaemonTest(kPassword) {}

    // An update image of the simulated Mac holding the package, signed by
    // `signer` (nobody when empty), as the server's download reply.
    ServerDouble::Reply offer(const std::string &package, const std::string &signer) {
        Json::Value image;
        image["macsim-image"] = "update";
        image["volume"] = "Norvane Halcyra Agent";
        image["files"]["Halcyra.pkg"] = package;
        if (!signer.empty()) {
            image["signatures"]["Halcyra.pkg"] = signer;
        }
        const std::string path = m_images.path() + "/image-" + std::to_string(++m_count) + ".dmg";
        vanetest::writeFile(path, Json::FastWriter().write(image));
        ServerDouble::Reply reply;
        PObject::binary_type file;
        file.path = path;
        file.length = std::filesystem::file_size(path);
        reply.answer["file"]["data"] = file;
        PObject &version = reply.answer["server"]["package_version"];
        version["major"] = 2;
        version["minor"] = 7;
        version["mini"] = 1;
        return reply;
    }

    // The server tells the daemon to update.
    void tellUpdate() {
        PObject event;
        event["action"] = "update_agent";
        event["id"] = ++m_events;
        m_server.raiseHasEvent({event});
    }

    size_t askedFor(const std::string &subaction) const {
        size_t count = 0;
        for (const auto &received : requestsOf("download_installer")) {
            count += received.request["subaction"].asString() == subaction;
        }
        return count;
    }

    static Json::Value installed() {
        Json::Value state;
        std::string error;
        EXPECT_TRUE(macsim::readState(state, error)) << error;
        return state["installedPackages"];
    }

    vanetest::TempDir m_images;
    int m_count = 0;
    unsigned long long m_events = 300;
};

TEST_F(AgentUpdateDaemonTest, AnUnsignedPackageIsRefusedAndOursInstalled) {
    // The Mac's tools note what they are started with; the daemon starts
    // holding a file and a socket it did not open, as a daemon may be.
    vanetest::writeFile(macsim::toolDescriptorRecordPath(), "");
    {
        const vanetest::InheritableDescriptors inherited(m_dir.path());
        ASSERT_TRUE(inherited.ok());
        link();
    }
    ASSERT_FALSE(HasFatalFailure());
    PObject info;
    info["qv_id"] = "server-double";
    info["package_version"]["build"] = "13090";
    m_server.setReply("query_server_info", {info});

    // Someone else's package: never installed, and the server is told the
    // update ended.
    // Only the download carries the offer: the test turns to the next offer
    // when it sees "finish_update" arrive, which may be before it is answered.
    m_server.setReplySequence("download_installer/start_download", {offer("foreign package", "")});
    tellUpdate();
    ASSERT_TRUE(m_server.waitUntil([&] { return askedFor("finish_update") >= 1; }, 60s))
        << daemonLog();
    EXPECT_EQ(0u, installed().size());
    EXPECT_NE(std::string::npos, daemonLog().find("is not signed by"));

    // Ours, signed by our identity, replaces the agent.
    m_server.setReplySequence("download_installer/start_download",
                              {offer("package of build 3090", kOurIdentity)});
    tellUpdate();
    ASSERT_TRUE(vanetest::waitUntil([&] { return installed().size() == 1; }, 60s)) << daemonLog();
    EXPECT_EQ("package of build 3090", installed()[0]["content"].asString());
    EXPECT_EQ("/", installed()[0]["target"].asString());
    EXPECT_EQ(2u, askedFor("finish_download"));
    size_t installers = 0;
    for (const vanetest::ToolRun &run :
         vanetest::readToolRuns(macsim::toolDescriptorRecordPath())) {
        if (run.tool == "installer") {
            ++installers;
            EXPECT_TRUE(run.descriptors.empty()) << "the installer got " << run.descriptors[0];
        }
    }
    EXPECT_EQ(1u, installers);
}

} // namespace

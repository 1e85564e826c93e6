#pragma once

// A fixture for tests of the real daemon (or its scripted build) in a
// simulated Mac, linked to the server double as "alice": the sandbox, the
// server's certificates trusted through the Mac's system keychain, the daemon
// process and the login through the local client. Header-only: its users
// link the sandbox and the server double already.

#include "lib/protocol/pobject.h"
#include "testing/sandbox/mac_sandbox.h"
#include "testing/server/server_double.h"
#include "testing/support/build_paths.h"
#include "testing/support/daemon_process.h"
#include "testing/support/fixtures.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_certificates.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace vanetest {

class LinkedDaemonTest : public ::testing::Test {
protected:
    // `password` is alice's on the server; `program` the daemon to run, below
    // the build folder.
    explicit LinkedDaemonTest(std::string password, std::string program = "/norvane-backupd")
        : m_password(std::move(password)), m_program(std::move(program)) {}

    void SetUp() override {
        namespace fs = std::filesystem;
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to run the daemon in the simulated Mac";
        }
        fs::permissions(m_dir.path(), fs::perms(0755));
        fs::create_directories(host("/tmp"));
        fs::permissions(host("/tmp"), fs::perms(01777));
        std::string error;
        ASSERT_TRUE(m_sandbox.start(macFixture(), error)) << error;
        fs::create_directories(host(kWorkingSpace));
        // The Mac trusts the server's authority: the daemon exports it from
        // the system keychain into its CA bundle at start.
        fs::create_directories(host("/Library/Keychains"));
        fs::copy_file(m_certs.caFile, host("/Library/Keychains/System.keychain"));
        m_server.addAccount({"alice", m_password, "", false});
    }
    void TearDown() override {
        if (::geteuid() != 0) {
            return;
        }
        stopDaemon();
        std::string error;
        EXPECT_TRUE(m_sandbox.stop(error)) << error;
        expectNoBuildPathsInLogs(m_dir.path());
    }

    // The fixture Mac the daemon runs on (a name or a file).
    virtual std::string macFixture() const { return "apple-silicon"; }

    std::string host(const std::string &path) const { return m_dir.path() + path; }
    // Components whose info lines a test looks for ("name=6" lines); before
    // the daemon starts.
    void logInfoOf(const std::string &settings) {
        writeFile(host(kWorkingSpace) + "/service.debug", settings);
    }

    void startDaemon() { ASSERT_TRUE(m_daemon.start(buildDir() + m_program)); }
    void stopDaemon() { EXPECT_EQ(m_daemon.stop(), 0); }
    PObject ask(const std::string &json) { return askDaemon(json); }

    // Starts the daemon and links it with alice's password.
    void link() {
        startDaemon();
        const std::string port = std::to_string(m_server.port());
        const std::string login =
            R"({"action": "redirect", "synchronization": true, "content": {"type": "auth", )"
            R"("subaction": "auth_by_password", "address": "127.0.0.1:)" +
            port + R"(", "port": )" + port + R"(, "username": "alice", "password": ")" +
            m_password + R"(", "ssl_allow_untrust": false}})";
        const PObject reply = ask(login);
        ASSERT_EQ(reply["status"].asInteger(), 8192u) << reply.toString();
    }

    std::vector<ServerDouble::Received> requestsOf(const std::string &action) const {
        std::vector<ServerDouble::Received> found;
        for (const auto &received : m_server.journal()) {
            if (received.request["action"].asString() == action) {
                found.push_back(received);
            }
        }
        return found;
    }

    std::string daemonLog() const { return m_daemon.log(); }

    static constexpr const char *kWorkingSpace = "/Library/Norvane/Halcyra/data";

    const std::string m_password;
    const std::string m_program;
    TempDir m_dir;
    ScopedEnv m_rootEnv{"HALCYRA_ROOT", m_dir.path()};
    ScopedEnv m_scaleEnv{"HALCYRA_TIME_SCALE", "20"};
    MacSandbox m_sandbox{m_dir.path()};
    TempDir m_certDir;
    TestCertificates m_certs = TestCertificates::make(m_certDir.path(), "127.0.0.1", {"127.0.0.1"});
    ServerDouble m_server{m_certs.certFile, m_certs.keyFile};
    DaemonProcess m_daemon{m_dir.path()};
};

} // namespace vanetest

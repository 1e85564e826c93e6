// The real daemon in a simulated Apple-silicon Mac: the permission facts any
// local user may ask for, and the hidden user made and removed through
// vaultaid, with the checks of the administrator and of who asks.
#include "lib/protocol/pobject.h"
#include "macsim/sim_link.h"
#include "testing/sandbox/mac_sandbox.h"
#include "testing/support/build_paths.h"
#include "testing/support/child_process.h"
#include "testing/support/daemon_process.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Path inside the simulated Mac; host() prefixes it with the sandbox folder to reach the real
// file.
const char kHiddenUserWorkingSpace[] = "/Library/Norvane/Halcyra/data";
const char kHiddenUser[] = "_dirareridudeduzu";
constexpr uid_t kAda = 501; // console administrator and FileVault user
constexpr uid_t kBen = 502; // no administrator

// Result of one child run; status stays -1 when the child did not exit normally.
struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Reads until end of file and then closes the descriptor, so each pipe end is read once.
std::string drain(int fd) {
    std::string text = vanetest::readToEnd(fd);
    ::close(fd);
    return text;
}

// Runs a program as `uid` with `input` on its standard input.
ToolRun runAs(const std::vector<std::string> &argv, uid_t uid, const std::string &input = "") {
    int in[2];
    int out[2];
    int err[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(err), 0);
    const pid_t pid = ::fork();
    // Child: after dup2 all six original pipe ends are closed; keeping in[1] open would leave the
    // child's standard input without an end of file.
    if (pid == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
            ::close(fd);
        }
        // uid 0 keeps root; otherwise the group id takes the same number and is changed first,
        // since setgid would fail once the user id is no longer root. 126 marks a failed switch,
        // 127 a failed exec.
        if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) {
            ::_exit(126);
        }
        // The pointers come from argv's strings, which live until execv replaces the process.
        std::vector<char *> args;
        for (const std::string &word : argv) {
            args.push_back(const_cast<char *>(word.c_str()));
        }
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The whole input is written and the write end then closed, so the child reads to end of file;
    // with empty input it sees end of file at once.
    if (!input.empty()) {
        EXPECT_EQ(::write(in[1], input.data(), input.size()), ssize_t(input.size()));
    }
    ::close(in[1]);
    ToolRun run;
    // Standard output is read to its end before standard error is read.
    run.out = drain(out[0]);
    run.err = drain(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal gives -1.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Fixture that runs the real daemon in a simulated Mac; subclasses change only fixture().
class HiddenUserTest : public ::testing::Test {
protected:
    // Skips unless root, since runAs switches to the fixture's user ids.
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to act as the Mac's users";
        }
        // The sandbox folder gets mode 0755 and its /tmp gets 01777 so that non-root callers can
        // reach and create files there.
        fs::permissions(m_dir.path(), fs::perms(0755));
        fs::create_directories(host("/tmp"));
        fs::permissions(host("/tmp"), fs::perms(01777));
        std::string error;
        // fixture() is virtual and called here, after construction, so a subclass's override
        // chooses the Mac.
        ASSERT_TRUE(m_sandbox.start(fixture(), error)) << error;
        // The working space is made before the daemon starts.
        fs::create_directories(host(kHiddenUserWorkingSpace));
        startDaemon();
    }
    // Stops the daemon before the sandbox, the reverse of SetUp.
    void TearDown() override {
        stopDaemon();
        std::string error;
        m_sandbox.stop(error);
    }

    virtual std::string fixture() const { return "apple-silicon"; }
    std::string host(const std::string &path) const { return m_dir.path() + path; }

    void startDaemon() { ASSERT_TRUE(m_daemon.start(vanetest::buildDir() + "/norvane-backupd")); }
    void stopDaemon() { m_daemon.stop(); }

    PObject ask(const std::string &json, uid_t uid = 0) { return vanetest::askDaemon(json, uid); }

    ToolRun vaultaid(const std::vector<std::string> &args, uid_t uid = 0,
                     const std::string &input = "") {
        std::vector<std::string> argv{vanetest::buildDir() + "/tools/vaultaid/vaultaid"};
        argv.insert(argv.end(), args.begin(), args.end());
        return runAs(argv, uid, input);
    }

    // The hidden user as the simulated Mac has it; null when there is none.
    Json::Value hiddenUser() {
        // Asks the simulator for its state and scans the users by name, returning the first match
        // or Json::nullValue; the EXPECT lets a failed request fall through to null.
        Json::Value request;
        request["op"] = "state";
        Json::Value reply;
        std::string error;
        EXPECT_TRUE(macsim::simRequest(request, reply, error)) << error;
        for (const Json::Value &user : reply["state"]["users"]) {
            if (user["name"].asString() == kHiddenUser) {
                return user;
            }
        }
        return Json::nullValue;
    }

    // Declared first because the next four members take its path; both variables are set before
    // the sandbox and daemon are built.
    vanetest::TempDir m_dir;
    vanetest::ScopedEnv m_rootEnv{"HALCYRA_ROOT", m_dir.path()};
    vanetest::ScopedEnv m_scaleEnv{"HALCYRA_TIME_SCALE", "10"};
    vanetest::MacSandbox m_sandbox{m_dir.path()};
    vanetest::DaemonProcess m_daemon{m_dir.path()};
};

TEST_F(HiddenUserTest, ConnectionInfoAnswersAnyLocalUserWithTheCallersOwnFacts) {
    struct Case {
        uid_t uid;
        const char *claimedLoginUser;
        bool admin;
        bool fileVault;
    };
    // The claimed "login_user" is ignored: the facts are of the caller.
    for (const Case &c : {Case{kAda, "ben", true, true}, Case{kBen, "ada", false, false}}) {
        SCOPED_TRACE(c.uid);
        // The request is JSON assembled by concatenation, with the claimed name placed inside the
        // quotes.
        const PObject reply =
            ask(std::string(R"({"action": "get_connection_info", "test_permission": true, )") +
                    R"("login_user": ")" + c.claimedLoginUser + R"("})",
                c.uid);
        ASSERT_TRUE(reply.isMap()) << reply.toString();
        EXPECT_TRUE(reply["test_permission"].asBool());
        const PObject &device = reply["device"];
        EXPECT_EQ(device["arch"].asString(), "arm");
        // The Mac's installed driver was loaded at start.
        EXPECT_TRUE(device["kext_status"].asBool());
        // No privacy database in the sandbox: unknown is never granted.
        EXPECT_FALSE(device["fda_status"].asBool());
        EXPECT_FALSE(device["m1_secure_token"].asBool());
        EXPECT_EQ(device["m1_admin_user"].asBool(), c.admin);
        EXPECT_EQ(device["m1_file_vault"].asBool(), c.fileVault);
        // The fixture's boot policy is Full.
        EXPECT_FALSE(device["m1_boot_security"].asBool());
        // Unlinked: nothing about a link.
        EXPECT_FALSE(reply.hasMember("connection"));
        EXPECT_FALSE(reply.hasMember("proxy"));
        EXPECT_FALSE(reply.hasMember("status"));
    }
    // The dedicated access check answers false for kBen just as the connection info does.
    EXPECT_FALSE(
        ask(R"({"action": "check_full_disk_access"})", kBen)["device"]["fda_status"].asBool());
}

TEST_F(HiddenUserTest, VaultaidCreatesAndRemovesTheHiddenUser) {
    // Runs as root, with the administrator's password on standard input ending in a newline.
    const ToolRun created = vaultaid({"CreateHiddenUser", "ada"}, 0, "Ada-pw-2231\n");
    ASSERT_EQ(created.status, 0) << created.err;
    EXPECT_EQ(created.out, "");
    const Json::Value user = hiddenUser();
    ASSERT_FALSE(user.isNull());
    EXPECT_TRUE(user["secureToken"].asBool());
    // The secure token shows up both in the dedicated check as root and in kAda's connection info.
    EXPECT_TRUE(ask(R"({"action": "check_secure_token"})")["device"]["m1_secure_token"].asBool());
    EXPECT_TRUE(
        ask(R"({"action": "get_connection_info"})", kAda)["device"]["m1_secure_token"].asBool());

    // The key of the password file is readable by root only; the password
    // file holds no clear text.
    struct stat info {};
    ASSERT_EQ(
        ::stat(host(std::string(kHiddenUserWorkingSpace) + "/.hidden-user-key").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_uid, 0u);
    const std::string stored =
        vanetest::readFile(host(std::string(kHiddenUserWorkingSpace) + "/en"));
    // The password file must not contain the hidden user's password as the simulator stores it.
    EXPECT_EQ(stored.find(user["password"].asString()), std::string::npos);
    // Neither password reached the daemon's log.
    const std::string log =
        vanetest::readFile(host(std::string(kHiddenUserWorkingSpace) + "/log/log.txt"));
    EXPECT_EQ(log.find("Ada-pw-2231"), std::string::npos);

    // A second creation seals the new password under a fresh nonce.
    ASSERT_EQ(vaultaid({"CreateHiddenUser", "ada"}, 0, "Ada-pw-2231\n").status, 0);
    const std::string again =
        vanetest::readFile(host(std::string(kHiddenUserWorkingSpace) + "/en"));
    // Only the first 12 bytes are compared; with the same password given twice, they differ
    // between the two writes.
    EXPECT_NE(stored.substr(0, 12), again.substr(0, 12));

    // The word after RemoveHiddenUser is passed but has no effect on the result checked here.
    const ToolRun removed = vaultaid({"RemoveHiddenUser", "ignored"});
    ASSERT_EQ(removed.status, 0) << removed.err;
    EXPECT_TRUE(hiddenUser().isNull());
    EXPECT_FALSE(ask(R"({"action": "check_secure_token"})")["device"]["m1_secure_token"].asBool());
}

TEST_F(HiddenUserTest, VaultaidReportsWrongArgumentsAndDaemonErrors) {
    struct Case {
        std::vector<std::string> args;
        uid_t uid;
        std::string input;
        int status;
        std::string err;
    };
    // Exit status 2 marks bad arguments and 1 a refusal or a failed step; each case also checks a
    // part of the error text.
    const std::vector<Case> cases = {
        {{}, 0, "", 2, "Invalid argument"},
        {{"createhiddenuser", "ada"}, 0, "x\n", 2, "Invalid argument"},
        {{"CreateHiddenUser"}, 0, "x\n", 2, "Invalid argument"},
        // The password is never taken from the command line.
        {{"CreateHiddenUser", "ada", "Ada-pw-2231"}, 0, "", 2, "the password is read"},
        {{"CreateHiddenUser", "ben"}, 0, "Ben-pw-8812\n", 1, "not an administrator"},
        {{"CreateHiddenUser", "cy"}, 0, "Cy-pw-4410\n", 1, "not a FileVault user"},
        {{"CreateHiddenUser", "nobody"}, 0, "x\n", 1, "does not exist"},
        // A name that would change a shell command is no user.
        {{"CreateHiddenUser", "ada;touch /tmp/owned"}, 0, "x\n", 1, "does not exist"},
        {{"CreateHiddenUser", "ada"}, 0, "wrong\n", 1, "could not complete"},
        // Only privileged callers make or remove the hidden user.
        {{"CreateHiddenUser", "ada"}, kBen, "Ada-pw-2231\n", 1, "refused"},
        {{"RemoveHiddenUser"}, kBen, "", 1, "refused"},
    };
    for (const Case &c : cases) {
        // Labels a failure with the first argument and the caller's uid, or "(none)" when there
        // are no arguments.
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + " " + std::to_string(c.uid));
        const ToolRun run = vaultaid(c.args, c.uid, c.input);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
        // No case may leave a hidden user behind.
        EXPECT_TRUE(hiddenUser().isNull());
    }
    // The name carrying a shell command created the file neither in the sandbox's /tmp nor in the
    // real one.
    EXPECT_FALSE(fs::exists(host("/tmp/owned")));
    EXPECT_FALSE(fs::exists("/tmp/owned"));

    // Help exits 0 and goes to standard output.
    const ToolRun help = vaultaid({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("CreateHiddenUser <administrator>"), std::string::npos);

    // With the daemon stopped, the tool exits 255 and reports both the failed connection and the
    // failed send.
    stopDaemon();
    const ToolRun down = vaultaid({"RemoveHiddenUser"});
    EXPECT_EQ(down.status, 255);
    EXPECT_NE(down.err.find("Failed to connect to service at '/tmp/norvane-nvq-backupd.sock'"),
              std::string::npos)
        << down.err;
    EXPECT_NE(down.err.find("Failed to send request to backup service"), std::string::npos);
}

// Same tests' fixture, on an Intel Mac.
class IntelHiddenUserTest : public HiddenUserTest {
protected:
    std::string fixture() const override { return "intel"; }
};

TEST_F(IntelHiddenUserTest, AnIntelMacNeedsNoHiddenUserAndGrantsTheAppleSiliconFacts) {
    // Creation succeeds for any name, yet no user is made and the password file is left empty.
    const ToolRun created = vaultaid({"CreateHiddenUser", "anyone"}, 0, "x\n");
    EXPECT_EQ(created.status, 0) << created.err;
    EXPECT_TRUE(hiddenUser().isNull());
    const std::string passwordFile = host(std::string(kHiddenUserWorkingSpace) + "/en");
    ASSERT_TRUE(fs::exists(passwordFile));
    EXPECT_EQ(fs::file_size(passwordFile), 0u);

    const PObject device = ask(R"({"action": "get_connection_info"})", kBen)["device"];
    EXPECT_EQ(device["arch"].asString(), "x64");
    // An x64 Mac answers true for every Apple-silicon fact.
    for (const char *fact :
         {"m1_secure_token", "m1_boot_security", "m1_file_vault", "m1_admin_user"}) {
        EXPECT_TRUE(device[fact].asBool()) << fact;
    }
    // The check itself runs anyway and finds no usable password.
    EXPECT_FALSE(ask(R"({"action": "check_secure_token"})")["device"]["m1_secure_token"].asBool());
}

// The same Mac, whose owner gave the daemon full disk access.
class AccessGrantedTest : public HiddenUserTest {
protected:
    // Loads the apple-silicon fixture, sets host.fullDiskAccess to true and writes the copy into
    // the sandbox folder; m_dir already exists because SetUp calls this.
    std::string fixture() const override {
        Json::Value mac;
        std::ifstream in(vanetest::MacSandbox::fixturePath("apple-silicon"));
        in >> mac;
        mac["host"]["fullDiskAccess"] = true;
        const std::string path = m_dir.path() + "/access-granted.json";
        std::ofstream(path) << mac;
        return path;
    }
};

TEST_F(AccessGrantedTest, ThePrivacyDatabaseTheDaemonCanReadMeansAccessIsGranted) {
    // With access granted, the privacy database must exist inside the sandbox before the daemon's
    // answer is checked.
    ASSERT_TRUE(fs::exists(host("/Library/Application Support/com.apple.TCC/TCC.db")));
    EXPECT_TRUE(ask(R"({"action": "get_connection_info"})", kBen)["device"]["fda_status"].asBool());
    EXPECT_TRUE(
        ask(R"({"action": "check_full_disk_access"})", kBen)["device"]["fda_status"].asBool());
}

} // namespace

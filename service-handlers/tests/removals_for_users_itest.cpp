// The real daemon in a simulated Mac removes what a user left in its way (a
// folder at the local socket's path, or one moved into the user's last log
// export) only as far as that user could have removed it: the user's own
// entries go; root's and everything behind links stay.
#include "lib/protocol/pobject.h"
#include "testing/support/daemon_process.h"
#include "testing/support/linked_daemon_test.h"
#include "testing/support/owned_tree.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr uid_t kRemovalsUser = 501; // at the fixture Mac's console

class RemovalsForUsersTest : public vanetest::LinkedDaemonTest {
protected:
    RemovalsForUsersTest() : LinkedDaemonTest("Removals-pw-3391") {}

    static bool present(const std::string &path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0;
    }

    // The user's folder `top` (below the sandbox's root): the user's own
    // entries, root's folder holding root's file, which the user's own `rm`
    // cannot remove, a sticky folder of root's shared with the user, and
    // links to root's folder outside.
    void plantUsersFolder(const std::string &top) {
        using E = vanetest::OwnedEntry;
        const uid_t u = kRemovalsUser;
        ASSERT_EQ(vanetest::plantOwnedTree(host(""), {{E::Folder, "outside", 0, 0, 0755},
                                                      {E::File, "outside/file", 0, 0, 0644}}),
                  "");
        ASSERT_EQ(vanetest::plantOwnedTree(
                      host(""), {{E::Folder, top, u, u, 0755},
                                 {E::File, top + "/notes", u, u, 0644},
                                 {E::Folder, top + "/own", u, u, 0700},
                                 {E::Folder, top + "/own/deeper", u, u, 0755},
                                 {E::File, top + "/own/deeper/file", u, u, 0600},
                                 {E::Link, top + "/own/to-file", u, u, 0, host("/outside/file")},
                                 {E::Folder, top + "/roots", 0, 0, 0755},
                                 {E::File, top + "/roots/file", 0, 0, 0644},
                                 {E::Folder, top + "/shared", 0, 0, 01777},
                                 {E::File, top + "/shared/mine", u, u, 0644},
                                 {E::File, top + "/shared/theirs", 0, 0, 0666},
                                 {E::Link, top + "/to-outside", u, u, 0, host("/outside")}}),
                  "");
    }

    // The user's folder, now at `now`: the user's own entries and links went,
    // root's entries stayed, and nothing behind a link was touched.
    void expectRemovedAsTheUser(const std::string &now) {
        for (const char *gone : {"/notes", "/own", "/shared/mine", "/to-outside"}) {
            EXPECT_FALSE(present(host(now + gone))) << now + gone << " is left";
        }
        for (const char *kept : {"/roots/file", "/shared/theirs"}) {
            EXPECT_TRUE(present(host(now + kept))) << now + kept << " was removed";
        }
        EXPECT_TRUE(present(host("/outside/file")));
    }
};

// bo leaves a folder of its own at the socket path before the daemon starts:
// it is moved away and the daemon serves; what bo could not remove stays in
// the moved-away folder, with one line that says so.
TEST_F(RemovalsForUsersTest, TheSocketPathKeepsWhatItsOwnerCouldNotRemove) {
    const std::string socket = "/tmp/norvane-nvq-backupd.sock";
    plantUsersFolder(socket);
    startDaemon();
    EXPECT_TRUE(fs::is_socket(fs::symlink_status(host(socket))));
    EXPECT_TRUE(ask(R"({"action": "get_status"})").hasMember("status"));

    const auto movedAway = [&] {
        std::vector<std::string> found;
        for (const auto &entry : fs::directory_iterator(host("/tmp"))) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(".norvane-nvq-backupd.sock.removed-", 0) == 0) {
                found.push_back("/tmp/" + name);
            }
        }
        return found;
    };
    const std::string stays = "The folder moved away to '.norvane-nvq-backupd.sock.removed-";
    // Until the removal in the background has ended, one way or the other.
    ASSERT_TRUE(vanetest::waitUntil(
        [&] { return daemonLog().find(stays) != std::string::npos || movedAway().empty(); }));
    const std::vector<std::string> folders = movedAway();
    ASSERT_EQ(folders.size(), 1u) << "the moved-away folder is gone with root's file";
    expectRemovedAsTheUser(folders[0]);
    const std::string log = daemonLog();
    const size_t line = log.find(stays);
    ASSERT_NE(line, std::string::npos);
    EXPECT_NE(log.find("stays: it holds what its owner (uid 501) may not remove", line),
              std::string::npos);
    EXPECT_EQ(log.find(stays, line + 1), std::string::npos) << "more than one line";
}

// bo moves a folder of its own into the log export it was handed: the next
// export takes away what the daemon handed out and bo's own entries, and
// leaves what bo could not remove in the folder, which stays.
TEST_F(RemovalsForUsersTest, TheLastLogExportKeepsWhatItsUserCouldNotRemove) {
    startDaemon();
    const PObject first = vanetest::askDaemon(R"({"action": "prepare_log_export"})", kRemovalsUser);
    const std::string handed = first["export_folder"].asString();
    ASSERT_FALSE(handed.empty()) << first.toString();
    ASSERT_TRUE(present(host(handed + "/log")));
    plantUsersFolder(handed + "/moved-in");

    const PObject next = vanetest::askDaemon(R"({"action": "prepare_log_export"})", kRemovalsUser);
    ASSERT_TRUE(next["export_folder"].isString()) << next.toString();
    EXPECT_NE(next["export_folder"].asString(), handed);
    EXPECT_FALSE(present(host(handed + "/log"))) << "what the daemon handed out is left";
    EXPECT_FALSE(present(host(handed + "/system-db.sqlite")));
    expectRemovedAsTheUser(handed + "/moved-in");
}

} // namespace

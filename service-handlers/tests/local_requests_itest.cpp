// The real daemon in a simulated Mac, asked by local users who are not root:
// what a flood of refused requests leaves of root's log history, and what the
// log export hands the user at the console and how it runs beside the other
// requests.
#include "lib/ipc/ipc_listener.h"
#include "lib/ipc/ipc_sender.h"
#include "lib/protocol/object_reader.h"
#include "lib/protocol/pobject.h"
#include "log/log_redactor.h"
#include "testing/server/server_double.h"
#include "testing/support/daemon_process.h"
#include "testing/support/linked_daemon_test.h"
#include "testing/support/local_users.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vanetest::ServerDouble;
using vanetest::ThreadAsUser;

const char kRequestsPassword[] = "Requests-pw-6172";
constexpr uid_t kRequestsConsoleAdmin = 501; // "ada" of the fixture Macs
constexpr uid_t kRequestsOtherUser = 502;
// The daemon keeps its log and this many older files of it.
constexpr int kKeptLogFiles = 69;
constexpr size_t kLogFileBytes = 1024 * 1024;

class LocalRequestsTest : public vanetest::LinkedDaemonTest {
protected:
    LocalRequestsTest() : LinkedDaemonTest(kRequestsPassword) {}

    // The daemon gives a request held by the server several seconds, so
    // that the user's two stay held while the flood runs.
    vanetest::ScopedEnv m_requestsScale{"HALCYRA_TIME_SCALE", "2"};

    std::string logFolder() const { return host(kWorkingSpace) + "/log"; }

    // Lines of the daemon's current log that hold `marker`.
    std::vector<std::string> linesWith(const std::string &marker) const {
        std::vector<std::string> lines;
        const std::string log = daemonLog();
        for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
            const size_t start = log.rfind('\n', at);
            const size_t end = log.find('\n', at);
            lines.push_back(
                log.substr(start == std::string::npos ? 0 : start + 1,
                           end == std::string::npos ? std::string::npos : end - start - 1));
        }
        return lines;
    }

    // `count` requests of `uid` from eight threads, each on a connection of
    // its own as the desktop application sends them; how many were answered
    // as `expected` says, and in `odd` the first other answer.
    static size_t sendMany(const std::string &json, uid_t uid, int count,
                           const std::function<bool(const PObject &)> &expected, std::string &odd) {
        PObject request;
        EXPECT_TRUE(ObjectReader::fromString(json, request)) << json;
        std::atomic<int> next{0};
        std::atomic<size_t> matched{0};
        std::mutex oddMutex;
        std::vector<std::thread> senders;
        for (int i = 0; i < 8; ++i) {
            senders.emplace_back([&] {
                ThreadAsUser as(uid);
                while (next++ < count) {
                    IPCSender sender;
                    PObject reply;
                    const bool answered = as.ok() && sender.connect(kIPCSocketPath) == 0 &&
                                          sender.send(request, true, reply) == 0;
                    if (answered && expected(reply)) {
                        ++matched;
                    } else {
                        std::lock_guard<std::mutex> lock(oddMutex);
                        if (odd.empty()) {
                            odd = answered ? reply.toString() : "no answer";
                        }
                    }
                }
            });
        }
        for (std::thread &sender : senders) {
            sender.join();
        }
        return matched;
    }
};

// The refused requests of one kind counted in its lines: the lines written
// plus the refusals they say were left out.
size_t refusalsAccountedFor(const std::vector<std::string> &lines) {
    static const std::regex note(R"(\((\d+) more refused requests of this caller left out)");
    size_t total = 0;
    for (const std::string &line : lines) {
        ++total;
        std::smatch match;
        if (std::regex_search(line, match, note)) {
            total += std::stoul(match[1]);
        }
    }
    return total;
}

// Any local user may send requests that the daemon refuses as fast as the
// socket takes them. However many, root's older log files stay where they
// are: each user's refusals write at most a line a second, and the next line
// tells how many were left out.
TEST_F(LocalRequestsTest, AFloodOfRefusedRequestsLeavesRootsLogHistoryInPlace) {
    // A full history, and a current file close to its rotation.
    fs::create_directories(logFolder());
    for (int n = 0; n < kKeptLogFiles; ++n) {
        vanetest::writeFile(logFolder() + "/log.txt_" + std::to_string(n),
                            "history file " + std::to_string(n) + "\n");
    }
    vanetest::writeFile(logFolder() + "/log.txt",
                        std::string(kLogFileBytes - 24 * 1024, '.') + "\n");
    link();
    ServerDouble::Reply portal;
    portal.answer["url"] = "https://127.0.0.1/portal";
    m_server.setReply("get_portal_link", portal);
    m_server.holdRequests("get_portal_link");
    // The user's two requests that may wait on the server do.
    std::vector<std::future<vanetest::ClientRun>> waiting;
    for (int i = 0; i < 2; ++i) {
        waiting.push_back(std::async(std::launch::async, [] {
            return vanetest::runLocalClient(R"({"action": "get_portal_link"})", kRequestsOtherUser);
        }));
    }
    ASSERT_TRUE(vanetest::waitUntil([&] { return m_server.heldCount() >= 2; }));

    const auto refusedByName = [](const PObject &reply) {
        return reply["refused"].asString() == "administrator_or_root_only";
    };
    const auto answeredEmpty = [](const PObject &reply) {
        return reply.isNull() || (reply.isMap() && reply.asMap().empty());
    };
    struct Flood {
        const char *what;
        const char *request;
        const char *lineMarker;
        std::function<bool(const PObject &)> refused;
    };
    const Flood floods[] = {
        {"beyond the requests that may wait on the server", R"({"action": "get_portal_link"})",
         "Refused action 'get_portal_link' from uid 502", answeredEmpty},
        {"a privileged action", R"({"action": "logout"})", "Refused action 'logout' from uid 502",
         refusedByName},
        {"an action the daemon does not know", R"({"action": "no_such_action"})",
         "No handler registered for action 'no_such_action'", answeredEmpty},
    };
    // Each of these lines takes over 100 bytes: a flood that wrote one per
    // request would pass the current file's rotation many times over.
    constexpr int kFlood = 600;
    for (const Flood &flood : floods) {
        SCOPED_TRACE(flood.what);
        const auto start = std::chrono::steady_clock::now();
        std::string odd;
        size_t refused = sendMany(flood.request, kRequestsOtherUser, kFlood, flood.refused, odd);
        // Nearly all: a held request that the daemon gives up on makes room
        // for the next.
        EXPECT_GE(refused, size_t(kFlood) * 9 / 10) << odd;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count();
        EXPECT_LE(linesWith(flood.lineMarker).size(), size_t(seconds + 2));
        // One more now and then, until a line tells what the flood left out.
        EXPECT_TRUE(vanetest::waitUntil(
            [&] {
                refused += sendMany(flood.request, kRequestsOtherUser, 1, flood.refused, odd);
                std::this_thread::sleep_for(100ms);
                return refusalsAccountedFor(linesWith(flood.lineMarker)) == refused;
            },
            30s))
            << refusalsAccountedFor(linesWith(flood.lineMarker)) << " of " << refused;
    }

    std::string moved;
    for (int n = 0; n < kKeptLogFiles; ++n) {
        if (vanetest::readFile(logFolder() + "/log.txt_" + std::to_string(n)) !=
            "history file " + std::to_string(n) + "\n") {
            moved += " log.txt_" + std::to_string(n);
        }
    }
    EXPECT_TRUE(moved.empty()) << "older log files moved or gone:" << moved;
    m_server.release(100);
    for (auto &run : waiting) {
        run.wait();
    }
}

// A log file of an older release that wrote secrets in the clear: the copy
// handed to the user at the console has them masked as the debug upload masks
// them, and the rest as it was.
TEST_F(LocalRequestsTest, TheLogExportMasksTheSecretsOfAnOlderLog) {
    std::string older =
        "Mar  1 10:00:00 +0000 [INFO] auth (12): login {\"username\": \"ada\", "
        "\"password\": \"Planted-pw-1\"}\n"
        "Mar  1 10:00:01 +0000 [INFO] session (40): token=Planted-tok-2 accepted\n"
        "Mar  1 10:00:02 +0000 [INFO] auth (77): otp: 424242 sent\n"
        "Mar  1 10:00:03 +0000 [INFO] script (9): NVQ_PSWD=Planted-nvq-3 exported\n";
    // A secret that straddles the copy's reads of 64 KiB.
    older += std::string(65536 - older.size() - 20, 'x') + "\n";
    older += "Mar  1 10:00:04 +0000 [INFO] proxy (3): password=Planted-pw-4 kept\n";
    older += "Mar  1 10:00:05 +0000 [INFO] copy (5): volume disk1s1 copied\n";
    fs::create_directories(logFolder());
    vanetest::writeFile(logFolder() + "/log.txt_5", older);
    startDaemon();

    const PObject reply =
        vanetest::askDaemon(R"({"action": "prepare_log_export"})", kRequestsConsoleAdmin);
    ASSERT_TRUE(reply["export_folder"].isString()) << reply.toString();
    const std::string copy =
        vanetest::readFile(host(reply["export_folder"].asString()) + "/log/log.txt_5");
    EXPECT_TRUE(copy == redactLogText(older)) << "not masked as the debug upload masks";
    for (const char *secret :
         {"Planted-pw-1", "Planted-tok-2", "424242", "Planted-nvq-3", "Planted-pw-4"}) {
        EXPECT_EQ(copy.find(secret), std::string::npos) << secret;
    }
    EXPECT_NE(copy.find("volume disk1s1 copied"), std::string::npos);
}

// Holds the system database's write lock from another connection, as a
// long write of the daemon would: the export's copy of it waits meanwhile.
class HeldSystemDatabase {
public:
    explicit HeldSystemDatabase(const std::string &path) {
        if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(m_db, 10000);
            m_held = sqlite3_exec(m_db, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr) == SQLITE_OK;
        }
    }
    ~HeldSystemDatabase() { release(); }
    HeldSystemDatabase(const HeldSystemDatabase &) = delete;
    HeldSystemDatabase &operator=(const HeldSystemDatabase &) = delete;

    bool held() const { return m_held; }
    void release() {
        if (m_held) {
            sqlite3_exec(m_db, "ROLLBACK;", nullptr, nullptr, nullptr);
            m_held = false;
        }
        if (m_db != nullptr) {
            sqlite3_close(m_db);
            m_db = nullptr;
        }
    }

private:
    sqlite3 *m_db = nullptr;
    bool m_held = false;
};

std::vector<std::string> exportFolders(const std::string &tmp) {
    std::vector<std::string> found;
    for (const auto &entry : fs::directory_iterator(tmp)) {
        if (entry.path().filename().string().rfind("nvq_export_", 0) == 0) {
            found.push_back(entry.path().string());
        }
    }
    return found;
}

// An export that takes long holds neither root's status nor anyone else's
// requests; the same user's second export meanwhile is refused; and a new
// export takes the folder the user was handed before away, without following
// anything the user put in it.
TEST_F(LocalRequestsTest, TheLogExportRunsBesideOtherRequestsOneAtATimeAndReplacesTheLastOne) {
    startDaemon();
    // Answered once the daemon's start-up, which opens the database, is done.
    ASSERT_TRUE(ask(R"({"action": "get_status"})").hasMember("status"));
    const auto exportOf = [](uid_t uid) {
        return std::async(std::launch::async, [uid] {
            return vanetest::runLocalClient(R"({"action": "prepare_log_export"})", uid);
        });
    };
    const auto folderOf = [](const vanetest::ClientRun &run) {
        PObject reply;
        ObjectReader::fromString(run.output, reply);
        return reply["export_folder"].asString();
    };

    HeldSystemDatabase lock(host(kWorkingSpace) + "/system-db.sqlite");
    ASSERT_TRUE(lock.held());
    auto first = exportOf(kRequestsConsoleAdmin);
    ASSERT_TRUE(vanetest::waitUntil([&] { return !exportFolders(host("/tmp")).empty(); }));
    auto status = std::async(
        std::launch::async, [] { return vanetest::runLocalClient(R"({"action": "get_status"})"); });
    EXPECT_TRUE(vanetest::waitUntil([&] {
        return status.wait_for(0s) == std::future_status::ready ||
               first.wait_for(0s) == std::future_status::ready;
    }));
    EXPECT_EQ(status.wait_for(0s), std::future_status::ready);
    EXPECT_NE(first.wait_for(0s), std::future_status::ready)
        << "root's status waited for the export";
    const vanetest::ClientRun second =
        vanetest::runLocalClient(R"({"action": "prepare_log_export"})", kRequestsConsoleAdmin);
    PObject secondReply;
    ObjectReader::fromString(second.output, secondReply);
    EXPECT_EQ(secondReply["error"]["code"].asInt64(), -1) << second.output;
    EXPECT_NE(first.wait_for(0s), std::future_status::ready)
        << "the second export waited for the first";
    lock.release();

    const std::string handed = folderOf(first.get());
    ASSERT_FALSE(handed.empty());
    EXPECT_EQ(exportFolders(host("/tmp")).size(), 1u);
    // What the user put into its folder: links to what it must not take away.
    fs::create_directories(host("/keep/folder"));
    vanetest::writeFile(host("/keep/file"), "kept");
    vanetest::writeFile(host("/keep/folder/inside"), "kept");
    fs::create_symlink(host("/keep/file"), host(handed) + "/log/file-link");
    fs::create_symlink(host("/keep/folder"), host(handed) + "/folder-link");

    const std::string next = folderOf(exportOf(kRequestsConsoleAdmin).get());
    ASSERT_FALSE(next.empty());
    EXPECT_NE(next, handed);
    EXPECT_FALSE(fs::exists(fs::symlink_status(host(handed))));
    EXPECT_EQ(exportFolders(host("/tmp")).size(), 1u);
    struct stat st {};
    ASSERT_EQ(::lstat(host(next).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kRequestsConsoleAdmin);
    EXPECT_EQ(vanetest::readFile(host("/keep/file")), "kept");
    EXPECT_EQ(vanetest::readFile(host("/keep/folder/inside")), "kept");
}

} // namespace

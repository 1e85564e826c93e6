// The server's commands against the server double and the simulated Mac:
// folder listing, agent update and debug upload.
#include "event-handlers/async/list_nodes_handler.h"
#include "event-handlers/async/update_agent_handler.h"
#include "event-handlers/async/upload_debug_handler.h"

#include "lib/channel/channel.h"
#include "lib/connection/connection_manager.h"
#include "lib/protocol/pobject.h"
#include "log/log-db.h"
#include "macsim/clock.h"
#include "macsim/tests/sim_support.h"
#include "platform/mac/device_info.h"
#include "platform/mac/paths.h"
#include "system-db/backup_data_manager.h"
#include "testing/sandbox/mac_sim_test.h"
#include "testing/server/server_double.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_certificates.h"
#include "testing/support/wait.h"
#include "threads/async_event.h"
#include "threads/async_event_list.h"

#include <json/value.h>
#include <json/writer.h>
#include <sqlite3.h>

#include <filesystem>
#include <list>
#include <sys/stat.h>

namespace {

using vanetest::ServerDouble;

// Gives the singletons the state of a linked agent: a token, connection info that points at the
// double, and neither disconnected nor aborted.
class ServerCommandsTest : public vanetest::MacSimTest {
protected:
    void SetUp() override {
        vanetest::MacSimTest::SetUp();
        // Paths the daemon opens lie under the sandbox root.
        const std::string ca = root() + "/test-ca.pem";
        vanetest::writeFile(ca, vanetest::readFile(m_certs.caFile));
        // The double's certificate is made for "backup.test", so verification against this CA only
        // succeeds under that server name.
        Channel::SetVerifyCAPath(ca);
        BackupDataManager *state = BackupDataManager::getInstance();
        state->setToken("tok-secret-77");
        state->setDisconnected(false);
        state->setServiceAbort(false, ABORT_REASON_NONE);
        ConnectionInfo info;
        info.server_name = "backup.test";
        // The name is the one the certificate carries, while the address reaches the double on
        // loopback.
        info.server_ip = "127.0.0.1";
        info.server_port = m_server.port();
        info.qv_id = "server-double";
        ConnectionManager::getInstance().setConnectionInfo(info, ProxyInfo());
        std::filesystem::create_directories(root() + "/tmp");
        // DebugUploadTest writes its log files into this log folder.
        std::filesystem::create_directories(Paths::getInstance()->getWorkingSpacePath() + "/log");
    }
    void TearDown() override {
        ConnectionManager::getInstance().clearConnectionInfo();
        BackupDataManager::getInstance()->setToken("");
        AsyncEventList::getInstance()->clearAllEvents();
        vanetest::MacSimTest::TearDown();
    }

    // Filters the double's journal by action in arrival order, so back() is the latest request and
    // front() the first.
    std::vector<PObject> received(const std::string &action) const {
        std::vector<PObject> found;
        for (const auto &entry : m_server.journal()) {
            if (entry.request["action"].asString() == action) {
                found.push_back(entry.request);
            }
        }
        return found;
    }

    // m_certs writes into m_dir and m_server loads m_certs' files, so the declaration order must
    // stay.
    vanetest::TempDir m_dir;
    vanetest::TestCertificates m_certs =
        vanetest::TestCertificates::make(m_dir.path(), "backup.test", {"backup.test"});
    ServerDouble m_server{m_certs.certFile, m_certs.keyFile};
};

// ---- folder listing ----

TEST_F(ServerCommandsTest, ServerGetsFoldersAndVolumesOfTheMac) {
    // ada holds one folder and one file, empty holds nothing, and nobody does not exist.
    std::filesystem::create_directories(root() + "/Users/ada/Documents");
    vanetest::writeFile(root() + "/Users/ada/notes.txt", "x");
    std::filesystem::create_directories(root() + "/Users/empty");

    struct Case {
        const char *path;
        bool foldersOnly;
        int errorCode;
        std::vector<std::string> paths; // sorted
    };
    // dir_only drops the file. An empty folder sends no node_list member at all, and a missing
    // path is reported as -ENOENT in the answer while handle() still returns 0.
    const Case cases[] = {
        {"/Users/ada", false, 0, {"/Users/ada/Documents", "/Users/ada/notes.txt"}},
        {"/Users/ada", true, 0, {"/Users/ada/Documents"}},
        {"/Users/empty", false, 0, {}},
        {"/Users/nobody", false, -ENOENT, {}},
        // No path: the mounted volumes; "dir_only" does not apply.
        {"", true, 0, {"/System/Volumes/Data"}},
    };
    uint64_t eventId = 500;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        AsyncEvent event;
        event.type = "list_nodes";
        // Incremented before use, so the cases send 501, 502 and so on; each answer is matched to
        // its case by event_id.
        event.server_event_id = ++eventId;
        event.content["node_path"] = c.path;
        event.content["dir_only"] = c.foldersOnly;
        ListNodesHandler handler;
        ASSERT_EQ(0, handler.handle(event));
        // The listing reaches the double as an "act_client_result" request, and the latest one
        // belongs to the current case.
        const PObject answer = received("act_client_result").back();
        EXPECT_EQ(eventId, answer["event_id"].asUInt64());
        EXPECT_EQ(c.errorCode, answer["error_code"].asInt32());
        EXPECT_EQ(!c.paths.empty(), answer.hasMember("node_list"));
        std::vector<std::string> paths;
        for (const PObject &entry : answer["node_list"].asArray()) {
            paths.push_back(entry["path"].asString());
        }
        std::sort(paths.begin(), paths.end());
        // For the volume list only the first entry after sorting is compared.
        if (std::string(c.path).empty()) {
            ASSERT_FALSE(paths.empty());
            EXPECT_EQ(c.paths[0], paths[0]);
        } else {
            EXPECT_EQ(c.paths, paths);
        }
    }
    // With the double down, the answer cannot be delivered and handle() returns -1, even for an
    // event without type or id.
    m_server.goDown();
    AsyncEvent event;
    event.content["node_path"] = "/Users";
    EXPECT_EQ(-1, ListNodesHandler().handle(event));
}

// ---- agent update ----

class AgentUpdateTest : public ServerCommandsTest {
protected:
    // The activity log is emptied and the recorded failure forgotten, so that each test counts
    // update errors from zero and the once-only report can happen again.
    void SetUp() override {
        ServerCommandsTest::SetUp();
        ASSERT_EQ(0, DeviceInfo::getInstance().initialize());
        ASSERT_EQ(0, LogDB::initialize(m_dir.path() + "/log-db.sqlite"));
        LogDB::clearLogs();
        UpdateAgentHandler::resetRecordedFailure();

        PObject info;
        info["qv_id"] = "server-double";
        info["package_version"]["build"] = "13090"; // 3090 in four digits
        // With this reply, a start in SignedPackageOfAPlainReplyIsInstalled goes on to download.
        m_server.setReply("query_server_info", {info});
    }
    void TearDown() override {
        LogDB::destroy();
        ServerCommandsTest::TearDown();
    }

    // An update image of the simulated Mac holding the package, signed by
    // `signer` (nobody when empty).
    std::string makeImage(const std::string &package, const std::string &signer = kOurIdentity,
                          bool mount = true) {
        Json::Value image;
        image["macsim-image"] = "update";
        image["volume"] = "Norvane Halcyra Agent";
        image["files"]["Halcyra.pkg"] = package;
        if (!signer.empty()) {
            image["signatures"]["Halcyra.pkg"] = signer;
        }
        if (!mount) {
            image["mount"] = false;
        }
        const std::string path = m_dir.path() + "/image-" + std::to_string(++m_images) + ".dmg";
        vanetest::writeFile(path, Json::FastWriter().write(image));
        return path;
    }

    // The "start_download" answer as the server sends it: the image and the
    // version, nothing else.
    static ServerDouble::Reply offer(const std::string &image) {
        // The image is passed by path and size. Together with build 3090 from query_server_info,
        // version 2.7.1 gives the saved name "...-2.7.1-3090.dmg" that the first test checks.
        ServerDouble::Reply reply;
        PObject::binary_type file;
        file.path = image;
        file.length = std::filesystem::file_size(image);
        reply.answer["file"]["data"] = file;
        PObject &version = reply.answer["server"]["package_version"];
        version["major"] = 2;
        version["minor"] = 7;
        version["mini"] = 1;
        return reply;
    }

    static void writeSettings(const std::string &text) {
        // The settings file lies in the app folder's bin directory, whose parent folders are
        // created first.
        const std::string path = Paths::getInstance()->getAppFolderPath() + "/bin/agent.config";
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        vanetest::writeFile(path, text);
    }

    // The packages that the simulated installer has run, as read from the Mac's state.
    Json::Value installed() { return simtest::state()["installedPackages"]; }

    // Counts only the update-agent error entries among at most 100 rows from the start.
    int updateLogs() {
        std::list<LogData> logs;
        LogDB::dumpLogs(logs, 0, 100);
        int count = 0;
        for (const LogData &entry : logs) {
            count += entry.type == vanenvk::LOG_LOG_PC_UPDATE_AGENT_ERROR;
        }
        return count;
    }

    std::vector<std::string> subactions() const {
        std::vector<std::string> out;
        for (const PObject &request : received("download_installer")) {
            out.push_back(request["subaction"].asString());
        }
        return out;
    }

    static constexpr const char *kOurIdentity = "Developer ID Installer: Norvane Inc. (NRV8H2C4QX)";
    int m_images = 0;
};

TEST_F(AgentUpdateTest, SignedPackageOfAPlainReplyIsInstalled) {
    macsim::ScopedFakeClock clock;
    const std::string image = makeImage("package of build 3090");
    ServerDouble::Reply notYet;
    notYet.answer["delay"] = 0;
    // The two replies with a delay make the handler ask again; the third brings the image, and the
    // empty fourth answers finish_download. That is the order checked next: three start_download
    // requests, then finish_download.
    m_server.setReplySequence("download_installer",
                              {notYet, notYet, offer(image), ServerDouble::Reply()});

    ASSERT_EQ(0, UpdateAgentHandler().startUpdateAgent());
    EXPECT_EQ((std::vector<std::string>{"start_download", "start_download", "start_download",
                                        "finish_download"}),
              subactions());
    const PObject start = received("download_installer").front();
    EXPECT_EQ("Mac OS", start["os_type"].asString().substr(0, 6));
    EXPECT_TRUE(start["arch"].asString() == "arm" || start["arch"].asString() == "x64");

    // The installer runs apart from startUpdateAgent(), so the test waits for it.
    ASSERT_TRUE(vanetest::waitUntil([&] { return installed().size() == 1; }));
    const std::string folder = UpdateAgentHandler::updateFolder();
    EXPECT_EQ(folder + "/Halcyra.pkg", installed()[0]["package"].asString());
    EXPECT_EQ("/", installed()[0]["target"].asString());
    EXPECT_EQ("package of build 3090", installed()[0]["content"].asString());
    struct stat info {};
    ASSERT_EQ(0, ::lstat(folder.c_str(), &info));
    EXPECT_EQ(0700u, info.st_mode & 07777);
    EXPECT_TRUE(std::filesystem::exists(folder + "/Norvane Halcyra Agent-2.7.1-3090.dmg"));
    // The image was detached again.
    EXPECT_EQ(0u, simtest::state()["attachedImages"].size());
    EXPECT_EQ(0, updateLogs());
}

TEST_F(AgentUpdateTest, UpToDateAgentDownloadsNothingAndBadBuildsFail) {
    struct Case {
        const char *build;
        int result;
    };
    // The three numeric builds return 0 and download nothing, while an empty or non-numeric build
    // fails with -1.
    const Case cases[] = {{"3081", 0}, {"2000", 0}, {"10003", 0}, {"", -1}, {"30x1", -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.build);
        PObject info;
        info["qv_id"] = "server-double";
        info["package_version"]["build"] = c.build;
        m_server.setReply("query_server_info", {info});
        EXPECT_EQ(c.result, UpdateAgentHandler().startUpdateAgent());
    }
    // No case, not even a failing one, may reach the download step.
    EXPECT_TRUE(received("download_installer").empty());
    EXPECT_EQ(0u, installed().size());
}

TEST_F(AgentUpdateTest, PackagesNotSignedByUsAreNeverInstalledAndReportedOnce) {
    vanetest::LogCapture log;
    struct Case {
        const char *name;
        std::string image;
        int logs;
    };
    // The count stays at 1 through all three cases: a repeated or different signature failure adds
    // no second entry while the recorded failure stands.
    const Case cases[] = {
        {"no signature", makeImage("unsigned package", ""), 1},
        // The same failure again: no second activity-log entry.
        {"no signature again", makeImage("another unsigned package", ""), 1},
        {"someone else's identity",
         makeImage("foreign package", "Developer ID Installer: Someone Else (ZZ99ZZ99ZZ)"), 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets an image offer, followed by an empty reply for the request that comes
        // after it.
        m_server.setReplySequence("download_installer", {offer(c.image), ServerDouble::Reply()});
        EXPECT_EQ(-1, UpdateAgentHandler().startUpdateAgent());
        EXPECT_EQ(c.logs, updateLogs());
        EXPECT_EQ(0u, installed().size()) << "the installer ran";
        // The package that failed the check is not left to be installed.
        EXPECT_FALSE(std::filesystem::exists(UpdateAgentHandler::updateFolder() + "/Halcyra.pkg"));
    }
    EXPECT_NE(std::string::npos, log.text().find("is not signed by 'Developer ID Installer: "
                                                 "Norvane Inc. (NRV8H2C4QX)'"));
    EXPECT_NE(std::string::npos, log.text().find("Failed to create install process"));
    EXPECT_EQ(0u, simtest::state()["attachedImages"].size());

    // The failures queued a "finish" (one waits at a time), which tells the
    // server the update ended.
    AsyncEvent finish;
    size_t finishes = 0;
    // Drains the queue: every event must be a "finish", and it is handled with an empty reply.
    // Three failures leave exactly one, because only one waits at a time.
    while (AsyncEventList::getInstance()->getNextEvent(finish)) {
        EXPECT_EQ("finish", finish.content["subaction"].asString());
        m_server.setReply("download_installer", {});
        EXPECT_EQ(0, UpdateAgentHandler().handle(finish));
        AsyncEventList::getInstance()->removeEvent(finish.id);
        ++finishes;
    }
    EXPECT_EQ(1u, finishes);
    EXPECT_EQ("finish_update", subactions().back());
}

TEST_F(AgentUpdateTest, ImageWithoutMountPointFailsAndStaysAttached) {
    vanetest::LogCapture log;
    const std::string image = makeImage("package", kOurIdentity, false);
    m_server.setReplySequence("download_installer", {offer(image), ServerDouble::Reply()});
    EXPECT_EQ(-1, UpdateAgentHandler().startUpdateAgent());
    EXPECT_NE(std::string::npos, log.text().find("failed to get mount_point"));
    // Without a mount point the image is not detached, so one attachment remains.
    EXPECT_EQ(1u, simtest::state()["attachedImages"].size());
    EXPECT_EQ(0u, installed().size());
}

TEST_F(AgentUpdateTest, FailedDetachDoesNotStopTheInstaller) {
    const std::string image = makeImage("package");
    // The detach step is made to fail; startUpdateAgent() still returns 0 and the package is
    // installed.
    simtest::inject(macsim::failCommand("hdiutil detach", 1, "hdiutil: couldn't eject\n"));
    m_server.setReplySequence("download_installer", {offer(image), ServerDouble::Reply()});
    EXPECT_EQ(0, UpdateAgentHandler().startUpdateAgent());
    ASSERT_TRUE(vanetest::waitUntil([&] { return installed().size() == 1; }));
}

TEST_F(AgentUpdateTest, TheSigningIdentityIsASetting) {
    const char other[] = "Developer ID Installer: Norvane Labs (LB4BS9LB4B)";
    // The setting replaces the default identity. An image signed by kOurIdentity is then refused,
    // and one signed by other is installed.
    writeSettings(std::string("EventTimeout=30\nInstallerSigningIdentity=\"") + other + "\"\n");
    m_server.setReplySequence("download_installer",
                              {offer(makeImage("ours, by the old identity")), ServerDouble::Reply(),
                               offer(makeImage("package", other)), ServerDouble::Reply()});
    EXPECT_EQ(-1, UpdateAgentHandler().startUpdateAgent());
    EXPECT_EQ(0u, installed().size());
    EXPECT_EQ(0, UpdateAgentHandler().startUpdateAgent());
    ASSERT_TRUE(vanetest::waitUntil([&] { return installed().size() == 1; }));
    EXPECT_EQ("package", installed()[0]["content"].asString());
}

TEST_F(AgentUpdateTest, FailingStartBacksOffInTheQueue) {
    m_server.goDown();
    AsyncEvent start;
    start.type = "update_agent";
    start.retry = true;
    start.content["subaction"] = "start";
    AsyncEventList *queue = AsyncEventList::getInstance();
    queue->addEvent(start);
    // The delays for one to three failures are read straight from AsyncEventList, apart from the
    // queue's state.
    std::vector<std::chrono::seconds> waits;
    for (uint32_t failures = 1; failures <= 3; ++failures) {
        waits.push_back(AsyncEventList::retryDelay(failures));
    }
    AsyncEvent running;
    ASSERT_TRUE(queue->getNextEvent(running));
    EXPECT_EQ(-1, UpdateAgentHandler().handle(running));
    // After the failure the start goes back to the queue. The loop below then finds only "finish"
    // events, since the start is held back by its delay.
    queue->returnEvent(running.id);
    // Not handed out again at once, and each further failure waits longer.
    AsyncEvent again;
    while (queue->getNextEvent(again)) {
        EXPECT_EQ("finish", again.content["subaction"].asString());
        queue->removeEvent(again.id);
    }
    EXPECT_LT(waits[0], waits[1]);
    EXPECT_LT(waits[1], waits[2]);
    EXPECT_EQ(1, updateLogs());
}

// ---- debug upload ----

class DebugUploadTest : public ServerCommandsTest {
protected:
    // A minimal connection_table holding a token and a proxy password, both of which the uploaded
    // copy must not contain.
    void makeDatabase(const std::string &path) {
        sqlite3 *db = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
        ASSERT_EQ(SQLITE_OK,
                  sqlite3_exec(db,
                               "CREATE TABLE connection_table(server_name TEXT, token TEXT, "
                               "proxy_info TEXT);"
                               "INSERT INTO connection_table VALUES('backup.test', 'tok-secret-77',"
                               " '{\"host\":\"p\",\"password\":\"proxy-pw-1\"}');",
                               nullptr, nullptr, nullptr));
        sqlite3_close(db);
    }
    std::string working() const { return Paths::getInstance()->getWorkingSpacePath(); }
};

TEST_F(DebugUploadTest, SendsRedactedLogsAndASanitisedDatabaseCopy) {
    const std::string logs = working() + "/log";
    // From the expected text: the file with suffix 49 is left out, suffix 3 comes before suffix 0,
    // and the current log comes last. Token and password values are replaced by eight asterisks.
    vanetest::writeFile(logs + "/log.txt_49", "too old\n");
    vanetest::writeFile(logs + "/log.txt_3", "rotated three\n");
    vanetest::writeFile(logs + "/log.txt_0", "rotated zero token=abc123\n");
    vanetest::writeFile(logs + "/log.txt", "current {\"password\": \"hunter2\"}\n");
    const std::string database = working() + "/system-db.sqlite";
    makeDatabase(database);

    // Held in the server while the copy exists, so its mode can be seen.
    m_server.holdRequests("upload_debug");
    // Starts at 1, so a result of 0 can only come from the handler.
    int result = 1;
    std::thread worker([&] { result = UploadDebugHandler().handle(AsyncEvent()); });
    // While the request is held, the copy of the database exists and its mode can be checked as
    // 0600.
    ASSERT_TRUE(m_server.waitUntil([&] { return m_server.heldCount() == 1; }));
    struct stat info {};
    ASSERT_EQ(0, ::stat((database + "_bkp").c_str(), &info));
    EXPECT_EQ(0600u, info.st_mode & 0777);
    m_server.release(1);
    worker.join();
    ASSERT_EQ(0, result);
    EXPECT_FALSE(std::filesystem::exists(database + "_bkp"));

    const PObject request = received("upload_debug").back();
    const PObject::buffer_type &log = request["log"].asBuffer();
    EXPECT_EQ("rotated three\nrotated zero token=********\ncurrent {\"password\": \"********\"}\n",
              std::string(log.data, log.size));

    // The database arrived whole, readable, and without the secrets.
    const PObject::buffer_type &copy = request["system-db.sqlite"].asBuffer();
    const std::string arrived = m_dir.path() + "/arrived.sqlite";
    // The buffer is written to disk so it can be searched as raw bytes and opened with sqlite.
    vanetest::writeFile(arrived, std::string(copy.data, copy.size));
    const std::string raw = vanetest::readFile(arrived);
    EXPECT_EQ(std::string::npos, raw.find("tok-secret-77"));
    EXPECT_EQ(std::string::npos, raw.find("proxy-pw-1"));
    sqlite3 *db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(arrived.c_str(), &db));
    sqlite3_stmt *statement = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "SELECT server_name, token FROM connection_table",
                                            -1, &statement, nullptr));
    ASSERT_EQ(SQLITE_ROW, sqlite3_step(statement));
    EXPECT_STREQ("backup.test", reinterpret_cast<const char *>(sqlite3_column_text(statement, 0)));
    // The server name is kept while the token column is emptied.
    EXPECT_STREQ("", reinterpret_cast<const char *>(sqlite3_column_text(statement, 1)));
    sqlite3_finalize(statement);
    sqlite3_close(db);
}

TEST_F(DebugUploadTest, NoLogsStillSendsTheDatabaseAndNoDatabaseSendsNothing) {
    makeDatabase(working() + "/system-db.sqlite");
    ASSERT_EQ(0, UploadDebugHandler().handle(AsyncEvent()));
    const PObject request = received("upload_debug").back();
    // Without log files the request has no "log" member, but the database is still sent.
    EXPECT_FALSE(request.hasMember("log"));
    EXPECT_TRUE(request["system-db.sqlite"].isBuffer());

    std::filesystem::remove(working() + "/system-db.sqlite");
    vanetest::writeFile(working() + "/log/log.txt", "a log\n");
    vanetest::LogCapture capture;
    // Without a database the handler fails, and no second upload reaches the double.
    EXPECT_EQ(-1, UploadDebugHandler().handle(AsyncEvent()));
    EXPECT_EQ(1u, received("upload_debug").size());
    EXPECT_NE(std::string::npos, capture.text().find("Failed to copy system db from"));

    // A failed transport still removes the copy.
    makeDatabase(working() + "/system-db.sqlite");
    // The transport fails this time, yet the copy "_bkp" is still removed.
    m_server.goDown();
    EXPECT_EQ(-1, UploadDebugHandler().handle(AsyncEvent()));
    EXPECT_FALSE(std::filesystem::exists(working() + "/system-db.sqlite_bkp"));
}

TEST(DebugUploadTimeout, GrowsWithTheSize) {
    // These points fit ten seconds plus one per started 512 KiB: 1 byte adds 1, 1 MiB adds 2, and
    // 1 GiB adds 2048.
    EXPECT_EQ(10, UploadDebugHandler::uploadTimeout(0));
    EXPECT_EQ(11, UploadDebugHandler::uploadTimeout(1));
    EXPECT_EQ(12, UploadDebugHandler::uploadTimeout(1024 * 1024));
    EXPECT_EQ(10 + 2048, UploadDebugHandler::uploadTimeout(1ULL << 30));
}

} // namespace

/*
 * Exercises the SystemDB table operations end to end against a real SQLite file in a temporary
 * directory: the single stored link with its proxy settings and certificate pin, key/value
 * settings, tasks, snapshot records, change-tracking bitmap records and cache file records. Each
 * test starts from a freshly initialized database through the fixture and calls the static
 * SystemDB methods. Results are checked through those methods, and also by reading or altering the
 * file directly with the dbtest helpers or raw sqlite3 calls. Failures are forced by dropping
 * tables, adding an aborting trigger or closing the database. Captured log text is then searched
 * both for expected messages and for values that must stay out of it. Return codes are 0 for
 * success, -1 for failure and -2 for an absent link.
 */
#include "core/lib/encoding/encoding.h"
#include "lib/connection/connection_info.h"
#include "system-db/proxy_info_json.h"
#include "system-db/system-db-data.h"
#include "system-db/system-db.h"
#include "system-db/tests/record_samples.h"
#include "testing/support/log_capture.h"
#include "testing/support/sqlite_probe.h"
#include "testing/support/temp_dir.h"

#include <json/reader.h>

#include <gtest/gtest.h>

namespace {

using dbtest::dump;

// Gives each test its own database file. SetUp opens it through SystemDB::initialize and TearDown
// closes it with SystemDB::destroy, so the static SystemDB state does not carry over from one test
// to the next.
class TablesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The file is placed inside m_dir. m_path is kept because the dbtest helpers and the raw
        // sqlite3 calls open the same file on their own connections.
        m_path = m_dir.file("system-db.sqlite");
        // A failed ASSERT here stops the test before its body runs, since every test needs the
        // open database.
        ASSERT_EQ(0, SystemDB::initialize(m_path));
    }
    // This also runs after a test has already called destroy itself, as
    // EveryOperationFailsWhileClosed does, so a second destroy must be harmless.
    void TearDown() override { SystemDB::destroy(); }

    // Makes every insert into `table` that matches `condition` fail, as a
    // full disk or a damaged file would.
    void failInsertsWhere(const std::string &table, const std::string &condition) {
        // The trigger is created over a separate connection to the file and is named after the
        // table only, so at most one such trigger can exist per table. The condition is spliced in
        // as raw SQL and may refer to the incoming row as NEW. RAISE(ABORT) fails the statement,
        // which the tests use to check that multi-row writes roll back as a whole.
        ASSERT_EQ(dbtest::Rows{},
                  dbtest::query(m_path, "CREATE TRIGGER fail_" + table + " BEFORE INSERT ON " +
                                            table + " WHEN " + condition +
                                            " BEGIN SELECT RAISE(ABORT, "
                                            "'injected'); END;"));
    }

    // Declared before m_path; it provides the directory the database file is created in.
    vanetest::TempDir m_dir;
    std::string m_path;
};

// Link and settings.

ConnectionInfo link(const std::string &server, const std::string &token) {
    // Every field gets a non-default value, so the read-back test can tell stored fields from ones
    // the database leaves at their defaults. The username carries an apostrophe to check that
    // quoting survives the round trip.
    ConnectionInfo c;
    c.server_name = server;
    c.server_ip = "192.0.2.7";
    c.server_port = 5510;
    c.username = "Bob O'Brien";
    c.password = "account-secret";
    c.qv_id = "QV-1";
    c.token = token;
    c.ssl_signature = "AB:CD";
    c.ssl_allow_untrust = true;
    c.conn_mode = 0x13;
    c.status = 4;
    c.error = 5;
    c.major = 2;
    c.build_number = 3081;
    return c;
}

ProxyInfo proxy(const std::string &password) {
    // Fills every proxy field. The port is 65535, the largest value a 16-bit port holds. The
    // password comes from the caller, so tests can store odd or empty ones.
    ProxyInfo p;
    p.use_proxy = true;
    p.active_auth = true;
    p.proxy_ip = "proxy.example";
    p.proxy_port = 65535;
    p.user_name = "DOMAIN\\bob";
    p.password = password;
    p.domain = "DOMAIN";
    p.host = "BOBS-MAC";
    p.auth_type = ProxyInfo::AUTH_NTLMV2;
    return p;
}

TEST_F(TablesTest, LinkReadsBackWithoutWhatIsNotStored) {
    // connection and noProxy are pre-filled with a marker so the test can show that a failed read
    // leaves the caller's records untouched.
    ConnectionInfo connection;
    connection.server_name = "caller's";
    ProxyInfo noProxy;
    noProxy.proxy_ip = "caller's";
    // With no link stored, getConnection returns -2 rather than -1.
    EXPECT_EQ(-2, SystemDB::getConnection(connection, noProxy));
    EXPECT_EQ("caller's", connection.server_name);
    EXPECT_EQ("caller's", noProxy.proxy_ip);
    // Updating when no link exists returns 0 yet stores nothing, as the read that follows still
    // finds none.
    EXPECT_EQ(0, SystemDB::updateConnection(link("nas", "t"), proxy("p")));
    EXPECT_EQ(-2, SystemDB::getConnection(connection, noProxy));

    // The proxy password contains a quote and a space to check that it comes back unchanged.
    ASSERT_EQ(0, SystemDB::addConnection(link("nas.example:5510", "token-1"), proxy("pr'oxy pw")));
    ConnectionInfo read;
    ProxyInfo readProxy;
    ASSERT_EQ(0, SystemDB::getConnection(read, readProxy));
    EXPECT_EQ("nas.example:5510", read.server_name);
    EXPECT_EQ("192.0.2.7", read.server_ip);
    EXPECT_EQ(5510, read.server_port);
    EXPECT_EQ("Bob O'Brien", read.username);
    EXPECT_EQ("QV-1", read.qv_id);
    EXPECT_EQ("token-1", read.token);
    EXPECT_EQ("AB:CD", read.ssl_signature);
    EXPECT_TRUE(read.ssl_allow_untrust);
    EXPECT_EQ(0x13u, read.conn_mode);
    // In memory only.
    EXPECT_EQ("", read.password);
    // Like the password, these runtime fields were non-zero in link() but read back as zero, so
    // they are not kept either.
    EXPECT_EQ(0, read.status);
    EXPECT_EQ(0, read.error);
    EXPECT_EQ(0, read.major);
    EXPECT_EQ(0, read.build_number);
    // Comparing serialized forms checks every proxy field at once; the next line checks that the
    // password came back in plain form.
    EXPECT_EQ(toString(proxy("pr'oxy pw")), toString(readProxy));
    EXPECT_EQ("pr'oxy pw", readProxy.password);

    // The proxy password is stored obfuscated, the account password not at all.
    const dbtest::Rows stored = dbtest::query(m_path, "SELECT * FROM connection_table;");
    ASSERT_EQ(1u, stored.size());
    // Each column of the single row is searched, so neither plain password may appear anywhere in
    // it.
    for (const std::string &column : stored[0]) {
        EXPECT_EQ(std::string::npos, column.find("pr'oxy pw")) << column;
        EXPECT_EQ(std::string::npos, column.find("account-secret")) << column;
    }

    ConnectionInfo changed = link("other", "token-2");
    changed.ssl_allow_untrust = false;
    // Updating with a default ProxyInfo clears the stored proxy: use_proxy reads back false and
    // the password empty.
    ASSERT_EQ(0, SystemDB::updateConnection(changed, ProxyInfo()));
    ASSERT_EQ(0, SystemDB::getConnection(read, readProxy));
    EXPECT_EQ("token-2", read.token);
    EXPECT_FALSE(read.ssl_allow_untrust);
    EXPECT_FALSE(readProxy.use_proxy);
    EXPECT_EQ("", readProxy.password);

    // After removal the read is back to -2, the same as before anything was stored.
    ASSERT_EQ(0, SystemDB::removeConnection());
    EXPECT_EQ(-2, SystemDB::getConnection(read, readProxy));
}

// The pin binds the whole certificate: its digest is kept beside the
// signature text, and a database of an older release (no digest) still reads.
TEST_F(TablesTest, ThePinnedCertificateDigestIsKeptBesideItsSignature) {
    // Any 64-character text serves as the digest; its content is not checked here.
    const std::string digest(64, 'a');
    ConnectionInfo pinned = link("server", "token");
    pinned.ssl_signature = "AB:CD";
    pinned.ssl_certificate_sha256 = digest;
    ConnectionInfo read;
    ProxyInfo readProxy;

    ASSERT_EQ(0, SystemDB::addConnection(pinned, ProxyInfo()));
    ASSERT_EQ(0, SystemDB::getConnection(read, readProxy));
    EXPECT_EQ("AB:CD", read.ssl_signature);
    EXPECT_EQ(digest, read.ssl_certificate_sha256);

    // A pin stored without its digest, as older releases did, reads as such.
    dbtest::query(m_path, "DELETE FROM system_table WHERE key = 'ssl_certificate_sha256';");
    ASSERT_EQ(0, SystemDB::getConnection(read, readProxy));
    EXPECT_EQ("AB:CD", read.ssl_signature);
    EXPECT_EQ("", read.ssl_certificate_sha256);

    // It gains its digest when the link is stored again.
    ASSERT_EQ(0, SystemDB::updateConnection(pinned, ProxyInfo()));
    ASSERT_EQ(0, SystemDB::getConnection(read, readProxy));
    EXPECT_EQ(digest, read.ssl_certificate_sha256);

    // Or when the first certificate is accepted for it; only that first one
    // binds it, and settings read before then, stored again, keep it.
    dbtest::query(m_path, "DELETE FROM system_table WHERE key = 'ssl_certificate_sha256';");
    ConnectionInfo bare = pinned;
    bare.ssl_certificate_sha256.clear();
    const std::string other(64, 'b');
    // A bind for a signature other than the stored one returns 0 but binds nothing, as the read
    // that follows shows.
    ASSERT_EQ(0, SystemDB::bindPinDigest("12:34", other)) << "another signature";
    ASSERT_EQ(0, SystemDB::getConnection(read, readProxy));
    EXPECT_EQ("", read.ssl_certificate_sha256);
    ASSERT_EQ(0, SystemDB::bindPinDigest("AB:CD", digest));
    // A second bind for the same signature leaves the first digest in place.
    ASSERT_EQ(0, SystemDB::bindPinDigest("AB:CD", other));
    // Storing settings whose digest is empty, by update or by add, keeps the digest already bound
    // instead of clearing it.
    ASSERT_EQ(0, SystemDB::updateConnection(bare, ProxyInfo()));
    ASSERT_EQ(0, SystemDB::addConnection(bare, ProxyInfo()));
    ASSERT_EQ(0, SystemDB::getConnection(read, readProxy));
    EXPECT_EQ(digest, read.ssl_certificate_sha256);

    // A digest never outlives the signature it was stored with.
    dbtest::query(m_path, "UPDATE connection_table SET ssl_signature = 'EF:01';");
    ASSERT_EQ(0, SystemDB::getConnection(read, readProxy));
    EXPECT_EQ("", read.ssl_certificate_sha256);
    ASSERT_EQ(0, SystemDB::removeConnection());
    // removeConnection also deletes the digest's row from system_table, so the count reads 0.
    EXPECT_EQ(dbtest::Rows{{"0"}},
              dbtest::query(m_path, "SELECT count(*) FROM system_table WHERE key = "
                                    "'ssl_certificate_sha256';"));
}

TEST_F(TablesTest, RelinkReplacesTheOldLinkWhole) {
    // The second addConnection replaces the first link rather than adding a row, as the count
    // below confirms.
    ASSERT_EQ(0, SystemDB::addConnection(link("old-server", "old-token"), proxy("old")));
    ASSERT_EQ(0, SystemDB::addConnection(link("new-server", "new-token"), ProxyInfo()));
    ConnectionInfo read;
    ProxyInfo readProxy;
    ASSERT_EQ(0, SystemDB::getConnection(read, readProxy));
    EXPECT_EQ("new-server", read.server_name);
    EXPECT_EQ("new-token", read.token);
    EXPECT_EQ(dbtest::Rows{{"1"}}, dbtest::query(m_path, "SELECT count(*) FROM connection_table;"));

    // A failed re-link keeps the link that was there.
    failInsertsWhere("connection_table", "NEW.server_name = 'bad'");
    // The trigger rejects the new link. A result of -1 with the old token still readable shows
    // that removing the old row was undone together with the failed insert.
    EXPECT_EQ(-1, SystemDB::addConnection(link("bad", "bad-token"), ProxyInfo()));
    ASSERT_EQ(0, SystemDB::getConnection(read, readProxy));
    EXPECT_EQ("new-token", read.token);
}

TEST_F(TablesTest, StoredProxyForms) {
    // Each case writes one proxy_info text into the stored row and lists what getConnection must
    // then return and leave in the proxy record.
    struct Case {
        const char *name;
        std::string stored; // proxy_info as found in the file
        int result;
        std::string ip;
        int port;
        std::string password;
    };
    ProxyInfo system = proxy("");
    system.use_sys_proxy = true;
    std::string garbled = toString(proxy("x"));
    // Swaps the 10-character key "password" for a password the decoder cannot read, followed by a
    // key named ignored that takes over the original encoded value; the object stays valid JSON.
    garbled.replace(garbled.find("\"password\""), 10, "\"password\" : \"@@@\", \"ignored\"");
    const Case cases[] = {
        {"system proxy", toString(system), 0, "", 0, ""},
        {"written by us", toString(proxy("secret")), 0, "proxy.example", 65535, "secret"},
        {"password not decodable", garbled, 0, "proxy.example", 65535, ""},
        // A row written without proxy settings: the caller's record stays.
        {"empty", "", 0, "caller's", 1, "caller's"},
        {"not an object", "[1]", 0, "caller's", 1, "caller's"},
    };
    // Each case starts from a fresh link row, so earlier cases cannot leak into it.
    for (const Case &c : cases) {
        dbtest::query(m_path, "DELETE FROM connection_table;");
        ASSERT_EQ(0, SystemDB::addConnection(link("nas", "t"), ProxyInfo()));
        // proxy_info is written through a second connection with a bound parameter, so texts with
        // quotes, and the empty text, reach the column exactly as given. SQLITE_TRANSIENT makes
        // SQLite copy the text.
        sqlite3 *db = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open(m_path.c_str(), &db));
        sqlite3_stmt *stmt = nullptr;
        sqlite3_prepare_v2(db, "UPDATE connection_table SET proxy_info = ?1;", -1, &stmt, nullptr);
        sqlite3_bind_text(stmt, 1, c.stored.c_str(), -1, SQLITE_TRANSIENT);
        ASSERT_EQ(SQLITE_DONE, sqlite3_step(stmt)) << c.name;
        sqlite3_finalize(stmt);
        sqlite3_close(db);

        vanetest::LogCapture log;
        ConnectionInfo read;
        ProxyInfo readProxy;
        // Marker values. The cases whose expected ip is the marker show that an unusable stored
        // text leaves the caller's record as it was.
        readProxy.proxy_ip = "caller's";
        readProxy.proxy_port = 1;
        readProxy.password = "caller's";
        EXPECT_EQ(c.result, SystemDB::getConnection(read, readProxy)) << c.name;
        EXPECT_EQ("t", read.token) << c.name;
        EXPECT_EQ(c.ip, readProxy.proxy_ip) << c.name;
        EXPECT_EQ(c.port, readProxy.proxy_port) << c.name;
        EXPECT_EQ(c.password, readProxy.password) << c.name;
        // The conversion failure is logged in exactly those marker cases. The system proxy, a
        // normal entry and an undecodable password all parse without that message.
        EXPECT_EQ(c.ip == "caller's",
                  log.text().find("Failed to convert json string to proxy") != std::string::npos)
            << c.name;
    }

    // Checks the stored form itself. An empty password is written as an empty string, auth_type
    // AUTH_NTLMV2 as the number 4, and a non-empty password as SyncPassEnc's output rather than
    // the plain text.
    Json::Value json;
    ASSERT_TRUE(Json::Reader().parse(toString(proxy("")), json));
    EXPECT_EQ(Json::Value(""), json["password"]);
    EXPECT_EQ(Json::Value(4), json["auth_type"]);
    ASSERT_TRUE(Json::Reader().parse(toString(proxy("secret")), json));
    std::string encoded;
    SyncPassEnc("secret", encoded);
    EXPECT_EQ(Json::Value(encoded), json["password"]);
}

TEST_F(TablesTest, UntrustFlagIsTrueOnlyForOne) {
    ASSERT_EQ(0, SystemDB::addConnection(link("nas", "t"), ProxyInfo()));
    // Only the value 1 reads as true; 0, 2 and -1 all read as false, so any stored value other
    // than 1 counts as not allowed.
    for (const auto &c : {std::make_pair("0", false), std::make_pair("1", true),
                          std::make_pair("2", false), std::make_pair("-1", false)}) {
        dbtest::query(m_path, std::string("UPDATE connection_table SET ssl_allow_untrust = ") +
                                  c.first + ";");
        ConnectionInfo read;
        ProxyInfo readProxy;
        ASSERT_EQ(0, SystemDB::getConnection(read, readProxy));
        EXPECT_EQ(c.second, read.ssl_allow_untrust) << c.first;
    }
}

TEST_F(TablesTest, Settings) {
    std::string value = "caller's";
    // A key with no stored value still returns 0 and sets the output to empty, overwriting the
    // caller's text.
    ASSERT_EQ(0, SystemDB::getConfig("server_timediff", value));
    EXPECT_EQ("", value);
    // A freshly initialized database already holds release_version as 10.
    ASSERT_EQ(0, SystemDB::getConfig("release_version", value));
    EXPECT_EQ("10", value);

    ASSERT_EQ(0, SystemDB::setConfig("mac_cache_mount_path", "/Volumes/Bob's Cache"));
    // Setting an existing key again overwrites it rather than failing or adding a second value.
    ASSERT_EQ(0, SystemDB::setConfig("mac_cache_mount_path", "/Volumes/It's newer"));
    ASSERT_EQ(0, SystemDB::getConfig("mac_cache_mount_path", value));
    EXPECT_EQ("/Volumes/It's newer", value);
    // An empty value can be stored. value is reset to the marker first, so the empty read proves
    // the output was overwritten.
    ASSERT_EQ(0, SystemDB::setConfig("server_timediff", ""));
    value = "caller's";
    ASSERT_EQ(0, SystemDB::getConfig("server_timediff", value));
    EXPECT_EQ("", value);
    // A key is matched exactly, never as a pattern or an expression.
    ASSERT_EQ(0, SystemDB::getConfig("' OR '1'='1", value));
    EXPECT_EQ("", value);
}

// Tasks.

TaskInfo task(uint64_t id) {
    // Starts from the full sample task so all columns are exercised, and makes the name differ per
    // id so that replacement by a later entry is visible.
    TaskInfo t = dbtest::sampleTask();
    t.id = id;
    t.name = "task " + std::to_string(id);
    return t;
}

// Reads the whole task list and keeps only the ids, in the order returned. A failed read is
// flagged by EXPECT_EQ, but whatever was gathered is still returned.
std::vector<uint64_t> storedTaskIds() {
    std::vector<TaskInfo> tasks;
    EXPECT_EQ(0, SystemDB::getTaskList(tasks));
    std::vector<uint64_t> ids;
    for (const TaskInfo &t : tasks) {
        ids.push_back(t.id);
    }
    return ids;
}

TEST_F(TablesTest, TaskSettingsReadBackInIdOrder) {
    TaskInfo full = dbtest::sampleTask();
    // Flags are flipped from their defaults, and last_backup_success_time is set to the largest
    // uint64_t, 18446744073709551615, to check that no bits are lost in the column.
    full.enabled = false;
    full.wake_up = true;
    full.last_backup_success_time = 18446744073709551615ull;
    // plain keeps every default except id 3, so default values must round-trip too.
    TaskInfo plain;
    plain.id = 3;
    ASSERT_EQ(0, SystemDB::updateTask(full));
    ASSERT_EQ(0, SystemDB::updateTask(plain));

    // The vector starts with two default entries. getTaskList replaces them instead of appending,
    // so the size stays 2 and the rows come back in id order, with plain's 3 first.
    std::vector<TaskInfo> tasks(2);
    ASSERT_EQ(0, SystemDB::getTaskList(tasks));
    ASSERT_EQ(2u, tasks.size());
    EXPECT_EQ(dump(plain), dump(tasks[0]));
    EXPECT_EQ(dump(full), dump(tasks[1]));

    TaskInfo found;
    ASSERT_EQ(0, SystemDB::getTaskInfo(full.id, found));
    EXPECT_EQ(dump(full), dump(found));

    vanetest::LogCapture log;
    found.name = "untouched";
    // An unknown id returns -1, logs the id and leaves the output record as it was.
    EXPECT_EQ(-1, SystemDB::getTaskInfo(42, found));
    EXPECT_EQ("untouched", found.name);
    EXPECT_NE(std::string::npos,
              log.text().find("getTaskInfo: task_id 42 is not exist in task_list"));

    // Same id: the row is replaced whole.
    plain.name = "renamed";
    ASSERT_EQ(0, SystemDB::updateTask(plain));
    ASSERT_EQ(0, SystemDB::getTaskInfo(3, found));
    EXPECT_EQ("renamed", found.name);
    // Replacing id 3 kept a single row for it, so the id list is unchanged.
    EXPECT_EQ((std::vector<uint64_t>{3, full.id}), storedTaskIds());
}

TEST_F(TablesTest, TaskListIsReplacedWholeOrNotAtAll) {
    // Stored as 5 then 1 but listed as 1, 5: the list comes back ordered by id.
    ASSERT_EQ(0, SystemDB::updateAllTasks({task(5), task(1)}));
    EXPECT_EQ((std::vector<uint64_t>{1, 5}), storedTaskIds());

    TaskInfo later = task(2);
    later.name = "later";
    // The new list replaces the old one entirely, so 1 and 5 are gone. With id 2 given twice, the
    // later entry wins and only one row remains.
    ASSERT_EQ(0, SystemDB::updateAllTasks({task(2), task(7), later}));
    EXPECT_EQ((std::vector<uint64_t>{2, 7}), storedTaskIds());
    TaskInfo two;
    ASSERT_EQ(0, SystemDB::getTaskInfo(2, two));
    EXPECT_EQ("later", two.name);

    // The trigger rejects only task 13, the middle of three. Getting back 2 and 7 afterwards shows
    // that removing the old list and inserting 8 were undone as well.
    failInsertsWhere("task_table", "NEW.id = 13");
    vanetest::LogCapture log;
    EXPECT_EQ(-1, SystemDB::updateAllTasks({task(8), task(13), task(14)}));
    EXPECT_EQ((std::vector<uint64_t>{2, 7}), storedTaskIds());
    EXPECT_NE(std::string::npos, log.text().find("updateAllTasks: failed to update task 13"));

    // An empty list is accepted and simply empties the table.
    ASSERT_EQ(0, SystemDB::updateAllTasks({}));
    EXPECT_TRUE(storedTaskIds().empty());
}

TEST_F(TablesTest, LastBackupTimeAndRemovingTasks) {
    ASSERT_EQ(0, SystemDB::updateAllTasks({task(1), task(2)}));
    const uint64_t id = 2;
    // 2^40 is 1099511627776, above 32 bits, so a truncated column would show.
    const uint64_t time = 1ull << 40;
    ASSERT_EQ(0, SystemDB::updateLastBackupSuccessTime(id, time));
    const uint64_t missing = 9;
    // An id with no task still returns 0, and nothing is written.
    EXPECT_EQ(0, SystemDB::updateLastBackupSuccessTime(missing, time));
    TaskInfo read;
    ASSERT_EQ(0, SystemDB::getTaskInfo(2, read));
    EXPECT_EQ(time, read.last_backup_success_time);
    ASSERT_EQ(0, SystemDB::getTaskInfo(1, read));
    // Task 1 keeps its sample value, so the update touched only the given id.
    EXPECT_EQ(task(1).last_backup_success_time, read.last_backup_success_time);

    ASSERT_EQ(0, SystemDB::removeAllTasks());
    EXPECT_TRUE(storedTaskIds().empty());
}

// Snapshots.

TEST_F(TablesTest, DefaultSnapshotReadsBackEqual) {
    // A default record must also round-trip; its device_spec is compared with its own dump as
    // well.
    const SnapshotInfo info;
    uint64_t id = 0;
    ASSERT_EQ(0, SystemDB::addSnapshot(info, id));
    SnapshotInfo read;
    ASSERT_EQ(0, SystemDB::getSnapshotByID(id, read));
    SnapshotInfo expected = info;
    expected.id = id;
    EXPECT_EQ(dump(expected), dump(read));
    EXPECT_EQ(recordtest::dump(info.device_spec), recordtest::dump(read.device_spec));
}

TEST_F(TablesTest, FullSnapshotReadsBackEqualAndRereadingDoesNotDuplicate) {
    SnapshotInfo info = dbtest::sampleSnapshot();
    info.id = 777; // not written: the database gives the id
    uint64_t id = 0;
    ASSERT_EQ(0, SystemDB::addSnapshot(info, id));
    // The returned id comes from the database, not from the 777 in the record.
    EXPECT_NE(777u, id);

    SnapshotInfo expected = info;
    expected.id = id;
    // running_task_id is not kept by the database and reads back as 0, so the expected record is
    // adjusted to match.
    expected.cached_file_performance_data.running_task_id = 0;
    SnapshotInfo read;
    ASSERT_EQ(0, SystemDB::getSnapshotByID(id, read));
    EXPECT_EQ(dump(expected), dump(read));
    EXPECT_EQ(recordtest::dump(info.device_spec), recordtest::dump(read.device_spec));
    // Reading the same row again into the same record.
    ASSERT_EQ(0, SystemDB::getSnapshotByID(id, read));
    // The second read gives the same dump, so reading into an already filled record replaces its
    // lists rather than appending to them.
    EXPECT_EQ(dump(expected), dump(read));

    // A missing id: the columns are reset, the id 0 tells the caller.
    ASSERT_EQ(0, SystemDB::getSnapshotByID(id + 100, read));
    EXPECT_EQ(0u, read.id);
    // The other fields return to their defaults too, base_version_id to -1 and status to empty, so
    // nothing of the previous read survives.
    EXPECT_EQ(-1, read.base_version_id);
    EXPECT_EQ("", read.status);
}

TEST_F(TablesTest, SnapshotIdsOnlyGrowAndTheListFiltersByTask) {
    std::vector<uint64_t> ids;
    // The second uuid carries quotes to check that it is matched as a value; the third repeats the
    // first.
    for (const char *uuid : {"uuid-a", "uuid-'b'", "uuid-a"}) {
        SnapshotInfo info;
        info.task_uuid = uuid;
        uint64_t id = 0;
        ASSERT_EQ(0, SystemDB::addSnapshot(info, id));
        ids.push_back(id);
    }
    EXPECT_LT(ids[0], ids[1]);
    EXPECT_LT(ids[1], ids[2]);
    // After the highest id is removed, a new record still gets a larger id, so ids are not reused.
    ASSERT_EQ(0, SystemDB::removeSnapshot(ids[2]));
    uint64_t next = 0;
    ASSERT_EQ(0, SystemDB::addSnapshot(SnapshotInfo(), next));
    EXPECT_GT(next, ids[2]);

    auto listed = [](const std::string &uuid) {
        // Each listing starts from a one-entry vector to show that the result replaces it.
        std::vector<SnapshotInfo> list(1);
        EXPECT_EQ(0, SystemDB::getSnapshotList(uuid, list));
        std::vector<uint64_t> out;
        for (const SnapshotInfo &s : list) {
            out.push_back(s.id);
        }
        return out;
    };
    // An empty uuid lists every record in id order. uuid-a matches only ids[0] because ids[2], its
    // other record, was removed.
    EXPECT_EQ((std::vector<uint64_t>{ids[0], ids[1], next}), listed(""));
    EXPECT_EQ((std::vector<uint64_t>{ids[0]}), listed("uuid-a"));
    EXPECT_EQ((std::vector<uint64_t>{ids[1]}), listed("uuid-'b'"));
    EXPECT_TRUE(listed("uuid-none").empty());
    // A uuid that reads like SQL is matched literally and finds nothing.
    EXPECT_TRUE(listed("' OR 1=1 --").empty());
}

TEST_F(TablesTest, SnapshotUpdates) {
    // a and b are two records of the same task and server; c differs only in qv_id, which shows
    // that the uuid update is limited by both.
    SnapshotInfo first = dbtest::sampleSnapshot();
    first.task_id = 10;
    first.qv_id = "QV-1";
    uint64_t a = 0, b = 0, c = 0;
    ASSERT_EQ(0, SystemDB::addSnapshot(first, a));
    ASSERT_EQ(0, SystemDB::addSnapshot(first, b));
    SnapshotInfo otherServer = first;
    otherServer.qv_id = "QV-2";
    ASSERT_EQ(0, SystemDB::addSnapshot(otherServer, c));

    SnapshotInfo changed;
    changed.id = a;
    changed.task_id = 10;
    changed.qv_id = "QV-1";
    changed.status = "complete";
    changed.version_id = 9;
    changed.cbt_version_count = 2;
    // updateSnapshot rewrites the whole row from changed, so a's other fields fall back to the
    // defaults held in changed.
    ASSERT_EQ(0, SystemDB::updateSnapshot(changed));
    // The status update touches only status; b keeps its sample disk images, counted below as 2.
    ASSERT_EQ(0, SystemDB::updateSnapshotStatus(b, "merged"));
    // Renames task_uuid for every record with task id 10 and qv_id QV-1, which is a and b but not
    // c.
    ASSERT_EQ(0, SystemDB::updateSnapshotTaskUuid(10, "QV-1", "uuid-new"));
    // Nothing matches: no failure.
    changed.id = 999;
    EXPECT_EQ(0, SystemDB::updateSnapshot(changed));
    EXPECT_EQ(0, SystemDB::updateSnapshotStatus(999, "merged"));
    EXPECT_EQ(0, SystemDB::removeSnapshot(999));

    SnapshotInfo read;
    ASSERT_EQ(0, SystemDB::getSnapshotByID(a, read));
    changed.id = a;
    changed.task_uuid = "uuid-new";
    // a now equals changed exactly, apart from the uuid the later rename gave it.
    EXPECT_EQ(dump(changed), dump(read));
    ASSERT_EQ(0, SystemDB::getSnapshotByID(b, read));
    EXPECT_EQ("merged", read.status);
    EXPECT_EQ("uuid-new", read.task_uuid);
    EXPECT_EQ(2u, read.disk_images.size());
    ASSERT_EQ(0, SystemDB::getSnapshotByID(c, read));
    EXPECT_EQ(first.task_uuid, read.task_uuid);
}

// Change-tracking bitmaps.

CbtInfo cbt(uint64_t base, uint64_t snapshot, const std::string &uuid, const std::string &volume) {
    // Builds a bitmap record whose path encodes base, snapshot and volume, so lookups can be
    // checked by path alone.
    CbtInfo c;
    c.base_snapshot_id = base;
    c.snapshot_id = snapshot;
    c.task_uuid = uuid;
    c.volume_name = volume;
    c.block_size = 4096;
    c.path = "/cbt/" + std::to_string(base) + "-" + std::to_string(snapshot) + "-" + volume;
    return c;
}

std::vector<std::string> cbtPaths(uint64_t base, uint64_t snapshot, const std::string &uuid,
                                  const std::string &volume) {
    // The list starts with one entry to show that getCbtFile replaces its contents; paths are kept
    // in the order returned.
    std::vector<CbtInfo> list(1);
    EXPECT_EQ(0, SystemDB::getCbtFile(base, snapshot, uuid, volume, list));
    std::vector<std::string> paths;
    for (const CbtInfo &c : list) {
        paths.push_back(c.path);
    }
    return paths;
}

TEST_F(TablesTest, ChangeTrackingLookupReturnsExactlyTheRangeInOrder) {
    // Stored out of order, with neighbours just outside the range.
    ASSERT_EQ(0, SystemDB::addCbtFile({
                     cbt(7, 8, "T", "V"),
                     cbt(4, 5, "T", "V"), // base before the range
                     cbt(5, 6, "T", "V"),
                     cbt(9, 10, "T", "V"), // ends after the range
                     cbt(8, 9, "T", "V"),
                     cbt(6, 7, "T", "V"),
                     cbt(6, 7, "T", "Bob's Vol"),
                     cbt(6, 7, "T2", "V"),
                 }));
    struct Case {
        uint64_t base, snapshot;
        std::string uuid, volume;
        std::vector<std::string> paths;
    };
    // A base or snapshot of 0, or an empty uuid or volume, leaves that bound or match open: 0..6
    // takes every record ending at 6 or earlier, and 8..0 every record from base 8 on. Results are
    // ordered by range, and records with the same range come in the order stored, as the 6..7 case
    // with empty filters shows. An inverted range finds nothing.
    const Case cases[] = {
        {5, 9, "T", "V", {"/cbt/5-6-V", "/cbt/6-7-V", "/cbt/7-8-V", "/cbt/8-9-V"}},
        {6, 7, "T", "Bob's Vol", {"/cbt/6-7-Bob's Vol"}},
        {0, 6, "T", "V", {"/cbt/4-5-V", "/cbt/5-6-V"}},
        {8, 0, "", "V", {"/cbt/8-9-V", "/cbt/9-10-V"}},
        {6, 7, "", "", {"/cbt/6-7-V", "/cbt/6-7-Bob's Vol", "/cbt/6-7-V"}},
        {9, 5, "T", "V", {}},
        {5, 9, "T", "' OR 1=1 --", {}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.paths, cbtPaths(c.base, c.snapshot, c.uuid, c.volume))
            << c.base << ".." << c.snapshot << " " << c.uuid << "/" << c.volume;
    }
    // With every filter open, all eight records come back.
    EXPECT_EQ(8u, cbtPaths(0, 0, "", "").size());

    std::vector<CbtInfo> list;
    // Reading into an empty vector fills every field, including a non-zero id assigned by the
    // database.
    ASSERT_EQ(0, SystemDB::getCbtFile(6, 7, "T", "Bob's Vol", list));
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ(7u, list[0].snapshot_id);
    EXPECT_EQ(6u, list[0].base_snapshot_id);
    EXPECT_EQ("T", list[0].task_uuid);
    EXPECT_EQ(4096, list[0].block_size);
    EXPECT_NE(0u, list[0].id);
}

TEST_F(TablesTest, ChangeTrackingListsAreWrittenWholeOrNotAtAll) {
    // Empty lists are accepted as no-ops that return 0.
    EXPECT_EQ(0, SystemDB::addCbtFile({}));
    EXPECT_EQ(0, SystemDB::removeCbtFile({}));
    failInsertsWhere("cbt_table", "NEW.volume_name = 'bad'");
    vanetest::LogCapture log;
    // The middle record is rejected and none of the three remain. The log names the SQLite error,
    // 19 being the constraint code that RAISE(ABORT) produces, together with the trigger's
    // message.
    EXPECT_EQ(-1, SystemDB::addCbtFile(
                      {cbt(1, 2, "T", "V"), cbt(2, 3, "T", "bad"), cbt(3, 4, "T", "V")}));
    EXPECT_TRUE(cbtPaths(0, 0, "", "").empty());
    EXPECT_NE(std::string::npos, log.text().find("setCbtFile: sqlite3_exec failed (19: injected)"));

    ASSERT_EQ(
        0, SystemDB::addCbtFile({cbt(1, 2, "T", "V"), cbt(2, 3, "T", "V"), cbt(3, 4, "T", "V")}));
    std::vector<CbtInfo> list;
    ASSERT_EQ(0, SystemDB::getCbtFile(0, 0, "", "", list));
    // Records to remove are passed as read back by getCbtFile. Dropping the first and third leaves
    // only 2-3.
    ASSERT_EQ(0, SystemDB::removeCbtFile({list[0], list[2]}));
    EXPECT_EQ((std::vector<std::string>{"/cbt/2-3-V"}), cbtPaths(0, 0, "", ""));
}

// Cache files.

MacCacheInfo cacheFile(uint64_t snapshot, const std::string &folder, const std::string &path) {
    // The md5 is derived from the path and the mtime is fixed, so each listed string identifies
    // one record.
    MacCacheInfo f;
    f.snapshot_id = snapshot;
    f.folder = folder;
    f.file_path = path;
    f.mtime = "1700000000";
    f.md5 = "md5-" + path;
    return f;
}

std::vector<std::string> cachedPaths(uint64_t snapshot, const std::string &folder,
                                     const std::string &path) {
    std::vector<MacCacheInfo> list(1);
    EXPECT_EQ(0, SystemDB::getMacCacheFile(snapshot, folder, path, list));
    std::vector<std::string> out;
    for (const MacCacheInfo &f : list) {
        // Joins folder, path, mtime and md5, so one comparison checks all four stored fields.
        out.push_back(f.folder + ":" + f.file_path + ":" + f.mtime + ":" + f.md5);
    }
    return out;
}

TEST_F(TablesTest, CacheFiles) {
    ASSERT_EQ(0,
              SystemDB::addMacCacheFile({cacheFile(1, "/c/Bob's", "b"), cacheFile(1, "/c/x", "a"),
                                         cacheFile(2, "/c/Bob's", "a")}));
    // Snapshot 0 and an empty path match anything. The folder's two files come back in the order
    // stored, b before a, not sorted by path.
    EXPECT_EQ(
        (std::vector<std::string>{"/c/Bob's:b:1700000000:md5-b", "/c/Bob's:a:1700000000:md5-a"}),
        cachedPaths(0, "/c/Bob's", ""));
    EXPECT_EQ((std::vector<std::string>{"/c/Bob's:a:1700000000:md5-a"}),
              cachedPaths(2, "/c/Bob's", "a"));
    // Snapshot 1 has two files across two folders, and all three files are listed when every
    // filter is open.
    EXPECT_EQ(2u, cachedPaths(1, "", "").size());
    EXPECT_EQ(3u, cachedPaths(0, "", "").size());

    // Updates the mtime and md5 of the file found by folder and path. A folder with no such file
    // still returns 0.
    ASSERT_EQ(0, SystemDB::updateMacCacheFile("/c/Bob's", "a", "1800000000", "new"));
    EXPECT_EQ(0, SystemDB::updateMacCacheFile("/c/none", "a", "0", "none"));
    EXPECT_EQ((std::vector<std::string>{"/c/Bob's:a:1800000000:new"}),
              cachedPaths(0, "/c/Bob's", "a"));

    std::vector<MacCacheInfo> list;
    ASSERT_EQ(0, SystemDB::getMacCacheFile(0, "/c/x", "", list));
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ(1u, list[0].snapshot_id);
    // Removes the records just read, so the one file of /c/x is gone.
    ASSERT_EQ(0, SystemDB::removeMacCacheFile(list));
    EXPECT_TRUE(cachedPaths(0, "/c/x", "").empty());

    // Removing folders deletes all their files, and an unknown folder in the list is not an error.
    ASSERT_EQ(0, SystemDB::removeMacCacheFolder({"/c/unknown", "/c/Bob's"}));
    EXPECT_TRUE(cachedPaths(0, "", "").empty());

    failInsertsWhere("mac_cache_table", "NEW.file_path = 'bad'");
    // One rejected file in the batch leaves none of the batch stored.
    EXPECT_EQ(-1, SystemDB::addMacCacheFile({cacheFile(1, "/c", "ok"), cacheFile(1, "/c", "bad")}));
    EXPECT_TRUE(cachedPaths(0, "", "").empty());
}

// Failures.

TEST_F(TablesTest, FailuresAreLoggedByPurposeWithoutValuesOrSecrets) {
    // A link is stored first, then every table is dropped through a separate connection, so each
    // operation below meets a missing table.
    ASSERT_EQ(0, SystemDB::addConnection(link("nas", "t"), ProxyInfo()));
    for (const char *table : {"connection_table", "system_table", "task_table", "snapshot_table",
                              "cbt_table", "mac_cache_table"}) {
        dbtest::query(m_path, std::string("DROP TABLE ") + table + ";");
    }
    vanetest::LogCapture log;
    ConnectionInfo connection;
    ProxyInfo proxyRead;
    std::string value;
    std::vector<TaskInfo> tasks;
    TaskInfo info;
    std::vector<SnapshotInfo> snapshots;
    SnapshotInfo snapshot;
    // Markers that the failing calls must not overwrite: a failed read keeps the status, and a
    // failed add keeps the id at 77.
    snapshot.status = "kept";
    uint64_t id = 77;
    std::vector<CbtInfo> cbts;
    std::vector<MacCacheInfo> files;
    const uint64_t one = 1;

    // A braced list evaluates its elements left to right, so the calls run in the order written.
    // Each pair holds the expected -1 and the actual result, reported by index.
    const std::vector<std::pair<int, int>> results = {
        {-1, SystemDB::getConnection(connection, proxyRead)},
        {-1, SystemDB::updateConnection(link("nas", "secret-token"), proxy("proxy-secret"))},
        {-1, SystemDB::addConnection(link("nas", "secret-token"), proxy("proxy-secret"))},
        {-1, SystemDB::removeConnection()},
        {-1, SystemDB::setConfig("k", "secret-value")},
        {-1, SystemDB::getConfig("k", value)},
        {-1, SystemDB::getTaskList(tasks)},
        {-1, SystemDB::getTaskInfo(1, info)},
        {-1, SystemDB::updateTask(task(1))},
        {-1, SystemDB::updateAllTasks({task(1)})},
        {-1, SystemDB::updateLastBackupSuccessTime(one, one)},
        {-1, SystemDB::removeAllTasks()},
        {-1, SystemDB::getSnapshotList("", snapshots)},
        {-1, SystemDB::getSnapshotByID(1, snapshot)},
        {-1, SystemDB::addSnapshot(SnapshotInfo(), id)},
        {-1, SystemDB::updateSnapshot(SnapshotInfo())},
        {-1, SystemDB::updateSnapshotStatus(1, "merged")},
        {-1, SystemDB::updateSnapshotTaskUuid(1, "QV", "U")},
        {-1, SystemDB::removeSnapshot(1)},
        {-1, SystemDB::addCbtFile({cbt(1, 2, "T", "V")})},
        {-1, SystemDB::getCbtFile(0, 0, "", "", cbts)},
        {-1, SystemDB::removeCbtFile({CbtInfo()})},
        {-1, SystemDB::getMacCacheFile(0, "", "", files)},
        {-1, SystemDB::addMacCacheFile({MacCacheInfo()})},
        {-1, SystemDB::updateMacCacheFile("f", "p", "m", "5")},
        {-1, SystemDB::removeMacCacheFile({MacCacheInfo()})},
        {-1, SystemDB::removeMacCacheFolder({"f"})},
    };
    for (size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i].first, results[i].second) << "operation " << i;
    }
    EXPECT_EQ("kept", snapshot.status);
    EXPECT_EQ(77u, id);

    const std::string text = log.text();
    // Each failure must be logged under its operation's label and the SQLite call that failed;
    // these are matched as substrings of the whole captured text.
    for (const char *expected : {
             // Prepared on the schema the connection knew; stepping finds the change.
             "sqlite3_step: [1] no such table: connection_table",
             "updateConnection: sqlite3_prepare_v2",
             "addConnection: sqlite3_exec failed (1: no such table",
             "removeConnection: sqlite3_exec failed",
             "setConfig: sqlite3_prepare_v2",
             "getLastBackupInfo: sqlite3_prepare_v2",
             "getTaskList: sqlite3_prepare_v2",
             "getTaskInfo: getTaskList failed",
             "updateTask: sqlite3_prepare_v2",
             "updateAllTasks: cannot remove all tasks",
             "updateTask: sqlite3_exec failed",
             "getSnapshotList: sqlite3_prepare_v2",
             "getSnapshotByID: sqlite3_prepare_v2",
             "addSnapshot: sqlite3_prepare_v2",
             "updateSnapshot: sqlite3_prepare_v2",
             "removeSnapshot: sqlite3_prepare_v2",
             "setCbtFile: sqlite3_prepare_v2",
             "getCbtFile: sqlite3_prepare_v2: no such table: cbt_table",
             "getCbtFile: sqlite3_prepare_v2: no such table: mac_cache_table",
             "removeCbtFile: sqlite3_prepare_v2",
             "setMacCacheFile: sqlite3_prepare_v2",
             "updateMacCache: sqlite3_prepare_v2",
             "removeCacheFile: sqlite3_prepare_v2",
             "removeMacCacheFolder: sqlite3_prepare_v2",
         }) {
        EXPECT_NE(std::string::npos, text.find(expected)) << expected << " in\n" << text;
    }
    // None of the stored values may appear in the log, including the encoded form of the proxy
    // password, and neither may SQL keywords, so statement text is kept out of messages.
    std::string encoded;
    SyncPassEnc("proxy-secret", encoded);
    for (const std::string &secret :
         {std::string("secret-token"), std::string("proxy-secret"), encoded,
          std::string("secret-value"), std::string("SELECT"), std::string("INSERT"),
          std::string("UPDATE"), std::string("DELETE")}) {
        EXPECT_EQ(std::string::npos, text.find(secret)) << secret << " in\n" << text;
    }
}

// A JSON column nested deeper than any reader should follow, or far too long,
// reads as absent and is logged with what it belongs to; the rest of the row
// still reads.
TEST_F(TablesTest, DeepOrHugeStoredTextsReadAsAbsent) {
    // Bound, not spliced in: the huge text is not sent through the SQL text.
    const auto store = [this](const char *sql, const std::string &text) {
        sqlite3 *db = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open(m_path.c_str(), &db));
        sqlite3_stmt *statement = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, sql, -1, &statement, nullptr));
        // SQLITE_STATIC is enough here because text outlives the statement, which is finalized
        // before the lambda returns.
        sqlite3_bind_text(statement, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
        EXPECT_EQ(SQLITE_DONE, sqlite3_step(statement));
        sqlite3_finalize(statement);
        sqlite3_close(db);
    };
    TaskInfo task = dbtest::sampleTask();
    task.id = 7;
    ASSERT_EQ(0, SystemDB::updateAllTasks({task}));
    uint64_t snapshotId = 0;
    ASSERT_EQ(0, SystemDB::addSnapshot(dbtest::sampleSnapshot(), snapshotId));
    ASSERT_EQ(0, SystemDB::addConnection(link("server", "token"), ProxyInfo()));
    {
        vanetest::LogCapture log;
        // 1500 opening brackets with nothing closing them, so a reader would have to descend 1500
        // levels. The same text is put into every JSON column of each table.
        const std::string deep(1500, '[');
        store("UPDATE task_table SET custom_volume = ?1, pre_post_script_setting = ?1, "
              "backup_cache_content = ?1;",
              deep);
        store("UPDATE snapshot_table SET content = ?1;", deep);
        store("UPDATE connection_table SET proxy_info = ?1;", deep);

        TaskInfo read;
        ASSERT_EQ(0, SystemDB::getTaskInfo(7, read));
        // The non-JSON columns still read: the task keeps its name, the snapshot its status and
        // the link its server, while the JSON-backed fields come back empty.
        EXPECT_EQ(task.name, read.name);
        EXPECT_TRUE(read.custom_volume.empty());
        EXPECT_FALSE(read.pre_script_enabled);
        SnapshotInfo snapshot;
        ASSERT_EQ(0, SystemDB::getSnapshotByID(snapshotId, snapshot));
        EXPECT_EQ(dbtest::sampleSnapshot().status, snapshot.status);
        EXPECT_TRUE(snapshot.disk_images.empty());
        ConnectionInfo connection;
        ProxyInfo proxy;
        ASSERT_EQ(0, SystemDB::getConnection(connection, proxy));
        EXPECT_EQ("server", connection.server_name);
        for (const std::string &owner : std::vector<std::string>{
                 "the sources of task 7", "the script settings of task 7",
                 "the backup cache settings of task 7",
                 "the content of snapshot record " + std::to_string(snapshotId),
                 std::string("the stored proxy settings")}) {
            // Each ignored column is logged with a description of what it belongs to, including
            // the task id or snapshot record id.
            EXPECT_NE(std::string::npos, log.text().find("Ignored " + owner + ": nested deeper"))
                << owner;
        }
    }
    {
        vanetest::LogCapture log;
        // 65 << 20 is 68157440 letters. With the bracket and the quotes around them, the stored
        // text is 68157444 bytes, the number the log must report.
        store("UPDATE task_table SET custom_volume = ?1;",
              "[\"" + std::string(65 << 20, 'a') + "\"]");
        TaskInfo read;
        ASSERT_EQ(0, SystemDB::getTaskInfo(7, read));
        EXPECT_TRUE(read.custom_volume.empty());
        EXPECT_NE(std::string::npos, log.text().find("Ignored the sources of task 7: 68157444 "
                                                     "bytes, more than"));
        // The log stays under 4096 bytes, so it carries the size, not the text.
        EXPECT_LT(log.text().size(), 4096u) << "the text stays out of the log";
    }
}

TEST_F(TablesTest, EveryOperationFailsWhileClosed) {
    // Closes the database the fixture opened; every call must now fail with -1.
    SystemDB::destroy();
    ConnectionInfo connection;
    ProxyInfo proxyRead;
    std::string value;
    // The output vectors start with one entry, and failed list reads must still clear them.
    std::vector<TaskInfo> tasks(1);
    std::vector<CbtInfo> cbts(1);
    uint64_t id = 0;
    EXPECT_EQ(-1, SystemDB::getConnection(connection, proxyRead));
    EXPECT_EQ(-1, SystemDB::addConnection(connection, proxyRead));
    EXPECT_EQ(-1, SystemDB::setConfig("k", "v"));
    EXPECT_EQ(-1, SystemDB::getConfig("k", value));
    EXPECT_EQ(-1, SystemDB::getTaskList(tasks));
    EXPECT_TRUE(tasks.empty());
    // Even an empty task list fails while closed rather than counting as a no-op, and so does an
    // empty bitmap list below.
    EXPECT_EQ(-1, SystemDB::updateAllTasks({}));
    EXPECT_EQ(-1, SystemDB::addSnapshot(SnapshotInfo(), id));
    EXPECT_EQ(-1, SystemDB::addCbtFile({}));
    EXPECT_EQ(-1, SystemDB::getCbtFile(0, 0, "", "", cbts));
    EXPECT_TRUE(cbts.empty());
}

} // namespace

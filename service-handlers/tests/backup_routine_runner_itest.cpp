/*
 * Integration tests of BackupRoutineRunner on a simulated Mac, paced by a GatedClock that holds
 * each one-second sleep of the routine's thread until the test releases it. Between ticks a test
 * counts what the simulated Mac was asked to run, read by command prefix from its cumulative
 * journal, and reads the stored activity logs. The fixture builds fresh log and system databases
 * and one task with its event in a BackupContext, installs the clock and only then makes the
 * runner; TearDown releases every tick and waits for the routine. Subclasses swap the Mac for one
 * with full containers or the intel one.
 */
#include "platform/mac/backup_routine_runner.h"

#include "core/lib/encoding/encoding.h"
#include "lib/protocol/pobject.h"
#include "log/log-db.h"
#include "log/upload_log_manager.h"
#include "macsim/clock.h"
#include "macsim/host_root.h"
#include "macsim/sim_control.h"
#include "platform/mac/device_info.h"
#include "service-handlers/secure_token_handlers.h"
#include "system-db/backup_context.h"
#include "system-db/backup_data_manager.h"
#include "system-db/system-db-data.h"
#include "system-db/system-db.h"
#include "testing/sandbox/mac_sandbox.h"
#include "testing/sandbox/mac_sim_test.h"
#include "testing/support/log_capture.h"
#include "testing/support/stored_logs.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <sys/stat.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Mapped into the sandbox with macsim::hostPath; the password file "en" lives here.
const char kRoutineWorkingSpace[] = "/Library/Norvane/Halcyra/data";
// Registered as the fixture's task and expected back as the "task_id" of a refused sign-on log.
const uint64_t kTaskId = 41;
const vanenvk::LogType kSpaceFull = vanenvk::LOG_PC_CACHE_STORAGE_QUOTA_FULL;
const vanenvk::LogType kNoPassword = vanenvk::LOG_PC_FAILED_READ_PW_FILE;
const vanenvk::LogType kSignOnRefused = vanenvk::LOG_PC_FAILED_LOGIN_HIDDEN_USER;

// A clock whose one-second sleeps on the routine's thread each wait for the
// test to release them, so the test sees the routine between two ticks.
// Sleeps on the test's own thread pass at once. Time moves by what was slept.
class GatedClock : public macsim::Clock {
public:
    // Real time plays no part: the point is the start plus the sum of every duration slept.
    std::chrono::steady_clock::time_point now() const override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_start + m_offset;
    }
    // The same offset on the wall clock read at construction, so both clocks move together.
    std::chrono::system_clock::time_point wallNow() const override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_wallStart +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(m_offset);
    }
    // A sleep on the test thread is counted and passes; a one-second sleep on any other thread
    // takes the next ticket and waits, with the mutex let go, until release reaches it; other
    // durations pass. The offset grows only after the wait, so while the routine sits in its n-th
    // tick elapsed is n - 1 seconds.
    void sleepFor(std::chrono::nanoseconds duration) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (std::this_thread::get_id() == m_testThread) {
            ++m_testSleeps;
        } else if (duration == std::chrono::seconds(1)) {
            // Tickets start at 1: the routine's third one-second sleep gets ticket 3 and waits for
            // release(3) or more.
            const int ticket = ++m_ticks;
            m_cond.notify_all();
            m_cond.wait(lock, [&] { return m_released >= ticket; });
        }
        m_offset += duration;
    }
    // Waits until the routine has reached its n-th tick (and sleeps in it).
    bool waitForTicks(int n) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // False after 20 real seconds without the n-th tick, so a routine that stops early fails
        // an assertion instead of hanging the test.
        return m_cond.wait_for(lock, std::chrono::seconds(20), [&] { return m_ticks >= n; });
    }
    void release(int n) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // An absolute mark, not an increment: release(5) lets tickets 1 to 5 through however often
        // it is called.
        m_released = n;
        m_cond.notify_all();
    }
    // TearDown relies on this so a routine held in any present or later tick can run to its end.
    void releaseAll() { release(INT_MAX); }
    int ticks() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_ticks;
    }
    int testSleeps() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_testSleeps;
    }
    std::chrono::nanoseconds elapsed() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_offset;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
    // Fixed at construction, so a clock made on the test's thread treats that thread as the
    // test's.
    const std::thread::id m_testThread = std::this_thread::get_id();
    int m_ticks = 0;
    int m_testSleeps = 0;
    int m_released = 0;
    std::chrono::nanoseconds m_offset{0};
    const std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    const std::chrono::system_clock::time_point m_wallStart = std::chrono::system_clock::now();
};

// What the simulated Mac was asked to do, counted by kind.
struct Counts {
    int signOnQueries = 0;
    int passwordChecks = 0;
    int spaceChecks = 0;
    int probes = 0;
};

// The journal holds every operation since the simulated Mac started, so tests snapshot counts
// before the routine starts and compare differences.
Counts countJournal() {
    Json::Value journal;
    std::string error;
    EXPECT_TRUE(macsim::readJournal(journal, error)) << error;
    Counts counts;
    for (const Json::Value &entry : journal) {
        const std::string what = entry["what"].asString();
        // rfind from position 0 matches only at the start, making this a prefix test; each bool
        // adds 0 or 1.
        const auto startsWith = [&](const char *prefix) { return what.rfind(prefix, 0) == 0; };
        counts.signOnQueries += startsWith("identity_query");
        counts.passwordChecks += startsWith("authenticate_user");
        counts.spaceChecks += startsWith("diskutil apfs list");
        counts.probes += startsWith("zprint");
    }
    return counts;
}

std::list<LogData> storedLogs(vanenvk::LogType type) {
    return vanetest::storedLogs(type);
}

// Empties the upload manager's pending activity and result-detail logs into a list that is thrown
// away, so logs of one test do not carry into the next.
void drainUploads() {
    std::list<LogData> sink;
    UploadLogManager::getInstance()->getUploadActivityLog(sink);
    UploadLogManager::getInstance()->getUploadResultDetailLog(sink, 100000);
}

// The Mac of the fixture with a change made to its description.
std::string writeFixture(const vanetest::TempDir &dir, const std::string &base,
                         const std::function<void(Json::Value &)> &change) {
    // Reads the named fixture's description, lets change edit it and writes it as
    // "<base>-changed.json" in the given directory, returning that path.
    Json::Value mac;
    std::ifstream in(vanetest::MacSandbox::fixturePath(base));
    in >> mac;
    change(mac);
    const std::string path = dir.file(base + "-changed.json");
    std::ofstream(path) << mac;
    return path;
}

// A second user carries "cy" as its full name, so a look-up of "cy" finds two.
void addNamesake(Json::Value &mac) {
    Json::Value user;
    user["name"] = "cyrus";
    user["uid"] = 504;
    user["fullName"] = "cy";
    // The same password the "cy" sign-on case tries, so that case can fail only on the name.
    user["password"] = "Cy-pw-4410";
    mac["users"].append(user);
}

class RoutineRunnerTest : public vanetest::MacSimTest {
protected:
    std::string fixtureName() const override {
        return writeFixture(m_fixtures, "apple-silicon", addNamesake);
    }

    // The working space exists with mode 0700 before anything uses it, the databases before tasks
    // and events are stored, and the clock is installed before the runner is made so every sleep
    // of its routine goes through the gate.
    void SetUp() override {
        MacSimTest::SetUp();
        ASSERT_EQ(DeviceInfo::getInstance().initialize(), 0);
        fs::create_directories(macsim::hostPath(kRoutineWorkingSpace));
        ::chmod(macsim::hostPath(kRoutineWorkingSpace).c_str(), 0700);
        ASSERT_EQ(0, LogDB::initialize(m_files.file("log-db.sqlite")));
        ASSERT_EQ(0, SystemDB::initialize(m_files.file("system-db.sqlite")));
        drainUploads();
        TaskInfo task;
        task.id = kTaskId;
        task.name = "Whole Mac";
        task.task_uuid = "5e2a7c1d-task";
        // The task's name comes back as "task_name" in the space-full log.
        BackupDataManager::getInstance()->updateAllTaskInfos({task});
        BackupRestoreEvent event;
        event.id = 9;
        event.task_id = kTaskId;
        event.task_uuid = task.task_uuid;
        // Every test hands this context to startBackupRoutine.
        ASSERT_EQ(m_context.setEventInfo(event), 0);
        macsim::setClock(&m_clock);
        m_runner = std::make_unique<BackupRoutineRunner>();
    }
    void TearDown() override {
        // Without this a routine held in a tick would keep waitBackupRoutineDone waiting for ever.
        m_clock.releaseAll();
        if (m_runner) {
            m_runner->waitBackupRoutineDone();
        }
        // Removed only once the routine has ended, so no sleeper is left on the fixture's clock.
        macsim::setClock(nullptr);
        drainUploads();
        LogDB::destroy();
        BackupDataManager::getInstance()->clearAllTaskInfos();
        SystemDB::destroy();
        MacSimTest::TearDown();
    }

    std::string passwordFile() const {
        return macsim::hostPath(std::string(kRoutineWorkingSpace) + "/en");
    }

    // The hidden user made the way the local command makes it: the
    // administrator's password sealed for the bundle tool, which makes the
    // user and writes the password file.
    void createHiddenUser() {
        PObject request;
        request["username"] = "ada";
        request["password"] = "Ada-pw-2231";
        PObject response;
        ASSERT_EQ(CreateSecureTokenHandler().handle(request, response), 0) << response.toString();
        ASSERT_TRUE(fs::exists(passwordFile()));
    }

    void writePasswordFile(const std::string &bytes) {
        // Binary and truncating, so the file holds exactly the given bytes.
        std::ofstream(passwordFile(), std::ios::binary) << bytes;
    }

    // Releases the routine up to its n-th tick and waits for it there.
    void runTo(int n) {
        // Lets ticks 1 to n - 1 pass, so the routine blocks in tick n: runTo(6) lets five sleeps
        // finish and elapsed is 5 seconds.
        m_clock.release(n - 1);
        ASSERT_TRUE(m_clock.waitForTicks(n)) << "the routine stopped at tick " << m_clock.ticks();
    }

    vanetest::TempDir m_fixtures;
    vanetest::TempDir m_files;
    GatedClock m_clock;
    BackupContext m_context;
    // Made once the sandbox is in place: it keeps the password file's path.
    std::unique_ptr<BackupRoutineRunner> m_runner;
};

// The counts fit a sign-on and space check at seconds 0, 10 and 20 and a probe every 5 seconds
// from 0: at tick 11 seconds 0 to 10 are done, giving 2 sign-ons, 2 space checks and 3 probes.
TEST_F(RoutineRunnerTest, FirstPassSignsOnChecksSpaceAndProbesThenEveryTenAndFiveSeconds) {
    vanetest::LogCapture log;
    createHiddenUser();
    // Taken after createHiddenUser, so its own operations are not counted.
    const Counts before = countJournal();
    m_runner->startBackupRoutine(&m_context);

    struct Stage {
        int tick;
        int signOns, spaceChecks, probes;
    };
    // At tick n the routine has done the work of seconds 0 to n - 1.
    for (const Stage stage :
         {Stage{1, 1, 1, 1}, Stage{5, 1, 1, 1}, Stage{6, 1, 1, 2}, Stage{10, 1, 1, 2},
          Stage{11, 2, 2, 3}, Stage{16, 2, 2, 4}, Stage{21, 3, 3, 5}}) {
        SCOPED_TRACE(testing::Message() << "tick " << stage.tick);
        runTo(stage.tick);
        EXPECT_EQ(m_clock.elapsed(), std::chrono::seconds(stage.tick - 1));
        const Counts now = countJournal();
        EXPECT_EQ(now.signOnQueries - before.signOnQueries, stage.signOns);
        // Each sign-on makes one identity query and one password check, so both follow the same
        // expected count.
        EXPECT_EQ(now.passwordChecks - before.passwordChecks, stage.signOns);
        EXPECT_EQ(now.spaceChecks - before.spaceChecks, stage.spaceChecks);
        EXPECT_EQ(now.probes - before.probes, stage.probes);
    }
    m_clock.releaseAll();
    m_runner->waitBackupRoutineDone();
    EXPECT_FALSE(m_runner->isAuthFailed());
    EXPECT_FALSE(m_runner->isSpaceFull());
    EXPECT_TRUE(storedLogs(kNoPassword).empty());
    EXPECT_TRUE(storedLogs(kSignOnRefused).empty());
    // Empty after a clean run, against "error" when the container listing fails.
    EXPECT_EQ(m_context.getStatus(), "");

    // The probe's output is logged; the password it signed on with is not.
    EXPECT_NE(log.text().find("com.norvane.halcyra.request"), std::string::npos);
    std::string password;
    // The password is read back from the file to search the captured log for it.
    ASSERT_TRUE(m_runner->loadUserPW(password));
    EXPECT_EQ(log.text().find(password), std::string::npos);
}

TEST_F(RoutineRunnerTest, TheHiddenUsersPasswordFileDecryptsHereAndAChangedTagDoesNot) {
    createHiddenUser();
    struct stat info;
    ASSERT_EQ(::stat(passwordFile().c_str(), &info), 0);
    // Readable and writable by its owner only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    std::string password;
    ASSERT_TRUE(m_runner->loadUserPW(password));
    EXPECT_FALSE(password.empty());
    EXPECT_TRUE(m_runner->logonDefaultUser(password));
    // A changed password is refused, so the sign-on really checks it.
    EXPECT_FALSE(m_runner->logonDefaultUser(password + "x"));

    std::string sealed = vanetest::readFile(passwordFile());
    // Flips the lowest bit of the last byte, which this test calls the tag.
    sealed.back() ^= 0x01;
    writePasswordFile(sealed);
    EXPECT_FALSE(m_runner->loadUserPW(password));
    // A failed load leaves the output empty even though it held the password before.
    EXPECT_TRUE(password.empty());
}

TEST_F(RoutineRunnerTest, SignOnNeedsExactlyOneUserOfTheNameAndItsPassword) {
    vanetest::LogCapture log;
    struct Case {
        const char *user;
        const char *password;
        bool signedOn;
        const char *logLine;
    };
    // "cy" is also the full name of another user of this Mac.
    for (const Case c : {Case{"ada", "Ada-pw-2231", true, ""},
                         Case{"ada", "Ada-pw-2232", false, "Failed to auth user by password"},
                         Case{"nobody", "Ada-pw-2231", false, "Username didn't match"},
                         Case{"cy", "Cy-pw-4410", false, "Username didn't match"}}) {
        SCOPED_TRACE(c.user);
        // A wrong password, an unknown name and a name found twice each fail with their own log
        // line.
        EXPECT_EQ(m_runner->logon(c.user, c.password), c.signedOn);
        if (!c.signedOn) {
            EXPECT_NE(log.text().find(c.logLine), std::string::npos);
        }
    }
    // A prefix of both Ada passwords tried, so neither the right nor the wrong one may reach the
    // log.
    EXPECT_EQ(log.text().find("Ada-pw-223"), std::string::npos);
}

TEST_F(RoutineRunnerTest, ARefusedSignOnIsLoggedOnceAndTheLoopGoesOn) {
    // A sealed password of a hidden user this Mac does not have.
    std::string sealed;
    // Sealed with the runner's own key, so the file decrypts and only the sign-on fails.
    ASSERT_TRUE(EncryptAesGcm128(BackupRoutineRunner::getEncKey(), "no-such-user-pw", sealed));
    writePasswordFile(sealed);
    const Counts before = countJournal();
    m_runner->startBackupRoutine(&m_context);
    // Seconds 0 to 20: space checks and probes go on at 3 and 5, while the refused sign-on is not
    // tried again.
    runTo(21);
    const Counts after = countJournal();
    EXPECT_EQ(after.signOnQueries - before.signOnQueries, 1);
    EXPECT_EQ(after.spaceChecks - before.spaceChecks, 3);
    EXPECT_EQ(after.probes - before.probes, 5);
    m_clock.releaseAll();
    m_runner->waitBackupRoutineDone();
    EXPECT_TRUE(m_runner->isAuthFailed());
    const std::list<LogData> refused = storedLogs(kSignOnRefused);
    ASSERT_EQ(refused.size(), 1u);
    Json::Value params;
    ASSERT_TRUE(Json::Reader().parse(refused.front().event, params));
    EXPECT_EQ(params["task_id"].asInt(), static_cast<int>(kTaskId));
    // The file decrypted, so no unreadable-password log.
    EXPECT_TRUE(storedLogs(kNoPassword).empty());
}

TEST_F(RoutineRunnerTest, AnUnusablePasswordFileIsLoggedAndNobodySignsOn) {
    std::string good;
    ASSERT_TRUE(EncryptAesGcm128(BackupRoutineRunner::getEncKey(), "secret-pw", good));
    std::string changedTag = good;
    // Flips the top bit of the last byte.
    changedTag.back() ^= 0x80;
    struct Case {
        const char *name;
        bool present;
        std::string bytes;
    };
    // "short" is 20 bytes; "nonce and tag only" keeps the first 12 and last 16 bytes of the sealed
    // value with nothing between.
    for (const Case &c :
         {Case{"missing", false, ""}, Case{"short", true, std::string(20, 'n')},
          Case{"nonce and tag only", true, good.substr(0, 12) + good.substr(good.size() - 16)},
          Case{"changed tag", true, changedTag}}) {
        SCOPED_TRACE(c.name);
        fs::remove(passwordFile());
        if (c.present) {
            writePasswordFile(c.bytes);
        }
        // Cleared per case so each case must log exactly one unreadable-password entry.
        LogDB::clearLogs();
        const Counts before = countJournal();
        // A fresh clock and runner per case, so tickets start again at 1; made on the test thread,
        // the clock still lets that thread's sleeps pass.
        GatedClock clock;
        macsim::setClock(&clock);
        BackupRoutineRunner runner;
        runner.startBackupRoutine(&m_context);
        // The loop goes on: the probe runs again 5 seconds on.
        clock.release(5);
        // Seconds 0 to 5 done: one space check and probes at 0 and 5.
        ASSERT_TRUE(clock.waitForTicks(6));
        const Counts after = countJournal();
        EXPECT_EQ(after.signOnQueries - before.signOnQueries, 0);
        EXPECT_EQ(after.passwordChecks - before.passwordChecks, 0);
        EXPECT_EQ(after.spaceChecks - before.spaceChecks, 1);
        EXPECT_EQ(after.probes - before.probes, 2);
        clock.releaseAll();
        runner.waitBackupRoutineDone();
        // Put back before this case's clock goes out of scope, so the simulation is not left with
        // it and the next case and TearDown find the fixture's clock.
        macsim::setClock(&m_clock);
        EXPECT_TRUE(runner.isAuthFailed());
        EXPECT_EQ(storedLogs(kNoPassword).size(), 1u);
        EXPECT_TRUE(storedLogs(kSignOnRefused).empty());
    }
}

TEST_F(RoutineRunnerTest, WithoutTheSystemContainerNoRoutineRuns) {
    std::string error;
    // The container listing fails with exit status 1.
    ASSERT_TRUE(
        macsim::injectFault(macsim::failCommand("diskutil list", 1, "no such disk\n"), error))
        << error;
    m_runner->startBackupRoutine(&m_context);
    // Checked straight after the start, without waiting, so both are set before startBackupRoutine
    // returns.
    EXPECT_EQ(m_context.getStatus(), "error");
    EXPECT_TRUE(m_runner->isSpaceFull());
    m_runner->waitBackupRoutineDone();
    // No tick and no test-thread sleep: the routine never starts its loop.
    EXPECT_EQ(m_clock.ticks(), 0);
    EXPECT_EQ(m_clock.testSleeps(), 0);
    EXPECT_EQ(countJournal().probes, 0);
    const std::list<LogData> full = storedLogs(kSpaceFull);
    ASSERT_EQ(full.size(), 1u);
    Json::Value params;
    ASSERT_TRUE(Json::Reader().parse(full.front().event, params));
    EXPECT_EQ(params["task_name"].asString(), "Whole Mac");
    EXPECT_EQ(params["lower_bound_value"].asString(), "1");
    EXPECT_EQ(params["lower_bound_unit"].asString(), "%");
}

TEST_F(RoutineRunnerTest, ARunnerGoneWhileItsRoutineRunsStopsTheRoutine) {
    // Deleted on another thread, so a destructor that waits on the routine cannot hang the test
    // itself.
    auto *runner = new BackupRoutineRunner;
    runner->startBackupRoutine(&m_context);
    ASSERT_TRUE(m_clock.waitForTicks(1));
    m_clock.releaseAll();
    // Without a stop the routine would keep this destruction waiting.
    std::atomic<bool> destroyed{false};
    std::thread destroyer([runner, &destroyed] {
        delete runner;
        destroyed = true;
    });
    const bool ended = vanetest::waitUntil([&] { return destroyed.load(); });
    EXPECT_TRUE(ended);
    if (ended) {
        destroyer.join();
    } else {
        destroyer.detach();
    }
}

// The routine's tools run without a time-out: one that hangs (the probe, or
// the listing of the space check) must not hold the stop of the routine, and
// so the image's end, for ever. The stop ends the tool, which the simulated
// Mac sees abandoned by its caller.
TEST_F(RoutineRunnerTest, TheStopEndsAToolOfTheRoutineThatHangs) {
    // Ticks pass freely, so only the hanging tool can hold the routine.
    m_clock.releaseAll();
    for (const char *hang : {"zprint", "diskutil apfs list"}) {
        SCOPED_TRACE(hang);
        std::string error;
        // Cleared first so the previous case's hang does not carry into this one.
        ASSERT_TRUE(macsim::clearFaults(error)) << error;
        ASSERT_TRUE(macsim::injectFault(macsim::hangForever(hang), error)) << error;
        auto runner = std::make_unique<BackupRoutineRunner>();
        runner->startBackupRoutine(&m_context);
        // Waits until the simulated Mac reports the tool running and held.
        ASSERT_TRUE(vanetest::waitUntil([] {
            int held = 0;
            std::string failure;
            return macsim::heldOperations(held, failure) && held > 0;
        }));
        std::atomic<bool> stopped{false};
        // On a thread so the test can give up on the stop with a bounded wait.
        std::thread stopper([&] {
            runner->waitBackupRoutineDone();
            stopped = true;
        });
        const bool ended = vanetest::waitUntil([&] { return stopped.load(); });
        EXPECT_TRUE(ended) << "the stop waits for the hanging " << hang;
        if (!ended) {
            // Left as it is: the routine may never let go of the runner.
            stopper.detach();
            // Drops ownership without deleting, so no destructor waits on the routine.
            runner.release();
            return;
        }
        stopper.join();
        Json::Value journal;
        // The first read must work; the polling below retries failed reads until the tool's entry
        // shows as abandoned.
        ASSERT_TRUE(macsim::readJournal(journal, error)) << error;
        ASSERT_TRUE(vanetest::waitUntil([&] {
            std::string failure;
            macsim::readJournal(journal, failure);
            for (const Json::Value &entry : journal) {
                if (entry["what"].asString().rfind(hang, 0) == 0 &&
                    entry["outcome"].asString() == "abandoned") {
                    return true;
                }
            }
            return false;
        }));
    }
}

// A Mac whose "/" sits in a container with next to no free space.
class FullContainerTest : public RoutineRunnerTest {
protected:
    std::string fixtureName() const override {
        return writeFixture(m_fixtures, "apple-silicon", [](Json::Value &mac) {
            addNamesake(mac);
            for (Json::Value &container : mac["containers"]) {
                // 4096 bytes free in every container of the described Mac.
                container["capacityFree"] = Json::UInt64(4096);
            }
        });
    }
};

TEST_F(FullContainerTest, AShortageOfSpaceEndsTheLoopSetsSpaceFullAndIsLoggedOnce) {
    createHiddenUser();
    const Counts before = countJournal();
    m_runner->startBackupRoutine(&m_context);
    // The loop ends in its first pass, before any tick.
    ASSERT_TRUE(vanetest::waitUntil([&] { return m_runner->isSpaceFull(); }));
    m_runner->waitBackupRoutineDone();
    EXPECT_EQ(m_clock.ticks(), 0);
    const Counts after = countJournal();
    // One space check and no probe: the shortage ends the pass before its probe.
    EXPECT_EQ(after.spaceChecks - before.spaceChecks, 1);
    EXPECT_EQ(after.probes - before.probes, 0);
    EXPECT_EQ(storedLogs(kSpaceFull).size(), 1u);
    // A shortage alone does not mark the sign-on failed.
    EXPECT_FALSE(m_runner->isAuthFailed());
}

class IntelRoutineRunnerTest : public RoutineRunnerTest {
protected:
    // The intel fixture as it stands, without the namesake.
    std::string fixtureName() const override { return "intel"; }
};

TEST_F(IntelRoutineRunnerTest, AnIntelMacReadsNoPasswordAndSignsNobodyOn) {
    const Counts before = countJournal();
    m_runner->startBackupRoutine(&m_context);
    // Seconds 0 to 10: space checks at 0 and 10 and probes at 0, 5 and 10, but no sign-on query.
    runTo(11);
    const Counts after = countJournal();
    EXPECT_EQ(after.signOnQueries - before.signOnQueries, 0);
    EXPECT_EQ(after.spaceChecks - before.spaceChecks, 2);
    EXPECT_EQ(after.probes - before.probes, 3);
    m_clock.releaseAll();
    m_runner->waitBackupRoutineDone();
    EXPECT_FALSE(m_runner->isAuthFailed());
    EXPECT_TRUE(storedLogs(kNoPassword).empty());
    // Here doAuth returns 0 even for an arbitrary password.
    EXPECT_EQ(m_runner->doAuth("anything"), 0);
}

} // namespace

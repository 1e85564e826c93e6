/*
 * Tests IOController against a sandboxed Mac: a temp root named by HALCYRA_ROOT, scripted kextstat
 * and kextload tools under it, and the simulated driver from the KextTest fixture, whose journal
 * records each driver call. Every test first has prepareKext find the driver listed, then calls
 * init, works with disks, and ends with close. Before the step under check, tests clear the
 * journal, so only that step's driver calls are counted. Faked or held clocks stand in for the
 * controller's waits between retries, so retry counts and timings can be checked without real
 * delays.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "kext/io_controller.h"
#include "kext/tests/kext_fixture.h"
#include "macsim/clock.h"
#include "macsim/host_root.h"
#include "testing/support/fake_tools.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

namespace {

using namespace kexttest;
using vanetest::FakeTool;
using vanetest::LogCapture;
using vanetest::ScopedEnv;
using vanetest::TempDir;
using vanetest::ToolAnswer;

// Level settings handed to each LogCapture; the tests then search the captured text for the
// controller's messages.
const char *const kControllerLevels = "running_task_backup=6\ndefault_component=6\n";
// A kextstat listing with its header and one row naming the v2 identifier; prepareKext takes this
// row as the driver already being loaded.
const std::string kListing =
    "Index Refs Address Size Wired Name (Version) UUID <Linked Against>\n"
    "  171    0 0xffffff7f8 0x9000 0x9000 com.norvane.halcyrakext-v2 (1.7) 1234 <5 3>\n";
// A single row naming the older identifier, used when the v1 bundle is prepared.
const std::string kListingV1 =
    "  170    0 0xffffff7f8 0x9000 0x9000 com.norvane.halcyrakext (1.2) 1234 <5 3>\n";

// A sandboxed Mac whose kextstat and kextload are scripted.
class IOControllerTest : public KextTest {
protected:
    // Members are built in declaration order, so root exists before env, the two tools and logDir
    // use its path.
    IOControllerTest()
        : env("HALCYRA_ROOT", root.path()), kextstat(root.path(), "/usr/sbin/kextstat"),
          kextload(root.path(), "/sbin/kextload") {}

    void SetUp() override {
        KextTest::SetUp();
        // init is given this folder and its log subfolder; mkdir fails on an existing folder, so
        // each test needs a fresh root.
        ASSERT_EQ(0, ::mkdir(logDir.c_str(), 0700));
        ASSERT_EQ(0, ::mkdir((logDir + "/log").c_str(), 0700));
    }

    // The controller with the v2 driver found loaded.
    void prepare(IOController &controller) {
        // Every kextstat call not matched by a queued answer gets the v2 row, so prepareKext never
        // needs kextload here.
        kextstat.otherwise({kListing, "", 0});
        ASSERT_EQ(0, controller.prepareKext(IOConnect::kBundleV2, bundlePath()));
    }

    std::string bundlePath() const {
        // The bundle's Mac path mapped into the temp root, under the product folder that
        // prepareKext accepts.
        return macsim::hostPath("/Library/Norvane/Halcyra/HalcyraKextV2.kext");
    }

    TempDir root;
    ScopedEnv env;
    FakeTool kextstat;
    FakeTool kextload;
    std::string logDir = root.file("data");
};

// Each case queues kextstat answers in order and one kextload answer, then checks the return, the
// reported bundle and whether kextload got the path as its only argument.
TEST_F(IOControllerTest, PrepareKextLoadsOnlyWhenMissing) {
    LogCapture log(kControllerLevels);
    const char *const bundle = "/Library/Norvane/Halcyra/HalcyraKextV2.kext";
    struct Case {
        const char *name;
        std::vector<ToolAnswer> listings; // kextstat's answers in turn
        ToolAnswer load;
        const char *path; // on the Mac
        int result;
        bool loads;
    };
    // "loaded by kextload" lists nothing, loads, then finds the row; "kextstat fails" treats exit
    // 1 like an empty listing, loads and succeeds; the three path cases are refused with -1 before
    // kextload is ever run.
    const Case cases[] = {
        {"already loaded", {{kListing, "", 0}}, {"", "", 0}, bundle, 0, false},
        {"loaded by kextload", {{"", "", 0}, {kListing, "", 0}}, {"", "", 0}, bundle, 0, true},
        {"loaded yet still missing", {{"", "", 0}}, {"", "", 0}, bundle, -1, true},
        {"kextload fails", {{"", "", 0}}, {"", "no", 71}, bundle, -1, true},
        {"kextstat fails", {{"", "", 1}, {kListing, "", 0}}, {"", "", 0}, bundle, 0, true},
        {"bundle outside the product folder",
         {{"", "", 0}},
         {"", "", 0},
         "/tmp/Other.kext",
         -1,
         false},
        {"bundle climbing out of the product folder",
         {{"", "", 0}},
         {"", "", 0},
         "/Library/Norvane/Halcyra/../Other.kext",
         -1,
         false},
        {"the product folder itself",
         {{"", "", 0}},
         {"", "", 0},
         "/Library/Norvane/Halcyra",
         -1,
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A Mac of its own: the scripted answers count their calls per root.
        TempDir mac;
        ScopedEnv macRoot("HALCYRA_ROOT", mac.path());
        FakeTool stat(mac.path(), "/usr/sbin/kextstat");
        FakeTool load(mac.path(), "/sbin/kextload");
        // Answers are used in the order queued, one per kextstat call.
        for (const ToolAnswer &answer : c.listings) {
            stat.on({}, answer);
        }
        load.otherwise(c.load);
        const std::string path = macsim::hostPath(c.path);
        IOController controller;
        EXPECT_EQ(c.result, controller.prepareKext(IOConnect::kBundleV2, path));
        // The bundle is reported only after a successful prepare; a failed one leaves the name
        // empty.
        EXPECT_EQ(c.result == 0 ? IOConnect::kBundleV2 : "", controller.getLoadedKext());
        if (c.loads) {
            EXPECT_EQ(load.calls(), (std::vector<std::vector<std::string>>{{path}}));
        } else {
            EXPECT_TRUE(load.calls().empty());
        }
    }
    // The log lives across all cases: the first message comes from "already loaded", the second
    // from "kextstat fails".
    EXPECT_NE(log.text().find("kext 'com.norvane.halcyrakext-v2' match and already load"),
              std::string::npos);
    EXPECT_NE(log.text().find("'kextstat' failed with 1"), std::string::npos);
}

TEST_F(IOControllerTest, KextloadGetsAPathWithQuotesAsOneArgument) {
    // Spaces, quotes and a semicolon in the path; kextload must still record exactly one argument
    // equal to the whole path.
    const std::string odd = macsim::hostPath("/Library/Norvane/Halcyra/Halcyra 'V2'; touch x.kext");
    // The first listing is empty, so kextload runs; the second listing shows the row, so prepare
    // returns 0.
    kextstat.on({}, {"", "", 0}).on({}, {kListing, "", 0});
    kextload.otherwise({"", "", 0});
    IOController controller;
    EXPECT_EQ(0, controller.prepareKext(IOConnect::kBundleV2, odd));
    EXPECT_EQ(kextload.calls(), (std::vector<std::vector<std::string>>{{odd}}));
}

// Another process holds the driver open, so every open by init fails.
TEST_F(IOControllerTest, InitRetriesAHeldDriverSevenTimesASecondApart) {
    LogCapture log(kControllerLevels);
    IOController controller;
    prepare(controller);
    OtherProcess other(service);
    ASSERT_EQ(other.call(FunctionIndexOpen), kIOReturnSuccess);
    // Cleared so that only the opens made by the init below are counted.
    journal->clear();
    {
        macsim::ScopedFakeClock clock;
        // With the fake clock, the retries finish at once: 7 opens with 6 one-second sleeps
        // between them, then -2.
        EXPECT_EQ(-2, controller.init(logDir, false));
        EXPECT_EQ(6, clock->sleepCount());
        EXPECT_EQ(std::chrono::seconds(6), clock->slept());
    }
    EXPECT_EQ(7u, journal->calls({FunctionIndexOpen}).size());
    EXPECT_FALSE(controller.isRunning());
    EXPECT_NE(log.text().find("ioconnect failed with -2, retrying"), std::string::npos);

    // Let go: the next init opens at once; a second init changes nothing.
    ASSERT_EQ(other.call(FunctionIndexClose), kIOReturnSuccess);
    // Once the other process lets go, init opens on its first try; a second init and a second
    // close both return 0 and only log.
    EXPECT_EQ(0, controller.init(logDir, false));
    EXPECT_EQ(0, controller.init(logDir, true));
    EXPECT_NE(log.text().find("iocontroller is already init"), std::string::npos);
    EXPECT_EQ(0, controller.close());
    EXPECT_EQ(0, controller.close());
    EXPECT_NE(log.text().find("iocontroller already close"), std::string::npos);
    // The double close leaves no connection open in the simulated kernel.
    EXPECT_EQ(0u, kernel->openConnections());
    // No driver found loaded: the open refuses an empty identifier.
    IOController fresh;
    // No prepareKext here, so no bundle name is known and init fails with -1 at once.
    EXPECT_EQ(-1, fresh.init(logDir, false));
}

// A clock whose waits last until the test opens it, so that a wait of the
// controller is caught while under way.
class HeldWaitsClock : public macsim::Clock {
public:
    // Time itself is real; only the sleeps are held.
    std::chrono::steady_clock::time_point now() const override {
        return std::chrono::steady_clock::now();
    }
    std::chrono::system_clock::time_point wallNow() const override {
        return std::chrono::system_clock::now();
    }
    // Blocks every sleep, whatever its length, until open() is called, and counts the sleepers so
    // the test can see a wait under way.
    void sleepFor(std::chrono::nanoseconds) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_waiting;
        m_changed.wait(lock, [&] { return m_open; });
        --m_waiting;
    }
    int waiting() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_waiting;
    }
    // Opening is permanent: later sleeps return at once, so the remaining retries run without
    // pause.
    void open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Number of threads now inside sleepFor, guarded by m_mutex.
    int m_waiting = 0;
    bool m_open = false;
};

// The local socket asks which driver is loaded for every connection report;
// a start of the controller that waits for a held driver (as it does
// between its tries) keeps the answer waiting no longer.
TEST_F(IOControllerTest, TheLoadedDriverIsToldWhileAStartWaitsForAHeldDriver) {
    LogCapture log(kControllerLevels);
    IOController controller;
    prepare(controller);
    OtherProcess other(service);
    ASSERT_EQ(other.call(FunctionIndexOpen), kIOReturnSuccess);
    HeldWaitsClock clock;
    macsim::setClock(&clock);
    // init runs on its own thread and blocks in its first sleep between tries.
    auto start = std::async(std::launch::async, [&] { return controller.init(logDir, false); });
    // Lets the start go on however the test ends, before it is waited for.
    struct Opener {
        HeldWaitsClock &clock;
        ~Opener() {
            clock.open();
            macsim::setClock(nullptr);
        }
    } opener{clock};
    // Waits until init has failed once and sits in its sleep.
    ASSERT_TRUE(vanetest::waitUntil([&] { return clock.waiting() == 1; }));
    // Asked on a second thread; it has to return within 5 seconds while init is still asleep, so
    // it cannot be waiting on anything init holds through that wait.
    auto told = std::async(std::launch::async, [&] { return controller.getLoadedKext(); });
    const bool answered = vanetest::waitUntil(
        [&] { return told.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        std::chrono::seconds(5));
    // Releases the sleeps; the driver is still held, so the remaining tries fail and init returns
    // -2.
    clock.open();
    EXPECT_TRUE(answered) << "the answer waited for the start";
    EXPECT_EQ(told.get(), IOConnect::kBundleV2);
    EXPECT_EQ(start.get(), -2);
}

TEST_F(IOControllerTest, ReadAnswersAreSentAsWholeDescriptorsAndSkippedForRemovedDisks) {
    LogCapture log(kControllerLevels);
    IOController controller;
    prepare(controller);
    ASSERT_EQ(0, controller.init(logDir, false));
    KextDevice *disk =
        controller.addDevice("image-a", 64 * MiB, root.file("cache-a"), false, false);
    ASSERT_NE(nullptr, disk);
    const int id = disk->getDeviceId();
    ASSERT_EQ(0, controller.initializeCache(id, 100 * 1024 * MiB, {{0, 64 * MiB}}));

    // The answers of reads nobody waits for still reach the kernel's cache.
    std::vector<char> answer(4116, 0);
    const uint32_t wireId = uint32_t(id);
    const uint64_t offset = 0, length = 4096;
    std::memcpy(&answer[0], &wireId, 4);
    std::memcpy(&answer[4], &offset, 8);
    std::memcpy(&answer[12], &length, 8);
    journal->clear();
    // The short answer and an 8192-byte one are both sent as full 8192-byte descriptors, with the
    // short one's header kept at the front.
    EXPECT_EQ(0, controller.setReadResponse(id, answer.data(), answer.size()));
    std::vector<char> whole(8192, 0);
    std::memcpy(whole.data(), answer.data(), 20);
    EXPECT_EQ(0, controller.setReadResponse(id, whole.data(), whole.size()));
    auto sent = journal->calls({FunctionIndexSetReadResponse});
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(8192u, sent[0].structIn);
    EXPECT_EQ(8192u, sent[1].structIn);
    EXPECT_EQ(0, std::memcmp(sent[0].in.data(), answer.data(), 20));

    // An id the controller doesn't know is refused before anything is sent.
    EXPECT_EQ(-1, controller.setReadResponse(id + 100, whole.data(), whole.size()));

    // Removed: answers are dropped, the caches still answer until flushed.
    const std::string data(8192, 'r');
    ASSERT_EQ(0, controller.writeContent(id, 1, MiB, data.size(), data.data()));
    ASSERT_EQ(0, controller.removeDevice(id));
    journal->clear();
    // After removal the answer is taken with 0 but dropped, not sent, and a log line names its
    // length and disk.
    EXPECT_EQ(0, controller.setReadResponse(id, answer.data(), answer.size()));
    EXPECT_TRUE(journal->calls({FunctionIndexSetReadResponse}).empty());
    EXPECT_NE(log.text().find("device is already remove, skip set read response length 4116 to "
                              "device " +
                              std::to_string(id)),
              std::string::npos);
    std::vector<char> back(8192);
    uint64_t got = 0;
    // Data written before the removal still comes back from the cache; the call returns 1 here.
    EXPECT_EQ(1, controller.readContent(id, MiB, back.size(), back.size(), got, back.data()));
    EXPECT_EQ(0, std::memcmp(back.data(), data.data(), back.size()));

    uint64_t size = 0;
    std::string name;
    EXPECT_EQ(0, controller.getImageSize(id, size));
    EXPECT_EQ(64 * MiB, size);
    // Flushing ends the tracking: the size is no longer known, but the name stays; a second flush
    // of the untracked disk still returns 0.
    EXPECT_EQ(0, controller.flushDeviceCache(id));
    EXPECT_FALSE(controller.isTrackedDevice(id));
    EXPECT_EQ(-1, controller.getImageSize(id, size));
    EXPECT_EQ(0, controller.getImageName(id, name));
    EXPECT_EQ("image-a", name);
    EXPECT_EQ(0, controller.flushDeviceCache(id)) << "untracked";
    // Reads and writes on the flushed disk fail with -1.
    EXPECT_EQ(-1, controller.readContent(id, MiB, 4096, 4096, got, back.data()));
    EXPECT_EQ(-1, controller.writeContent(id, 2, MiB, 4096, data.data()));
    EXPECT_NE(log.text().find("Cannot write content, device not found"), std::string::npos);
    EXPECT_EQ(0, controller.close());
}

TEST_F(IOControllerTest, CloseRemovesOnlyDisksStillInTheDriver) {
    LogCapture log(kControllerLevels);
    IOController controller;
    prepare(controller);
    ASSERT_EQ(0, controller.init(logDir, false));
    KextDevice *gone = controller.addDevice("gone", 64 * MiB, root.file("gone"), false, false);
    KextDevice *kept = controller.addDevice("kept", 32 * MiB, root.file("kept"), false, false);
    ASSERT_NE(nullptr, gone);
    ASSERT_NE(nullptr, kept);
    const int goneId = gone->getDeviceId();
    const int keptId = kept->getDeviceId();
    // One line per disk, in the order added: id, size in MiB with an M, media name.
    EXPECT_EQ(std::to_string(goneId) + ", 64M, " + gone->getMediaName() + "\n" +
                  std::to_string(keptId) + ", 32M, " + kept->getMediaName() + "\n",
              controller.dump());
    // Already removed, so close must not send a second remove for it.
    ASSERT_EQ(0, controller.removeDevice(goneId));
    journal->clear();
    EXPECT_EQ(0, controller.close());
    const auto removes = journal->calls({FunctionIndexRemove});
    // Only the kept disk is removed by close.
    ASSERT_EQ(1u, removes.size());
    EXPECT_EQ(0, main->deviceCount());
    EXPECT_FALSE(controller.isTrackedDevice(keptId));
    std::string name;
    // close forgets tracking, names and the dump of every disk.
    EXPECT_EQ(-1, controller.getImageName(keptId, name)) << "names are forgotten at close";
    EXPECT_EQ("", controller.dump());
}

TEST_F(IOControllerTest, BlockFlagsAreBroughtToTheWantedState) {
    IOController controller;
    prepare(controller);
    ASSERT_EQ(0, controller.init(logDir, false));
    // Shared between both passes; each get overwrites it.
    bool blocked = false;
    for (bool write : {true, false}) {
        SCOPED_TRACE(write ? "write blocking" : "blocking");
        auto set = [&](bool wanted) {
            return write ? controller.setWriteBlocking(wanted) : controller.setBlocking(wanted);
        };
        auto get = [&] {
            EXPECT_EQ(0, write ? controller.getWriteBlocking(blocked)
                               : controller.getBlocking(blocked));
            return blocked;
        };
        // Two callers both asking for blocked, then one asking for unblocked:
        // a plain toggle would leave the flag set.
        EXPECT_EQ(0, set(true));
        EXPECT_EQ(0, set(true));
        EXPECT_TRUE(get());
        EXPECT_EQ(0, set(false));
        EXPECT_FALSE(get());
        EXPECT_EQ(0, set(false));
        EXPECT_FALSE(get());
    }
    EXPECT_EQ(2u, journal->calls({FunctionIndexSetWriteBlocking}).size());
    EXPECT_EQ(2u, journal->calls({FunctionIndexSetBlocking}).size());
    EXPECT_EQ(0, controller.close());
}

// Under the v1 bundle, a request for write protection is refused before any driver call, in both
// forms of addDevice.
TEST_F(IOControllerTest, WriteProtectionNeedsTheNewerDriver) {
    LogCapture log(kControllerLevels);
    IOController controller;
    kextstat.otherwise({kListingV1, "", 0});
    ASSERT_EQ(
        0, controller.prepareKext(IOConnect::kBundleV1,
                                  macsim::hostPath("/Library/Norvane/Halcyra/NVQBackupKext.kext")));
    journal->clear();
    EXPECT_EQ(nullptr, controller.addDevice("image", 64 * MiB, root.file("c"), false, true));
    EXPECT_EQ(nullptr, controller.addDevice("image", 64 * MiB, true));
    EXPECT_TRUE(journal->calls().empty());
    EXPECT_NE(log.text().find("write_protection not support.."), std::string::npos);
}

TEST_F(IOControllerTest, OlderFormAddsADiskWithoutCacheFolder) {
    IOController controller;
    prepare(controller);
    ASSERT_EQ(0, controller.init(logDir, false));
    // The older form takes no cache folder; the driver still gets one SetCacheMaxNode call.
    KextDevice *disk = controller.addDevice("plain", 64 * MiB, true);
    ASSERT_NE(nullptr, disk);
    EXPECT_EQ(1u, journal->calls({FunctionIndexSetCacheMaxNode}).size());
    uint64_t got = 0;
    char byte = 0;
    // With no cache folder given, a read fails with -1.
    EXPECT_EQ(-1, controller.readContent(disk->getDeviceId(), 0, 1, 1, got, &byte));
    EXPECT_EQ(0, controller.close());
}

TEST_F(IOControllerTest, RemoveUntrackDeviceClearsDisksOfAnotherConnection) {
    LogCapture log(kControllerLevels);
    IOController controller;
    prepare(controller);
    {
        // A separate connection adds two disks and closes, leaving them in the driver with no
        // controller tracking them.
        OtherProcess earlier(service);
        ASSERT_EQ(earlier.call(FunctionIndexOpen), kIOReturnSuccess);
        for (const char *name : {"left-1", "left-2"}) {
            RegisterStruct_v2 reg{};
            std::strncpy(reg.name, name, sizeof reg.name - 1);
            reg.size = 16 * MiB;
            UInt64 count = 0;
            ASSERT_EQ(earlier.call(FunctionIndexAdd, &reg, sizeof reg, &count), kIOReturnSuccess);
        }
        ASSERT_EQ(earlier.call(FunctionIndexClose), kIOReturnSuccess);
    }
    ASSERT_EQ(2, main->deviceCount());
    // The controller starts, removes both untracked disks and is left stopped.
    EXPECT_EQ(0, removeUntrackDevice(controller, logDir));
    EXPECT_EQ(0, main->deviceCount());
    EXPECT_FALSE(controller.isRunning());
    EXPECT_NE(log.text().find("not track, remove it"), std::string::npos);

    // Held by someone else for good: the start-up gives up (after its retries).
    OtherProcess holder(service);
    ASSERT_EQ(holder.call(FunctionIndexOpen), kIOReturnSuccess);
    // The fake clock lets the retries against the held driver run at once before the start-up
    // gives up with -1.
    macsim::ScopedFakeClock clock;
    EXPECT_EQ(-1, removeUntrackDevice(controller, logDir));
    EXPECT_NE(log.text().find("error while init kext"), std::string::npos);
}

} // namespace

/*
 * Unit tests of ASRCmdRunner run against a scripted asr, system-log tool and diskutil, all placed
 * under a temporary root that the HALCYRA_ROOT variable points to. Each test scripts what asr
 * prints and how it exits, then runs either a full copy (executeASRTo) or an incremental one
 * (executeASRFromTo). It then checks the result code, the status, the done-volume count, the
 * progress written into a caller's map, the exact argument lists the fakes recorded and the
 * captured log text. TestRunner lets a test answer the full-disk-access question, which steers how
 * failures are classified. The abort tests run the copy on another thread through std::async and
 * stop it with setAbort while the scripted asr hangs.
 */
#include "platform/mac/asr_cmd_runner.h"

#include "testing/support/fake_tools.h"
#include "testing/support/log_capture.h"
#include "testing/support/scripted_tools.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using vanetest::FakeTool;
using vanetest::LogCapture;
using vanetest::ScopedEnv;
using vanetest::ScriptedAsr;
using vanetest::ScriptedLog;
using vanetest::TempDir;

namespace {

using Args = std::vector<std::string>;
using ProgressMap = std::unordered_map<std::string, VolumeData>;

// Log levels passed to LogCapture; at these levels the captured text holds the per-line
// "single_line:" entries and the command traces that the tests count and search for.
const char kAsrLevels[] = "asr_cmd_debug=7\ndefault_component=6\n";

// The runner with the full-disk-access question answered by the test.
class TestRunner : public ASRCmdRunner {
public:
    using ASRCmdRunner::ASRCmdRunner;
    // When true, the runner is told full disk access is missing. In the failure cases this yields
    // code 5 and skips the system-log search.
    bool accessMissing = false;

protected:
    bool fullDiskAccessMissing() override { return accessMissing; }
};

// Counts overlapping matches, because each search resumes one character after the last hit: "aaa"
// holds "aa" twice.
size_t countOf(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// Uses EXPECT, not ASSERT, so bad JSON marks the test failed but still returns a null value; later
// indexing then reads empty members instead of aborting the test.
Json::Value parse(const std::string &text) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(text);
    EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << errors;
    return value;
}

// Wraps a body in the XML plist envelope that diskutil's -plist replies use.
std::string asrPlist(const std::string &body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + body +
           "\n</plist>\n";
}

// A diskutil info reply that carries only a MountPoint, which is enough to make a target count as
// mounted.
std::string diskInfo(const std::string &mountPoint) {
    return asrPlist("<dict><key>MountPoint</key><string>" + mountPoint + "</string></dict>");
}

// One entry per identifier, keyed by that identifier, with every other field left at its default,
// so updateUploadProgress finds each listed volume.
ProgressMap progressOf(const std::vector<std::string> &identifiers) {
    ProgressMap map;
    for (const std::string &id : identifiers) {
        map[id] = VolumeData("", id, "");
    }
    return map;
}

// A sandbox with a scripted asr, log and diskutil.
class ASRCmdRunnerTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so m_root's directory exists before the variable and
    // the three fakes are set up inside it.
    ASRCmdRunnerTest()
        : m_env("HALCYRA_ROOT", m_root.path()), m_asr(m_root.path()), m_log(m_root.path()),
          m_diskutil(m_root.path(), "/usr/sbin/diskutil") {
        // Any diskutil call not scripted with on() succeeds with empty output, so by default the
        // forced unmount of the target passes.
        m_diskutil.otherwise({"", "", 0});
    }

    TempDir m_root;
    ScopedEnv m_env;
    ScriptedAsr m_asr;
    ScriptedLog m_log;
    FakeTool m_diskutil;
};

} // namespace

TEST_F(ASRCmdRunnerTest, ACompleteCopySucceedsAndKeepsTheWholeOutput) {
    LogCapture log(kAsrLevels);
    // The pause splits the output into separate writes.
    m_asr.print("XSTA\tstart\n")
        .pause(20ms)
        .print(ScriptedAsr::volumeLines({30, 60}))
        // A last line without a line feed is never taken.
        .print("PINF\t5\t100");
    // The fourth argument is the used size, the same field that appears as used_size in the JSON
    // form.
    TestRunner runner(VolumeData("Macintosh HD", "disk3s5", "/", 1000));
    const ASRResult result = runner.executeASRTo("disk3s5", "disk9s1", "com.norvane.snap");
    EXPECT_EQ(result.code, ASRResultCode::kSuccess);
    EXPECT_TRUE(result.detail.isNull());
    EXPECT_EQ(runner.getStatus(), kASRSucceeded);
    EXPECT_TRUE(runner.isSuccess());
    EXPECT_EQ(runner.getDoneVolumeCount(), 1);
    // The log string keeps the raw output, including the unterminated tail that is never parsed as
    // a line.
    EXPECT_EQ(runner.getLogStr(),
              "XSTA\tstart\n" + ScriptedAsr::volumeLines({30, 60}) + "PINF\t5\t100");

    ProgressMap map = progressOf({"disk3s5"});
    EXPECT_TRUE(runner.updateUploadProgress(map));
    // A successful copy lifts the only listed volume to 100.
    EXPECT_EQ(map["disk3s5"].progress, 100);

    // The target is unmounted first; every device is passed as one word.
    EXPECT_EQ(m_diskutil.calls(), (std::vector<Args>{{"unmount", "force", "/dev/disk9s1"}}));
    EXPECT_EQ(m_asr.calls(),
              (std::vector<Args>{{"restore", "--source", "/dev/disk3s5", "--target", "/dev/disk9s1",
                                  "--toSnapshot", "com.norvane.snap", "--erase", "--noprompt",
                                  "--puppetstring", "--no-bless", "--no-personalization"}}));
    // No failure, no system-log search.
    EXPECT_TRUE(m_log.calls().empty());
    const std::string text = log.text();
    // volumeLines yields one PSTT line, and it is logged once.
    EXPECT_EQ(countOf(text, "single_line: PSTT"), 1u);
    // The tail without a line feed never reaches the line parser.
    EXPECT_EQ(countOf(text, "single_line: PINF\t5"), 0u);
    // The traced command quotes each device path.
    EXPECT_NE(text.find("asr 'asr restore --source '/dev/disk3s5'"), std::string::npos);
    // The error output is logged even when asr wrote none.
    EXPECT_NE(text.find("error_output '"), std::string::npos);

    // Without a snapshot name the plain form runs.
    m_asr.clear().print(ScriptedAsr::volumeLines({}));
    // An empty snapshot name drops --toSnapshot from the arguments.
    EXPECT_EQ(runner.executeASRTo("disk3s5", "disk9s1", "").code, ASRResultCode::kSuccess);
    EXPECT_EQ(m_asr.calls().back(),
              (Args{"restore", "--source", "/dev/disk3s5", "--target", "/dev/disk9s1", "--erase",
                    "--noprompt", "--puppetstring", "--no-bless", "--no-personalization"}));
}

// While asr runs: lines split across writes are taken once whole, a late
// "XSTA" does not move the status back, a "PINF" without a number keeps the
// progress, and the progress reaches the caller before asr ends.
TEST_F(ASRCmdRunnerTest, LinesSplitAcrossWritesAreParsedOnceWhole) {
    LogCapture log(kAsrLevels);
    // The chunk boundaries cut "PSTT" and "PINF" in two, so the parser must buffer each partial
    // line. hang keeps asr alive so the abort below ends the run.
    m_asr.print("XSTA\tstart\n")
        .pause(20ms)
        .print("PST")
        .pause(20ms)
        .print("T\t0\t100\tRestoring\nPIN")
        .pause(20ms)
        .print("F\t42\t100\tcopying\nXSTA\tagain\n")
        .pause(20ms)
        .print("PINF\tabc\t100\n")
        .print("PINF\t77\t100")
        .hang();
    TestRunner runner(VolumeData("Data", "disk3s5", "/System/Volumes/Data"));
    // The copy blocks until asr ends, so it runs on its own thread while this one polls.
    std::future<ASRResult> run = std::async(
        std::launch::async, [&] { return runner.executeASRTo("disk3s5", "disk9s1", ""); });

    ProgressMap map = progressOf({"disk3s5"});
    // Polls until the PINF 42/100 line has set progress to 42 and the unterminated 77 has at least
    // reached the raw log.
    EXPECT_TRUE(vanetest::waitUntil([&] {
        runner.updateUploadProgress(map);
        return map["disk3s5"].progress == 42 &&
               runner.getLogStr().find("PINF\t77\t100") != std::string::npos;
    }));
    // The second XSTA comes after PSTT, yet the status stays at copying.
    EXPECT_EQ(runner.getStatus(), kASRCopying);
    EXPECT_EQ(runner.getDoneVolumeCount(), 0);

    runner.setAbort(true);
    EXPECT_EQ(run.get().code, ASRResultCode::kAborted);
    EXPECT_EQ(runner.getStatus(), kASRAborted);
    runner.updateUploadProgress(map);
    // The abort leaves the last parsed progress in place; the unparsed 77 never applies.
    EXPECT_EQ(map["disk3s5"].progress, 42);

    const std::string text = log.text();
    EXPECT_EQ(countOf(text, "single_line: PSTT\t0\t100\tRestoring\n"), 1u);
    EXPECT_EQ(countOf(text, "single_line: PINF\t42"), 1u);
    // Both XSTA lines are logged even though only the first one moves the status.
    EXPECT_EQ(countOf(text, "single_line: XSTA"), 2u);
    EXPECT_EQ(countOf(text, "single_line: PINF\t77"), 0u);
    // A PINF line with a non-numeric value is logged as a parse failure once and changes nothing.
    EXPECT_EQ(countOf(text, "parse PINF with string 'PINF\tabc\t100\n' failed"), 1u);
    EXPECT_NE(text.find("asr is canceled, stop backup"), std::string::npos);
}

TEST_F(ASRCmdRunnerTest, AbortStopsASleepingAsrAndItsProcessGroupWithinASecond) {
    LogCapture log(kAsrLevels);
    m_asr.print("XSTA\tstart\nPSTT\t0\t100\tRestoring\n").hang();
    TestRunner runner(VolumeData("Data", "disk3s5", "/System/Volumes/Data"));
    std::future<ASRResult> run = std::async(
        std::launch::async, [&] { return runner.executeASRTo("disk3s5", "disk9s1", "snap"); });

    // Process group of the running asr. It is read from the fake so the test can check that the
    // whole group dies, not just asr.
    long group = -1;
    // Waits until asr has started and the status has reached copying, so the abort lands mid-copy.
    ASSERT_TRUE(vanetest::waitUntil([&] {
        group = m_asr.lastProcessGroup();
        return group > 0 && runner.getStatus() == kASRCopying;
    }));
    ASSERT_TRUE(vanetest::processGroupAlive(group));

    const auto start = std::chrono::steady_clock::now();
    runner.setAbort(true);
    const ASRResult result = run.get();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.code, ASRResultCode::kAborted);
    // The two-second bound leaves slack over the one second in the test's name.
    EXPECT_LT(took, 2000ms);
    EXPECT_EQ(runner.getStatus(), kASRAborted);
    // Polls up to two seconds for every process in the group to be gone.
    EXPECT_TRUE(vanetest::waitUntil([&] { return !vanetest::processGroupAlive(group); }, 2s));
    // Abort wins over the failure: no classification, no system-log search.
    EXPECT_TRUE(m_log.calls().empty());
    const std::string text = log.text();
    EXPECT_NE(text.find("terminate asr process"), std::string::npos);
    // The "failed with -1" line is the failure path's trace, and it must not appear.
    EXPECT_EQ(text.find("failed with -1, log"), std::string::npos);
}

TEST_F(ASRCmdRunnerTest, AbortSetBeforeTheStartRunsNothing) {
    LogCapture log(kAsrLevels);
    m_asr.print(ScriptedAsr::volumeLines({50}));
    TestRunner runner(VolumeData("Data", "disk3s5", "/System/Volumes/Data"));
    runner.setAbort(true);
    // Both the full and the incremental entry check the flag before touching any tool.
    EXPECT_EQ(runner.executeASRTo("disk3s5", "disk9s1", "snap").code, ASRResultCode::kAborted);
    EXPECT_EQ(runner.executeASRFromTo("disk3s5", "disk9s1", "a", "b").code,
              ASRResultCode::kAborted);
    // Neither the unmount, asr nor the log search runs.
    EXPECT_TRUE(m_asr.calls().empty());
    EXPECT_TRUE(m_diskutil.calls().empty());
    EXPECT_TRUE(m_log.calls().empty());
    EXPECT_NE(log.text().find("asr cmd abort, stop it"), std::string::npos);

    // Cleared, the runner works again.
    runner.setAbort(false);
    EXPECT_EQ(runner.executeASRTo("disk3s5", "disk9s1", "snap").code, ASRResultCode::kSuccess);
    EXPECT_EQ(m_asr.calls().size(), 1u);
}

namespace {

struct FailureCase {
    // Label shown by SCOPED_TRACE when a case fails.
    const char *name;
    // Written to asr's standard output; only this stream is matched against the rules.
    std::string output;
    std::string errorOutput;
    // Lines the system-log search returns, searched for an inode number.
    std::vector<std::string> systemLog;
    bool accessMissing;
    // Code the run must return; the numbers are compared as they stand.
    int expectedCode;
    // Inode number expected in the result's detail, or nullptr when the detail must be null.
    const char *inode;
};

} // namespace

// One failed run per case; the first rule that matches decides.
TEST_F(ASRCmdRunnerTest, FailuresAreClassifiedByTheOutput) {
    const std::string noise = "kernel: disk9s1 mounted\n";
    const std::string inodeLine = ScriptedLog::inodeLine("4711");
    // Order shows precedence. The first case holds both 49157 and "Resource busy" yet gets 4, not
    // the busy case's 3. The partition text also holds "Resource busy" but gets 2. Missing full
    // disk access gives 5 even with 49157 in the output.
    const std::vector<FailureCase> cases = {
        {"49157 before busy", "XSTA\nerror 49157\nResource busy\n", "", {}, false, 4, nullptr},
        {"partition setup",
         "Couldn't set up partitions on target device - operation UnmountPartition\nResource "
         "busy\n",
         "",
         {},
         false,
         2,
         nullptr},
        {"busy", "asr: Resource busy\n", "", {}, false, 3, nullptr},
        {"inode", "Restore failed: 49244\n", "", {noise, inodeLine}, false, 6, "4711"},
        {"49244 without inode", "Restore failed: 49244\n", "", {noise}, false, 8, nullptr},
        // Only the standard output counts.
        {"49244 on error output", "", "Restore failed: 49244\n", {inodeLine}, false, 1, nullptr},
        {"full disk access", "error 49157\n", "", {inodeLine}, true, 5, nullptr},
        {"anything else", "Restore failed\n", "boom\n", {inodeLine}, false, 1, nullptr},
    };
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(kAsrLevels);
        // Exit status 7 shows up in the log as "failed with 7"; clear() drops the previous case's
        // script.
        m_asr.clear().print(c.output).printError(c.errorOutput).exitWith(7);
        m_log.lines(c.systemLog);
        TestRunner runner(VolumeData("Data", "disk3s5", "/System/Volumes/Data"));
        runner.accessMissing = c.accessMissing;
        // The log fake is shared across cases, so calls are compared as a delta from this
        // snapshot.
        const std::vector<std::vector<std::string>> before = m_log.calls();

        const ASRResult result = runner.executeASRTo("disk3s5", "disk9s1", "snap");
        EXPECT_EQ(result.code, c.expectedCode);
        EXPECT_EQ(runner.getStatus(), kASRFailed);
        if (c.inode != nullptr) {
            Json::Value detail(Json::objectValue);
            detail["inode_number"] = c.inode;
            EXPECT_EQ(result.detail, detail);
        } else {
            EXPECT_TRUE(result.detail.isNull());
        }

        const std::vector<std::vector<std::string>> after = m_log.calls();
        const std::string text = log.text();
        EXPECT_NE(text.find("failed with 7, log '"), std::string::npos);
        if (c.accessMissing) {
            EXPECT_EQ(after.size(), before.size());
            EXPECT_NE(text.find("stop asr volume cause volume need fda!"), std::string::npos);
        } else {
            // Exactly one system-log search per failure when access is not missing.
            ASSERT_EQ(after.size(), before.size() + 1);
            // The last minute and the next five seconds.
            const Args &args = after.back();
            ASSERT_EQ(args.size(), 5u);
            // Each time bound carries a one-character prefix that substr(1) drops. A window from
            // now minus 60 to now plus 5 gives a difference of 65.
            EXPECT_EQ(std::stoll(args[4].substr(1)) - std::stoll(args[2].substr(1)), 65);
            EXPECT_NE(text.find("write log "), std::string::npos);
        }
    }
}

TEST_F(ASRCmdRunnerTest, StartAndReadFailuresAreCodeOne) {
    LogCapture log(kAsrLevels);
    // asr missing from the machine: the shell's own failure.
    ::unlink((m_root.path() + "/usr/sbin/asr").c_str());
    TestRunner runner(VolumeData("Data", "disk3s5", "/System/Volumes/Data"));
    EXPECT_EQ(runner.executeASRTo("disk3s5", "disk9s1", "snap").code, ASRResultCode::kFailed);
    EXPECT_EQ(runner.getStatus(), kASRFailed);
    EXPECT_NE(log.text().find("asr err, msg ''"), std::string::npos);
}

// Exit status 0 is not enough: every expected volume must report completion.
TEST_F(ASRCmdRunnerTest, AnExitStatusOfZeroWithVolumesMissingIsAFailure) {
    LogCapture log(kAsrLevels);
    m_asr.print(ScriptedAsr::volumeLines({50}));
    // The second argument true counts the first listed volume as expected, so two completions are
    // needed here.
    TestRunner runner({VolumeData("System", "disk3s1", "/"),
                       VolumeData("Data", "disk3s5", "/System/Volumes/Data")},
                      true);
    EXPECT_EQ(runner.executeASRTo("disk3s1", "disk9s1", "snap").code, ASRResultCode::kFailed);
    EXPECT_EQ(runner.getStatus(), kASRFailed);
    // Only the one scripted volume completed, which is counted but not enough.
    EXPECT_EQ(runner.getDoneVolumeCount(), 1);
    EXPECT_NE(log.text().find("asr ended with 0 but 1 of 2 volumes completed"), std::string::npos);

    // An incremental copy that never reports its volume done fails too.
    m_asr.clear().print("XSTA\nPSTT\n");
    EXPECT_EQ(runner.executeASRFromTo("disk3s5", "disk9s2", "a", "b").code, ASRResultCode::kFailed);
}

// asr reporting more volumes than the runner lists, and a runner with no
// volume at all, touch nothing outside the list.
TEST_F(ASRCmdRunnerTest, ReportsBeyondTheListedVolumesStayOutsideIt) {
    LogCapture log(kAsrLevels);
    // Two completions and a trailing PINF 90, all of them for a runner that lists one volume.
    m_asr.print(ScriptedAsr::volumeLines({40}) + ScriptedAsr::volumeLines({70}) +
                "PINF\t90\t100\n");
    TestRunner one(VolumeData("Data", "disk3s5", "/System/Volumes/Data"));
    EXPECT_EQ(one.executeASRTo("disk3s5", "disk9s1", "").code, ASRResultCode::kSuccess);
    // Completions are counted even past the list's length.
    EXPECT_EQ(one.getDoneVolumeCount(), 2);
    EXPECT_EQ(one.getStatus(), kASRSucceeded);
    ProgressMap map = progressOf({"disk3s5"});
    one.updateUploadProgress(map);
    // The trailing 90 does not pull the listed volume back down from 100.
    EXPECT_EQ(map["disk3s5"].progress, 100);

    TestRunner none(std::vector<VolumeData>{}, false);
    EXPECT_EQ(parse(none.dump())["m_volume_data"].size(), 0u);
    EXPECT_EQ(none.executeASRTo("disk3s5", "disk9s1", "").code, ASRResultCode::kSuccess);
    ProgressMap empty;
    // With no volumes listed, nothing is raised and the call returns false.
    EXPECT_FALSE(none.updateUploadProgress(empty));
}

// A group built with its first volume left out: that volume shows -1 and is
// not expected to complete, until a full copy counts it again.
TEST_F(ASRCmdRunnerTest, AGroupWithoutItsFirstVolumeCountsOneLessUntilAFullCopy) {
    LogCapture log(kAsrLevels);
    const std::vector<VolumeData> group = {
        VolumeData("System", "disk3s1", "/"), VolumeData("Data", "disk3s5", "/System/Volumes/Data"),
        VolumeData("Preboot", "disk3s2", "/System/Volumes/Preboot")};
    // false leaves the first volume out: its progress starts at -1 and it is not expected to
    // complete.
    TestRunner runner(group, false);
    Json::Value dumped = parse(runner.dump());
    EXPECT_EQ(dumped["m_volume_data"][0]["progress"].asDouble(), -1);
    EXPECT_EQ(dumped["m_volume_data"][1]["progress"].asDouble(), 0);
    ProgressMap map = progressOf({"disk3s1", "disk3s5", "disk3s2"});
    EXPECT_FALSE(runner.updateUploadProgress(map));
    // -1 is below the map's 0, so the map is left unchanged.
    EXPECT_EQ(map["disk3s1"].progress, 0);

    // One incremental copy per volume; the target has no mount path, so the
    // snapshot clean-up fails each time, after the copy has been counted.
    m_diskutil.on({"info", "-plist", "/dev/disk9s2"}, {"", "no such disk\n", 1});
    m_asr.print(ScriptedAsr::volumeLines({50}));
    EXPECT_EQ(runner.executeASRFromTo("disk3s5", "disk9s2", "old", "new").code,
              ASRResultCode::kFailed);
    // One of the two expected volumes has completed, so the status stays at copying.
    EXPECT_EQ(runner.getStatus(), kASRCopying);
    EXPECT_EQ(runner.executeASRFromTo("disk3s2", "disk9s2", "old", "new").code,
              ASRResultCode::kFailed);
    // Two of the three are all that is expected.
    EXPECT_EQ(runner.getDoneVolumeCount(), 2);
    // Success follows the counted copies, not the clean-up result returned by each call.
    EXPECT_TRUE(runner.isSuccess());
    runner.updateUploadProgress(map);
    EXPECT_EQ(map["disk3s5"].progress, 100);
    EXPECT_EQ(map["disk3s2"].progress, 100);
    EXPECT_EQ(map["disk3s1"].progress, 0);
    EXPECT_NE(
        log.text().find("Cannot delete snapshot of device '/dev/disk9s2' since no mount path"),
        std::string::npos);

    // The same copies on a runner that counts all three do not complete it.
    TestRunner all(group, true);
    all.executeASRFromTo("disk3s5", "disk9s2", "old", "new");
    all.executeASRFromTo("disk3s2", "disk9s2", "old", "new");
    EXPECT_EQ(all.getDoneVolumeCount(), 2);
    EXPECT_FALSE(all.isSuccess());

    // A full copy resets: the first volume takes part again and all three
    // must complete.
    m_asr.clear().print(ScriptedAsr::volumeLines({10}));
    // A full copy resets the group to count all three. One completion then fails it, marks the
    // first volume 100 and zeroes the rest.
    EXPECT_EQ(runner.executeASRTo("disk3s1", "disk9s1", "new").code, ASRResultCode::kFailed);
    dumped = parse(runner.dump());
    EXPECT_TRUE(dumped["m_is_first_backup"].asBool());
    EXPECT_EQ(dumped["m_volume_data"][0]["progress"].asDouble(), 100);
    EXPECT_EQ(dumped["m_volume_data"][1]["progress"].asDouble(), 0);
    m_asr.clear().print(ScriptedAsr::volumeLines({10}) + ScriptedAsr::volumeLines({20}) +
                        ScriptedAsr::volumeLines({30}));
    // Three completion blocks in one full copy meet the three now expected.
    EXPECT_EQ(runner.executeASRTo("disk3s1", "disk9s1", "new").code, ASRResultCode::kSuccess);
    EXPECT_EQ(runner.getDoneVolumeCount(), 3);
    EXPECT_TRUE(runner.isSuccess());
}

TEST_F(ASRCmdRunnerTest, AFailedSnapshotDeletionAfterAnIncrementalCopyIsCodeOne) {
    LogCapture log(kAsrLevels);
    m_asr.print(ScriptedAsr::volumeLines({50}));
    // Mounted, but no snapshot call reaches a Mac here.
    m_diskutil.on({"info", "-plist", "/dev/disk9s2"}, {diskInfo("/Volumes/Target"), "", 0});
    TestRunner runner(VolumeData("Data", "disk3s5", "/System/Volumes/Data"));
    EXPECT_EQ(
        runner.executeASRFromTo("disk3s5", "disk9s2", "com.norvane.old", "com.norvane.new").code,
        ASRResultCode::kFailed);
    // The copy itself was counted before the clean-up failed.
    EXPECT_TRUE(runner.isSuccess());
    EXPECT_NE(log.text().find("delete volume 'disk9s2' snapshot 'com.norvane.old' failed"),
              std::string::npos);
    // The incremental form puts --fromSnapshot before --toSnapshot.
    EXPECT_EQ(
        m_asr.calls().back(),
        (Args{"restore", "--source", "/dev/disk3s5", "--target", "/dev/disk9s2", "--fromSnapshot",
              "com.norvane.old", "--toSnapshot", "com.norvane.new", "--erase", "--noprompt",
              "--puppetstring", "--no-bless", "--no-personalization"}));
    // The incremental copy keeps what the runner had: no status reset.
    EXPECT_FALSE(parse(runner.dump())["m_is_first_backup"].asBool());
}

TEST_F(ASRCmdRunnerTest, ProgressIsOnlyEverRaisedInTheCallersMap) {
    TestRunner runner({VolumeData("System", "disk3s1", "/"),
                       VolumeData("Data", "disk3s5", "/System/Volumes/Data")},
                      true);
    // The runner's progress of 40 is what gets offered to the caller's map.
    runner.setProgress(40);
    ProgressMap map = progressOf({"disk3s1", "disk3s5"});
    map["disk3s1"].progress = 70;
    map["disk3s1"].alias_name = "kept";
    map["disk3s5"].progress = 10;
    // Nothing is raised: the map's 70 for disk3s1 is above 40, and disk3s5 stays at 10, so the
    // call returns false.
    EXPECT_FALSE(runner.updateUploadProgress(map));
    EXPECT_EQ(map["disk3s1"].progress, 70);
    EXPECT_EQ(map["disk3s5"].progress, 10);

    map["disk3s1"].progress = 20;
    // Once the map holds 20, the 40 raises it and the call returns true. The other fields and
    // volumes are untouched.
    EXPECT_TRUE(runner.updateUploadProgress(map));
    EXPECT_EQ(map["disk3s1"].progress, 40);
    EXPECT_EQ(map["disk3s1"].alias_name, "kept");
    EXPECT_EQ(map["disk3s5"].progress, 10);

    map.erase("disk3s5");
    // A listed volume missing from the map throws out_of_range, not a silent insert.
    EXPECT_THROW(runner.updateUploadProgress(map), std::out_of_range);
}

TEST(VolumeDataTest, DumpAndJsonForms) {
    TempDir dir;
    // The largest 64-bit used size must survive the JSON round trip.
    VolumeData data("Macintosh HD", "disk3s1", "/", 18446744073709551615ull);
    data.progress = 12.5;
    const Json::Value json = data.toJson();
    // The JSON form has exactly five members.
    EXPECT_EQ(json.size(), 5u);
    EXPECT_EQ(json["progress"].asDouble(), 12.5);
    EXPECT_EQ(json["used_size"].asUInt64(), 18446744073709551615ull);
    VolumeData back;
    back.fromJson(json);
    EXPECT_EQ(back.toJson(), json);
    // An empty object resets every field to its default.
    back.fromJson(Json::Value(Json::objectValue));
    EXPECT_EQ(back.progress, 0);
    EXPECT_EQ(back.identifier, "");
    EXPECT_EQ(back.used_size, 0u);

    // The runner is built under a temporary root so nothing outside the test directory is touched.
    ScopedEnv env("HALCYRA_ROOT", dir.path());
    ASRCmdRunner runner(VolumeData("Data", "disk3s5", "/System/Volumes/Data", 4096));
    Json::Value expected(Json::objectValue);
    expected["m_is_first_backup"] = false;
    expected["m_volume_data"] = Json::Value(Json::arrayValue);
    expected["m_volume_data"].append(
        VolumeData("Data", "disk3s5", "/System/Volumes/Data", 4096).toJson());
    // The reader gives small numbers as signed: compare the texts.
    EXPECT_EQ(parse(runner.dump()).toStyledString(), expected.toStyledString());
    // Styled: one key per line.
    EXPECT_NE(runner.dump().find("\"m_is_first_backup\" : false,\n"), std::string::npos);
    // A default-constructed runner dumps its volume list as an empty array, not as null.
    const Json::Value empty = parse(ASRCmdRunner().dump());
    EXPECT_TRUE(empty["m_volume_data"].isArray());
    EXPECT_EQ(empty["m_volume_data"].size(), 0u);
}

/*
 * Tests the two kernel log pollers against a scripted IOKit transport installed for the whole
 * process. KernelLogger writes text lines and KernelRequestLogger writes binary request records;
 * both read the queued batches through an IOConnect, one batch per call. When a queue runs dry the
 * transport calls whenDone, which sets the poller's abort flag so that run returns. The transport
 * notes the fake clock's sleep count at each call, so tests can check when a poller rested between
 * calls. Other tests check how the generations of log files are rotated and compressed with gzip.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "driver/user_client_interface.h"
#include "kext/io_connect.h"
#include "kext/kernel_logger.h"
#include "kext/kernel_request_logger.h"
#include "macsim/clock.h"
#include "macsim/iokit/transport.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"

namespace {

using vanetest::LogCapture;
using vanetest::readFile;
using vanetest::TempDir;
using vanetest::writeFile;

// A driver that answers the two log selectors from a script and notes how
// many sleeps the poller had taken before each call.
class ScriptTransport : public macsim::iokit::Transport {
public:
    // One service is always found and every connection gets the same handle, enough for
    // IOConnect::open to succeed.
    kern_return_t matchServices(const std::string &, std::vector<uint64_t> *services) override {
        *services = {1};
        return KERN_SUCCESS;
    }
    kern_return_t open(uint64_t, const macsim::iokit::TaskIdentity &, uint32_t,
                       uint64_t *connection) override {
        *connection = 1;
        return KERN_SUCCESS;
    }
    kern_return_t close(uint64_t) override { return KERN_SUCCESS; }
    kern_return_t callMethod(uint64_t, const macsim::iokit::MethodCall &call) override {
        // Selectors other than the two log ones succeed and do nothing.
        if (call.selector != FunctionIndexGetLog && call.selector != FunctionIndexGetRequestLog) {
            return KERN_SUCCESS;
        }
        // -1 is recorded when the installed clock isn't a FakeClock.
        const auto *fake = dynamic_cast<const macsim::FakeClock *>(&macsim::clock());
        sleepsAtCall.push_back(fake != nullptr ? fake->sleepCount() : -1);
        auto &queue = batches[call.selector];
        // A dry queue first gives whenDone a chance to abort the poller, then answers with
        // success.
        if (queue.empty()) {
            if (whenDone) {
                whenDone();
            }
            // An empty request log still carries its end marker.
            if (call.selector == FunctionIndexGetRequestLog) {
                std::memset(call.structOut, 0xFF, 4);
            }
            return KERN_SUCCESS;
        }
        const std::string batch = queue.front();
        queue.pop_front();
        if (batch == "fail") {
            // A queued "fail" answers that call with an error instead of data.
            return kIOReturnNotAttached;
        }
        // The batch is cut to the caller's output size.
        std::memcpy(call.structOut, batch.data(), std::min(batch.size(), *call.structOutSize));
        return KERN_SUCCESS;
    }

    std::map<uint32_t, std::deque<std::string>> batches;
    std::function<void()> whenDone;
    std::vector<int> sleepsAtCall;
};

// A request-log batch of `count` records (disk 1 and flag 1, offset i * 4096,
// 4096 bytes, i nanoseconds), with the end marker when there is room.
std::string requestBatch(int count, int first = 0) {
    // 16000 bytes hold 500 records of 32 bytes; each record fills its first 28 bytes.
    std::string batch(16000, '\0');
    for (int i = 0; i < count; ++i) {
        const uint32_t word = (1u << 16) | 1u;
        const uint64_t offset = uint64_t(first + i) * 4096;
        const uint32_t length = 4096;
        const uint64_t duration = uint64_t(first + i);
        char *record = &batch[i * 32];
        std::memcpy(record, &word, 4);
        std::memcpy(record + 4, &offset, 8);
        std::memcpy(record + 12, &length, 4);
        std::memcpy(record + 20, &duration, 8);
    }
    // A full batch of 500 leaves no room for the end marker, which is what makes it full.
    if (count < 500) {
        std::memset(&batch[count * 32], 0xFF, 4);
    }
    return batch;
}

std::string zcat(const std::string &path) {
    std::string out;
    // The path is quoted for the shell; stderr is dropped, so a missing or bad file yields an
    // empty string.
    if (FILE *pipe = ::popen(("zcat '" + path + "' 2>/dev/null").c_str(), "r")) {
        char buffer[4096];
        size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            out.append(buffer, got);
        }
        ::pclose(pipe);
    }
    return out;
}

bool exists(const std::string &path) {
    return ::access(path.c_str(), F_OK) == 0;
}

// A gzip file holding `text`.
void writeGzip(const std::string &path, const std::string &text) {
    // The path must end in ".gz": the text is written without that suffix, then gzip -f replaces
    // the plain file with the compressed one.
    const std::string plain = path.substr(0, path.size() - 3);
    ASSERT_TRUE(writeFile(plain, text));
    ASSERT_EQ(0, std::system(("gzip -f '" + plain + "'").c_str()));
}

class PollerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Installed before the connection opens, so the open itself goes through the script;
        // TearDown undoes this in reverse.
        transport = std::make_shared<ScriptTransport>();
        macsim::iokit::setTransport(transport);
        ASSERT_EQ(0, connection.open(IOConnect::kBundleV2));
    }
    void TearDown() override {
        connection.close();
        macsim::iokit::setTransport(nullptr);
    }

    LogCapture log{"default_component=6\nrunning_task_backup=6\n"};
    TempDir dir;
    std::shared_ptr<ScriptTransport> transport;
    IOConnect connection;
    std::string requestPath = dir.file("kernel_request_logger.txt");
    std::string textPath = dir.file("kernel_logger.txt");
};

TEST_F(PollerTest, RequestPollerRestsAfterAShortBatchAndPollsAgainAfterAFullOne) {
    macsim::ScopedFakeClock clock;
    KernelRequestLogger poller;
    poller.setLogPath(requestPath);
    transport->batches[FunctionIndexGetRequestLog] = {requestBatch(3), requestBatch(500, 3),
                                                      "fail"};
    // Aborts on the first empty poll, so run returns once the queue is drained.
    transport->whenDone = [&] { poller.setAbort(true); };
    poller.run(&connection);

    // 3 records, a rest; 500, at once again; a failed poll, a rest; then empty.
    EXPECT_EQ((std::vector<int>{0, 1, 1, 2}), transport->sleepsAtCall);
    EXPECT_EQ(3, clock->sleepCount());
    // Three rests of 500 ms: after the short batch, after the failure and after the final empty
    // poll.
    EXPECT_EQ(std::chrono::milliseconds(1500), clock->slept());
    const std::string file = readFile(requestPath);
    // The file layout differs from the driver's: offset at 8, length at 16, a 4-byte wall-clock
    // second at 20 and duration at 24.
    ASSERT_EQ(503u * 32, file.size());
    EXPECT_EQ(503, poller.recordCount());
    const uint32_t stamp =
        uint32_t(std::chrono::system_clock::to_time_t(clock->wallNow()) & 0xFFFFFFFF);
    // Records 2 and 3 are the last of the first batch and the first of the second.
    for (int i : {0, 2, 3, 502}) {
        SCOPED_TRACE(i);
        uint32_t word = 0, length = 0, time = 0;
        uint64_t offset = 0, duration = 0;
        std::memcpy(&word, &file[i * 32], 4);
        std::memcpy(&offset, &file[i * 32 + 8], 8);
        std::memcpy(&length, &file[i * 32 + 16], 4);
        std::memcpy(&time, &file[i * 32 + 20], 4);
        std::memcpy(&duration, &file[i * 32 + 24], 8);
        EXPECT_EQ((1u << 16) | 1u, word);
        EXPECT_EQ(uint64_t(i) * 4096, offset);
        EXPECT_EQ(4096u, length);
        // Unsigned difference, allowing up to two seconds between writing and the check.
        EXPECT_LE(stamp - time, 2u);
        EXPECT_EQ(uint64_t(i), duration);
    }
    EXPECT_NE(log.text().find("FunctionIndexGetRequestLog failed"), std::string::npos);
}

TEST_F(PollerTest, RequestPollerStopsWritingAtTheCapButKeepsDrainingAndResting) {
    macsim::ScopedFakeClock clock;
    // A cap of 700 records: 1003 arrive, and only the first 700 are written.
    KernelRequestLogger poller(700);
    poller.setLogPath(requestPath);
    transport->batches[FunctionIndexGetRequestLog] = {requestBatch(500), requestBatch(500, 500),
                                                      requestBatch(3, 1000)};
    transport->whenDone = [&] { poller.setAbort(true); };
    poller.run(&connection);

    EXPECT_EQ(700u * 32, readFile(requestPath).size());
    EXPECT_EQ(700, poller.recordCount());
    // Past the cap a short batch still lets the poller rest.
    EXPECT_EQ((std::vector<int>{0, 0, 0, 1}), transport->sleepsAtCall);
}

TEST_F(PollerTest, StartingTheRequestPollerShiftsTheGenerations) {
    for (int n = 0; n < 5; ++n) {
        writeGzip(requestPath + "_" + std::to_string(n) + ".gz", "generation " + std::to_string(n));
    }
    ASSERT_TRUE(writeFile(requestPath, "current records"));
    ASSERT_TRUE(writeFile(requestPath + "_7", "stale"));
    KernelRequestLogger poller;
    poller.setLogPath(requestPath);
    transport->whenDone = [&] { poller.setAbort(true); };
    {
        macsim::ScopedFakeClock clock;
        poller.run(&connection);
    }

    // The current file becomes _0.gz and each older generation moves up one.
    EXPECT_EQ("current records", zcat(requestPath + "_0.gz"));
    for (int n = 1; n < 5; ++n) {
        EXPECT_EQ("generation " + std::to_string(n - 1),
                  zcat(requestPath + "_" + std::to_string(n) + ".gz"));
    }
    // Generation 4 is dropped rather than moved to _5; the stray _7 is gone too.
    EXPECT_FALSE(exists(requestPath + "_5.gz"));
    EXPECT_FALSE(exists(requestPath + "_7"));
    EXPECT_FALSE(exists(requestPath + ".gz"));
    EXPECT_TRUE(exists(requestPath));
    // After rotating, run starts a new, empty current file.
    EXPECT_EQ("", readFile(requestPath)) << "a new, empty current file";
    EXPECT_NE(log.text().find("compress file '" + requestPath + "'"), std::string::npos);
}

TEST_F(PollerTest, LeftoverUncompressedGenerationIsCompressedAndShifted) {
    ASSERT_TRUE(writeFile(requestPath + "_2", "left over"));
    writeGzip(requestPath + "_0.gz", "older");
    KernelRequestLogger poller;
    poller.setLogPath(requestPath);
    // A leftover plain _2 is compressed and shifted to _3.gz along with the others.
    poller.rotateLog();
    EXPECT_EQ("left over", zcat(requestPath + "_3.gz"));
    EXPECT_EQ("older", zcat(requestPath + "_1.gz"));
    EXPECT_FALSE(exists(requestPath + "_2"));
    EXPECT_FALSE(exists(requestPath + "_2.gz"));
    EXPECT_FALSE(exists(requestPath + "_0.gz")) << "no current file to rotate";
}

TEST_F(PollerTest, TextPollerWritesStampedLinesAndRotatesItsFile) {
    ASSERT_TRUE(writeFile(textPath, "last backup's lines\n"));
    macsim::ScopedFakeClock clock;
    KernelLogger poller;
    poller.setLogPath(textPath);
    // 128000 bytes hold 500 entries of 256 bytes, so a batch is short when fewer than all 500
    // entries are filled.
    std::string shortBatch(128000, '\0');
    // No newline here, so the poller has to add one; the second entry already ends with one.
    std::strcpy(&shortBatch[0], "000012:000000001 first entry");
    std::strcpy(&shortBatch[256], "000013:000000002 second entry\n");
    std::string fullBatch(128000, '\0');
    for (int i = 0; i < 500; ++i) {
        std::memset(&fullBatch[i * 256], 'x', 255); // no NUL: cut at the entry's end
    }
    transport->batches[FunctionIndexGetLog] = {shortBatch, fullBatch};
    transport->whenDone = [&] { poller.setAbort(true); };
    const auto start = clock->wallNow();
    poller.run(&connection);

    // Short batch, then one rest; the full batch is followed at once by the empty poll.
    EXPECT_EQ((std::vector<int>{0, 1, 1}), transport->sleepsAtCall);
    EXPECT_EQ("last backup's lines\n", zcat(textPath + "_0.gz"));
    const std::string text = readFile(textPath);
    // One stamp per batch: the second batch came after the half-second rest.
    const auto stampAt = [](std::chrono::system_clock::time_point when) {
        const time_t seconds = std::chrono::system_clock::to_time_t(when);
        struct tm local = {};
        localtime_r(&seconds, &local);
        char stamp[64];
        asctime_r(&local, stamp);
        std::string prefix(stamp);
        // asctime ends in a newline; the stamp replaces it with a space in front of the entry.
        prefix.back() = ' ';
        return prefix;
    };
    const std::string first = stampAt(start);
    const std::string second = stampAt(start + std::chrono::milliseconds(500));
    const std::string expectedStart = first + "000012:000000001 first entry\n" + first +
                                      "000013:000000002 second entry\n" + second +
                                      std::string(255, 'x') + "\n";
    EXPECT_EQ(expectedStart, text.substr(0, expectedStart.size()));
    // Two lines from the short batch plus one for each of the 500 entries.
    EXPECT_EQ(2u + 500u, size_t(std::count(text.begin(), text.end(), '\n')));
}

TEST_F(PollerTest, PollersWithoutConnectionOrFileEndAtOnce) {
    KernelLogger text;
    KernelRequestLogger requests;
    // Without a connection, each poller logs and returns at once.
    text.run(nullptr);
    requests.run(nullptr);
    // A folder that doesn't exist: opening the log file fails, so run ends without a single poll.
    text.setLogPath(dir.file("missing/kernel_logger.txt"));
    requests.setLogPath(dir.file("missing/kernel_request_logger.txt"));
    text.run(&connection);
    requests.run(&connection);
    EXPECT_TRUE(transport->sleepsAtCall.empty());
    EXPECT_NE(log.text().find("ioconnect is nullptr, return KernelLogger"), std::string::npos);
    EXPECT_NE(log.text().find("ioconnect is nullptr, return KernelRequestLogger"),
              std::string::npos);
    EXPECT_NE(log.text().find("fopen failed, 2"), std::string::npos);
}

} // namespace

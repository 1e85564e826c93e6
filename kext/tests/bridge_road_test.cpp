/*
 * Drives write and read traffic through the simulated storage stack onto a disk added by
 * IOController, with a Consumer thread standing in for the daemon: it pops request batches, stores
 * writes with writeContent and answers reads from the caches with readContent and setReadResponse.
 * Four writer threads each write their own pattern into their own part of the disk and read it
 * back; the test then checks byte-exact results, the count of write requests served, and the
 * kernel request log left after close.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kext/io_controller.h"
#include "kext/tests/kext_fixture.h"
#include "macsim/host_root.h"
#include "testing/support/byte_pattern.h"
#include "testing/support/fake_tools.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

namespace {

using namespace kexttest;

const char *const kLevels = "running_task_backup=6\ndefault_component=6\n";

// The daemon's half of the road: pops the disk's requests, keeps written data
// in the disk's caches and answers reads from them, until told to stop.
class Consumer {
public:
    explicit Consumer(IOController &controller) : m_controller(controller) {
        m_thread = std::thread([this] { run(); });
    }
    // stop() runs here too, so an early ASSERT return never destroys a joinable std::thread, which
    // would call std::terminate.
    ~Consumer() { stop(); }

    void stop() {
        // run() reads the flag only between pops, so a batch being served is finished before the
        // join returns.
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

    std::atomic<int> failures{0};
    std::atomic<int> misses{0};
    std::atomic<int> writes{0};
    std::atomic<int> reads{0};

private:
    void run() {
        while (!m_stop) {
            char *batch = nullptr;
            uint64_t length = 0;
            // Negative means the pop failed and ends the thread; zero means nothing is queued;
            // otherwise batch holds length bytes that must be released with std::free.
            const int popped = m_controller.popRequests(&batch, &length);
            if (popped < 0) {
                ++failures;
                return;
            }
            if (popped == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            serve(batch, length);
            std::free(batch);
        }
    }

    void serve(const char *batch, uint64_t length) {
        uint64_t at = 0;
        // Each record starts with a header: device id at 0, request id at 4, type at 8, offset at
        // 12 and length at 20, ending at byte 28.
        while (at + kRequestHeaderSize <= length) {
            uint32_t id = 0, requestId = 0, type = 0;
            uint64_t offset = 0, bytes = 0;
            std::memcpy(&id, batch + at, 4);
            // A zero device id ends the records even when length runs further.
            if (id == 0) {
                return;
            }
            std::memcpy(&requestId, batch + at + 4, 4);
            std::memcpy(&type, batch + at + 8, 4);
            std::memcpy(&offset, batch + at + 12, 8);
            std::memcpy(&bytes, batch + at + 20, 8);
            at += kRequestHeaderSize;
            // Only writes carry their length of payload after the header; every other type is
            // answered as a read.
            if (type == kRequestTypeWrite) {
                // The loop condition keeps at within length, so this subtraction cannot wrap; a
                // payload running past the batch is a failure.
                if (bytes > length - at) {
                    ++failures;
                    return;
                }
                // The request id is passed as the write's sequence id.
                if (m_controller.writeContent(int(id), requestId, offset, bytes, batch + at) != 0) {
                    ++failures;
                }
                ++writes;
                at += bytes;
                continue;
            }
            std::vector<char> answer(kReadAnswerHeaderSize + bytes, 0);
            uint64_t got = 0;
            // minLength equals the length asked for, so anything short of a full hit is a miss; an
            // answer is still sent, its missing bytes left zero.
            const int found = m_controller.readContent(int(id), offset, bytes, bytes, got,
                                                       answer.data() + kReadAnswerHeaderSize);
            if (found != 1 || got != bytes) {
                ++misses;
            }
            // The answer header holds device id at 0, offset at 4 and length at 12, followed by
            // the data.
            std::memcpy(&answer[0], &id, 4);
            std::memcpy(&answer[4], &offset, 8);
            std::memcpy(&answer[12], &bytes, 8);
            if (m_controller.setReadResponse(int(id), answer.data(), answer.size()) != 0) {
                ++failures;
            }
            ++reads;
        }
    }

    IOController &m_controller;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

class BridgeRoadTest : public KextTest {
protected:
    // root is declared first, so its directory exists before env and kextstat are built from its
    // path.
    BridgeRoadTest()
        : env("HALCYRA_ROOT", root.path()), kextstat(root.path(), "/usr/sbin/kextstat") {}

    void SetUp() override {
        KextTest::SetUp();
        ASSERT_EQ(0, ::mkdir(logDir.c_str(), 0700));
        ASSERT_EQ(0, ::mkdir((logDir + "/log").c_str(), 0700));
        // By default the fake kextstat lists the v2 driver as loaded at version 1.7, so
        // prepareKext finds it.
        kextstat.otherwise({"  171 0 0x1 0x2 0x3 com.norvane.halcyrakext-v2 (1.7) <5>\n", "", 0});
        ASSERT_EQ(0, controller.prepareKext(IOConnect::kBundleV2,
                                            macsim::hostPath("/Library/Norvane/Halcyra/"
                                                             "HalcyraKextV2.kext")));
    }

    vanetest::TempDir root;
    vanetest::ScopedEnv env;
    vanetest::FakeTool kextstat;
    std::string logDir = root.file("data");
    IOController controller;
};

TEST_F(BridgeRoadTest, DiskWritesAndReadsComeBackByteExactThroughTheDaemon) {
    vanetest::LogCapture log(kLevels);
    const uint64_t diskSize = 64 * MiB;
    const uint64_t total = 32 * MiB;
    const uint64_t chunk = 256 * KiB;
    const int writers = 4;
    ASSERT_EQ(0, controller.init(logDir, true));
    KextDevice *disk = controller.addDevice("road", diskSize, root.file("cache"), false, false);
    ASSERT_NE(nullptr, disk);
    const int id = disk->getDeviceId();
    // The disk's whole image file sits at the start of the cache volume: all
    // of it falls into the fixed-region cache.
    ASSERT_EQ(0, controller.initializeCache(id, 100 * 1024 * MiB, {{0, diskSize}}));
    const std::string bsd = bsdName(disk->getMediaName());
    ASSERT_FALSE(bsd.empty());

    Consumer consumer(controller);
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    std::atomic<int> ioErrors{0};
    // Each writer writes 8 MiB at its own base, t times 16 MiB (writer 3 at 48 MiB), in 32 chunks
    // of 256 KiB, so the regions never overlap.
    const uint64_t share = total / writers;
    for (int t = 0; t < writers; ++t) {
        threads.emplace_back([&, t] {
            auto &stack = macsim::kernel::StorageStack::instance();
            const uint64_t base = t * (diskSize / writers);
            // A different seed per writer makes data landing in another writer's region show up as
            // a mismatch.
            const std::string data = vanetest::pattern(share, 100 + t);
            for (uint64_t at = 0; at < share; at += chunk) {
                if (stack.write(bsd, base + at, data.data() + at, chunk) != kIOReturnSuccess) {
                    ++ioErrors;
                }
            }
            std::vector<char> back(chunk);
            for (uint64_t at = 0; at < share; at += chunk) {
                if (stack.read(bsd, base + at, back.data(), chunk) != kIOReturnSuccess) {
                    ++ioErrors;
                } else if (std::memcmp(back.data(), data.data() + at, chunk) != 0) {
                    ++mismatches;
                }
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    // Every read returned before its thread joined, so stopping now loses no request.
    consumer.stop();
    EXPECT_EQ(0, ioErrors.load());
    EXPECT_EQ(0, mismatches.load());
    EXPECT_EQ(0, consumer.failures.load());
    EXPECT_EQ(0, consumer.misses.load());
    // 32 MiB in 256 KiB chunks is 128 writes, one request per chunk; reads are only required to
    // have happened.
    EXPECT_EQ(int(total / chunk), consumer.writes.load());
    EXPECT_GT(consumer.reads.load(), 0);

    // The request poller runs beside the pops, without the controller's lock.
    const std::string requestLog = logDir + "/log/kernel_request_logger.txt";
    struct stat st = {};
    EXPECT_TRUE(
        vanetest::waitUntil([&] { return ::stat(requestLog.c_str(), &st) == 0 && st.st_size > 0; },
                            std::chrono::seconds(10)));

    EXPECT_EQ(0, controller.close());
    EXPECT_EQ(0, main->deviceCount());
    EXPECT_EQ(0u, kernel->openConnections());
    EXPECT_EQ(0u, macsim::iokit::openHandles());
    // Records still queued in the kernel at close are not drained.
    ASSERT_EQ(0, ::stat(requestLog.c_str(), &st));
    // Request log records are 32 bytes each, at most one per served request.
    EXPECT_EQ(0, st.st_size % 32);
    EXPECT_GT(st.st_size, 0);
    EXPECT_LE(st.st_size, 32 * (consumer.writes.load() + consumer.reads.load()));
    EXPECT_EQ(0, ::stat((logDir + "/log/kernel_logger.txt").c_str(), &st));
}

} // namespace

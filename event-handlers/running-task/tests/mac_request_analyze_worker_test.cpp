#include "driver/tests/driver_fixture.h"
#include "event-handlers/running-task/mac_io_call_worker.h"
#include "event-handlers/running-task/mac_request_analyze_worker.h"
#include "event-handlers/running-task/tests/image_pipeline_support.h"
#include "macsim/kernel/storage_stack.h"
#include "testing/support/byte_pattern.h"
#include "testing/support/log_capture.h"
#include "testing/support/wait.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

namespace {

using namespace pipelinetest;

const char *const kLevels = "running_task_backup=6\ndefault_component=6\n";

struct Expected {
    uint32_t type;
    int32_t sequence;
    uint64_t offset;
    uint64_t length;
};

std::vector<Expected> shapeOf(const RWRequest &request) {
    std::vector<Expected> out;
    for (const MergedRequest &m : request.merged) {
        out.push_back({m.type, m.sequence, m.offset, m.length});
    }
    return out;
}

bool operator==(const Expected &a, const Expected &b) {
    return a.type == b.type && a.sequence == b.sequence && a.offset == b.offset &&
           a.length == b.length;
}

std::ostream &operator<<(std::ostream &out, const Expected &e) {
    return out << (e.type == RequestType::kWrite ? "W" : "R") << "(seq " << e.sequence << ", "
               << e.offset << "+" << e.length << ")";
}

constexpr uint32_t W = RequestType::kWrite;
constexpr uint32_t R = RequestType::kRead;

class AnalyzeTest : public KextDiskTest {
protected:
    void SetUp() override {
        KextDiskTest::SetUp();
        a = addDisk("image-a", 64 * MiB);
        b = addDisk("image-b", 64 * MiB);
        ASSERT_GT(a, 0);
        ASSERT_GT(b, 0);
    }
    int a = -1;
    int b = -1;
};

// Batches of one worker each: which runs merge, in which order they pass on,
// and how they are numbered.
TEST_F(AnalyzeTest, BatchesBecomeMergedRequestsNumberedPerDevice) {
    // What the local cache holds before the batch: 2 MiB at 8 MiB of disk a.
    const std::string held = vanetest::pattern(2 * MiB, 7);
    ASSERT_EQ(0, bridge->writeContent(a, 0, 8 * MiB, held.size(), held.data()));
    const uint32_t A = uint32_t(a), B = uint32_t(b);
    const std::string k4(4 * KiB, 'x'), k8(8 * KiB, 'y');
    struct Case {
        const char *name;
        std::function<void(BatchBuilder &)> batch;
        std::vector<Expected> expected;
    };
    const std::vector<Case> cases = {
        {"three contiguous writes",
         [&](BatchBuilder &in) { in.write(A, 0, k4).write(A, 4096, k8).write(A, 12288, k4); },
         {{W, 0, 0, 16384}}},
        {"a missed read between writes",
         [&](BatchBuilder &in) {
             in.write(A, 0, k4).write(A, 4096, k8).read(A, 20 * MiB, 4096).write(A, 12288, k4);
         },
         {{W, 0, 0, 12288}, {R, 1, 20 * MiB, 4096}, {W, 2, 12288, 4096}}},
        {"a read the cache answers between writes",
         [&](BatchBuilder &in) {
             in.write(A, 0, k4).write(A, 4096, k8).read(A, 8 * MiB, 4096).write(A, 12288, k4);
         },
         {{W, 0, 0, 12288}, {W, 2, 12288, 4096}}},
        {"contiguous writes of two devices",
         [&](BatchBuilder &in) { in.write(A, 0, k4).write(B, 4096, k4); },
         {{W, 0, 0, 4096}, {W, 0, 4096, 4096}}},
        {"overlapping and gapped writes",
         [&](BatchBuilder &in) { in.write(A, 0, k8).write(A, 4096, k4).write(A, 12288, k4); },
         {{W, 0, 0, 8192}, {W, 1, 4096, 4096}, {W, 2, 12288, 4096}}},
        {"contiguous reads",
         [&](BatchBuilder &in) { in.read(A, 20 * MiB, 4096).read(A, 20 * MiB + 4096, 4096); },
         {{R, 0, 20 * MiB, 4096}, {R, 1, 20 * MiB + 4096, 4096}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MacRequestAnalyzeWorker worker(nullptr);
        BatchBuilder in;
        c.batch(in);
        RWRequest *request = in.take();
        ASSERT_EQ(0, worker.analyzeRequests(request));
        ASSERT_EQ(0, worker.mergeRequests(request));
        EXPECT_EQ(shapeOf(*request), c.expected);
        RWRequest::destroy(request);
    }

    // The merged write carries the runs' data in order.
    MacRequestAnalyzeWorker worker(nullptr);
    BatchBuilder in;
    const std::string x = vanetest::pattern(4096, 1), y = vanetest::pattern(8192, 2),
                      z = vanetest::pattern(4096, 3);
    in.write(A, 0, x).write(A, 4096, y).write(A, 12288, z);
    RWRequest *request = in.take();
    ASSERT_EQ(0, worker.analyzeRequests(request));
    ASSERT_EQ(0, worker.mergeRequests(request));
    ASSERT_EQ(1u, request->merged.size());
    EXPECT_TRUE(std::string(request->merged[0].data, 16384) == x + y + z);
    RWRequest::destroy(request);
}

TEST_F(AnalyzeTest, SequenceNumbersRunOnAcrossBatchesAndApartPerDevice) {
    MacRequestAnalyzeWorker worker(nullptr);
    const uint32_t A = uint32_t(a), B = uint32_t(b);
    const std::string k4(4096, 'q');
    std::vector<std::vector<int32_t>> sequences;
    for (int round = 0; round < 3; ++round) {
        BatchBuilder in;
        in.write(A, 0, k4).read(A, 30 * MiB, 4096).write(B, 0, k4);
        RWRequest *request = in.take();
        ASSERT_EQ(0, worker.analyzeRequests(request));
        ASSERT_EQ(0, worker.mergeRequests(request));
        // Stored in the cache: a counter that restarted would be refused.
        ASSERT_EQ(0, worker.cacheMergeRequests(request));
        std::vector<int32_t> got;
        for (const MergedRequest &m : request->merged) {
            got.push_back(m.sequence);
        }
        sequences.push_back(got);
        RWRequest::destroy(request);
    }
    EXPECT_EQ(sequences, (std::vector<std::vector<int32_t>>{{0, 1, 0}, {2, 3, 1}, {4, 5, 2}}));
}

// Writes and reads of one disk that the kernel queued into one batch, served
// by the analysing stage and, for what the local cache lacks, by a stand-in
// of the server's stage that keeps the image in the order it is handed
// requests. Every read must see each write queued before it, whether the
// local cache or the server answers it.
class RequestOrderTest : public KextDiskTest {
protected:
    static constexpr uint64_t kBlock = 4 * KiB;
    static constexpr uint64_t kDiskSize = 32 * MiB;

    // One request of the batch, in blocks from the case's base.
    struct Op {
        char kind; // 'W' or 'R'
        uint64_t block;
        uint64_t blocks;
        char fill; // a write's bytes
    };

    // A fresh disk whose local cache holds `old` at `base`: in the
    // fixed-region cache (written there) or, past it, in the cache of what
    // came from the server.
    void prepare(const std::string &name, uint64_t base, const std::string &old) {
        id = addDisk(name, kDiskSize);
        ASSERT_GT(id, 0);
        bsd = bsdName(media[name]);
        ASSERT_FALSE(bsd.empty());
        disk = main->findDeviceByDeviceId(id);
        ASSERT_NE(disk, nullptr);
        server.assign(kDiskSize, '\0');
        server.replace(base, old.size(), old);
        if (base < 16 * MiB) {
            ASSERT_EQ(0, bridge->writeContent(id, 0, base, old.size(), old.data()));
        } else {
            ASSERT_EQ(0, bridge->updateContent(id, 0, base, old.size(), old.data()));
        }
        worker = std::make_unique<MacRequestAnalyzeWorker>(nullptr);
    }

    std::future<std::string> startRead(uint64_t offset, uint64_t length) {
        const std::string medium = bsd;
        return std::async(std::launch::async, [medium, offset, length] {
            std::string data(length, '\xEE');
            if (macsim::kernel::StorageStack::instance().read(medium, offset, &data[0], length) !=
                kIOReturnSuccess) {
                return std::string("read failed");
            }
            return data;
        });
    }

    // Pops one batch and serves it as the pipeline does; the number of its
    // records, 0 when the queue was empty.
    size_t serveBatch() {
        char *batch = nullptr;
        uint64_t length = 0;
        const int popped = bridge->popRequests(&batch, &length);
        EXPECT_GE(popped, 0);
        if (popped != 1) {
            return 0;
        }
        auto *request = new RWRequest;
        request->batch = batch;
        request->batch_length = length;
        EXPECT_EQ(0, worker->analyzeRequests(request));
        EXPECT_EQ(0, worker->mergeRequests(request));
        EXPECT_EQ(0, worker->cacheMergeRequests(request));
        for (const MergedRequest &m : request->merged) {
            if (m.type == RequestType::kWrite) {
                server.replace(m.offset, m.length, m.data, m.length);
                continue;
            }
            const uint64_t fetched =
                m.length >= MiB ? m.length : std::min(MiB, kDiskSize - m.offset);
            std::string answer(kReadResponseHeader, '\0');
            answer += server.substr(m.offset, fetched);
            EXPECT_EQ(0, bridge->updateContent(id, uint64_t(int64_t(m.sequence)), m.offset, fetched,
                                               answer.data() + kReadResponseHeader));
            fillReadResponseHeader(&answer[0], m.device_id, m.offset, fetched);
            EXPECT_EQ(0, bridge->setReadResponse(id, &answer[0], answer.size()));
        }
        const size_t records = request->requests.size();
        RWRequest::destroy(request);
        return records;
    }

public:
    // Serves the disk until the read has ended.
    std::string finish(std::future<std::string> &pending) {
        while (pending.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
            serveBatch();
        }
        return pending.get();
    }

    std::string read(uint64_t offset, uint64_t length) {
        std::future<std::string> pending = startRead(offset, length);
        return finish(pending);
    }

protected:
    int id = -1;
    std::string bsd;
    com_norvane_halcyra_blockdevice_v2 *disk = nullptr;
    std::unique_ptr<MacRequestAnalyzeWorker> worker;
    // The server's copy of the image.
    std::string server;
};

TEST_F(RequestOrderTest, ReadsSeeEveryWriteQueuedBeforeThemInTheSameBatch) {
    struct Case {
        const char *name;
        std::vector<Op> ops;
    };
    // The kernel queues three requests of a disk at most, so each case
    // fills one batch.
    const std::vector<Case> cases = {
        {"a block written, then read", {{'W', 0, 1, 'N'}, {'R', 0, 1, 0}}},
        {"a read over a written block and its neighbours", {{'W', 1, 1, 'N'}, {'R', 0, 3, 0}}},
        {"a read of a block beside a written one", {{'W', 1, 1, 'N'}, {'R', 0, 1, 0}}},
        {"overlapping writes, then a read of both",
         {{'W', 0, 2, 'A'}, {'W', 1, 2, 'B'}, {'R', 0, 3, 0}}},
        {"a run of writes, then a read inside it",
         {{'W', 0, 1, 'A'}, {'W', 1, 1, 'B'}, {'R', 1, 1, 0}}},
        {"a block written, read, written again",
         {{'W', 0, 1, 'A'}, {'R', 0, 1, 0}, {'W', 0, 1, 'B'}}},
        {"read, write, read of one block", {{'R', 0, 1, 0}, {'W', 0, 1, 'N'}, {'R', 0, 2, 0}}},
        {"a write between reads of its neighbours",
         {{'R', 2, 1, 0}, {'W', 1, 2, 'N'}, {'R', 0, 2, 0}}},
        {"writes before and after a read, inside what its answer reaches",
         {{'W', 100, 1, 'N'}, {'R', 0, 1, 0}, {'W', 200, 1, 'M'}}},
    };
    struct Place {
        const char *name;
        uint64_t base;
    };
    const Place places[] = {{"fixed-region cache", 4 * MiB}, {"cache of fetched ranges", 20 * MiB}};
    int number = 0;
    for (const Place &place : places) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + " in the " + place.name);
            const std::string old = vanetest::pattern(2 * MiB, ++number);
            prepare("order-" + std::to_string(number), place.base, old);
            ASSERT_FALSE(HasFatalFailure());
            // What the disk must hold from the base on.
            std::string expected = old;

            // Queued one by one, so that the batch keeps this order.
            std::vector<std::pair<Op, std::future<std::string>>> reads;
            // A case that stops early still answers its reads.
            struct Drain {
                RequestOrderTest *test;
                std::vector<std::pair<Op, std::future<std::string>>> &reads;
                ~Drain() {
                    for (auto &entry : reads) {
                        if (entry.second.valid()) {
                            test->finish(entry.second);
                        }
                    }
                }
            } drain{this, reads};
            int queued = 0;
            for (const Op &op : c.ops) {
                const uint64_t at = place.base + op.block * kBlock;
                const uint64_t length = op.blocks * kBlock;
                if (op.kind == 'W') {
                    const std::string data(length, op.fill);
                    ASSERT_EQ(kIOReturnSuccess, macsim::kernel::StorageStack::instance().write(
                                                    bsd, at, data.data(), length));
                    expected.replace(at - place.base, length, data);
                } else {
                    reads.emplace_back(op, startRead(at, length));
                }
                ++queued;
                ASSERT_TRUE(vanetest::waitUntil([&] {
                    return BlockDeviceProbe::queued(disk) == queued;
                })) << BlockDeviceProbe::queued(disk)
                    << " queued of " << queued;
            }
            EXPECT_EQ(c.ops.size(), serveBatch()) << "one batch holds the case";
            // The kernel lays the writes queued after a read over its answer,
            // so each read ends with the batch's last bytes.
            for (auto &entry : reads) {
                const uint64_t at = place.base + entry.first.block * kBlock;
                const uint64_t length = entry.first.blocks * kBlock;
                EXPECT_TRUE(finish(entry.second) == expected.substr(at - place.base, length))
                    << "the read of block " << entry.first.block << " is stale";
            }
            // What the disk serves later, also from the read-ahead the
            // kernel kept, holds every write.
            EXPECT_TRUE(read(place.base, 256 * kBlock) == expected.substr(0, 256 * kBlock))
                << "the disk serves stale bytes later";
        }
    }
}

TEST(ReadAnswerWindow, AnswersReachAheadAndStopAtTheImageEnd) {
    const uint64_t S = 10 * 1024 * MiB;
    struct Case {
        uint64_t offset, length, size, max, min;
    };
    const Case cases[] = {
        {0, 4096, S, 2 * MiB, MiB},
        {S - 10240, 4096, S, 10240, 10240},
        {S - MiB - 4096, 4096, S, MiB + 4096, MiB},
        {0, MiB + MiB / 2, S, 2 * MiB, MiB + MiB / 2},
        {S - MiB - MiB / 2, MiB + MiB / 2, S, MiB + MiB / 2, MiB + MiB / 2},
        {0, 3 * MiB, S, 3 * MiB, 3 * MiB},
        {0, 4096, 2 * MiB, 2 * MiB, MiB},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
        const ReadAnswerWindow window = readAnswerWindow(c.offset, c.length, c.size);
        EXPECT_EQ(c.max, window.max);
        EXPECT_EQ(c.min, window.min);
    }
}

TEST_F(AnalyzeTest, CacheAnswersStartAtTheReadAndReachAhead) {
    MacRequestAnalyzeWorker worker(nullptr);
    const std::string data = vanetest::pattern(2 * MiB, 4);
    ASSERT_EQ(0, bridge->writeContent(a, 0, 4 * MiB, data.size(), data.data()));
    journal->clear();
    BatchBuilder in;
    in.read(uint32_t(a), 4 * MiB, 4096);
    RWRequest *request = in.take();
    ASSERT_EQ(0, worker.analyzeRequests(request));
    ASSERT_EQ(0, worker.mergeRequests(request));
    EXPECT_TRUE(request->merged.empty());
    const auto sent = answers();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(uint32_t(a), sent[0].device);
    EXPECT_EQ(4 * MiB, sent[0].offset);
    // The header states what the cache gave: more than the kernel asked for.
    EXPECT_EQ(2 * MiB, sent[0].length);
    EXPECT_EQ(2 * MiB + 20, sent[0].size);
    const auto calls = journal->calls({FunctionIndexSetReadResponse});
    EXPECT_EQ(0, std::memcmp(calls[0].in.data() + 20, data.data(), calls[0].in.size() - 20));
    RWRequest::destroy(request);
}

TEST_F(AnalyzeTest, BatchShapes) {
    MacRequestAnalyzeWorker worker(nullptr);
    const uint32_t A = uint32_t(a);
    // One write larger than 4 MiB arrives alone in a buffer of its size.
    {
        BatchBuilder in;
        in.write(A, 0, std::string(5 * MiB, 'w'));
        RWRequest *request = in.take(0);
        ASSERT_EQ(0, worker.analyzeRequests(request));
        ASSERT_EQ(1u, request->requests.size());
        EXPECT_EQ(5 * MiB, request->requests[0].length);
        RWRequest::destroy(request);
    }
    // A write reaching past the buffer the pop reported, and a cut header.
    {
        BatchBuilder in;
        in.write(A, 0, std::string(4096, 'w'));
        RWRequest *request = in.take(0);
        request->batch_length -= 1;
        EXPECT_EQ(-1, worker.analyzeRequests(request));
        RWRequest::destroy(request);
    }
    {
        BatchBuilder in;
        in.read(A, 0, 4096);
        RWRequest *request = in.take(0);
        request->batch_length = 20;
        EXPECT_EQ(-1, worker.analyzeRequests(request));
        RWRequest::destroy(request);
    }
    // Zero padding after the last record is the end.
    {
        BatchBuilder in;
        in.read(A, 0, 4096).read(A, 8192, 4096);
        RWRequest *request = in.take(in.bytes.size() + 10);
        ASSERT_EQ(0, worker.analyzeRequests(request));
        EXPECT_EQ(2u, request->requests.size());
        RWRequest::destroy(request);
    }
}

// A batch cut to what its records use parses into the same records with the
// same bytes, whatever comes last; a batch whose records do not end cleanly
// is left whole for the parser to refuse.
TEST(TrimmedBatch, KeepsEveryRecordAndItsBytes) {
    const std::string first = vanetest::pattern(5000, 1), last = vanetest::pattern(4099, 2),
                      large = vanetest::pattern(5 * MiB, 3);
    struct Case {
        const char *name;
        std::function<void(BatchBuilder &)> records;
        // Zero bytes after the records in the buffer the pop hands over; -1
        // cuts the last record's final byte off instead.
        int64_t padding;
        int parsed;
    };
    const std::vector<Case> cases = {
        {"a write last, long padding",
         [&](BatchBuilder &in) { in.write(1, 0, first).read(1, 8192, 4096).write(1, 65536, last); },
         3 * MiB, 0},
        {"a read last, long padding",
         [&](BatchBuilder &in) { in.write(1, 0, first).read(2, 8192, 4096); }, 3 * MiB, 0},
        {"padding shorter than a header",
         [&](BatchBuilder &in) { in.write(1, 0, first).write(1, 5000, last); }, 10, 0},
        {"no padding", [&](BatchBuilder &in) { in.read(1, 0, 4096).write(1, 0, last); }, 0, 0},
        {"one record larger than 4 MiB", [&](BatchBuilder &in) { in.write(1, 0, large); }, 0, 0},
        {"a write cut by the buffer's end",
         [&](BatchBuilder &in) { in.write(1, 0, first).write(1, 5000, last); }, -1, -1},
    };
    MacRequestAnalyzeWorker worker(nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BatchBuilder in;
        c.records(in);
        const uint64_t given = in.bytes.size() + c.padding;
        RWRequest *whole = in.take(given);
        RWRequest *cut = in.take(given);
        whole->batch_length = cut->batch_length = given;
        const BatchShape shape = trimBatch(*cut);
        EXPECT_EQ(cut->batch_length, c.parsed == 0 ? in.bytes.size() : given);
        ASSERT_EQ(c.parsed, worker.analyzeRequests(whole));
        ASSERT_EQ(c.parsed, worker.analyzeRequests(cut));
        if (c.parsed == 0) {
            ASSERT_EQ(whole->requests.size(), cut->requests.size());
            EXPECT_EQ(shape.records, cut->requests.size());
            EXPECT_EQ(mergedFootprint(shape), mergedFootprint(*cut));
            for (size_t i = 0; i < cut->requests.size(); ++i) {
                const Request &a = whole->requests[i], &b = cut->requests[i];
                EXPECT_EQ(a.device_id, b.device_id);
                EXPECT_EQ(a.type, b.type);
                EXPECT_EQ(a.offset, b.offset);
                EXPECT_EQ(a.length, b.length);
                if (b.type == RequestType::kWrite) {
                    EXPECT_TRUE(std::string(a.data, a.length) == std::string(b.data, b.length));
                }
            }
            const Request &end = cut->requests.back();
            if (end.type == RequestType::kWrite) {
                EXPECT_EQ(end.data + end.length, cut->batch + cut->batch_length);
            }
        }
        RWRequest::destroy(whole);
        RWRequest::destroy(cut);
    }
}

// The two stages on a live disk: writes land in the cache in order, reads of
// written data come back from it, and the fetching stage ends only once the
// asr run has ended and the queue is drained.
TEST_F(AnalyzeTest, StagesServeTheDiskUntilAsrHasEndedAndTheQueueIsEmpty) {
    vanetest::LogCapture log(kLevels);
    FakeOwner owner;
    auto *fetch = new MacIOCallWorker(&owner);
    auto *analyze = new MacRequestAnalyzeWorker(&owner);
    auto *sink = new Sink;
    auto manager = std::make_unique<PipelineManager>();
    manager->pushWorker(fetch);
    manager->pushWorker(analyze);
    manager->pushWorker(sink);
    manager->setProcessingObjectMax(50);
    manager->process();

    const std::string bsd = bsdName(media["image-a"]);
    ASSERT_FALSE(bsd.empty());
    const std::string data = vanetest::pattern(4 * MiB, 9);
    auto &stack = macsim::kernel::StorageStack::instance();
    for (uint64_t at = 0; at < data.size(); at += 256 * KiB) {
        ASSERT_EQ(kIOReturnSuccess, stack.write(bsd, at, data.data() + at, 256 * KiB));
    }
    // Written data is in the cache once the stages have passed it on.
    ASSERT_TRUE(vanetest::waitUntil(
        [&] {
            uint64_t bytes = 0;
            for (const Sink::Seen &seen : sink->taken()) {
                bytes += seen.length;
            }
            return bytes == data.size();
        },
        std::chrono::seconds(20)));
    std::string back(4 * MiB, '\0');
    ASSERT_EQ(kIOReturnSuccess, stack.read(bsd, 0, &back[0], back.size()));
    EXPECT_TRUE(back == data);

    // asr still running: an empty queue is polled, not taken for the end.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(manager->isFinished());
    owner.backupStatus = 3;
    ASSERT_TRUE(
        vanetest::waitUntil([&] { return manager->isFinished(); }, std::chrono::seconds(20)));
    uint64_t written = 0;
    int32_t last = -1;
    for (const Sink::Seen &seen : sink->taken()) {
        EXPECT_EQ(W, seen.type) << "every read was answered from the cache";
        EXPECT_TRUE(seen.data == data.substr(seen.offset, seen.length));
        EXPECT_GT(seen.sequence, last);
        last = seen.sequence;
        written += seen.length;
    }
    EXPECT_EQ(data.size(), written);
    EXPECT_EQ(PIPELINE_STATUS_RUNNING, owner.getPipelineStatus());
    manager.reset();
    delete fetch;
    delete analyze;
    delete sink;
    EXPECT_NE(log.text().find("MacIOCallWorker: stop"), std::string::npos);
    EXPECT_NE(log.text().find("MacRequestAnalyzeWorker: no more incoming object"),
              std::string::npos);
}

// Failures of the analysing stage end the pipeline as an error; those of
// the local cache also record the cache as the reason.
TEST_F(AnalyzeTest, FailuresStopThePipelineWithStatusAndReason) {
    const uint32_t A = uint32_t(a);
    struct Case {
        const char *name;
        std::function<RWRequest *()> object;
        int reason;
        const char *logged;
    };
    const std::vector<Case> cases = {
        {"a write past the batch's end",
         [&] {
             BatchBuilder in;
             in.write(A, 0, std::string(4096, 'c'));
             RWRequest *request = in.take(0);
             request->batch_length = 4000;
             return request;
         },
         ERROR_REASON_NONE, "runs past the batch"},
        {"a write the cache refuses",
         [&] {
             BatchBuilder in;
             in.write(A + 40, 0, std::string(4096, 'c'));
             return in.take();
         },
         ERROR_REASON_PIPELINE, "Cache Merge Requests failed"},
        {"a write the cache refuses, ahead of a read",
         [&] {
             BatchBuilder in;
             in.write(A + 40, 0, std::string(4096, 'c')).read(A, 0, 4096);
             return in.take();
         },
         ERROR_REASON_PIPELINE, "update cache with write request failed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vanetest::LogCapture log(kLevels);
        FakeOwner owner;
        auto *feeder = new Feeder({c.object()});
        auto *analyze = new MacRequestAnalyzeWorker(&owner);
        auto *sink = new Sink;
        auto manager = std::make_unique<PipelineManager>();
        manager->pushWorker(feeder);
        manager->pushWorker(analyze);
        manager->pushWorker(sink);
        manager->process();
        ASSERT_TRUE(
            vanetest::waitUntil([&] { return manager->isFinished(); }, std::chrono::seconds(20)));
        EXPECT_EQ(PIPELINE_STATUS_ERROR, owner.getPipelineStatus());
        EXPECT_EQ(c.reason, owner.reason());
        EXPECT_TRUE(sink->taken().empty());
        EXPECT_NE(log.text().find(c.logged), std::string::npos);
        manager.reset();
        delete feeder;
        delete analyze;
        delete sink;
    }
}

} // namespace

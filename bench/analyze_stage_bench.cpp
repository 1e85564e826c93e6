// The analysing stage of the image pipeline takes 4 MiB batches of the kernel
// extension's queued requests apart, joins contiguous writes and stores them
// in the image's local cache. Its reference is memcpy of the batch's write
// bytes: the stage cannot do less than copy them once. The batches hold 4 KiB
// writes, either one sequential run (everything joins) or at random places
// (nothing does). The stage runs as the daemon runs it, on a virtual disk of
// the kernel extension loaded into this process's kernel stand-in, with the
// disk's local cache in a temporary folder. It is timed without the cache
// store (parse and merge alone), with writes where the cache holds nothing
// (the store only looks them up) and with writes inside the region the cache
// keeps a copy of (the store writes them into its file).

#include "event-handlers/running-task/mac_request_analyze_worker.h"
#include "event-handlers/running-task/tests/image_pipeline_support.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr size_t kBatch = 4 * 1024 * 1024;
constexpr size_t kRecordHeader = 28;
constexpr size_t kWrite = 4096;
constexpr uint32_t kWriteType = 1;
constexpr uint64_t kImage = 64ull << 30;
// The start of the image whose copy the disk's cache keeps (see addDisk).
constexpr uint64_t kCachedRegion = 16ull << 20;

void put(std::vector<char> &batch, size_t at, const void *value, size_t size) {
    std::memcpy(batch.data() + at, value, size);
}

// A zero-filled 4 MiB batch of as many 4 KiB write records of `device` as
// fit, in the kernel extension's packed little-endian layout; the bytes after
// the last record read as device 0, the end mark. The writes lie in
// [start, start + span).
std::vector<char> writeBatch(uint32_t device, bool sequential, uint64_t start, uint64_t span,
                             size_t &records) {
    std::vector<char> batch(kBatch, '\0');
    std::mt19937_64 rng(sequential ? 1 : 2);
    records = 0;
    uint64_t offset = start;
    for (size_t at = 0; at + kRecordHeader + kWrite <= kBatch; at += kRecordHeader + kWrite) {
        const auto id = static_cast<uint32_t>(records);
        const uint64_t length = kWrite;
        if (!sequential) {
            offset = start + (rng() % (span / kWrite)) * kWrite;
        }
        put(batch, at, &device, 4);
        put(batch, at + 4, &id, 4);
        put(batch, at + 8, &kWriteType, 4);
        put(batch, at + 12, &offset, 8);
        put(batch, at + 20, &length, 8);
        std::memset(batch.data() + at + kRecordHeader, static_cast<int>(records & 0xFF), kWrite);
        offset += kWrite;
        ++records;
    }
    return batch;
}

// The kernel extension and the daemon's bridge to it, with one virtual disk
// of an image's size whose cache lives in a temporary folder: the fixture of
// the stage's own tests, set up once for the whole run.
class StageRig : public pipelinetest::KextDiskTest {
public:
    bool open() {
        SetUp();
        if (HasFailure() || bridge == nullptr) {
            return false;
        }
        device = addDisk("bench", kImage);
        return device > 0;
    }
    void close() { TearDown(); }
    void TestBody() override {}

    int device = -1;
};

StageRig *g_rig = nullptr;

void BM_MemcpyOfTheWrites(benchmark::State &state) {
    size_t records = 0;
    const std::vector<char> batch = writeBatch(
        static_cast<uint32_t>(g_rig->device), state.range(0) == 0, 1ull << 30, kImage / 2, records);
    std::vector<char> copy(records * kWrite);
    for (auto _ : state) {
        for (size_t i = 0; i < records; ++i) {
            std::memcpy(copy.data() + i * kWrite,
                        batch.data() + i * (kRecordHeader + kWrite) + kRecordHeader, kWrite);
        }
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * records * kWrite));
    state.SetLabel(state.range(0) == 0 ? "sequential" : "random");
}
BENCHMARK(BM_MemcpyOfTheWrites)->ArgNames({"random"})->Arg(0)->Arg(1);

// Where the second argument sends the batch's writes.
enum Store { kNoStore = 0, kUncached = 1, kCached = 2 };

// The stage's work on one batch, as its run() does it: parse, merge, store in
// the cache (unless kNoStore), free the merged copies. The batch is the same
// each round, so the cache overwrites what the first round put.
void BM_AnalyzingStage(benchmark::State &state) {
    size_t records = 0;
    const auto where = static_cast<Store>(state.range(1));
    const bool cached = where == kCached;
    std::vector<char> batch =
        writeBatch(static_cast<uint32_t>(g_rig->device), state.range(0) == 0,
                   cached ? 0 : 1ull << 30, cached ? kCachedRegion : kImage / 2, records);
    const bool store = where != kNoStore;
    MacRequestAnalyzeWorker worker(nullptr);
    for (auto _ : state) {
        RWRequest request;
        request.batch = batch.data();
        request.batch_length = batch.size();
        if (worker.analyzeRequests(&request) != 0 || worker.mergeRequests(&request) != 0 ||
            (store && worker.cacheMergeRequests(&request) != 0)) {
            worker.clearMergeRequests(&request);
            state.SkipWithError("the stage refused the batch");
            break;
        }
        benchmark::DoNotOptimize(request.merged.data());
        worker.clearMergeRequests(&request);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * records * kWrite));
    static const char *const stores[] = {", parse+merge", ", parse+merge+store, uncached area",
                                         ", parse+merge+store, cached region"};
    state.SetLabel(std::string(state.range(0) == 0 ? "sequential" : "random") + stores[where]);
}
BENCHMARK(BM_AnalyzingStage)
    ->ArgNames({"random", "store"})
    ->ArgsProduct({{0, 1}, {kNoStore, kUncached, kCached}});

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    auto rig = std::make_unique<StageRig>();
    if (!rig->open()) {
        std::fprintf(stderr, "cannot load the kernel extension or add the virtual disk\n");
        return 1;
    }
    g_rig = rig.get();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    rig->close();
    return 0;
}

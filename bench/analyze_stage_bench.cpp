// The analysing stage of the image pipeline takes 4 MiB batches of the kernel
// extension's queued requests apart, joins contiguous writes and stores them
// in the image's local cache. Its reference is memcpy of the batch's write
// bytes: the stage cannot do less than copy them once. The batches hold 4 KiB
// writes, either one sequential run (everything joins) or at random places
// (nothing does).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr size_t kBatch = 4 * 1024 * 1024;
constexpr size_t kRecordHeader = 28;
constexpr size_t kWrite = 4096;
constexpr uint32_t kWriteType = 1;
constexpr uint64_t kImage = 64ull << 30;

void put(std::vector<char> &batch, size_t at, const void *value, size_t size) {
    std::memcpy(batch.data() + at, value, size);
}

// A zero-filled 4 MiB batch of as many 4 KiB write records as fit, in the
// kernel extension's packed little-endian layout; the bytes after the last
// record read as device 0, the end mark.
std::vector<char> writeBatch(bool sequential, size_t &records) {
    std::vector<char> batch(kBatch, '\0');
    std::mt19937_64 rng(sequential ? 1 : 2);
    records = 0;
    uint64_t offset = 1ull << 30;
    for (size_t at = 0; at + kRecordHeader + kWrite <= kBatch; at += kRecordHeader + kWrite) {
        const uint32_t device = 1;
        const auto id = static_cast<uint32_t>(records);
        const uint64_t length = kWrite;
        if (!sequential) {
            offset = (rng() % (kImage / kWrite)) * kWrite;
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

void BM_MemcpyOfTheWrites(benchmark::State &state) {
    size_t records = 0;
    const std::vector<char> batch = writeBatch(state.range(0) == 0, records);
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
BENCHMARK(BM_MemcpyOfTheWrites)->Arg(0)->Arg(1);

} // namespace

BENCHMARK_MAIN();

// The image stream beside its references, in one run: 1 GiB streamed to the
// server double's image store with compression off and on, LZ4 of the same
// bytes, a raw loopback pump of 2 MiB messages; and a 4 KiB hit of the read
// buffer beside a pread of 128 KiB with its CRC-32. The summary gives ratios.

#include "backup_buffer/read_buffer.h"
#include "backup_buffer/stream_helper.h"
#include "core/lib/crc32/crc32.h"
#include "core/lib/path/path.h"
#include "lib/connection/connection.h"
#include "lib/connection/protocol_client.h"
#include "lib/protocol/pstream.h"
#include "system-db/backup_context.h"
#include "testing/server/image_store.h"
#include "testing/server/server_double.h"
#include "testing/support/loopback.h"
#include "testing/support/temp_dir.h"

#include <benchmark/benchmark.h>
#include <lz4.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// kChunk and kMessage both divide the 64 MiB content evenly, so at(offset) plus either length
// never reads past its end; a 1 GiB stream is 256 chunks or 512 messages.
constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kStream = 1024 * kMiB;
constexpr uint64_t kChunk = 4 * kMiB;
constexpr uint64_t kMessage = 2 * kMiB;

// 64 MiB of content, half random and half text, used round and round.
const std::string &content() {
    // Built once, on the first call. Each even-numbered 64 KiB block holds shift-and-xor generated
    // bytes and each odd one repeats an eight-byte text, giving LZ4 a mix of incompressible and
    // highly compressible data.
    static const std::string bytes = [] {
        std::string out(64 * kMiB, '\0');
        uint64_t x = 0x9e3779b97f4a7c15ull;
        for (size_t i = 0; i < out.size(); i += 8) {
            if ((i / 65536) % 2 == 0) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                std::memcpy(&out[i], &x, 8);
            } else {
                std::memcpy(&out[i], "lorem ip", 8);
            }
        }
        return out;
    }();
    return bytes;
}

const char *at(uint64_t offset) {
    // Wraps offsets round the content, so offset 68 MiB reads from 4 MiB.
    return content().data() + offset % content().size();
}

void streamToDouble(benchmark::State &state, bool compress) {
    vanetest::TempDir dir;
    // The environment root points into the temporary directory, whose tmp and reserved folders are
    // created before any stream opens.
    vanetest::ScopedEnv root("HALCYRA_ROOT", dir.path());
    std::filesystem::create_directories(dir.file("tmp"));
    std::filesystem::create_directories(dir.file("Library/Norvane/Halcyra/Halcyra_Reserved"));
    // Builds the content before the timed loop so its generation is not measured.
    content();
    for (auto _ : state) {
        // Each iteration builds its own server double and connection.
        vanetest::ServerDouble server;
        ConnectionInfo info;
        info.server_ip = "127.0.0.1";
        info.server_port = server.port();
        Connection connection(info, ProxyInfo(), false, 1);
        PStream pstream;
        ProtocolClient client(pstream, connection);
        Connection::ChannelStat stat = connection.pop();
        if (client.PrepareChannelStat(stat) != 0) {
            state.SkipWithError("no link to the double");
            break;
        }
        BackupContext context;
        context.setProtocolClient(&client);
        context.setChannelStat(stat);
        {
            DedupEngine::API::StreamHelper stream;
            stream.open(
                &context, [] {}, compress, "bench.img", kStream, 2, 0, 1);
            for (uint64_t offset = 0; offset < kStream; offset += kChunk) {
                stream.write(offset, kChunk, at(offset));
            }
            stream.checkpoint(kStream, {}, false);
        }
        if (!server.imageStore().committed("bench.img") ||
            !server.imageStore().violations().empty()) {
            state.SkipWithError("the image did not arrive intact");
        }
        // The channel is marked expired and handed back to the connection it was popped from.
        stat.setExpired();
        connection.push(stat);
    }
    // An errored run is printed as failed by RatioReporter, so this count only feeds the figures
    // of successful runs.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStream));
}

void BM_StreamPlain(benchmark::State &state) {
    streamToDouble(state, false);
}

void BM_StreamLz4(benchmark::State &state) {
    streamToDouble(state, true);
}

void BM_Lz4SameBytes(benchmark::State &state) {
    // LZ4_compressBound sizes the output for the worst case, so no compression fails for lack of
    // room.
    std::vector<char> out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(kMessage))));
    for (auto _ : state) {
        // 512 compressions of 2 MiB cover the same 1 GiB of bytes the streams send.
        for (uint64_t offset = 0; offset < kStream; offset += kMessage) {
            benchmark::DoNotOptimize(LZ4_compress_default(
                at(offset), out.data(), static_cast<int>(kMessage), static_cast<int>(out.size())));
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStream));
}

void BM_RawPump2MiB(benchmark::State &state) {
    content();
    for (auto _ : state) {
        vanetest::TcpPair pair;
        // The reader drains the server end until 1 GiB arrives or recv reports a close or an
        // error. It captures pair by reference, so the join must come before pair is destroyed.
        std::thread reader([&pair] {
            std::vector<char> sink(kMessage);
            uint64_t got = 0;
            while (got < kStream) {
                const ssize_t n = ::recv(pair.server, sink.data(), sink.size(), 0);
                if (n <= 0) {
                    break;
                }
                got += static_cast<uint64_t>(n);
            }
        });
        for (uint64_t offset = 0; offset < kStream; offset += kMessage) {
            vanetest::sendAll(pair.client, at(offset), kMessage);
        }
        reader.join();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStream));
}

void BM_ReadBufferHit4KiB(benchmark::State &state) {
    vanetest::TempDir dir;
    DedupEngine::ReadBuffer buffer(
        vanenvk::Path::createPath(dir.path()), "bench.img", 2, 0,
        [](uint64_t offset, char *out, size_t length) {
            std::memcpy(out, at(offset), length);
            return DedupEngine::ReadResult{
                length, {DedupEngine::DataRange{offset, length, DedupEngine::DATA_SRC_SERVER}}};
        });
    char block[4096];
    buffer.read(0, block, sizeof block); // fetched and cached
    uint64_t offset = 0;
    for (auto _ : state) {
        buffer.read(offset, block, sizeof block);
        benchmark::DoNotOptimize(block);
        // The offset walks in 4 KiB steps and wraps to 0 at READ_AHEAD_SIZE, so every timed read
        // lies within the first READ_AHEAD_SIZE bytes.
        offset = (offset + 4096) % DedupEngine::READ_AHEAD_SIZE;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 4096));
}

void BM_Pread128KiBCrc(benchmark::State &state) {
    vanetest::TempDir dir;
    const std::string path = dir.file("data");
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    // Only the first 1 MiB of content is written, and an open error or a short write skips the
    // benchmark.
    if (fd < 0 || ::pwrite(fd, at(0), kMiB, 0) != static_cast<ssize_t>(kMiB)) {
        state.SkipWithError("cannot write the data file");
        return;
    }
    std::vector<char> block(128 * 1024);
    uint64_t offset = 0;
    for (auto _ : state) {
        if (::pread(fd, block.data(), block.size(), static_cast<off_t>(offset)) !=
            static_cast<ssize_t>(block.size())) {
            state.SkipWithError("short read");
            break;
        }
        benchmark::DoNotOptimize(crc32(0, block.data(), block.size()));
        // The offset cycles through eight 128 KiB blocks: 0, 128 KiB, and so on up to 896 KiB,
        // then back to 0.
        offset = (offset + block.size()) % kMiB;
    }
    ::close(fd);
    // One item per pread-and-CRC pair, alongside the byte count.
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block.size()));
}

// Prints each run and the ratios of each measurement to its reference.
class RatioReporter : public benchmark::BenchmarkReporter {
public:
    bool ReportContext(const Context &context) override {
        // Returning true lets the runs go ahead.
        std::printf("%d cpus at %.0f MHz\n", context.cpu_info.num_cpus,
                    context.cpu_info.cycles_per_second / 1e6);
        return true;
    }
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            const std::string name = run.run_name.function_name;
            if (run.error_occurred) {
                std::printf("%-22s failed: %s\n", name.c_str(), run.error_message.c_str());
                continue;
            }
            // bytes_per_second is the counter that SetBytesProcessed produces, and every benchmark
            // here sets it on the runs that reach this line.
            const double rate = run.counters.at("bytes_per_second").value;
            // Seconds per iteration, converted to nanoseconds: 1.5 s over 3 iterations gives
            // 500000000 ns.
            const double perOp =
                run.real_accumulated_time / static_cast<double>(run.iterations) * 1e9;
            // Keyed by function name, so a later run of the same benchmark replaces an earlier
            // one.
            m_rate[name] = rate;
            m_time[name] = perOp;
            std::printf("%-22s %10.1f MB/s  %12.0f ns per operation\n", name.c_str(), rate / 1e6,
                        perOp);
        }
    }
    void Finalize() override {
        std::printf("\nratios\n");
        // Rates are compared as measured over reference, so 900 MB/s streamed against a 3000 MB/s
        // pump prints 0.300.
        ratio("stream 1 GiB plain / raw 2 MiB pump", m_rate, "BM_StreamPlain", "BM_RawPump2MiB");
        ratio("stream 1 GiB LZ4 / raw 2 MiB pump", m_rate, "BM_StreamLz4", "BM_RawPump2MiB");
        ratio("stream 1 GiB LZ4 / LZ4 alone", m_rate, "BM_StreamLz4", "BM_Lz4SameBytes");
        ratio("stream LZ4 / stream plain", m_rate, "BM_StreamLz4", "BM_StreamPlain");
        ratio("time: 4 KiB hit / pread 128 KiB + CRC-32", m_time, "BM_ReadBufferHit4KiB",
              "BM_Pread128KiBCrc");
    }

private:
    static void ratio(const char *text, std::map<std::string, double> &values,
                      const std::string &measured, const std::string &reference) {
        // operator[] inserts 0 for a benchmark that never reported, which then falls to the n/a
        // branch.
        const double a = values[measured];
        const double b = values[reference];
        if (a > 0 && b > 0) {
            std::printf("  %-44s %8.3f\n", text, a / b);
        } else {
            std::printf("  %-44s      n/a\n", text);
        }
    }
    std::map<std::string, double> m_rate;
    std::map<std::string, double> m_time;
};

} // namespace

// Real time counts wall-clock time, which includes work done on other threads such as the pump's
// reader. The 1 GiB streams run a fixed single iteration, the two rate references three, and the
// last two let the library pick the count.
BENCHMARK(BM_RawPump2MiB)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Lz4SameBytes)->UseRealTime()->Iterations(3);
BENCHMARK(BM_StreamPlain)->UseRealTime()->Iterations(1);
BENCHMARK(BM_StreamLz4)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ReadBufferHit4KiB)->UseRealTime();
BENCHMARK(BM_Pread128KiBCrc)->UseRealTime();

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    // Flags the library did not consume end the program with status 1 before any benchmark runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

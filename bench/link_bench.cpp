// Throughput of the link and the wire codec, each beside a reference measured in
// the same run: the channel against a raw socket pump and the negotiated cipher
// on one core, small messages plain against TLS, the codec against memcpy. The
// summary at the end gives ratios; the rates only say what they were taken of.

#include "lib/channel/channel.h"
#include "lib/protocol/pobject.h"
#include "lib/protocol/pstream.h"
#include "testing/support/loopback.h"
#include "testing/support/test_certificates.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <linux/tcp.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <ctime>
#include <unistd.h>
#include <vector>

namespace {

// One bulk step moves 1 MiB: each feeder step sends it and each timed iteration reads it.
constexpr unsigned long kBulk = 1024 * 1024;
constexpr int kWireSample = 200;

// ---- set-up shared by the link benchmarks ----

struct Pki {
    // The test PKI is made in a fresh temp directory, and the Channel's process-wide certificate,
    // key and CA paths are pointed at it for later TLS upgrades.
    Pki() : dir(makeDir()), pki(dir, "bench", {"bench.local", {}, {"127.0.0.1"}, false}) {
        Channel::SetCERTPath(pki.certFile);
        Channel::SetPriKeyPath(pki.keyFile);
        Channel::SetVerifyCAPath(pki.caFile);
    }
    // The three files go first, because rmdir removes only an empty directory.
    ~Pki() {
        std::remove(pki.certFile.c_str());
        std::remove(pki.keyFile.c_str());
        std::remove(pki.caFile.c_str());
        ::rmdir(dir.c_str());
    }
    static std::string makeDir() {
        // mkdtemp replaces the XXXXXX in place; on failure it throws, so no Pki exists without its
        // directory.
        char pattern[] = "/tmp/vane-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        return pattern;
    }
    std::string dir;
    vanetest::TestPki pki;
};

// Built only by the first TLS pair, so runs that stay plain never create certificates.
Pki &pki() {
    static Pki instance;
    return instance;
}

// Two channels joined over TCP loopback: `near` is the one the benchmark thread
// uses, `far` the peer's; with `tls` both are upgraded.
struct ChannelPair {
    explicit ChannelPair(bool tls) {
        if (tls) {
            pki();
        }
        vanetest::Listener listener;
        // The server side accepts, opens and upgrades on its own thread while this thread connects
        // and upgrades as client, because both ends of the handshake must run at once.
        std::thread acceptor([&] {
            int fd = listener.accept();
            if (fd < 0 || far.Open(fd, true) != 0) {
                return;
            }
            if (tls) {
                farTls = far.ConvertToSSLChannel(true);
            }
        });
        int opened = near.Open("127.0.0.1", listener.port());
        int upgraded = 0;
        if (opened == 0 && tls) {
            near.SetSSLHostname("127.0.0.1");
            upgraded = near.ConvertToSSLChannel(false);
        }
        acceptor.join();
        // Any failure among the connect, the client upgrade or the server upgrade throws, and no
        // pair is built.
        if (opened != 0 || upgraded != 0 || farTls != 0) {
            throw std::runtime_error("cannot set up the channel pair");
        }
    }
    ~ChannelPair() {
        near.Close(true);
        far.Close(true);
    }
    // Returns -1 when GetSocket leaves the value unchanged.
    int nearFd() {
        int fd = -1;
        near.GetSocket(fd);
        return fd;
    }
    Channel near;
    Channel far;
    int farTls = 0;
};

// Process CPU time counts every thread, so both ends of a loopback pair are included.
double processCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// CPU time of both ends together (the process) per byte moved: what the link
// costs whatever else the machine is doing.
class CpuCost {
public:
    CpuCost() : m_start(processCpuSeconds()) {}
    // Process CPU since construction, in ns per byte moved: 0.5 s of CPU over 1073741824 bytes
    // gives about 0.466. No counter is set when nothing was moved.
    void report(benchmark::State &state, double bytes) {
        if (bytes > 0) {
            state.counters["cpu_ns_per_byte"] = (processCpuSeconds() - m_start) * 1e9 / bytes;
        }
    }

private:
    double m_start;
};

// Linux's TCP_INFO counts payload bytes received on the socket, which for TLS includes record
// overhead; a failed getsockopt gives 0.
unsigned long long bytesReceived(int fd) {
    tcp_info info{};
    socklen_t length = sizeof(info);
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
        return 0;
    }
    return info.tcpi_bytes_received;
}

// A peer thread that repeats `step` until it fails or the benchmark is over.
double threadCpuSeconds() {
    // Only the calling thread's CPU time, unlike processCpuSeconds.
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A peer thread that repeats `step` until it fails or stop() is called, counting the steps that
// succeed and its own CPU time.
class Feeder {
public:
    // The thread starts in the constructor; m_stop, m_steps and m_cpuSeconds are declared before
    // m_thread, so they are set up before it runs.
    explicit Feeder(std::function<bool()> step)
        : m_thread([this, step] {
              const double start = threadCpuSeconds();
              while (!m_stop.load() && step()) {
                  ++m_steps;
              }
              m_cpuSeconds = threadCpuSeconds() - start;
          }) {}
    // Call after the reading side has been closed, so a blocked step fails.
    void stop() {
        // The flag is seen only between steps, so a step blocked in I/O must fail for the join to
        // return.
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    // The joinable check makes a second stop(), such as this one after an explicit call, do
    // nothing.
    ~Feeder() { stop(); }
    // After stop(): the steps that succeeded and the thread's CPU time.
    unsigned long long steps() const { return m_steps; }
    double cpuSeconds() const { return m_cpuSeconds; }

private:
    std::atomic<bool> m_stop{false};
    unsigned long long m_steps = 0;
    double m_cpuSeconds = 0;
    std::thread m_thread;
};

// An empty name means the cipher has not been asked for yet.
std::string &cipherName() {
    static std::string name;
    return name;
}

// The suite that the channel's TLS link negotiates here, asked once.
const std::string &negotiatedCipher() {
    // The first call builds a TLS pair and reads the suite from the near end's SSL; later calls
    // return the cached name, or "unknown" if no cipher was reported.
    std::string &name = cipherName();
    if (name.empty()) {
        ChannelPair pair(true);
        const SSL_CIPHER *cipher = SSL_get_current_cipher(pair.near.GetSSL());
        name = cipher != nullptr ? SSL_CIPHER_get_name(cipher) : "unknown";
    }
    return name;
}

// ---- bulk transfer ----

void BM_RawSocketPump(benchmark::State &state) {
    // The reference link: a plain TCP loopback pair with no Channel in between.
    vanetest::Listener listener;
    int sender = -1;
    std::thread acceptor([&] { sender = listener.accept(); });
    int receiver = vanetest::connectTo(listener.port());
    acceptor.join();
    std::vector<char> out(kBulk, 'x');
    // Each step sends the whole 1 MiB, looping over partial sends; MSG_NOSIGNAL turns a closed
    // peer into an error rather than SIGPIPE, which ends the feeder.
    Feeder feeder([&] {
        size_t done = 0;
        while (done < out.size()) {
            ssize_t n = ::send(sender, out.data() + done, out.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    });
    std::vector<char> in(kBulk);
    CpuCost cost;
    for (auto _ : state) {
        // MSG_WAITALL blocks until the full 1 MiB arrives, so anything shorter means an error or a
        // closed peer.
        if (::recv(receiver, in.data(), in.size(), MSG_WAITALL) != static_cast<ssize_t>(kBulk)) {
            state.SkipWithError("raw receive failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
    cost.report(state, static_cast<double>(state.iterations() * kBulk));
    ::shutdown(receiver, SHUT_RDWR);
    ::close(receiver);
    // The receiver was shut down and closed just before, so a send blocked in the feeder fails and
    // the join can return; only then is the sender closed.
    feeder.stop();
    ::close(sender);
}

// The far end writes and flushes 1 MiB per feeder step, and the near end reads 1 MiB per timed
// iteration.
void channelBulk(benchmark::State &state, bool tls) {
    ChannelPair pair(tls);
    std::vector<char> out(kBulk, 'x');
    Feeder feeder([&] {
        return pair.far.Write(out.data(), out.size()) == 0 && pair.far.FlushWrite(0) == 0;
    });
    std::vector<char> in(kBulk);
    CpuCost cost;
    // The reader's own thread time, set against the writer's to find which end works harder.
    const double readerStart = threadCpuSeconds();
    for (auto _ : state) {
        if (pair.near.Read(in.data(), in.size()) != 0) {
            state.SkipWithError("channel read failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
    cost.report(state, static_cast<double>(state.iterations() * kBulk));
    const double readerCpu = threadCpuSeconds() - readerStart;
    pair.near.Close(false); // the peer's next write fails
    feeder.stop();
    // Each end's CPU per byte it moved: on two free cores the busier end sets the pace.
    const double received = static_cast<double>(state.iterations() * kBulk);
    // The feeder can run ahead of the reader into socket buffers, so its bytes come from its own
    // step count, not from the iterations.
    const double sent = static_cast<double>(feeder.steps() * kBulk);
    if (received > 0 && sent > 0) {
        state.counters["reader_cpu_ns_per_byte"] = readerCpu / received * 1e9;
        state.counters["writer_cpu_ns_per_byte"] = feeder.cpuSeconds() / sent * 1e9;
        // Reader 0.8 and writer 1.2 ns per byte give a busier end of 1.2.
        state.counters["busier_end_cpu_ns_per_byte"] =
            std::max(readerCpu / received, feeder.cpuSeconds() / sent) * 1e9;
    }
}

void BM_ChannelPlain(benchmark::State &state) {
    channelBulk(state, false);
}

void BM_ChannelTls(benchmark::State &state) {
    channelBulk(state, true);
}

// One core encrypting TLS-record-sized pieces with the negotiated suite's cipher.
// The OpenSSL cipher of a suite named as OpenSSL names it.
int cipherNid(const std::string &suite) {
    // A throwaway client SSL lists the ciphers available here, matched by OpenSSL name; no match
    // leaves NID_undef, for which the caller finds no EVP cipher and skips.
    int nid = NID_undef;
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL *ssl = ctx != nullptr ? SSL_new(ctx) : nullptr;
    STACK_OF(SSL_CIPHER) *all = ssl != nullptr ? SSL_get_ciphers(ssl) : nullptr;
    for (int i = 0; all != nullptr && i < sk_SSL_CIPHER_num(all); ++i) {
        const SSL_CIPHER *cipher = sk_SSL_CIPHER_value(all, i);
        if (suite == SSL_CIPHER_get_name(cipher)) {
            nid = SSL_CIPHER_get_cipher_nid(cipher);
        }
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return nid;
}

// One core encrypting record-sized pieces with the negotiated suite's cipher,
// as the sending end does (without the MAC of a suite that is not AEAD).
void BM_CipherEncrypt(benchmark::State &state) {
    // The nid of the suite the channel actually negotiates, so the benchmark measures that suite's
    // cipher.
    const int nid = cipherNid(negotiatedCipher());
    const EVP_CIPHER *evp = EVP_get_cipherbynid(nid);
    if (evp == nullptr) {
        state.SkipWithError("unknown cipher");
        return;
    }
    state.SetLabel(OBJ_nid2sn(nid));
    // 16384 bytes is the largest TLS plaintext record.
    constexpr int kRecord = 16384;
    // A 64-byte key covers any key length; `aad` has the 13 bytes TLS 1.2 gives an AEAD record;
    // `out` has 64 spare bytes for block-mode padding.
    std::vector<unsigned char> key(64, 7), iv(16, 9), aad(13, 1), in(kRecord, 'x'),
        out(kRecord + 64), tag(16);
    // Only GCM is treated as AEAD: associated data and a tag are handled for it alone.
    const bool aead = EVP_CIPHER_get_mode(evp) == EVP_CIPH_GCM_MODE;
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    // The key is set once; each iteration below passes null cipher and key, so only the IV is
    // reset.
    EVP_EncryptInit_ex(c, evp, nullptr, key.data(), iv.data());
    CpuCost cost;
    for (auto _ : state) {
        int n = 0;
        EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, iv.data());
        if (aead) {
            EVP_EncryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
        }
        EVP_EncryptUpdate(c, out.data(), &n, in.data(), kRecord);
        // For block modes Final writes the padding; for GCM it writes nothing but completes the
        // tag.
        EVP_EncryptFinal_ex(c, out.data() + n, &n);
        if (aead) {
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
        }
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(c);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRecord));
    cost.report(state, static_cast<double>(state.iterations() * kRecord));
}

// ---- small messages ----

PObject fiftyKeyMessage() {
    // Fifty keys, key00 to key49: even ones hold a 31-character string, odd ones an integer
    // 1000003 * i, so key03 holds 3000009.
    PObject message;
    for (int i = 0; i < 50; ++i) {
        char key[16];
        std::snprintf(key, sizeof(key), "key%02d", i);
        if (i % 2 == 0) {
            message[key] = "value of a setting, 32 bytes ..";
        } else {
            message[key] = static_cast<unsigned long long>(1000003ULL * i);
        }
    }
    return message;
}

// The far end sends the 50-key message, and each iteration receives one on the near end.
void messages(benchmark::State &state, bool tls) {
    ChannelPair pair(tls);
    const PObject message = fiftyKeyMessage();
    const int fd = pair.nearFd();
    // Bytes on the wire per message, from a sample sent while nothing else flows.
    std::atomic<bool> go{false};
    std::thread sample([&] {
        PStream stream;
        for (int i = 0; i < kWireSample; ++i) {
            stream.Send(pair.far, message);
        }
        while (!go.load()) {
            std::this_thread::yield();
        }
    });
    // The counter read before the sample and after it gives bytes per message: a rise of 240000
    // over 200 messages gives 1200.
    unsigned long long before = bytesReceived(fd);
    PStream in;
    for (int i = 0; i < kWireSample; ++i) {
        PObject got;
        if (in.Recv(pair.near, got) != 0) {
            state.SkipWithError("sample receive failed");
        }
    }
    const double perMessage =
        static_cast<double>(bytesReceived(fd) - before) / static_cast<double>(kWireSample);
    go = true;
    sample.join();

    PStream out;
    // After the sample, the feeder streams messages without pause until the near end is closed.
    Feeder feeder([&] { return out.Send(pair.far, message) == 0; });
    for (auto _ : state) {
        PObject got;
        if (in.Recv(pair.near, got) != 0) {
            state.SkipWithError("receive failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["wire_bytes"] = perMessage;
    // Closing the near end makes a send blocked in the feeder fail, so stop() can join.
    pair.near.Close(false);
    feeder.stop();
}

void BM_MessagesPlain(benchmark::State &state) {
    messages(state, false);
}

void BM_MessagesTls(benchmark::State &state) {
    messages(state, true);
}

// ---- the codec alone, over a channel that reads and writes memory ----

class MemoryChannel : public Channel {
public:
    // The channel serves only whole reads from `data` starting at `readAt`; a read past the end
    // returns -2 and moves nothing.
    int Read(char *buffer, unsigned long size, unsigned long &count) override {
        // `readAt` never passes data.size(), so the subtraction cannot wrap.
        if (size > data.size() - readAt) {
            return -2;
        }
        std::memcpy(buffer, data.data() + readAt, size);
        readAt += size;
        count = size;
        return 0;
    }
    int Read(char *buffer, unsigned long size) override {
        unsigned long count = 0;
        return Read(buffer, size, count);
    }
    int Write(const char *buffer, unsigned long size) override {
        data.append(buffer, size);
        return 0;
    }
    int FlushWrite(int) override { return 0; }
    std::string data;
    size_t readAt = 0;
};

PObject bulkMessage() {
    PObject message;
    message["action"] = "upload";
    // A 1 MiB block of 'x' is handed to the message's buffer through adopt and is not freed here.
    char *block = static_cast<char *>(std::malloc(kBulk));
    std::memset(block, 'x', kBulk);
    message["data"].asBuffer().adopt(block, kBulk);
    return message;
}

// The byte count one Send writes, so the memcpy reference copies as many bytes as the codec
// produces.
size_t encodedSize(const PObject &message) {
    MemoryChannel channel;
    PStream stream;
    stream.Send(channel, message);
    return channel.data.size();
}

// The first Send finds the encoded size; each iteration then re-encodes into the same string, and
// the rate counts that size per iteration.
void encode(benchmark::State &state, const PObject &message) {
    MemoryChannel channel;
    PStream stream;
    stream.Send(channel, message);
    const size_t size = channel.data.size();
    for (auto _ : state) {
        channel.data.clear(); // keeps its storage, as a socket buffer would
        if (stream.Send(channel, message) != 0) {
            state.SkipWithError("encode failed");
            break;
        }
        benchmark::DoNotOptimize(channel.data.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void decode(benchmark::State &state, const PObject &message) {
    MemoryChannel channel;
    PStream stream;
    stream.Send(channel, message);
    for (auto _ : state) {
        // The bytes are encoded once; rewinding `readAt` decodes the same bytes again on each
        // iteration.
        channel.readAt = 0;
        PObject got;
        if (stream.Recv(channel, got) != 0) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(&got);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * channel.data.size()));
}

void copy(benchmark::State &state, size_t size) {
    std::vector<char> from(size, 'x');
    std::vector<char> to(size);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), size);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_Memcpy1MiB(benchmark::State &state) {
    // The reference size is the bulk message's encoded size, the 1 MiB block plus framing.
    copy(state, encodedSize(bulkMessage()));
}
void BM_Encode1MiB(benchmark::State &state) {
    encode(state, bulkMessage());
}
void BM_Decode1MiB(benchmark::State &state) {
    decode(state, bulkMessage());
}
void BM_Memcpy50Key(benchmark::State &state) {
    copy(state, encodedSize(fiftyKeyMessage()));
}
void BM_Encode50Key(benchmark::State &state) {
    encode(state, fiftyKeyMessage());
}
void BM_Decode50Key(benchmark::State &state) {
    decode(state, fiftyKeyMessage());
}

// ---- the summary ----

// Keeps each run's rates, prints one line per run and the ratios at the end.
class RatioReporter : public benchmark::BenchmarkReporter {
public:
    // Printed once before the runs: CPU count, clock in MHz and the OpenSSL version string.
    bool ReportContext(const Context &context) override {
        std::printf("%d cpus at %.0f MHz; %s\n", context.cpu_info.num_cpus,
                    context.cpu_info.cycles_per_second / 1e6,
                    OpenSSL_version(OPENSSL_VERSION));
        return true;
    }
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            const std::string name = run.run_name.function_name;
            // A failed run is printed and adds nothing to the results, so a ratio that needs it
            // prints n/a unless another repetition succeeded.
            if (run.error_occurred) {
                std::printf("%-22s failed: %s\n", name.c_str(), run.error_message.c_str());
                continue;
            }
            // Aggregate rows are skipped; only the individual repetitions are stored.
            if (run.run_type == Run::RT_Aggregate) {
                continue;
            }
            // The best of the repetitions: other work on the machine only slows.
            Result &result = m_results[name];
            result.label = run.report_label;
            for (const auto &counter : run.counters) {
                // Each counter keeps the largest value seen over the repetitions, so
                // bytes_per_second of 900, 1000 and 950 MB/s keeps 1000; wire_bytes takes the
                // latest value instead.
                double &kept = result.counters[counter.first];
                kept = counter.first == "wire_bytes" ? counter.second.value
                                                     : std::max(kept, counter.second.value);
            }
            // Bulk, cipher and codec runs set a byte rate; the message runs set items_per_second
            // and wire_bytes instead and take the else branch.
            if (result.counters.count("bytes_per_second")) {
                std::printf("%-22s %10.1f MB/s", name.c_str(),
                            run.counters.at("bytes_per_second").value / 1e6);
                if (run.counters.count("cpu_ns_per_byte")) {
                    std::printf("  %6.3f CPU ns/byte", run.counters.at("cpu_ns_per_byte").value);
                }
                if (run.counters.count("writer_cpu_ns_per_byte")) {
                    std::printf(" (writer %.3f, reader %.3f)",
                                run.counters.at("writer_cpu_ns_per_byte").value,
                                run.counters.at("reader_cpu_ns_per_byte").value);
                }
                std::printf(" %s\n", result.label.c_str());
            } else {
                std::printf("%-22s %10.0f msg/s  %.0f bytes each on the wire\n", name.c_str(),
                            run.counters.at("items_per_second").value,
                            run.counters.at("wire_bytes").value);
            }
        }
    }
    // Called after every run: prints each ratio from the kept values.
    void Finalize() override {
        std::printf("\nratios\n");
        ratio("channel plain / raw socket", "BM_ChannelPlain", "BM_RawSocketPump",
              "bytes_per_second");
        ratio("channel TLS / raw socket", "BM_ChannelTls", "BM_RawSocketPump", "bytes_per_second");
        // The cipher's label is the short name set by BM_CipherEncrypt, or "cipher" if that run
        // left no result.
        ratio(("channel TLS / one core's " + label("BM_CipherEncrypt")).c_str(), "BM_ChannelTls",
              "BM_CipherEncrypt", "bytes_per_second");
        ratio(("CPU per byte: one core's " + label("BM_CipherEncrypt") + " / channel TLS").c_str(),
              "BM_CipherEncrypt", "BM_ChannelTls", "cpu_ns_per_byte");
        // This one divides the cipher's CPU per byte by the TLS link's busier end: 0.25 over 1.0
        // prints 0.250.
        ratio("TLS on two free cores (busier end) / cipher", "BM_CipherEncrypt", "BM_ChannelTls",
              "cpu_ns_per_byte", "busier_end_cpu_ns_per_byte");
        ratio("CPU per byte: raw socket / channel TLS", "BM_RawSocketPump", "BM_ChannelTls",
              "cpu_ns_per_byte");
        ratio("50-key msg/s TLS / plain", "BM_MessagesTls", "BM_MessagesPlain",
              "items_per_second");
        ratio("50-key wire bytes TLS / plain", "BM_MessagesTls", "BM_MessagesPlain", "wire_bytes");
        ratio("encode 1 MiB / memcpy", "BM_Encode1MiB", "BM_Memcpy1MiB", "bytes_per_second");
        ratio("decode 1 MiB / memcpy", "BM_Decode1MiB", "BM_Memcpy1MiB", "bytes_per_second");
        ratio("encode 50-key / memcpy", "BM_Encode50Key", "BM_Memcpy50Key", "bytes_per_second");
        ratio("decode 50-key / memcpy", "BM_Decode50Key", "BM_Memcpy50Key", "bytes_per_second");
        // Unlike the lines above, this is a difference in bytes, printed only when both runs
        // measured some.
        const double plain = value("BM_MessagesPlain", "wire_bytes");
        const double tls = value("BM_MessagesTls", "wire_bytes");
        if (plain > 0 && tls > 0) {
            std::printf("  %-40s %+8.0f bytes\n", "50-key wire bytes TLS - plain", tls - plain);
        }
    }

private:
    struct Result {
        std::string label;
        std::map<std::string, double> counters;
    };
    // A missing run or counter gives 0, which ratio prints as n/a.
    double value(const std::string &name, const std::string &counter) {
        auto found = m_results.find(name);
        if (found == m_results.end() || !found->second.counters.count(counter)) {
            return 0;
        }
        return found->second.counters[counter];
    }
    std::string label(const std::string &name) {
        auto found = m_results.find(name);
        return found != m_results.end() ? found->second.label : "cipher";
    }
    // Prints measured / reference to three decimals; an empty referenceCounter means both sides
    // use `counter`.
    void ratio(const char *text, const std::string &measured, const std::string &reference,
               const std::string &counter, const std::string &referenceCounter = "") {
        const double a = value(measured, counter);
        const double b =
            value(reference, referenceCounter.empty() ? counter : referenceCounter);
        if (a > 0 && b > 0) {
            std::printf("  %-40s %8.3f\n", text, a / b);
        } else {
            std::printf("  %-40s      n/a\n", text);
        }
    }
    // Keyed by function name, so all repetitions of a benchmark share one entry.
    std::map<std::string, Result> m_results;
};

} // namespace

// The link runs share the machine with whatever else runs: each is repeated
// and the summary keeps the best.
BENCHMARK(BM_RawSocketPump)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_ChannelPlain)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_ChannelTls)->UseRealTime()->Repetitions(3);
// No UseRealTime: all the work runs on the timing thread.
BENCHMARK(BM_CipherEncrypt)->Repetitions(3);
BENCHMARK(BM_MessagesPlain)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_MessagesTls)->UseRealTime()->Repetitions(3);
// The codec runs and their memcpy references run once each, without repetitions.
BENCHMARK(BM_Memcpy1MiB);
BENCHMARK(BM_Encode1MiB);
BENCHMARK(BM_Decode1MiB);
BENCHMARK(BM_Memcpy50Key);
BENCHMARK(BM_Encode50Key);
BENCHMARK(BM_Decode50Key);

int main(int argc, char **argv) {
    // Initialize takes the library's own flags; anything left unrecognised ends the program with
    // 1, and the ratio reporter takes the place of the console output.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

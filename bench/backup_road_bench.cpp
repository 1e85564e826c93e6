// The road of a backup beside its references, all measured in one run: an
// image-like volume (random, compressible and zero extents spread as a file
// system leaves them) is compressed by `lz4 -1` and copied raw over a
// loopback TCP socket; the real daemon runs on a simulated Mac linked to the
// server double, and its CPU per wall second while linked and idle is set
// beside a process that wakes once a second, its peak memory beside the image
// pipeline's cap. Rows of the backup itself are printed as not measured until
// the daemon backs up an image.
//
//   vane_backup_road_bench [--size MiB] [--watch seconds]

#include "process_probe.h"

#include "lib/protocol/object_reader.h"
#include "lib/protocol/pobject.h"
#include "testing/sandbox/mac_sandbox.h"
#include "testing/server/server_double.h"
#include "testing/support/daemon_process.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_certificates.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kBlock = 4096;
// The image pipeline holds at most this many batches of the kernel queue.
constexpr uint64_t kObjectsInFlight = 50;
constexpr uint64_t kBatch = 4 * kMiB;

const char kSocket[] = "/tmp/norvane-nvq-backupd.sock";
const char kWorkingSpace[] = "/Library/Norvane/Halcyra/data";
const char kPassword[] = "Bench-pw-3390";
// The local client's answer to a link that succeeded.
constexpr unsigned long long kLinked = 8192;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct FixtureShares {
    uint64_t zero = 0;
    uint64_t text = 0;
    uint64_t random = 0;
};

// Extents of 4 KiB to 1 MiB, each all zeros (never written or freed), text
// (compressible) or random (media, archives); roughly 40/35/25 by count.
FixtureShares writeFixture(const std::string &path, uint64_t size) {
    static const char *const words[] = {"the ",    "backup ", "volume ", "of ",     "file ",
                                        "system ", "data ",   "block ",  "server ", "image\n"};
    std::mt19937_64 rng(0x5eed);
    FixtureShares shares;
    FILE *out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) {
        return shares;
    }
    std::string extent;
    for (uint64_t written = 0; written < size;) {
        const uint64_t blocks = 1 + rng() % 256;
        const uint64_t length = std::min(blocks * kBlock, size - written);
        const unsigned kind = rng() % 100;
        extent.assign(length, '\0');
        if (kind < 40) {
            shares.zero += length;
        } else if (kind < 75) {
            for (size_t i = 0; i < length;) {
                const char *word = words[rng() % 10];
                for (; *word != '\0' && i < length; ++word) {
                    extent[i++] = *word;
                }
            }
            shares.text += length;
        } else {
            for (size_t i = 0; i + 8 <= length; i += 8) {
                const uint64_t x = rng();
                std::memcpy(&extent[i], &x, 8);
            }
            shares.random += length;
        }
        if (std::fwrite(extent.data(), 1, length, out) != length) {
            break;
        }
        written += length;
    }
    std::fclose(out);
    return shares;
}

// Wall seconds of `lz4 -1` compressing the file; negative when it failed.
double lz4Seconds(const std::string &in, const std::string &out) {
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execlp("lz4", "lz4", "-1", "-q", "-f", in.c_str(), out.c_str(),
                 static_cast<char *>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return -1;
    }
    return secondsSince(start);
}

// Wall seconds to send the file's bytes through a loopback TCP connection to
// a reader that drops them; negative on failure.
double loopbackCopySeconds(const std::string &path) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        ::close(listener);
        return -1;
    }
    uint64_t received = 0;
    std::thread reader([&] {
        const int peer = ::accept(listener, nullptr, nullptr);
        std::vector<char> buffer(kMiB);
        for (ssize_t n; (n = ::read(peer, buffer.data(), buffer.size())) > 0;) {
            received += static_cast<uint64_t>(n);
        }
        ::close(peer);
    });
    const int file = ::open(path.c_str(), O_RDONLY);
    const int sender = ::socket(AF_INET, SOCK_STREAM, 0);
    const auto start = Clock::now();
    bool ok = file >= 0 && sender >= 0 &&
              ::connect(sender, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    std::vector<char> buffer(kMiB);
    uint64_t sent = 0;
    for (ssize_t n; ok && (n = ::read(file, buffer.data(), buffer.size())) > 0;) {
        for (ssize_t done = 0; ok && done < n;) {
            const ssize_t w = ::write(sender, buffer.data() + done, static_cast<size_t>(n - done));
            ok = w > 0;
            done += w > 0 ? w : 0;
        }
        sent += static_cast<uint64_t>(n);
    }
    ::close(sender);
    reader.join();
    const double seconds = secondsSince(start);
    ::close(file);
    ::close(listener);
    return ok && received == sent ? seconds : -1;
}

struct DaemonFigures {
    bool measured = false;
    std::string why;
    double cpu = 0;
    double referenceCpu = 0;
    double wall = 0;
    int threads = 0;
    uint64_t peakRss = 0;
};

// The daemon on a simulated Mac, linked to the server double, watched while
// it has nothing to do.
DaemonFigures watchLinkedDaemon(int seconds) {
    DaemonFigures figures;
    if (::geteuid() != 0) {
        figures.why = "needs root to run the daemon in the simulated Mac";
        return figures;
    }
    vanetest::TempDir root;
    fs::permissions(root.path(), fs::perms(0755));
    const auto host = [&](const std::string &path) { return root.path() + path; };
    vanetest::ScopedEnv rootEnv("HALCYRA_ROOT", root.path());
    vanetest::TempDir certDir;
    const vanetest::TestCertificates certs =
        vanetest::TestCertificates::make(certDir.path(), "127.0.0.1", {"127.0.0.1"});
    vanetest::ServerDouble server(certs.certFile, certs.keyFile);
    server.addAccount({"bench", kPassword, "", false});

    vanetest::MacSandbox sandbox(root.path());
    std::string error;
    if (!sandbox.start("apple-silicon", error)) {
        figures.why = "sandbox: " + error;
        return figures;
    }
    fs::create_directories(host("/tmp"));
    fs::permissions(host("/tmp"), fs::perms(01777));
    fs::create_directories(host(kWorkingSpace));
    fs::create_directories(host("/Library/Keychains"));
    fs::copy_file(certs.caFile, host("/Library/Keychains/System.keychain"));

    const pid_t daemon = vanebench::spawnProgram(VANE_DAEMON_BINARY);
    if (!vanebench::waitForSocket(host(kSocket), daemon)) {
        figures.why = "the daemon did not start";
        sandbox.stop(error);
        return figures;
    }
    const std::string port = std::to_string(server.port());
    const vanetest::ClientRun linked = vanetest::runLocalClient(
        R"({"action": "redirect", "synchronization": true, "content": {"type": "auth", )"
        R"("subaction": "auth_by_password", "address": "127.0.0.1:)" +
        port + R"(", "port": )" + port + R"(, "username": "bench", "password": ")" + kPassword +
        R"(", "ssl_allow_untrust": false}})");
    PObject reply;
    ObjectReader::fromString(linked.output, reply);
    if (linked.exitCode != 0 || reply["status"].asInteger() != kLinked) {
        figures.why = "the daemon did not link: " + linked.output;
    } else {
        const pid_t reference = vanebench::spawnOncePerSecond();
        // Start-up and the first exchanges after linking are not idleness.
        std::this_thread::sleep_for(5s);
        const double daemonStart = vanebench::cpuSeconds(daemon);
        const double referenceStart = vanebench::cpuSeconds(reference);
        const auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        figures.cpu = vanebench::cpuSeconds(daemon) - daemonStart;
        figures.referenceCpu = vanebench::cpuSeconds(reference) - referenceStart;
        figures.wall = secondsSince(start);
        figures.threads = vanebench::threadCount(daemon);
        figures.peakRss = vanebench::peakRssBytes(daemon);
        figures.measured = ::waitpid(daemon, nullptr, WNOHANG) == 0;
        if (!figures.measured) {
            figures.why = "the daemon ended while watched";
        }
        ::kill(reference, SIGKILL);
        ::waitpid(reference, nullptr, 0);
    }
    ::kill(daemon, SIGTERM);
    ::waitpid(daemon, nullptr, 0);
    sandbox.stop(error);
    return figures;
}

void notMeasured(const char *row) {
    std::printf("  %-44s %s\n", row, "not measured: the daemon does not back up an image yet");
}

int usage(const char *program) {
    std::fprintf(stderr, "usage: %s [--size MiB] [--watch seconds]\n", program);
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    uint64_t sizeMiB = 256;
    int watch = 20;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) {
            return usage(argv[0]);
        }
        const long value = std::atol(argv[++i]);
        if (value <= 0) {
            return usage(argv[0]);
        }
        if (flag == "--size") {
            sizeMiB = static_cast<uint64_t>(value);
        } else if (flag == "--watch") {
            watch = static_cast<int>(value);
        } else {
            return usage(argv[0]);
        }
    }
    // The helpers find the local client and macsimd beside the daemon.
    ::setenv("VANE_BUILD_DIR", VANE_BUILD_DIR, 0);

    vanetest::TempDir dir;
    const std::string fixture = dir.file("volume.img");
    const uint64_t size = sizeMiB * kMiB;
    const FixtureShares shares = writeFixture(fixture, size);
    if (shares.zero + shares.text + shares.random != size) {
        std::fprintf(stderr, "cannot write the fixture volume in %s\n", dir.path().c_str());
        return 1;
    }
    const double lz4 = lz4Seconds(fixture, dir.file("volume.lz4"));
    const double copy = loopbackCopySeconds(fixture);
    if (lz4 <= 0 || copy <= 0) {
        std::fprintf(stderr, "a reference failed: lz4 %.3f s, loopback copy %.3f s\n", lz4, copy);
        return 1;
    }
    const uint64_t packed = fs::file_size(dir.file("volume.lz4"));
    const DaemonFigures daemon = watchLinkedDaemon(watch);

    const double mib = static_cast<double>(size) / kMiB;
    std::printf("backup road, fixture volume of %llu MiB: %.0f %% zero, %.0f %% text, "
                "%.0f %% random extents\n",
                static_cast<unsigned long long>(sizeMiB), 100.0 * shares.zero / size,
                100.0 * shares.text / size, 100.0 * shares.random / size);
    std::printf("references, this run\n");
    std::printf("  %-44s %9.1f MiB/s  (to %.0f %% of its size)\n", "lz4 -1 of the volume",
                mib / lz4, 100.0 * packed / size);
    std::printf("  %-44s %9.1f MiB/s\n", "raw loopback TCP copy of the volume", mib / copy);
    std::printf("ratios\n");
    notMeasured("full backup, compression off / lz4 -1");
    notMeasured("full backup, compression off / raw copy");
    notMeasured("full backup, compression on / lz4 -1");
    notMeasured("full backup, compression on / raw copy");
    notMeasured("5 % changed incremental / full, time");
    notMeasured("CPU s per wall s, pipeline on empty queue");
    const double cap = static_cast<double>(kObjectsInFlight * kBatch);
    if (!daemon.measured) {
        std::printf("  %-44s not measured: %s\n", "daemon linked and idle", daemon.why.c_str());
        return 0;
    }
    std::printf("  %-44s %.3f  (%.0f MiB of %.0f MiB; merged copies may double the cap)\n",
                "daemon peak RSS / pipeline cap, linked idle", daemon.peakRss / cap,
                daemon.peakRss / double(kMiB), cap / kMiB);
    std::printf("  %-44s %.2f  (%.6f against %.6f CPU s per wall s, %d threads, %.0f s)\n",
                "daemon CPU linked idle / once-a-second waker", daemon.cpu / daemon.referenceCpu,
                daemon.cpu / daemon.wall, daemon.referenceCpu / daemon.wall, daemon.threads,
                daemon.wall);
    return 0;
}

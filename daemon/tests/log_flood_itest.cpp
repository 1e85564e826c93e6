// The real daemon in a simulated Mac flooded by a local user who is not
// root, in every way that makes it write lines: what each flood writes, what
// is left of the log history, and whether a backup beside a flood keeps
// every one of its lines.

#include "core/lib/log/logger.h"
#include "event-handlers/running-task/tests/backup_daemon_fixture.h"
#include "lib/ipc/ipc_listener.h"
#include "lib/ipc/ipc_sender.h"
#include "lib/protocol/pobject.h"
#include "testing/server/image_store.h"
#include "testing/server/server_double.h"
#include "testing/support/local_users.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char kFloodPassword[] = "Flood-pw-5521";
const uint64_t kFloodTaskId = 31;
const char kFloodTaskUuid[] = "task-uuid-flood";
constexpr uid_t kFlooder = 65534;
// Floods beside the backup, so that its lines are told apart from the others'.
constexpr uid_t kBackupFlooder = 65533;
// The daemon keeps its log and this many older files of it, each rotated
// once it passes this size.
constexpr int kKeptLogFiles = 69;
constexpr double kLogFileBytes = 1024 * 1024;
// What a flood may write, and for how long the history must hold.
constexpr double kMostBytesPerSecond = 4096;
constexpr double kFloodSeconds = 120;
const char kPlanted[] = "Dec 01 08:00:00 +0000 [ERROR] planted (1): before any flood\n";

// Waits until the daemon closed the connection (or a second passed), then
// closes it.
void awaitCloseAndClose(int fd) {
    pollfd p{fd, POLLIN, 0};
    char byte;
    if (::poll(&p, 1, 1000) > 0) {
        (void)!::recv(fd, &byte, 1, MSG_DONTWAIT);
    }
    ::close(fd);
}

// Sends `bytes` on a connection of its own (and with `end`, the end of
// what it sends) and waits until the daemon closed it.
void sendAndAwaitClose(const std::string &socket, const std::string &bytes, bool end = false) {
    const int fd = vanetest::connectLocal(socket);
    if (fd >= 0) {
        (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (end) {
            ::shutdown(fd, SHUT_WR);
        }
        awaitCloseAndClose(fd);
    }
}

// `threads` threads acting as `uid` repeat `once` until destroyed, with a
// pause after each round: a flood so paced still makes an unbounded daemon
// write tens of times what a flood may, and leaves the cores of a small
// machine to the tests beside this one.
class Flood {
public:
    Flood(uid_t uid, int threads, std::function<void()> once, std::chrono::milliseconds pause = 1ms)
        : m_once(std::move(once)) {
        for (int i = 0; i < threads; ++i) {
            m_threads.emplace_back([this, uid, pause] {
                vanetest::ThreadAsUser as(uid);
                while (as.ok() && !m_stop) {
                    m_once();
                    ++m_done;
                    std::this_thread::sleep_for(pause);
                }
            });
        }
    }
    ~Flood() { stop(); }
    Flood(const Flood &) = delete;
    Flood &operator=(const Flood &) = delete;

    // Ends the flood once each thread's round is done.
    void stop() {
        m_stop = true;
        for (std::thread &thread : m_threads) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }
    // The rounds done.
    size_t done() const { return m_done; }

private:
    std::function<void()> m_once;
    std::atomic<bool> m_stop{false};
    std::atomic<size_t> m_done{0};
    std::vector<std::thread> m_threads;
};

class LogFloodTest : public vanetest::SmallStorageBackupFixture {
protected:
    LogFloodTest()
        : SmallStorageBackupFixture(kFloodPassword, kFloodTaskId, kFloodTaskUuid, "Mac") {}

    void SetUp() override {
        SmallStorageBackupFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        serve(task());
    }

    // As scaled as beside the other backups through the daemon: a loaded
    // machine that reads a good request slowly is not taken for a flood.
    vanetest::ScopedEnv m_floodScale{"HALCYRA_TIME_SCALE", "4"};

    std::string logFolder() const { return host(kWorkingSpace) + "/log"; }
    std::string socket() const { return host(kIPCSocketPath); }

    // A full history of files that each hold one line, and the current file
    // with the planted line.
    void plantHistory() {
        fs::create_directories(logFolder());
        for (int n = 0; n < kKeptLogFiles; ++n) {
            vanetest::writeFile(logFolder() + "/log.txt_" + std::to_string(n), historyLine(n));
        }
        vanetest::writeFile(logFolder() + "/log.txt", kPlanted);
    }
    static std::string historyLine(int n) {
        return "Dec 01 07:00:00 +0000 [ERROR] history (" + std::to_string(n) + "): kept\n";
    }

    // Every byte the daemon has written to its log: its files but the
    // planted history ones (which rotations push down, and drop past the
    // last).
    double writtenBytes() const {
        double total = 0;
        for (int n = -1; n < kKeptLogFiles; ++n) {
            const std::string path =
                logFolder() + "/log.txt" + (n < 0 ? "" : "_" + std::to_string(n));
            std::error_code error;
            const auto size = fs::file_size(path, error);
            if (!error && size > 100) {
                total += static_cast<double>(size);
            }
        }
        return total;
    }
};

// How many lines of `uid` (of anyone without) the notes of the log say were
// left out.
unsigned long long noted(const std::string &log, std::optional<uid_t> uid = std::nullopt) {
    const std::regex note(R"(\((\d+) more lines of )" +
                          (uid ? "uid " + std::to_string(*uid) : std::string("[^)]*")) +
                          R"( left out of the log\))");
    unsigned long long total = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), note); it != std::sregex_iterator();
         ++it) {
        total += std::stoull((*it)[1]);
    }
    return total;
}

// A user's flood of any kind writes at most 4 KiB/s, measured once the burst
// its budget allows is spent: so 120 s of one, burst included, write less
// than one log file holds, and a line planted in the current file stays in
// the history, however full. Here none of the floods rotated the log even once.
// A backup beside a flood of connections ended at once loses no line: each
// such connection makes three lines, and those written and those the notes
// count as left out add up to exactly that, with no other line left out.
TEST_F(LogFloodTest, EachFloodOfALocalUserWritesLittleAndABackupBesideOneKeepsEveryLine) {
    plantHistory();
    link();
    ASSERT_FALSE(HasFatalFailure());

    const std::string path = socket();
    const std::string halfRequest("\x42\x10\x00", 3);
    std::string nestedArrays(300, '\x41');
    struct Kind {
        const char *what;
        // Starts the flood, which lasts as long as what it returns.
        std::function<std::shared_ptr<void>()> start;
    };
    const auto flood = [](uid_t uid, int threads, std::function<void()> once,
                          std::chrono::milliseconds pause = 1ms) {
        return std::make_shared<Flood>(uid, threads, std::move(once), pause);
    };
    const Kind kinds[] = {
        {"check_secure_token in a loop",
         [&] {
             return flood(kFlooder, 2, [] {
                 IPCSender sender;
                 PObject request;
                 request["action"] = "check_secure_token";
                 PObject reply;
                 if (sender.connect(kIPCSocketPath) == 0) {
                     sender.send(request, true, reply);
                 }
             });
         }},
        {"connect and close at once",
         [&] {
             return flood(kFlooder, 2, [&] {
                 const int fd = vanetest::connectLocal(path);
                 if (fd >= 0) {
                     ::close(fd);
                 }
             });
         }},
        {"half requests held and reopened when cut",
         [&] { return std::make_shared<vanetest::HeldRequests>(path, kFlooder, 16, halfRequest); }},
        {"an unknown tag",
         [&] { return flood(kFlooder, 2, [&] { sendAndAwaitClose(path, "\x99"); }); }},
        {"a 64 MiB announcement",
         [&] {
             return flood(kFlooder, 2,
                          [&] { sendAndAwaitClose(path, std::string("\x20\x04\x00\x00\x00", 5)); });
         }},
        {"300 nested arrays",
         [&] { return flood(kFlooder, 2, [&] { sendAndAwaitClose(path, nestedArrays); }); }},
        {"64 connections at once",
         [&] {
             return flood(
                 kFlooder, 1,
                 [&] {
                     std::vector<int> fds;
                     for (int i = 0; i < 64; ++i) {
                         fds.push_back(vanetest::connectLocal(path));
                     }
                     for (int fd : fds) {
                         if (fd >= 0) {
                             ::close(fd);
                         }
                     }
                 },
                 20ms);
         }},
    };
    for (const Kind &kind : kinds) {
        SCOPED_TRACE(kind.what);
        const unsigned long long notedBefore = noted(daemonLog(), kFlooder);
        auto running = kind.start();
        // Past the burst of a budget that may still be whole: the flood's
        // lines are left out once it is spent. A fixed wait was too short
        // on a loaded machine, where the flood spends the burst slowly.
        EXPECT_TRUE(
            vanetest::waitUntil([&] { return noted(daemonLog(), kFlooder) > notedBefore; }, 30s))
            << "nothing left out: no flood";
        const double before = writtenBytes();
        const auto from = Clock::now();
        std::this_thread::sleep_for(1500ms);
        const double written = writtenBytes() - before;
        const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
        running.reset();
        const double rate = written / seconds;
        std::printf("%-45s %10.0f bytes/s\n", kind.what, rate);
        EXPECT_LE(rate, kMostBytesPerSecond);
        EXPECT_LT(rate * kFloodSeconds + Logger::kCallerBurstBytes, kLogFileBytes);
    }
    // The stragglers of the last flood.
    std::this_thread::sleep_for(1s);

    // A connection ended before a request makes the daemon write three
    // lines. One at a time, so that none is cut to make room.
    const char *const endedLines[] = {"Channel: -", "Error stack:", "failed to receive request"};
    const size_t logBefore = daemonLog().size();
    auto beside = flood(kBackupFlooder, 1, [&] { sendAndAwaitClose(path, "", true); });
    const bool started = startBackupNow(1);
    const bool committed =
        started &&
        m_server.waitUntil([&] { return m_server.imageStore().committed(image()); }, 420s);
    EXPECT_TRUE(committed);
    EXPECT_TRUE(completionChecked(1));
    beside->stop();
    size_t connections = beside->done();
    // Once the budget has refilled, one more: its lines tell what was left out.
    std::this_thread::sleep_for(2s);
    {
        vanetest::ThreadAsUser as(kBackupFlooder);
        ASSERT_TRUE(as.ok());
        sendAndAwaitClose(path, "", true);
        ++connections;
    }
    // What the daemon wrote since the flood beside the backup began, in the
    // same file unless it rotated.
    const auto since = [&] {
        const std::string log = daemonLog();
        return log.size() < logBefore ? std::string() : log.substr(logBefore);
    };
    size_t written = 0;
    unsigned long long leftOut = 0;
    ASSERT_TRUE(vanetest::waitUntil([&] {
        const std::string log = since();
        written = 0;
        for (const char *marker : endedLines) {
            for (size_t at = log.find(marker); at != std::string::npos;
                 at = log.find(marker, at + 1)) {
                ++written;
            }
        }
        leftOut = noted(log, kBackupFlooder);
        return written + leftOut >= 3 * connections;
    })) << written
        << " + " << leftOut << " of " << 3 * connections;
    std::printf("%zu connections beside the backup: %zu lines written, %llu left out\n",
                connections, written, leftOut);
    // Every line left out was one of the flood's: none of the backup's.
    EXPECT_EQ(written + leftOut, 3 * connections);
    EXPECT_EQ(noted(since()), leftOut) << "lines of others left out";
    EXPECT_GT(leftOut, 0u) << "no flood beside the backup";

    // Nothing of the history moved: no flood above rotated the log even once.
    EXPECT_EQ(daemonLog().rfind(kPlanted, 0), 0u) << "the planted line left the current file";
    std::string moved;
    for (int n = 0; n < kKeptLogFiles; ++n) {
        if (vanetest::readFile(logFolder() + "/log.txt_" + std::to_string(n)) != historyLine(n)) {
            moved += " log.txt_" + std::to_string(n);
        }
    }
    EXPECT_TRUE(moved.empty()) << "older log files moved or gone:" << moved;
}

} // namespace

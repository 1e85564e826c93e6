// The road of a backup beside its references, all measured in one run: an
// image-like volume (random, compressible and zero extents spread as a file
// system leaves them) is compressed by `lz4 -1` and copied raw over a
// loopback TCP socket; then it becomes the data volume of a simulated Mac
// whose real daemon, linked to the server double, backs it up in full and
// after 5 % of its blocks changed, once with the task's compression off and
// once on. Beside the references stand the copies' throughput, the
// incremental's time against the full's, the daemon's peak memory against the
// image pipeline's cap, and its CPU per wall second while linked and idle and
// while an image's pipeline waits on an empty kernel queue, each against a
// process that wakes once a second.
//
//   vane_backup_road_bench [--size MiB] [--watch seconds]

#include "process_probe.h"

#include "event-handlers/running-task/tests/storage_fixture.h"
#include "lib/protocol/object_reader.h"
#include "lib/protocol/pobject.h"
#include "macsim/sim_control.h"
#include "macsim/sim_disk_layout.h"
#include "macsim/sim_link.h"
#include "service/backup_restore_event_list.h"
#include "system-db/system-db-data.h"
#include "testing/sandbox/mac_sandbox.h"
#include "testing/server/image_store.h"
#include "testing/server/image_volume.h"
#include "testing/server/server_double.h"
#include "testing/support/daemon_process.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_certificates.h"
#include "testing/support/wait.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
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
const char kDaemonLog[] = "/Library/Norvane/Halcyra/data/log/log.txt";
const char kPassword[] = "Bench-pw-3390";
// The local client's answer to a link that succeeded.
constexpr unsigned long long kLinked = 8192;

// The storage Mac's boot group, whose data volume holds the fixture.
const char kContainerUuid[] = "74B03C3E-64EE-5C22-A55E-A183127492A7";
const char kGroupUuid[] = "4B818091-C5C2-5322-B646-028DE5D57C4D";
const char kDataUuid[] = "CF6C57FE-05CA-514E-93CA-0671E07A4365";
const char kDataVolume[] = "disk1s1";
const uint64_t kTaskId = 17;
const char kTaskUuid[] = "task-uuid-bench";

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

std::string fileBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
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

bool endsWith(const std::string &text, const std::string &tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The daemon's asr runs as its log shows them, each start and end stamped when
// this process first sees the line (it looks every 10 ms).
class AsrWatch {
public:
    struct Mark {
        Clock::time_point at;
        bool start;
    };

    explicit AsrWatch(std::string log) : m_log(std::move(log)), m_thread([this] { watch(); }) {}
    ~AsrWatch() {
        m_stop = true;
        m_thread.join();
    }
    AsrWatch(const AsrWatch &) = delete;
    AsrWatch &operator=(const AsrWatch &) = delete;

    std::vector<Mark> marks() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_marks;
    }
    int count(bool start) const {
        int n = 0;
        for (const Mark &mark : marks()) {
            n += mark.start == start;
        }
        return n;
    }

private:
    void watch() {
        std::string pending;
        std::streamoff read = 0;
        while (!m_stop) {
            std::ifstream in(m_log, std::ios::binary);
            in.seekg(read);
            std::string fresh((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
            read += static_cast<std::streamoff>(fresh.size());
            pending += fresh;
            const auto now = Clock::now();
            for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (line.find("asr '") == std::string::npos) {
                    continue;
                }
                const bool start = endsWith(line, "' start");
                if (start || endsWith(line, "' end")) {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_marks.push_back({now, start});
                }
            }
            std::this_thread::sleep_for(10ms);
        }
    }

    const std::string m_log;
    mutable std::mutex m_mutex;
    std::vector<Mark> m_marks;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// One backup through the daemon, timed by the server double's clock.
struct BackupRun {
    bool ok = false;
    std::string why;
    // The backup event raised on the server until the daemon asked it whether
    // the version is complete: the whole chain, snapshot steps and waits too.
    double whole = 0;
    // The first asr run's start to the last one's end, as the daemon logs
    // them: every block of the copy through the virtual disk into the image
    // pipeline (the pipeline may still hold up to its cap then).
    double asr = 0;
    // The first to the last message on the backup's upload links: the image
    // copy (asr through the virtual disk, the pipeline, the dedup stream).
    double copy = 0;
    // What the image's "send" messages carried: their lengths, and their
    // buffers as they crossed the link (smaller when compressed).
    uint64_t imageBytes = 0;
    uint64_t wireBytes = 0;
};

// CPU per wall second of the daemon and of the once-a-second waker over the
// same window.
struct CpuWindow {
    bool measured = false;
    std::string why;
    double cpu = 0;
    double referenceCpu = 0;
    double wall = 0;
    int threads = 0;
};

// A simulated Mac (the storage fixture, its data volume holding the bench's
// volume), the server double with one task of the boot group's volumes, and
// the real daemon linked to it.
class Road {
public:
    explicit Road(bool compression) : m_compression(compression) {}
    ~Road() { stop(); }
    Road(const Road &) = delete;
    Road &operator=(const Road &) = delete;

    bool start(const std::string &volume, uint64_t size, std::string &why) {
        // Ten minutes, and half a second more for each MiB: a loaded machine
        // backs up gigabytes slowly, and a figure beats a time-out.
        m_backupLimit = std::chrono::seconds(600 + size / kMiB / 2);
        fs::permissions(m_root.path(), fs::perms(0755));
        fs::create_directories(host("/tmp"));
        fs::permissions(host("/tmp"), fs::perms(01777));
        m_server.addAccount({"bench", kPassword, "", false});
        std::string error;
        // The daemon copies volumes of macOS 13 only with full disk access.
        if (!m_sandbox.start(vanetest::writeStorageFixture(m_fixtureDir.file("storage.json"),
                                                           kDataUuid, size, true),
                             error)) {
            why = "sandbox: " + error;
            return false;
        }
        m_started = true;
        // The volume's bytes as the Mac's users left them.
        const std::string data = macsim::simFolder() + "/state/data/" + kDataUuid;
        fs::create_directories(data);
        fs::copy_file(volume, data + "/live");
        fs::create_directories(host(kWorkingSpace));
        fs::create_directories(host("/Library/Keychains"));
        fs::copy_file(m_certs.caFile, host("/Library/Keychains/System.keychain"));
        // What the installer leaves: the kernel extension's bundle, the
        // folder of the stream's read cache and the layout templates.
        fs::create_directories(host("/Library/Norvane/Halcyra/HalcyraKextV2.kext"));
        fs::create_directories(host("/Library/Norvane/Halcyra/Halcyra_Reserved"));
        const std::string resources = host("/Applications/Norvane Halcyra Agent.app/Contents/"
                                           "Norvane Halcyra Daemon.app/Contents/Resources");
        fs::create_directories(resources);
        fs::copy_file(std::string(VANE_BUILD_DIR) + "/resources/daemon/replay_file.tar.bz2",
                      resources + "/replay_file.tar.bz2");
        // Only the asr runs' start and end lines, to see a copy held.
        vanetest::writeFile(host(kWorkingSpace) + "/service.debug", "asr_cmd_debug=6\n");

        TaskInfo task;
        task.id = kTaskId;
        task.task_uuid = kTaskUuid;
        task.name = "Mac";
        // The system volumes: the boot group's System and Data.
        task.source_type = 2;
        task.backup_external = false;
        task.compression = m_compression;
        task.sched_content = R"({"schedule_setting_type": 1})";
        m_server.setTasks({task.toPObject()});
        m_server.setReply("backup/check_complete",
                          vanetest::ServerDouble::completionStatus("complete"));

        m_daemon = vanebench::spawnProgram(VANE_DAEMON_BINARY);
        m_asr = std::make_unique<AsrWatch>(host(kDaemonLog));
        if (!vanebench::waitForSocket(host(kSocket), m_daemon)) {
            why = "the daemon did not start";
            return false;
        }
        const std::string port = std::to_string(m_server.port());
        const vanetest::ClientRun linked = vanetest::runLocalClient(
            R"({"action": "redirect", "synchronization": true, "content": {"type": "auth", )"
            R"("subaction": "auth_by_password", "address": "127.0.0.1:)" +
            port + R"(", "port": )" + port + R"(, "username": "bench", "password": ")" + kPassword +
            R"(", "ssl_allow_untrust": false}})");
        PObject reply;
        ObjectReader::fromString(linked.output, reply);
        if (linked.exitCode != 0 || reply["status"].asInteger() != kLinked) {
            why = "the daemon did not link: " + linked.output;
            return false;
        }
        return true;
    }

    void stop() {
        m_asr.reset();
        if (m_daemon > 0) {
            ::kill(m_daemon, SIGTERM);
            // A daemon still waiting on a copy that will not end (a backup
            // given up on) is not waited for longer than a minute.
            const bool ended = vanetest::waitUntil(
                [&] { return ::waitpid(m_daemon, nullptr, WNOHANG) == m_daemon; }, 60s);
            if (!ended) {
                ::kill(m_daemon, SIGKILL);
                ::waitpid(m_daemon, nullptr, 0);
            }
            m_daemon = -1;
        }
        if (m_started) {
            std::string error;
            m_sandbox.stop(error);
            m_started = false;
        }
    }

    pid_t daemon() const { return m_daemon; }

    // A backup now, as the desktop application asks for it, run by the
    // server as the `count`th backup of the task; false when the daemon did
    // not take it.
    bool raise(size_t count, Clock::time_point &raised, std::string &why) {
        const std::string request =
            R"({"action": "generate_event", "event_type": "backup", "task_id": )" +
            std::to_string(kTaskId) + R"(, "task_name": "Mac", "task_uuid": ")" + kTaskUuid +
            R"("})";
        // The daemon takes the request once it has fetched the task after
        // the link.
        const bool queued = vanetest::waitUntil(
            [&] {
                PObject reply;
                ObjectReader::fromString(vanetest::runLocalClient(request).output, reply);
                return reply["event_id"].asInteger() > 0;
            },
            30s);
        if (!queued) {
            why = "the daemon never queued the backup";
            return false;
        }
        if (!m_server.waitUntil([&] { return m_server.backupTasks().size() >= count; }, 60s)) {
            why = "the daemon never registered the backup";
            return false;
        }
        PObject running =
            vanetest::ServerDouble::runningBackupTask(m_server.backupTasks()[count - 1]);
        running["backup_task"]["task_name"] = "Mac";
        running["backup_task"]["task_uuid"] = kTaskUuid;
        m_sentBefore = m_server.imageStore().messages().size();
        raised = Clock::now();
        m_server.announceRunningTasks({running}, 100 + count);
        return true;
    }

    // Waits for the `count`th backup raised at `raised` to end and its image
    // to be committed holding the bytes of the file `expected` at the data
    // volume's region.
    BackupRun finish(size_t count, Clock::time_point raised, const std::string &expected) {
        BackupRun run;
        Clock::time_point asked{};
        const bool done = m_server.waitUntil(
            [&] {
                size_t seen = 0;
                for (const auto &received : m_server.journal()) {
                    if (received.request["subaction"].asString() == "check_complete" &&
                        ++seen == count) {
                        asked = received.at;
                        return true;
                    }
                }
                return false;
            },
            m_backupLimit);
        if (!done) {
            run.why = "the backup did not end: " + daemonLogTail();
            return run;
        }
        run.whole = secondsBetween(raised, asked);
        Clock::time_point first{};
        Clock::time_point last{};
        for (const auto &received : m_server.uploadLinkJournal()) {
            if (received.at < raised || received.at > asked) {
                continue;
            }
            first = first == Clock::time_point{} ? received.at : first;
            last = received.at;
        }
        run.copy = secondsBetween(first, last);
        Clock::time_point asrStart{};
        Clock::time_point asrEnd{};
        for (const AsrWatch::Mark &mark : m_asr->marks()) {
            if (mark.at < raised || mark.at > asked) {
                continue;
            }
            if (mark.start && asrStart == Clock::time_point{}) {
                asrStart = mark.at;
            } else if (!mark.start) {
                asrEnd = mark.at;
            }
        }
        run.asr = secondsBetween(asrStart, asrEnd);
        const std::vector<PObject> messages = m_server.imageStore().messages();
        for (size_t i = m_sentBefore; i < messages.size(); ++i) {
            if (messages[i]["type"].asString() == "send") {
                run.imageBytes += messages[i]["length"].asUInt64();
                run.wireBytes += messages[i]["buffer"].asUInt64();
            }
        }
        if (!m_server.waitUntil([&] { return m_server.imageStore().committed(image()); }, 60s)) {
            run.why = "the image was not committed";
            return run;
        }
        const std::vector<std::string> violations = m_server.imageStore().violations();
        if (!violations.empty()) {
            run.why = "the server double saw a breach: " + violations.front();
            return run;
        }
        if (!imageHolds(expected)) {
            run.why = "the image's data volume differs from the source";
            return run;
        }
        run.ok = run.copy > 0 && run.asr > 0;
        if (!run.ok) {
            run.why = "no copy was seen: nothing on an upload link or no asr run";
        }
        return run;
    }

    BackupRun backUp(size_t count, const std::string &expected) {
        Clock::time_point raised;
        BackupRun run;
        if (!raise(count, raised, run.why)) {
            return run;
        }
        return finish(count, raised, expected);
    }

    // The Mac's users rewrite every `every`th block of the data volume; the
    // server holds the last version as the base of the next.
    bool changeBlocks(int every, int seed, int baseVersion, std::string &why) {
        Json::Value request;
        request["op"] = "call";
        request["call"] = "sim_volume_write";
        request["volume"] = kDataVolume;
        request["seed"] = seed;
        const uint64_t blocks = fs::file_size(liveFile()) / kBlock;
        for (uint64_t block = 0; block < blocks; block += static_cast<uint64_t>(every)) {
            request["blocks"].append(Json::UInt64(block));
        }
        Json::Value reply;
        if (!macsim::simRequest(request, reply, why) || reply["result"].asInt() != 0) {
            why = "the volume was not rewritten: " + why + reply.toStyledString();
            return false;
        }
        m_server.setBaseVersion(kTaskId, baseVersion);
        m_server.imageStore().startVersion(image(), static_cast<uint64_t>(baseVersion));
        return true;
    }

    // The file of the data volume's bytes as they are now.
    static std::string liveFile() {
        return macsim::simFolder() + "/state/data/" + kDataUuid + "/live";
    }

    // asr runs started (or ended) so far.
    int asrRuns(bool started) const { return m_asr->count(started); }

    std::string daemonLogTail() const {
        const std::string log = fileBytes(host(kDaemonLog));
        return log.size() > 3000 ? log.substr(log.size() - 3000) : log;
    }

private:
    static std::string image() { return std::string(kContainerUuid) + "_" + kGroupUuid + ".img"; }

    std::string host(const std::string &path) const { return m_root.path() + path; }

    // The committed image holds the file `expected` at its data volume's
    // region, compared a piece at a time (the volume may be larger than is
    // wise to hold twice).
    bool imageHolds(const std::string &expected) {
        const vanetest::ImageVolume data =
            vanetest::imageVolume(m_server.imageStore(), image(), "Data");
        std::ifstream in(expected, std::ios::binary);
        if (!data.found || !in) {
            return false;
        }
        std::string piece(64 * kMiB, '\0');
        for (uint64_t at = 0;; at += piece.size()) {
            in.read(&piece[0], static_cast<std::streamsize>(piece.size()));
            const auto got = static_cast<uint64_t>(in.gcount());
            if (got == 0) {
                return true;
            }
            if (m_server.imageStore().read(image(), data.offset + at, got) !=
                std::string_view(piece.data(), got)) {
                return false;
            }
        }
    }

    const bool m_compression;
    std::chrono::seconds m_backupLimit{600};
    vanetest::TempDir m_root;
    vanetest::ScopedEnv m_rootEnv{"HALCYRA_ROOT", m_root.path()};
    vanetest::TempDir m_fixtureDir;
    vanetest::TempDir m_certDir;
    vanetest::TestCertificates m_certs =
        vanetest::TestCertificates::make(m_certDir.path(), "127.0.0.1", {"127.0.0.1"});
    vanetest::ServerDouble m_server{m_certs.certFile, m_certs.keyFile};
    vanetest::MacSandbox m_sandbox{m_root.path()};
    bool m_started = false;
    pid_t m_daemon = -1;
    std::unique_ptr<AsrWatch> m_asr;
    size_t m_sentBefore = 0;
};

// The daemon's and the waker's CPU over `seconds` from now.
CpuWindow watchCpu(pid_t daemon, int seconds) {
    CpuWindow window;
    const pid_t reference = vanebench::spawnOncePerSecond();
    // The waker's first second is its start, not its steady state.
    std::this_thread::sleep_for(1s);
    const auto daemonBefore = vanebench::threadCpuSeconds(daemon);
    const auto referenceBefore = vanebench::threadCpuSeconds(reference);
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    window.cpu = vanebench::cpuSecondsSince(daemon, daemonBefore);
    window.referenceCpu = vanebench::cpuSecondsSince(reference, referenceBefore);
    window.wall = secondsSince(start);
    window.threads = vanebench::threadCount(daemon);
    window.measured = ::waitpid(daemon, nullptr, WNOHANG) == 0;
    if (!window.measured) {
        window.why = "the daemon ended while watched";
    }
    ::kill(reference, SIGKILL);
    ::waitpid(reference, nullptr, 0);
    return window;
}

// The figures of one daemon session: compression off or on.
struct Session {
    std::string why; // set when the session could not start
    BackupRun full;
    BackupRun incremental;
    uint64_t peakRss = 0;
    CpuWindow idle;
    CpuWindow emptyQueue;
};

// The third backup of the session, its first asr run held by macsimd before
// it starts copying (a delay step of its fault table; the table has no step
// that stops a copy under way): the image's pipeline is up and polls the
// empty kernel queue. The copy then goes on and the backup ends.
CpuWindow watchHeldCopy(Road &road, int seconds, const std::string &expected) {
    CpuWindow window;
    macsim::Fault hold;
    hold.target = "asr";
    macsim::FaultStep step;
    step.delayMs = (seconds + 10) * 1000;
    hold.steps.push_back(step);
    std::string error;
    if (!macsim::injectFault(hold, error)) {
        window.why = "the fault was not taken: " + error;
        return window;
    }
    const int startedBefore = road.asrRuns(true);
    const int endedBefore = road.asrRuns(false);
    Clock::time_point raised;
    if (!road.raise(3, raised, window.why)) {
        return window;
    }
    if (!vanetest::waitUntil([&] { return road.asrRuns(true) > startedBefore; }, 300s)) {
        window.why = "asr never started: " + road.daemonLogTail();
        return window;
    }
    window = watchCpu(road.daemon(), seconds);
    if (road.asrRuns(false) != endedBefore) {
        window.measured = false;
        window.why = "asr ended inside the window";
    }
    const BackupRun after = road.finish(3, raised, expected);
    if (!after.ok && window.measured) {
        window.measured = false;
        window.why = "the held backup failed afterwards: " + after.why;
    }
    return window;
}

// `changed` receives the volume as its 5 % changed incremental backs it up,
// for the references to back up the same bytes.
Session runSession(bool compression, const std::string &volume, uint64_t size, int watch,
                   const std::string &changed) {
    Session session;
    Road road(compression);
    if (!road.start(volume, size, session.why)) {
        return session;
    }
    if (!compression) {
        // Start-up and the first exchanges after linking are not idleness.
        std::this_thread::sleep_for(5s);
        session.idle = watchCpu(road.daemon(), watch);
    }
    session.full = road.backUp(1, volume);
    session.peakRss = vanebench::peakRssBytes(road.daemon());
    if (!session.full.ok) {
        return session;
    }
    // One block in twenty rewritten: 5 %.
    if (!road.changeBlocks(20, 7, 1, session.incremental.why)) {
        return session;
    }
    std::error_code failure;
    fs::copy_file(Road::liveFile(), changed, fs::copy_options::overwrite_existing, failure);
    if (failure) {
        session.incremental.why = "cannot keep the changed volume: " + failure.message();
        return session;
    }
    session.incremental = road.backUp(2, changed);
    session.peakRss = vanebench::peakRssBytes(road.daemon());
    if (!compression && session.incremental.ok) {
        if (road.changeBlocks(20, 8, 2, session.emptyQueue.why)) {
            session.emptyQueue = watchHeldCopy(road, watch, Road::liveFile());
        }
    }
    return session;
}

// Wall seconds to read a file a MiB at a time and write it to another (no
// sync): what any copy of its bytes costs at least here; negative on failure.
double plainCopySeconds(const std::string &from, const std::string &to) {
    const auto start = Clock::now();
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = in >= 0 && out >= 0;
    std::vector<char> buffer(kMiB);
    for (ssize_t n; ok && (n = ::read(in, buffer.data(), buffer.size())) > 0;) {
        ok = ::write(out, buffer.data(), static_cast<size_t>(n)) == n;
    }
    const double seconds = secondsSince(start);
    for (int fd : {in, out}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    ::unlink(to.c_str());
    return ok ? seconds : -1;
}

// Wall seconds to read two files a MiB at a time and compare them block by
// block, as an incremental copy finds its changed blocks; negative on failure.
double compareSeconds(const std::string &a, const std::string &b) {
    const auto start = Clock::now();
    const int one = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
    const int two = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = one >= 0 && two >= 0;
    std::vector<char> x(kMiB);
    std::vector<char> y(kMiB);
    uint64_t differ = 0;
    for (ssize_t n; ok && (n = ::read(one, x.data(), x.size())) > 0;) {
        ok = ::read(two, y.data(), y.size()) == n;
        for (ssize_t at = 0; ok && at < n; at += kBlock) {
            differ += std::memcmp(&x[at], &y[at], std::min<size_t>(kBlock, n - at)) != 0;
        }
    }
    const double seconds = secondsSince(start);
    for (int fd : {one, two}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    return ok && differ > 0 ? seconds : -1;
}

bool onPath(const std::string &tool) {
    const char *path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        if (!folder.empty() && ::access((folder + "/" + tool).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

// One run of a reference tool: its wall time and its peak resident memory.
struct ToolRun {
    bool ok = false;
    double seconds = 0;
    uint64_t peakRss = 0;
};

// GNU time, which reports its child's own peak: the peak that wait4 gives
// for a child forked from this process starts at this process's size at the
// fork (the server double's state included), not at the tool's.
const char kTimeTool[] = "/usr/bin/time";

// Runs `argv` in `cwd` with `env` added to this process's environment, its
// output appended to `log`.
ToolRun runTool(const std::vector<std::string> &argv, const std::string &cwd,
                const std::vector<std::string> &env, const std::string &log) {
    const std::string peakFile = log + ".peak";
    const bool timed = ::access(kTimeTool, X_OK) == 0;
    std::vector<std::string> command = argv;
    if (timed) {
        command.insert(command.begin(), {kTimeTool, "-f", "%M", "-o", peakFile});
    }
    // Everything the child needs is built before the fork: the bench has
    // threads (the server double's), so the child only calls what is safe.
    std::vector<std::string> environment = env;
    for (char **e = environ; *e != nullptr; ++e) {
        environment.emplace_back(*e);
    }
    std::vector<char *> envp;
    for (std::string &e : environment) {
        envp.push_back(&e[0]);
    }
    envp.push_back(nullptr);
    std::vector<std::string> args = command;
    std::vector<char *> argp;
    for (std::string &arg : args) {
        argp.push_back(&arg[0]);
    }
    argp.push_back(nullptr);
    ToolRun run;
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (out < 0 || ::chdir(cwd.c_str()) != 0) {
            ::_exit(126);
        }
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        ::execvpe(argp[0], argp.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) {
        return run;
    }
    run.seconds = secondsSince(start);
    run.peakRss = static_cast<uint64_t>(usage.ru_maxrss) * 1024;
    if (timed) {
        std::ifstream peak(peakFile);
        unsigned long long kib = 0;
        if (peak >> kib) {
            run.peakRss = kib * 1024;
        }
        std::remove(peakFile.c_str());
    }
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

// restic or borg backing up the same volume file into a local repository
// in full, then the same file after the same 5 % rewrite as the daemon's
// incremental; each a fresh process, timed whole.
struct Reference {
    std::string why; // set when it was not measured
    ToolRun full;
    ToolRun incremental;
    bool incrementalOk() const { return why.empty() && incremental.ok; }
    uint64_t peakRss() const { return std::max(full.peakRss, incremental.peakRss); }
};

Reference runReference(const std::string &tool, const std::string &dir, const std::string &volume,
                       const std::string &changed) {
    Reference ref;
    if (!onPath(tool)) {
        ref.why = tool + " is not installed";
        return ref;
    }
    const std::string work = dir + "/" + tool;
    const std::string source = work + "/source";
    const std::string repo = work + "/repository";
    const std::string log = work + "/output.txt";
    std::error_code failure;
    fs::remove_all(work, failure);
    fs::create_directories(source, failure);
    fs::copy_file(volume, source + "/volume.img", failure);
    if (failure) {
        ref.why = "cannot lay out " + work + ": " + failure.message();
        return ref;
    }
    std::vector<std::string> env;
    std::vector<std::string> init;
    std::vector<std::string> full;
    std::vector<std::string> incremental;
    if (tool == "restic") {
        env = {"RESTIC_CACHE_DIR=" + work + "/cache"};
        init = {"restic", "-r", repo, "init", "--insecure-no-password"};
        if (!runTool(init, source, env, log).ok) {
            // Versions before the flag take a password from the environment:
            // a throwaway one for a throwaway repository.
            init.pop_back();
            env.push_back("RESTIC_PASSWORD=bench-throwaway");
            fs::remove_all(repo, failure);
            if (!runTool(init, source, env, log).ok) {
                ref.why = "restic init failed (see " + log + ")";
                return ref;
            }
        } else {
            full.push_back("--insecure-no-password");
        }
        const std::vector<std::string> backup = {"restic", "-r", repo, "backup", "--quiet"};
        full.insert(full.begin(), backup.begin(), backup.end());
        full.push_back("volume.img");
        incremental = full;
    } else {
        env = {"BORG_BASE_DIR=" + work + "/base", "BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes",
               "BORG_RELOCATED_REPO_ACCESS_IS_OK=yes"};
        if (!runTool({"borg", "init", "-e", "none", repo}, source, env, log).ok) {
            ref.why = "borg init failed (see " + log + ")";
            return ref;
        }
        full = {"borg", "create", "--compression", "lz4", repo + "::full", "volume.img"};
        incremental = {"borg",      "create", "--compression", "lz4", repo + "::incremental",
                       "volume.img"};
    }
    ref.full = runTool(full, source, env, log);
    if (!ref.full.ok) {
        ref.why = tool + " failed its full backup (see " + log + ")";
        return ref;
    }
    if (!fs::exists(changed)) {
        ref.why = "no changed volume: the daemon's incremental did not run";
        return ref;
    }
    fs::copy_file(changed, source + "/volume.img", fs::copy_options::overwrite_existing, failure);
    if (failure) {
        ref.why = "cannot change the volume: " + failure.message();
        return ref;
    }
    ref.incremental = runTool(incremental, source, env, log);
    if (!ref.incremental.ok) {
        ref.why = tool + " failed its incremental backup (see " + log + ")";
    }
    fs::remove_all(repo, failure);
    return ref;
}

void notMeasured(const char *row, const std::string &why) {
    std::printf("  %-52s not measured: %s\n", row, why.c_str());
}

void copyRow(const char *row, const BackupRun &run, double mib) {
    if (!run.ok) {
        notMeasured(row, run.why);
        return;
    }
    std::printf("  %-44s %7.1f MiB/s  asr %6.2f s, image copy %6.2f s, whole %6.2f s, %.1f of "
                "%.1f MiB on the wire\n",
                row, mib / run.asr, run.asr, run.copy, run.whole,
                static_cast<double>(run.wireBytes) / kMiB,
                static_cast<double>(run.imageBytes) / kMiB);
}

void ratioRow(const char *row, bool measured, const std::string &why, double ratio,
              const std::string &detail) {
    if (!measured) {
        notMeasured(row, why);
        return;
    }
    std::printf("  %-52s %7.3f  %s\n", row, ratio, detail.c_str());
}

std::string format(const char *pattern, double a, double b = 0, double c = 0) {
    char text[200];
    std::snprintf(text, sizeof text, pattern, a, b, c);
    return text;
}

// Everything measured for one volume size.
struct SizeRun {
    uint64_t mib = 0;
    std::string why; // set when the size could not be measured at all
    Session off;
    Session on;
    Reference restic;
    Reference borg;
    double plainCopy = -1;
    double compare = -1;
};

SizeRun measureSize(uint64_t sizeMiB, int watch) {
    SizeRun result;
    result.mib = sizeMiB;
    vanetest::TempDir dir;
    const std::string fixture = dir.file("volume.img");
    const std::string changed = dir.file("changed.img");
    const uint64_t size = sizeMiB * kMiB;
    const FixtureShares shares = writeFixture(fixture, size);
    if (shares.zero + shares.text + shares.random != size) {
        result.why = "cannot write the fixture volume in " + dir.path();
        return result;
    }
    const double lz4 = lz4Seconds(fixture, dir.file("volume.lz4"));
    const double copy = loopbackCopySeconds(fixture);
    if (lz4 <= 0 || copy <= 0) {
        result.why = format("a reference failed: lz4 %.3f s, loopback copy %.3f s", lz4, copy);
        return result;
    }
    const uint64_t packed = fs::file_size(dir.file("volume.lz4"));
    fs::remove(dir.file("volume.lz4"));
    result.plainCopy = plainCopySeconds(fixture, dir.file("plain-copy.img"));

    Session &off = result.off;
    Session &on = result.on;
    if (::geteuid() != 0) {
        off.why = on.why = "needs root to run the daemon in the simulated Mac";
    } else {
        off = runSession(false, fixture, size, watch, changed);
        on = runSession(true, fixture, size, watch, changed);
    }
    for (Session *session : {&off, &on}) {
        if (!session->why.empty()) {
            session->full.why = session->incremental.why = session->idle.why =
                session->emptyQueue.why = session->why;
        }
    }
    if (fs::exists(changed)) {
        result.compare = compareSeconds(fixture, changed);
    }
    result.restic = runReference("restic", dir.path(), fixture, changed);
    result.borg = runReference("borg", dir.path(), fixture, changed);

    const double mib = static_cast<double>(size) / kMiB;
    std::printf("backup road, fixture volume of %llu MiB: %.0f %% zero, %.0f %% text, "
                "%.0f %% random extents\n",
                static_cast<unsigned long long>(sizeMiB), 100.0 * shares.zero / size,
                100.0 * shares.text / size, 100.0 * shares.random / size);
    std::printf("references, this run\n");
    std::printf("  %-52s %7.1f MiB/s  (to %.0f %% of its size)\n", "lz4 -1 of the volume",
                mib / lz4, 100.0 * packed / size);
    std::printf("  %-52s %7.1f MiB/s\n", "raw loopback TCP copy of the volume", mib / copy);
    if (result.plainCopy > 0) {
        std::printf("  %-52s %7.1f MiB/s  (%.2f s)\n", "plain file copy of the volume",
                    mib / result.plainCopy, result.plainCopy);
    }
    if (result.compare > 0) {
        std::printf("  %-52s %7.1f MiB/s  (%.2f s)\n", "read and compare both versions",
                    mib / result.compare, result.compare);
    }
    for (const Reference *ref : {&result.restic, &result.borg}) {
        const char *name = ref == &result.restic ? "restic" : "borg, lz4";
        if (!ref->full.ok) {
            notMeasured(name, ref->why);
            continue;
        }
        std::printf("  %-44s %7.1f MiB/s  full %6.2f s, 5 %% incremental %s, peak RSS %.0f "
                    "MiB\n",
                    name, mib / ref->full.seconds, ref->full.seconds,
                    ref->incrementalOk() ? format("%.2f s", ref->incremental.seconds).c_str()
                                         : ("not measured: " + ref->why).c_str(),
                    static_cast<double>(ref->peakRss()) / kMiB);
    }
    std::printf("backups through the daemon (the volume's MiB over the asr runs)\n");
    copyRow("full, compression off", off.full, mib);
    copyRow("full, compression on", on.full, mib);
    copyRow("5 % changed incremental, compression off", off.incremental, mib);
    copyRow("5 % changed incremental, compression on", on.incremental, mib);

    std::printf("ratios\n");
    const auto throughput = [&](const char *row, const BackupRun &run, double reference) {
        ratioRow(row, run.ok, run.why, reference / run.asr,
                 format("(image copy: %.4f, whole backup: %.4f)", reference / run.copy,
                        reference / run.whole));
    };
    throughput("full backup, compression off / lz4 -1", off.full, lz4);
    throughput("full backup, compression off / raw copy", off.full, copy);
    throughput("full backup, compression on / lz4 -1", on.full, lz4);
    throughput("full backup, compression on / raw copy", on.full, copy);
    // Whole backups against the references' whole runs: reference time /
    // the daemon's, so 1 is as fast as the reference.
    const auto whole = [&](const char *row, const BackupRun &run, const Reference &ref,
                           bool incremental) {
        const ToolRun &theirs = incremental ? ref.incremental : ref.full;
        const bool measured = run.ok && theirs.ok;
        ratioRow(row, measured, run.ok ? ref.why : run.why, theirs.seconds / run.whole,
                 format("(%.2f s against %.2f s)", theirs.seconds, run.whole));
    };
    whole("whole full, compression off / restic", off.full, result.restic, false);
    whole("whole full, compression on / restic", on.full, result.restic, false);
    whole("whole full, compression on / borg lz4", on.full, result.borg, false);
    whole("whole incremental, compr. off / restic", off.incremental, result.restic, true);
    whole("whole incremental, compr. on / restic", on.incremental, result.restic, true);
    whole("whole incremental, compr. on / borg lz4", on.incremental, result.borg, true);
    const auto incremental = [&](const char *row, const Session &s) {
        const bool measured = s.full.ok && s.incremental.ok;
        ratioRow(row, measured, s.full.ok ? s.incremental.why : s.full.why,
                 s.incremental.asr / s.full.asr,
                 format("(image copy: %.3f, whole backup: %.3f)", s.incremental.copy / s.full.copy,
                        s.incremental.whole / s.full.whole));
    };
    incremental("5 % changed incremental / full, time, compr. off", off);
    incremental("5 % changed incremental / full, time, compr. on", on);
    for (const Reference *ref : {&result.restic, &result.borg}) {
        ratioRow(ref == &result.restic ? "5 % changed incremental / full, restic"
                                       : "5 % changed incremental / full, borg lz4",
                 ref->incrementalOk(), ref->why, ref->incremental.seconds / ref->full.seconds, "");
    }
    // What of the asr span the simulated Mac spends on its own side: reading
    // the source (the plain copy's reads and writes bound it from above), and
    // for an incremental also reading and comparing both versions.
    ratioRow("plain file copy / asr span, full, compr. off", off.full.ok && result.plainCopy > 0,
             off.full.why, result.plainCopy / off.full.asr, "(the stand-in's source reads)");
    ratioRow("read and compare / asr span, incremental, c. off",
             off.incremental.ok && result.compare > 0, off.incremental.why,
             result.compare / off.incremental.asr, "(the stand-in's diff of the versions)");
    const double cap = static_cast<double>(kObjectsInFlight * kBatch);
    const auto memory = [&](const char *row, const Session &s) {
        ratioRow(row, s.full.ok && s.peakRss > 0, s.full.why, s.peakRss / cap,
                 format("(%.0f MiB of %.0f MiB; the pipeline itself holds at most 80 MiB)",
                        s.peakRss / double(kMiB), cap / kMiB));
    };
    memory("daemon peak RSS (VmHWM) / 200 MiB, compr. off", off);
    memory("daemon peak RSS (VmHWM) / 200 MiB, compr. on", on);
    const auto cpu = [&](const char *row, const CpuWindow &w) {
        ratioRow(row, w.measured, w.why, w.cpu / w.referenceCpu,
                 format("(%.6f against %.6f CPU s per wall s, ", w.cpu / w.wall,
                        w.referenceCpu / w.wall) +
                     std::to_string(w.threads) + " threads, " +
                     std::to_string(static_cast<int>(w.wall + 0.5)) + " s)");
    };
    cpu("daemon CPU linked idle / once-a-second waker", off.idle);
    cpu("daemon CPU, pipeline on empty queue / waker", off.emptyQueue);
    std::printf("\n");
    std::fflush(stdout);
    return result;
}

std::string seconds(bool ok, double value) {
    return ok ? format("%.1f s", value) : "–";
}

std::string ratio(bool ok, double value) {
    return ok ? format("%.2f", value) : "–";
}

std::string mebibytes(uint64_t bytes) {
    return bytes > 0 ? format("%.0f MiB", static_cast<double>(bytes) / kMiB) : "–";
}

// One table of every size, in Markdown, to paste into bench/README.md as it
// stands: whole backups in seconds, ratios of times.
void printSummary(const std::vector<SizeRun> &runs) {
    std::printf("| volume | measure | agent, compression off | agent, compression on | "
                "restic | borg (lz4) |\n|---|---|---|---|---|---|\n");
    for (const SizeRun &r : runs) {
        const Session &off = r.off;
        const Session &on = r.on;
        const Reference &restic = r.restic;
        const Reference &borg = r.borg;
        const std::string size = std::to_string(r.mib) + " MiB";
        const auto row = [&](const std::string &measure, const std::string &a, const std::string &b,
                             const std::string &c, const std::string &d) {
            std::printf("| %s | %s | %s | %s | %s | %s |\n",
                        measure == "whole full backup" ? size.c_str() : "", measure.c_str(),
                        a.c_str(), b.c_str(), c.c_str(), d.c_str());
        };
        row("whole full backup", seconds(off.full.ok, off.full.whole),
            seconds(on.full.ok, on.full.whole), seconds(restic.full.ok, restic.full.seconds),
            seconds(borg.full.ok, borg.full.seconds));
        row("whole 5 % incremental", seconds(off.incremental.ok, off.incremental.whole),
            seconds(on.incremental.ok, on.incremental.whole),
            seconds(restic.incrementalOk(), restic.incremental.seconds),
            seconds(borg.incrementalOk(), borg.incremental.seconds));
        const bool offBoth = off.full.ok && off.incremental.ok;
        const bool onBoth = on.full.ok && on.incremental.ok;
        row("incremental ÷ full", ratio(offBoth, off.incremental.whole / off.full.whole),
            ratio(onBoth, on.incremental.whole / on.full.whole),
            ratio(restic.incrementalOk(), restic.incremental.seconds / restic.full.seconds),
            ratio(borg.incrementalOk(), borg.incremental.seconds / borg.full.seconds));
        const auto against = [](const BackupRun &run, const ToolRun &ref) {
            return ratio(run.ok && ref.ok, ref.seconds / run.whole);
        };
        row("full: restic's time ÷ agent's", against(off.full, restic.full),
            against(on.full, restic.full), "1", "");
        row("full: borg's time ÷ agent's", against(off.full, borg.full),
            against(on.full, borg.full), "", "1");
        row("incremental: restic's time ÷ agent's",
            against(off.incremental, restic.incrementalOk() ? restic.incremental : ToolRun{}),
            against(on.incremental, restic.incrementalOk() ? restic.incremental : ToolRun{}), "1",
            "");
        row("incremental: borg's time ÷ agent's",
            against(off.incremental, borg.incrementalOk() ? borg.incremental : ToolRun{}),
            against(on.incremental, borg.incrementalOk() ? borg.incremental : ToolRun{}), "", "1");
        row("asr span, full / incremental",
            seconds(off.full.ok, off.full.asr) + " / " +
                seconds(off.incremental.ok, off.incremental.asr),
            seconds(on.full.ok, on.full.asr) + " / " +
                seconds(on.incremental.ok, on.incremental.asr),
            "", "");
        row("peak resident memory", mebibytes(off.full.ok ? off.peakRss : 0),
            mebibytes(on.full.ok ? on.peakRss : 0), mebibytes(restic.peakRss()),
            mebibytes(borg.peakRss()));
    }
}

int usage(const char *program) {
    std::fprintf(stderr, "usage: %s [--size MiB[,MiB...]] [--watch seconds]\n", program);
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    std::vector<uint64_t> sizes;
    int watch = 10;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) {
            return usage(argv[0]);
        }
        const std::string value = argv[++i];
        if (flag == "--size") {
            std::istringstream list(value);
            for (std::string item; std::getline(list, item, ',');) {
                const long mib = std::atol(item.c_str());
                if (mib <= 0) {
                    return usage(argv[0]);
                }
                sizes.push_back(static_cast<uint64_t>(mib));
            }
        } else if (flag == "--watch" && std::atol(value.c_str()) > 0) {
            watch = static_cast<int>(std::atol(value.c_str()));
        } else {
            return usage(argv[0]);
        }
    }
    if (sizes.empty()) {
        sizes.push_back(64);
    }
    // The helpers find the local client and macsimd beside the daemon.
    ::setenv("VANE_BUILD_DIR", VANE_BUILD_DIR, 0);

    std::vector<SizeRun> runs;
    bool ok = true;
    for (uint64_t mib : sizes) {
        runs.push_back(measureSize(mib, watch));
        if (!runs.back().why.empty()) {
            std::fprintf(stderr, "%llu MiB: %s\n", static_cast<unsigned long long>(mib),
                         runs.back().why.c_str());
        }
        ok = ok && runs.back().why.empty() && runs.back().off.full.ok && runs.back().on.full.ok;
    }
    printSummary(runs);
    return ok ? 0 : 1;
}

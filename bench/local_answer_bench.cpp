// How long the daemon's local socket takes to answer while backups start and
// end: the real daemon on a simulated Mac (the storage fixture, a small data
// volume), linked to the server double, backs the system volumes up again and
// again (a full copy, then incrementals after a few blocks changed) while
// local clients ask it, first one client every 100 ms, then eight clients as
// fast as they can. Every answer's time is kept; the program prints, per load,
// the count, median, 99th percentile and worst, the worst one's distance from
// the nearest backup's end (the server's "check_complete"), and the answers
// of 100 ms or more, and the times of the five slowest. The clients run in a
// process of their own, so that the rig's own work is not measured.
//
//   vane_local_answer_bench [--backups N] [--size MiB] [--scale divisor]
//                           [--action name] [--daemon path] [--idle seconds]
//
// --backups: backups per load (default 10); --size: the data volume in MiB
// (default 16); --scale: HALCYRA_TIME_SCALE of the daemon (default 1, the
// product's own waits); --action: what the clients ask (default
// get_connection_info); --daemon: another build of the daemon, to compare
// (default the one built beside this program); --idle: seconds of each load
// before the backups, with none running (default 30).

#include "event-handlers/running-task/tests/storage_fixture.h"
#include "lib/ipc/ipc_listener.h"
#include "lib/ipc/ipc_sender.h"
#include "lib/protocol/object_reader.h"
#include "lib/protocol/pobject.h"
#include "macsim/sim_link.h"
#include "system-db/system-db-data.h"
#include "testing/sandbox/mac_sandbox.h"
#include "testing/server/image_store.h"
#include "testing/server/server_double.h"
#include "testing/support/child_process.h"
#include "testing/support/daemon_process.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_certificates.h"
#include "testing/support/wait.h"

#include "process_probe.h"

#include <sys/wait.h>
#include <unistd.h>

#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kBlock = 4096;
const char kSocket[] = "/tmp/norvane-nvq-backupd.sock";
const char kWorkingSpace[] = "/Library/Norvane/Halcyra/data";
const char kDaemonLog[] = "/Library/Norvane/Halcyra/data/log/log.txt";
const char kPassword[] = "Answer-pw-7301";
constexpr unsigned long long kLinked = 8192;
// The storage Mac's boot group, whose data volume the backups copy.
const char kContainerUuid[] = "74B03C3E-64EE-5C22-A55E-A183127492A7";
const char kGroupUuid[] = "4B818091-C5C2-5322-B646-028DE5D57C4D";
const char kDataUuid[] = "CF6C57FE-05CA-514E-93CA-0671E07A4365";
const char kDataVolume[] = "disk1s1";
const uint64_t kTaskId = 17;
const char kTaskUuid[] = "task-uuid-answers";
constexpr auto kSlow = 100ms;

double msBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

std::string fileBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// One answer: when the client connected and how long the answer took.
struct Sample {
    Clock::time_point at;
    double ms = 0;
    bool ok = false;
};

// Local clients asking the daemon while backups run.
class Askers {
public:
    // `clients` threads; each waits `pause` between answers (0: none).
    Askers(std::string action, int clients, std::chrono::milliseconds pause)
        : m_action(std::move(action)) {
        for (int i = 0; i < clients; ++i) {
            m_threads.emplace_back([this, pause] { run(pause); });
        }
    }
    ~Askers() { stop(); }

    void stop() {
        m_stop = true;
        for (std::thread &thread : m_threads) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }

    std::vector<Sample> samples() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_samples;
    }

private:
    void run(std::chrono::milliseconds pause) {
        PObject request;
        request["action"] = m_action;
        while (!m_stop) {
            Sample sample;
            sample.at = Clock::now();
            IPCSender sender;
            PObject reply;
            sample.ok = sender.connect(kSocket) == 0 && sender.send(request, true, reply) == 0 &&
                        reply.isMap();
            sample.ms = msBetween(sample.at, Clock::now());
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_samples.push_back(sample);
            }
            if (pause.count() > 0) {
                std::this_thread::sleep_until(sample.at + pause);
            }
        }
    }

    const std::string m_action;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::vector<Sample> m_samples;
    std::vector<std::thread> m_threads;
};

// The askers in a process of their own (this program again, with --ask), so
// that nothing the rig does in this process (the server double's threads, the
// journal it copies while it waits) holds the clients up between the
// question and the answer. The clock is the machine's monotonic one, the same
// in both processes.
class AskerProcess {
public:
    AskerProcess(const std::string &action, int clients, std::chrono::milliseconds pause) {
        int toChild[2];
        int fromChild[2];
        if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) {
            return;
        }
        const std::string count = std::to_string(clients);
        const std::string every = std::to_string(pause.count());
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(toChild[0], STDIN_FILENO);
            ::dup2(fromChild[1], STDOUT_FILENO);
            for (const int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) {
                ::close(fd);
            }
            ::execl("/proc/self/exe", "vane_local_answer_bench", "--ask", action.c_str(),
                    count.c_str(), every.c_str(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        m_toChild = toChild[1];
        m_fromChild = fromChild[0];
    }
    ~AskerProcess() { stop(); }

    // Ends the askers and collects their answers' times.
    void stop() {
        if (m_pid <= 0) {
            return;
        }
        ::close(m_toChild);
        const std::string text = vanetest::readToEnd(m_fromChild);
        ::close(m_fromChild);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
        std::istringstream lines(text);
        long long at = 0;
        double ms = 0;
        int ok = 0;
        while (lines >> at >> ms >> ok) {
            Sample sample;
            sample.at = Clock::time_point(std::chrono::nanoseconds(at));
            sample.ms = ms;
            sample.ok = ok != 0;
            m_samples.push_back(sample);
        }
    }

    const std::vector<Sample> &samples() const { return m_samples; }

private:
    pid_t m_pid = -1;
    int m_toChild = -1;
    int m_fromChild = -1;
    std::vector<Sample> m_samples;
};

// The --ask side: asks until its input ends, then writes each answer as
// "monotonic-nanoseconds milliseconds ok".
int runAskers(const std::string &action, int clients, int pauseMs) {
    Askers askers(action, clients, std::chrono::milliseconds(pauseMs));
    char byte = 0;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    askers.stop();
    std::string out;
    for (const Sample &sample : askers.samples()) {
        out += std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  sample.at.time_since_epoch())
                                  .count()) +
               " " + std::to_string(sample.ms) + " " + (sample.ok ? "1" : "0") + "\n";
    }
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, out.data() + done, out.size() - done);
        if (n <= 0) {
            return 1;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

// The simulated Mac, the server double with one task of the system volumes
// and the real daemon linked to it.
class Rig {
public:
    ~Rig() { stop(); }

    bool start(uint64_t size, int scale, const std::string &daemon, std::string &why) {
        fs::permissions(m_root.path(), fs::perms(0755));
        fs::create_directories(host("/tmp"));
        fs::permissions(host("/tmp"), fs::perms(01777));
        m_server.addAccount({"answers", kPassword, "", false});
        std::string error;
        if (!m_sandbox.start(vanetest::writeStorageFixture(m_fixtureDir.file("storage.json"),
                                                           kDataUuid, size, true),
                             error)) {
            why = "sandbox: " + error;
            return false;
        }
        m_started = true;
        const std::string data = macsim::simFolder() + "/state/data/" + kDataUuid;
        fs::create_directories(data);
        {
            std::mt19937_64 rng(0x4a11);
            std::ofstream live(data + "/live", std::ios::binary);
            std::vector<uint64_t> words(kMiB / 8);
            for (uint64_t mib = 0; mib < size; ++mib) {
                for (uint64_t &word : words) {
                    word = rng() & 0x0f0f0f0f0f0f0f0fULL;
                }
                live.write(reinterpret_cast<const char *>(words.data()),
                           static_cast<std::streamsize>(kMiB));
            }
        }
        m_blocks = size * kMiB / kBlock;
        fs::create_directories(host(kWorkingSpace));
        fs::create_directories(host("/Library/Keychains"));
        fs::copy_file(m_certs.caFile, host("/Library/Keychains/System.keychain"));
        fs::create_directories(host("/Library/Norvane/Halcyra/HalcyraKextV2.kext"));
        fs::create_directories(host("/Library/Norvane/Halcyra/Halcyra_Reserved"));
        const std::string resources = host("/Applications/Norvane Halcyra Agent.app/Contents/"
                                           "Norvane Halcyra Daemon.app/Contents/Resources");
        fs::create_directories(resources);
        fs::copy_file(std::string(VANE_BUILD_DIR) + "/resources/daemon/replay_file.tar.bz2",
                      resources + "/replay_file.tar.bz2");

        TaskInfo task;
        task.id = kTaskId;
        task.task_uuid = kTaskUuid;
        task.name = "Mac";
        task.source_type = 2;
        task.backup_external = false;
        task.sched_content = R"({"schedule_setting_type": 1})";
        m_server.setTasks({task.toPObject()});
        m_server.setReply("backup/check_complete",
                          vanetest::ServerDouble::completionStatus("complete"));

        ::setenv("HALCYRA_TIME_SCALE", std::to_string(scale).c_str(), 1);
        m_daemon = vanebench::spawnProgram(daemon.c_str());
        if (!vanebench::waitForSocket(host(kSocket), m_daemon) ||
            !vanetest::waitUntil([&] { return vanetest::socketListening(host(kSocket)); })) {
            why = "the daemon did not start";
            return false;
        }
        const std::string port = std::to_string(m_server.port());
        const vanetest::ClientRun linked = vanetest::runLocalClient(
            R"({"action": "redirect", "synchronization": true, "content": {"type": "auth", )"
            R"("subaction": "auth_by_password", "address": "127.0.0.1:)" +
            port + R"(", "port": )" + port + R"(, "username": "answers", "password": ")" +
            kPassword + R"(", "ssl_allow_untrust": false}})");
        PObject reply;
        ObjectReader::fromString(linked.output, reply);
        if (linked.exitCode != 0 || reply["status"].asInteger() != kLinked) {
            why = "the daemon did not link: " + linked.output;
            return false;
        }
        return true;
    }

    void stop() {
        if (m_daemon > 0) {
            ::kill(m_daemon, SIGTERM);
            if (!vanetest::waitUntil(
                    [&] { return ::waitpid(m_daemon, nullptr, WNOHANG) == m_daemon; }, 60s)) {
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

    // The `count`th backup of the session: asked for as the desktop
    // application asks, run by the server, waited for until the daemon asks
    // whether the version is complete and the image is committed. `ended`
    // is when the daemon asked.
    bool backUp(size_t count, Clock::time_point &raised, Clock::time_point &ended,
                std::string &why) {
        if (count > 1 && !changeBlocks(static_cast<int>(count), why)) {
            return false;
        }
        const std::string request =
            R"({"action": "generate_event", "event_type": "backup", "task_id": )" +
            std::to_string(kTaskId) + R"(, "task_name": "Mac", "task_uuid": ")" + kTaskUuid +
            R"("})";
        const bool queued = vanetest::waitUntil(
            [&] {
                PObject reply;
                ObjectReader::fromString(vanetest::runLocalClient(request).output, reply);
                return reply["event_id"].asInteger() > 0;
            },
            60s);
        if (!queued) {
            why = "the daemon never queued the backup";
            return false;
        }
        if (!m_server.waitUntil([&] { return m_server.backupTasks().size() >= count; }, 600s)) {
            why = "the daemon never registered the backup";
            return false;
        }
        PObject running =
            vanetest::ServerDouble::runningBackupTask(m_server.backupTasks()[count - 1]);
        running["backup_task"]["task_name"] = "Mac";
        running["backup_task"]["task_uuid"] = kTaskUuid;
        raised = Clock::now();
        m_server.announceRunningTasks({running}, 100 + count);
        const bool done = m_server.waitUntil(
            [&] {
                size_t seen = 0;
                for (const auto &received : m_server.journal()) {
                    if (received.request["subaction"].asString() == "check_complete" &&
                        ++seen == count) {
                        ended = received.at;
                        return true;
                    }
                }
                return false;
            },
            900s);
        if (!done) {
            why = "the backup did not end: " + logTail();
            return false;
        }
        if (!m_server.waitUntil([&] { return m_server.imageStore().committed(image()); }, 120s)) {
            why = "the image was not committed";
            return false;
        }
        return true;
    }

    std::string logTail() const {
        const std::string log = fileBytes(host(kDaemonLog));
        return log.size() > 3000 ? log.substr(log.size() - 3000) : log;
    }

private:
    static std::string image() { return std::string(kContainerUuid) + "_" + kGroupUuid + ".img"; }
    std::string host(const std::string &path) const { return m_root.path() + path; }

    // The Mac's users rewrite a few blocks; the server holds the last version
    // as the base of the next.
    bool changeBlocks(int seed, std::string &why) {
        Json::Value request;
        request["op"] = "call";
        request["call"] = "sim_volume_write";
        request["volume"] = kDataVolume;
        request["seed"] = seed;
        for (uint64_t block = static_cast<uint64_t>(seed); block < m_blocks; block += 97) {
            request["blocks"].append(Json::UInt64(block));
        }
        Json::Value reply;
        if (!macsim::simRequest(request, reply, why) || reply["result"].asInt() != 0) {
            why = "the volume was not rewritten: " + why + reply.toStyledString();
            return false;
        }
        m_server.setBaseVersion(kTaskId, seed - 1);
        m_server.imageStore().startVersion(image(), static_cast<uint64_t>(seed - 1));
        return true;
    }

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
    uint64_t m_blocks = 0;
};

struct Load {
    const char *name;
    int clients;
    std::chrono::milliseconds pause;
};

// The figures of one load over its backups.
void report(const Load &load, const std::vector<Sample> &samples,
            const std::vector<Clock::time_point> &starts,
            const std::vector<Clock::time_point> &ends, int backups) {
    std::vector<double> times;
    size_t failed = 0;
    size_t slow = 0;
    const Sample *worst = nullptr;
    for (const Sample &sample : samples) {
        if (!sample.ok) {
            ++failed;
            continue;
        }
        times.push_back(sample.ms);
        slow += sample.ms >= static_cast<double>(kSlow.count());
        if (worst == nullptr || sample.ms > worst->ms) {
            worst = &sample;
        }
    }
    std::sort(times.begin(), times.end());
    const auto at = [&](double share) {
        if (times.empty()) {
            return 0.0;
        }
        const size_t index = std::min(times.size() - 1, static_cast<size_t>(share * times.size()));
        return times[index];
    };
    double fromEnd = 0;
    if (worst != nullptr && !ends.empty()) {
        double best = 1e18;
        for (const Clock::time_point end : ends) {
            const double distance = msBetween(end, worst->at);
            if (std::abs(distance) < std::abs(best)) {
                best = distance;
            }
        }
        fromEnd = best;
    }
    // Where the slow answers fell: within 5 s of a backup's start (the
    // server running it) or of its end, or elsewhere.
    const auto near = [](const std::vector<Clock::time_point> &marks, Clock::time_point at) {
        for (const Clock::time_point mark : marks) {
            if (std::abs(msBetween(mark, at)) <= 5000) {
                return true;
            }
        }
        return false;
    };
    size_t slowAtStart = 0;
    size_t slowAtEnd = 0;
    for (const Sample &sample : samples) {
        if (sample.ok && sample.ms >= static_cast<double>(kSlow.count())) {
            slowAtStart += near(starts, sample.at);
            slowAtEnd += near(ends, sample.at);
        }
    }
    // The slowest few on the monotonic clock, to be laid beside a trace of
    // the daemon.
    std::vector<Sample> slowest;
    for (const Sample &sample : samples) {
        if (sample.ok) {
            slowest.push_back(sample);
        }
    }
    const size_t shown = std::min<size_t>(5, slowest.size());
    std::partial_sort(slowest.begin(), slowest.begin() + shown, slowest.end(),
                      [](const Sample &a, const Sample &b) { return a.ms > b.ms; });
    for (size_t i = 0; i < shown; ++i) {
        std::fprintf(stderr, "%s: slow answer asked at %.6f s took %.1f ms\n", load.name,
                     std::chrono::duration<double>(slowest[i].at.time_since_epoch()).count(),
                     slowest[i].ms);
    }
    std::printf("%-45s backups %3d  answers %7zu  failed %4zu  median %7.2f ms  p99 %7.2f ms  "
                "worst %8.2f ms (%+.0f ms from a backup's end)  >= %lld ms: %zu (%zu within 5 s "
                "of a start, %zu of an end)\n",
                load.name, backups, times.size(), failed, at(0.5), at(0.99),
                worst != nullptr ? worst->ms : 0.0, fromEnd, static_cast<long long>(kSlow.count()),
                slow, slowAtStart, slowAtEnd);
    std::fflush(stdout);
}

int usage(const char *program) {
    std::fprintf(stderr,
                 "usage: %s [--backups N] [--size MiB] [--scale divisor] [--action name] "
                 "[--daemon path] [--idle seconds]\n",
                 program);
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 5 && std::string(argv[1]) == "--ask") {
        std::signal(SIGPIPE, SIG_IGN);
        return runAskers(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    }
    int backups = 10;
    uint64_t size = 16;
    int scale = 1;
    std::string action = "get_connection_info";
    std::string daemon = VANE_DAEMON_BINARY;
    int idle = 30;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) {
            return usage(argv[0]);
        }
        const std::string value = argv[++i];
        if (flag == "--backups" && std::atoi(value.c_str()) > 0) {
            backups = std::atoi(value.c_str());
        } else if (flag == "--size" && std::atol(value.c_str()) > 0) {
            size = static_cast<uint64_t>(std::atol(value.c_str()));
        } else if (flag == "--scale" && std::atoi(value.c_str()) > 0) {
            scale = std::atoi(value.c_str());
        } else if (flag == "--action") {
            action = value;
        } else if (flag == "--daemon") {
            daemon = value;
        } else if (flag == "--idle" && std::atoi(value.c_str()) >= 0) {
            idle = std::atoi(value.c_str());
        } else {
            return usage(argv[0]);
        }
    }
    ::setenv("VANE_BUILD_DIR", VANE_BUILD_DIR, 0);
    std::signal(SIGPIPE, SIG_IGN);

    Rig rig;
    std::string why;
    if (!rig.start(size, scale, daemon, why)) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    const Load loads[] = {
        {"one client every 100 ms", 1, 100ms},
        {"eight clients as fast as they can", 8, 0ms},
    };
    size_t count = 0;
    for (const Load &load : loads) {
        // The same load on the linked daemon with no backup running: what the
        // machine itself adds.
        if (idle > 0) {
            AskerProcess askers(action, load.clients, load.pause);
            std::this_thread::sleep_for(std::chrono::seconds(idle));
            askers.stop();
            const std::string name = std::string(load.name) + ", no backup";
            const Load quiet{name.c_str(), load.clients, load.pause};
            report(quiet, askers.samples(), {}, {}, 0);
        }
        std::vector<Clock::time_point> starts;
        std::vector<Clock::time_point> ends;
        AskerProcess askers(action, load.clients, load.pause);
        for (int i = 0; i < backups; ++i) {
            Clock::time_point raised;
            Clock::time_point ended;
            if (!rig.backUp(++count, raised, ended, why)) {
                askers.stop();
                std::fprintf(stderr, "backup %zu: %s\n", count,
                             why.empty() ? "no reason given" : why.c_str());
                return 1;
            }
            starts.push_back(raised);
            ends.push_back(ended);
            std::fprintf(stderr, "%s: backup %zu done\n", load.name, count);
        }
        askers.stop();
        report(load, askers.samples(), starts, ends, backups);
    }
    return 0;
}

// The double as a program of its own, changed while it runs through lines on
// its standard input.
#include "macsim/sim_disk_layout.h"
#include "testing/server/wire_codec.h"
#include "testing/support/temp_dir.h"

#include <json/reader.h>
#include <json/value.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

using vanetest::wire::decode;
using vanetest::wire::encode;

// Runs the double's own executable as a child process, with pipes on its standard input and
// output. Control lines go in and its answer lines come back.
class DoubleProgram {
public:
    // Data written to in[1] reaches the child's standard input, and the child's standard output is
    // read from out[0].
    explicit DoubleProgram(const std::vector<std::string> &args) {
        int in[2];
        int out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0)
            throw std::runtime_error("pipe");
        m_pid = ::fork();
        // In the child the pipe ends become stdin and stdout before execv. _exit(127) keeps a
        // failed exec from going on to run the test body in the child.
        if (m_pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            std::vector<char *> argv;
            // The build-time path of the executable also serves as argv[0].
            argv.push_back(const_cast<char *>(VANE_SERVER_DOUBLE_BIN));
            for (const std::string &arg : args)
                argv.push_back(const_cast<char *>(arg.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        // The parent's pipe ends are wrapped in stdio streams for line-based reading and writing.
        m_in = ::fdopen(in[1], "w");
        m_out = ::fdopen(out[0], "r");
        // The port is the number after the first space of the first line. If the child printed
        // nothing, line() returns "", find gives npos, npos + 1 wraps to 0, and stoi("") throws,
        // so construction fails.
        const std::string first = line();
        m_port = static_cast<uint16_t>(std::stoi(first.substr(first.find(' ') + 1)));
        // The second startup line is read and dropped.
        line(); // the CA file
    }
    ~DoubleProgram() {
        // The destructor blocks in waitpid until the child exits, so the program must end once its
        // input is closed.
        std::fclose(m_in); // end of input ends the program
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        std::fclose(m_out);
    }

    uint16_t port() const { return m_port; }

    // For control lines that the program answers right away with one line.
    std::string command(const std::string &text) {
        write(text);
        return line();
    }
    // A line that is answered later, while the test plays the agent.
    void write(const std::string &text) {
        // The flush hands the line to the program at once, so it can act while the test goes on.
        std::fprintf(m_in, "%s\n", text.c_str());
        std::fflush(m_in);
    }
    // Reads at most 511 characters, so a longer line comes back over several calls. At end of
    // stream the result is "".
    std::string line() {
        char buffer[512] = {};
        if (std::fgets(buffer, sizeof buffer, m_out) == nullptr)
            return "";
        std::string text(buffer);
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }

    // Public, so a test can reach the child directly.
    pid_t m_pid = -1;
    FILE *m_in = nullptr;
    FILE *m_out = nullptr;
    uint16_t m_port = 0;
};

// A connection to the server on loopback with a 20-s receive limit; -1 when
// it cannot be made.
int connectTo(uint16_t port) {
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The limit is set before connect, so a server that accepts but never answers fails the read
    // after 20 s.
    timeval limit{20, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // A refused connection returns -1, which exchange and stream turn into false.
    if (::connect(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(sock);
        return -1;
    }
    return sock;
}

bool sendMessage(int sock, const PObject &message) {
    const std::string bytes = encode(message);
    // MSG_NOSIGNAL turns writing to a connection the server has closed into a failed send instead
    // of a SIGPIPE that would kill the test process.
    return ::send(sock, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

bool receiveMessage(int sock, PObject &message) {
    return decode(
        [sock](char *buffer, size_t n) {
            // recv may return part of what was asked. The loop advances through the buffer until n
            // bytes arrived and fails on close, error or timeout.
            while (n > 0) {
                const ssize_t got = ::recv(sock, buffer, n, 0);
                if (got <= 0)
                    return false;
                buffer += got;
                n -= static_cast<size_t>(got);
            }
            return true;
        },
        message);
}

// One plain request; false when the server closes instead of answering.
bool exchange(uint16_t port, const PObject &request, PObject &answer) {
    const int sock = connectTo(port);
    if (sock < 0) {
        return false;
    }
    // When the send fails, no answer is waited for.
    const bool ok = sendMessage(sock, request) && receiveMessage(sock, answer);
    ::close(sock);
    return ok;
}

// Sends stream messages on one connection, then pulls: true once the pull's
// closing {"done": true} arrived, so that the server has handled them all.
bool stream(uint16_t port, const std::vector<PObject> &messages) {
    const int sock = connectTo(port);
    if (sock < 0) {
        return false;
    }
    // The pull goes last on the same connection, so its closing reply comes only after the server
    // handled the messages before it.
    PObject pull;
    pull["type"] = "recv";
    std::vector<PObject> all = messages;
    all.push_back(pull);
    bool ok = true;
    for (const PObject &message : all) {
        ok = ok && sendMessage(sock, message);
    }
    PObject reply;
    // reply starts empty, so the loop reads at least once. It skips every reply until one has done
    // set.
    while (ok && !reply["done"].asBool()) {
        ok = receiveMessage(sock, reply);
    }
    ::close(sock);
    return ok;
}

// A plain write with an empty base_image_name, which in these tests marks a write to a working
// image.
PObject write(uint64_t seq, const std::string &image, uint64_t offset, const std::string &bytes) {
    PObject message;
    message["type"] = "send";
    message["action"] = 1ull;
    message["seq_id"] = static_cast<unsigned long long>(seq);
    message["image_name"] = image;
    message["base_image_name"] = "";
    message["offset"] = static_cast<unsigned long long>(offset);
    message["length"] = static_cast<unsigned long long>(bytes.size());
    message["compressed"] = 0ull;
    PObject::buffer_type buffer;
    buffer.assign(bytes.data(), static_cast<unsigned>(bytes.size()));
    message["buffer"] = buffer;
    return message;
}

// Commits image, with base naming the image it is laid over. An empty base commits a working
// image.
PObject checkpoint(const std::string &image, const std::string &base) {
    PObject message;
    message["checkpoint"] = 1ull;
    message["image_name"] = image;
    message["base_image_name"] = base;
    return message;
}

// Each block's first byte is set to '0' + its index, so for count 4 the blocks start with '0',
// '1', '2' and '3' and no two blocks are equal.
std::string blocks(size_t count, char fill) {
    std::string bytes(count * macsim::layout::kBlockSize, fill);
    for (size_t i = 0; i < count; ++i) {
        bytes[i * macsim::layout::kBlockSize] = static_cast<char>('0' + i);
    }
    return bytes;
}

TEST(ServerDoubleProgramTest, ControlLinesChangeTheRunningServer) {
    vanetest::TempDir dir;
    const std::string journal = dir.file("journal.txt");
    // The program is started with its data directory, a qv_id, a long-poll hold time and a journal
    // file.
    DoubleProgram program(
        {dir.path(), "qv_id=qv-prog", "long_poll_ms=20000", "journal=" + journal});

    PObject query;
    query["action"] = "query_server_info";
    PObject answer;
    ASSERT_TRUE(exchange(program.port(), query, answer));
    EXPECT_EQ(answer["qv_id"].asString(), "qv-prog");

    // While down, the server refuses or drops connections, so the query fails until "come back".
    EXPECT_EQ(program.command("go down"), "ok");
    EXPECT_FALSE(exchange(program.port(), query, answer));
    EXPECT_EQ(program.command("come back"), "ok");
    EXPECT_TRUE(exchange(program.port(), query, answer));

    // Held for 20 s unless an event is raised.
    EXPECT_EQ(program.command("raise has_event"), "ok");
    PObject poll;
    poll["action"] = "long_poll";
    poll["timeout"] = 400;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(exchange(program.port(), poll, answer));
    EXPECT_EQ(answer["has_event"].asInteger(), 1u);
    // The 10-s bound is far below the 20-s hold, so passing it shows the poll was not held.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

    EXPECT_EQ(program.command("switch it off"), "unknown command");

    PObject secret;
    secret["action"] = "auth";
    secret["password"] = "pw-in-journal";
    // The answer does not matter. Only what the journal recorded of the request is checked.
    exchange(program.port(), secret, answer);
    std::ifstream in(journal);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str().find("pw-in-journal"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("\"password\": \"<redacted>\""), std::string::npos) << text.str();
}

TEST(ServerDoubleProgramTest, RunsARegisteredBackupAndMakesItsVersionTheNextBase) {
    vanetest::TempDir dir;
    // The program starts with one account given on its command line.
    DoubleProgram program({dir.path(), "account=alice:pw-1"});
    // Registers task 17 with its uuid and the name "The Mac", which get_task reports below.
    EXPECT_EQ(program.command("task 17 task-uuid-17 The Mac"), "ok");
    // The agent's session: each request carries its version and the token.
    std::string token;
    PObject answer;
    // Every call writes its answer into the shared answer variable as well as returning it, and
    // the tests read it both ways.
    const auto ask = [&](PObject request) {
        request["agent"]["version"]["build"] = "1";
        if (!token.empty()) {
            request["token"] = token;
        }
        EXPECT_TRUE(exchange(program.port(), request, answer)) << request.toString();
        return answer;
    };
    PObject auth;
    auth["action"] = "auth";
    auth["username"] = "alice";
    auth["password"] = "wrong";
    EXPECT_EQ(ask(auth)["error"]["code"].asInteger(), 4096u) << "a wrong password's own code";
    auth["password"] = "pw-1";
    // On success the token is kept, and ask attaches it to every later request.
    token = ask(auth)["token"].asString();
    ASSERT_FALSE(token.empty()) << answer.toString();

    // No backup has ended yet: there is no last result to tell.
    PObject result;
    result["action"] = "get_running_task_result";
    EXPECT_FALSE(ask(result).hasMember("backup_result")) << answer.toString();

    PObject tasks;
    tasks["action"] = "get_task";
    // The answer is read through the shared variable.
    ask(tasks);
    ASSERT_EQ(answer["task_list"].asArray().size(), 1u) << answer.toString();
    const PObject task = answer["task_list"].asArray()[0];
    EXPECT_EQ(task["name"].asString(), "The Mac");
    EXPECT_EQ(task["task_uuid"].asString(), "task-uuid-17");
    EXPECT_EQ(task["source_type"].asInteger(), 2u);
    // A server's task carries a backup window; an empty one is an error on
    // the agent's side at every schedule check.
    Json::Value schedule;
    ASSERT_TRUE(Json::Reader().parse(task["sched_content"].asString(), schedule))
        << task["sched_content"].asString();
    EXPECT_EQ(schedule["schedule_setting_type"].asInt(), 1);
    EXPECT_TRUE(schedule["enable_backup_window"].asBool()) << schedule.toStyledString();
    EXPECT_EQ(schedule["backup_window"].asString(), std::string(168, '1'));

    PObject add;
    add["action"] = "client_trigger";
    add["subaction"] = "add_backup_task";
    add["task_id"] = 17ull;
    add["base_version_id"] = 0ull;
    // add_backup_task gives the running task id that check_complete must name.
    const unsigned long long running = ask(add)["running_task_id"].asUInt64();
    // The program answers "backup" only after the run ends, and the run ends only when the agent
    // sends check_complete. So the line is written without waiting, and its answer lines are read
    // after that request.
    program.write("backup");
    PObject complete;
    complete["action"] = "backup";
    complete["subaction"] = "check_complete";
    complete["running_task_id"] = running;
    complete["status"] = "complete";
    EXPECT_EQ(ask(complete)["status"].asString(), "complete");
    // The report comes first and then "ok", both only after check_complete was answered.
    EXPECT_EQ(program.line(), "version 1 (base 0) of task 17: complete, 0 bytes written, 0 read");
    EXPECT_EQ(program.line(), "ok");

    // The server ran it, ended it with its result, and counts the next from it.
    PObject runningTasks;
    runningTasks["action"] = "get_running_task";
    ask(runningTasks);
    // A completed backup leaves no running task behind.
    EXPECT_TRUE(answer["running_task_list"].asArray().empty()) << answer.toString();
    ask(result);
    EXPECT_EQ(answer["backup_result"]["last_backup_status"].asString(), "complete")
        << answer.toString();
    EXPECT_GT(answer["backup_result"]["last_success_time"].asUInt64(), 0u);
    EXPECT_EQ(answer["running_task_result"]["job_action"].asString(), "backup");
    EXPECT_EQ(answer["running_task_result"]["status"].asString(), "complete");
    EXPECT_EQ(answer["running_task_result"]["task_id"].asUInt64(), 17u);
    PObject base;
    base["action"] = "client_trigger";
    base["subaction"] = "get_base_version";
    base["task_id"] = 17ull;
    // The completed run was version 1, so the next backup of task 17 builds on it.
    EXPECT_EQ(ask(base)["base_version_id"].asInteger(), 1u);
}

// A restore the program runs ends as the server ends one: once the agent
// asked whether it is complete, the running task is gone and the agent is
// told its result, which sets it idle again.
TEST(ServerDoubleProgramTest, ARestoreEndsWithItsRunningTaskResult) {
    vanetest::TempDir dir;
    const std::string source = dir.file("restore-source");
    // The restore source is a directory tree that holds one file.
    std::filesystem::create_directories(source + "/Documents");
    std::ofstream(source + "/Documents/plan.txt") << "the plan\n";
    DoubleProgram program({dir.path(), "account=alice:pw-2"});
    std::string token;
    PObject answer;
    const auto ask = [&](PObject request) {
        request["agent"]["version"]["build"] = "1";
        if (!token.empty()) {
            request["token"] = token;
        }
        EXPECT_TRUE(exchange(program.port(), request, answer)) << request.toString();
        return answer;
    };
    PObject auth;
    auth["action"] = "auth";
    auth["username"] = "alice";
    auth["password"] = "pw-2";
    token = ask(auth)["token"].asString();
    ASSERT_FALSE(token.empty()) << answer.toString();

    // Like "backup", this line is answered only when the restore ends, so it is written now and
    // its lines are read after check_complete.
    program.write("restore " + source + " /Users/Shared/Restored");
    // The agent fetches the tasks it is told changed, then the running
    // restore task once it is listed.
    PObject tasks;
    tasks["action"] = "get_task";
    // One deadline covers both polling loops below, so together they wait at most 20 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    PObject pull;
    pull["action"] = "pull_event";
    // Events are pulled every 20 ms until one arrives or the deadline passes.
    while (std::chrono::steady_clock::now() < deadline) {
        ask(pull);
        if (!answer["event_list"].asArray().empty()) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(answer["event_list"][0]["action"].asString(), "change_task") << answer.toString();
    ask(tasks);
    ASSERT_EQ(answer["task_list"].asArray().size(), 1u) << answer.toString();
    EXPECT_TRUE(answer["task_list"][0]["sched_content"].asString().find(
                    "\"enable_backup_window\" : true") != std::string::npos)
        << answer.toString();
    PObject running;
    running["action"] = "get_running_task";
    // The restore task is listed some time after the change event, so this loop polls too.
    while (std::chrono::steady_clock::now() < deadline) {
        ask(running);
        if (!answer["running_task_list"].asArray().empty()) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(answer["running_task_list"].asArray().size(), 1u) << answer.toString();
    const PObject task = answer["running_task_list"][0];
    const unsigned long long runningTaskId = task["id"].asUInt64();

    PObject complete;
    complete["action"] = "restore";
    complete["subaction"] = "check_complete";
    complete["running_task_id"] = runningTaskId;
    EXPECT_EQ(ask(complete)["status"].asString(), "complete");
    // The program's answers to the restore line, read only now that it has ended.
    EXPECT_EQ(program.line(), "restored 0 of 2 items");
    EXPECT_EQ(program.line(), "ok");

    // check_complete removed the running task.
    ask(running);
    EXPECT_TRUE(answer["running_task_list"].asArray().empty()) << answer.toString();
    // Among the events waiting: the result of the restore's task and version.
    bool told = false;
    // One pull collects the events that built up while the restore ran.
    ask(pull);
    for (const PObject &event : answer["event_list"].asArray()) {
        if (event["action"].asString() == "get_running_task_result") {
            told = true;
            EXPECT_EQ(event["task_id"].asUInt64(), task["task_id"].asUInt64());
            EXPECT_EQ(event["version_id"].asUInt64(), task["version_id"].asUInt64());
        }
    }
    EXPECT_TRUE(told) << answer.toString();
    PObject result;
    result["action"] = "get_running_task_result";
    ask(result);
    EXPECT_EQ(answer["running_task_result"]["job_action"].asString(), "restore")
        << answer.toString();
    EXPECT_EQ(answer["running_task_result"]["status"].asString(), "complete");
    EXPECT_EQ(answer["running_task_result"]["task_id"].asUInt64(), task["task_id"].asUInt64());
    // Only the restore has ended, so no backup result is reported.
    EXPECT_FALSE(answer.hasMember("backup_result")) << "no backup has ended";
}

TEST(ServerDoubleProgramTest, ComparesAVolumeRegionOfTheCommittedImageWithAFile) {
    vanetest::TempDir dir;
    DoubleProgram program({dir.path()});
    const std::string held = blocks(4, 'v');
    const std::string file = dir.file("snapshot");
    std::ofstream(file, std::ios::binary) << held;
    // With nothing committed the compare fails, and its "ok" still follows as a separate line.
    EXPECT_EQ(program.command("compare Data " + file), "no committed image");
    EXPECT_EQ(program.line(), "ok");

    // A container whose data volume lies 1 MiB into it, 4 blocks long.
    const uint64_t start = macsim::layout::kImageFileOffset;
    const uint64_t region = 1u << 20;
    Json::Value container;
    container["uuid"] = "C";
    Json::Value volume;
    volume["name"] = "Data";
    volume["roles"].append("Data");
    volume["region"].append(Json::UInt64(region));
    volume["region"].append(Json::UInt64(held.size()));
    container["volumes"].append(volume);
    bool fits = false;
    // encodeSuperblock sets fits to say whether the container description fit into the superblock.
    const std::string superblock = macsim::layout::encodeSuperblock(container, fits);
    ASSERT_TRUE(fits);
    // Writes the superblock and the volume data into working image c_g_1.img, commits it, then
    // commits c_g.img over it. stream returns true only after the server handled all of these.
    ASSERT_TRUE(
        stream(program.port(), {write(1, "c_g_1.img", start, superblock),
                                write(2, "c_g_1.img", start + region, held),
                                checkpoint("c_g_1.img", ""), checkpoint("c_g.img", "c_g_1.img")}));

    std::string secondChanged = held;
    // The changed byte lies at kBlockSize + 7, inside the second block. With 4096-byte blocks the
    // report names 1 differing block that starts at byte 4096, of 4 × 4096 = 16384.
    secondChanged[macsim::layout::kBlockSize + 7] = 'x';
    const struct {
        std::string role;
        std::string bytes;
        std::string said;
    } cases[] = {
        {"Data", held,
         "image c_g.img: the Data volume (16384 bytes at 1048576 of the container) matches"},
        {"Data", secondChanged,
         "image c_g.img: the Data volume (16384 bytes at 1048576 of the "
         "container) differs in 1 blocks, the first at byte 4096"},
        {"Data", held + blocks(1, 'w'),
         "image c_g.img: the Data volume (20480 bytes at 1048576 of "
         "the container) differs: the region holds only 16384 bytes"},
        {"Data", "",
         "image c_g.img: the Data volume (0 bytes at 1048576 of the container) differs: " + file +
             " is empty"},
        {"System", held, "image c_g.img: no System volume"},
    };
    for (const auto &c : cases) {
        // Each case rewrites the file from scratch, so no bytes are left over from a longer
        // earlier case.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
        EXPECT_EQ(program.command("compare " + c.role + " " + file), c.said);
        EXPECT_EQ(program.line(), "ok");
    }
}

} // namespace

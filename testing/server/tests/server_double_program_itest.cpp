// The double as a program of its own, changed while it runs through lines on
// its standard input.
#include "testing/server/wire_codec.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using vanetest::wire::decode;
using vanetest::wire::encode;

class DoubleProgram {
public:
    explicit DoubleProgram(const std::vector<std::string> &args) {
        int in[2];
        int out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0)
            throw std::runtime_error("pipe");
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            std::vector<char *> argv;
            argv.push_back(const_cast<char *>(VANE_SERVER_DOUBLE_BIN));
            for (const std::string &arg : args)
                argv.push_back(const_cast<char *>(arg.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        m_in = ::fdopen(in[1], "w");
        m_out = ::fdopen(out[0], "r");
        const std::string first = line();
        m_port = static_cast<uint16_t>(std::stoi(first.substr(first.find(' ') + 1)));
        line(); // the CA file
    }
    ~DoubleProgram() {
        std::fclose(m_in); // end of input ends the program
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        std::fclose(m_out);
    }

    uint16_t port() const { return m_port; }

    std::string command(const std::string &text) {
        std::fprintf(m_in, "%s\n", text.c_str());
        std::fflush(m_in);
        return line();
    }

private:
    std::string line() {
        char buffer[512] = {};
        if (std::fgets(buffer, sizeof buffer, m_out) == nullptr)
            return "";
        std::string text(buffer);
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }

    pid_t m_pid = -1;
    FILE *m_in = nullptr;
    FILE *m_out = nullptr;
    uint16_t m_port = 0;
};

// One plain request; false when the server closes instead of answering.
bool exchange(uint16_t port, const PObject &request, PObject &answer) {
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{20, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    bool ok = ::connect(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    const std::string bytes = encode(request);
    ok = ok && ::send(sock, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                   static_cast<ssize_t>(bytes.size());
    ok = ok && decode(
                   [sock](char *buffer, size_t n) {
                       while (n > 0) {
                           const ssize_t got = ::recv(sock, buffer, n, 0);
                           if (got <= 0)
                               return false;
                           buffer += got;
                           n -= static_cast<size_t>(got);
                       }
                       return true;
                   },
                   answer);
    ::close(sock);
    return ok;
}

TEST(ServerDoubleProgramTest, ControlLinesChangeTheRunningServer) {
    vanetest::TempDir dir;
    const std::string journal = dir.file("journal.txt");
    DoubleProgram program(
        {dir.path(), "qv_id=qv-prog", "long_poll_ms=20000", "journal=" + journal});

    PObject query;
    query["action"] = "query_server_info";
    PObject answer;
    ASSERT_TRUE(exchange(program.port(), query, answer));
    EXPECT_EQ(answer["qv_id"].asString(), "qv-prog");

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
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

    EXPECT_EQ(program.command("switch it off"), "unknown command");

    PObject secret;
    secret["action"] = "auth";
    secret["password"] = "pw-in-journal";
    exchange(program.port(), secret, answer);
    std::ifstream in(journal);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str().find("pw-in-journal"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("\"password\": \"<redacted>\""), std::string::npos) << text.str();
}

} // namespace

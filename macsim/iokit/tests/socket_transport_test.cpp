// The IOKit calls' socket transport against a scripted macsimd: structure
// bytes that come back land in the caller's buffer as far as the kernel wrote
// them and no further, and the socket stays in step for the next call.
#include "macsim/iokit/socket_transport.h"
#include "macsim/sim_link.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <json/value.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <string>
#include <vector>

namespace {

// One scripted answer to a method call.
struct Answer {
    uint64_t reported; // the output size the kernel reported
    std::vector<char> written;
};

// Listens where macsimd would, takes one connection and answers its open,
// then its method calls in order from the script, then its close.
class ScriptedKernel {
public:
    explicit ScriptedKernel(std::vector<Answer> script) : m_script(std::move(script)) {
        ::mkdir(macsim::simFolder().c_str(), 0700);
        m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = macsim::simSocketPath();
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        bound =
            m_listener >= 0 &&
            ::bind(m_listener, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 &&
            ::listen(m_listener, 4) == 0;
        if (bound) {
            m_served = std::async(std::launch::async, [this] { return serve(); });
        }
    }
    ~ScriptedKernel() {
        ::shutdown(m_listener, SHUT_RDWR);
        if (m_served.valid()) {
            m_served.wait();
        }
        ::close(m_listener);
    }

    // The room each method call asked for, once the transport has closed.
    std::vector<uint64_t> rooms() { return m_served.get(); }

    bool bound = false;

private:
    std::vector<uint64_t> serve() {
        std::vector<uint64_t> rooms;
        const int fd = ::accept(m_listener, nullptr, nullptr);
        if (fd < 0) {
            return rooms;
        }
        Json::Value request;
        size_t next = 0;
        while (macsim::readFrame(fd, request)) {
            Json::Value reply(Json::objectValue);
            reply["result"] = 0;
            const std::string call = request["call"].asString();
            if (call == "open") {
                reply["connection"] = 5;
                macsim::writeFrame(fd, reply);
                continue;
            }
            if (call != "method" || next >= m_script.size()) {
                macsim::writeFrame(fd, reply);
                break;
            }
            rooms.push_back(request["structOut"].asUInt64());
            const Answer &answer = m_script[next++];
            reply["scalars"] = Json::arrayValue;
            reply["scalars"].append(1);
            reply["structOut"] = Json::UInt64(answer.reported);
            reply["sent"] = Json::UInt64(answer.written.size());
            macsim::writeFrame(fd, reply);
            macsim::writeBytes(fd, answer.written.data(), answer.written.size());
        }
        ::close(fd);
        return rooms;
    }

    std::vector<Answer> m_script;
    int m_listener = -1;
    std::future<std::vector<uint64_t>> m_served;
};

TEST(SocketTransport, ABufferReceivesWhatTheKernelWroteAndKeepsTheRest) {
    vanetest::TempDir root;
    vanetest::ScopedEnv env("HALCYRA_ROOT", root.path());
    const std::vector<char> batch(4124, 'b');
    const std::vector<char> log(100, 'l');
    // A batch reports its own length; a log reports its room but wrote less.
    ScriptedKernel kernel({{4124, batch}, {128000, log}});
    ASSERT_TRUE(kernel.bound);

    macsim::iokit::SocketTransport transport;
    uint64_t connection = 0;
    ASSERT_EQ(KERN_SUCCESS, transport.open(1, {}, 0, &connection));
    auto call = [&](std::vector<char> &buffer, size_t *size) {
        uint64_t scalar = 0;
        uint32_t scalars = 1;
        *size = buffer.size();
        macsim::iokit::MethodCall method;
        method.selector = 12;
        method.scalarOut = &scalar;
        method.scalarOutCount = &scalars;
        method.structOut = buffer.data();
        method.structOutSize = size;
        return transport.callMethod(connection, method);
    };

    std::vector<char> pop(4 * 1048576, '\xEE');
    size_t size = 0;
    ASSERT_EQ(KERN_SUCCESS, call(pop, &size));
    EXPECT_EQ(4124u, size);
    EXPECT_EQ(batch, std::vector<char>(pop.begin(), pop.begin() + 4124));
    EXPECT_EQ(std::vector<char>(4096, '\xEE'),
              std::vector<char>(pop.begin() + 4124, pop.begin() + 4124 + 4096));

    std::vector<char> text(128000, '\0');
    text[100] = 'k';
    ASSERT_EQ(KERN_SUCCESS, call(text, &size));
    EXPECT_EQ(128000u, size);
    EXPECT_EQ(log, std::vector<char>(text.begin(), text.begin() + 100));
    EXPECT_EQ('k', text[100]);

    EXPECT_EQ(KERN_SUCCESS, transport.close(connection));
    EXPECT_EQ((std::vector<uint64_t>{4 * 1048576, 128000}), kernel.rooms());
}

} // namespace

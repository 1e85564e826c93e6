/*
 * Checks the IOKit calls' handle rules against EchoTransport, an in-process transport that records
 * every open and close. The fixture installs a fresh transport before each test and removes it
 * after, so no test sees another's state. Each test ends by checking that openHandles is zero,
 * which shows every iterator, service and connection handle was given back.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "macsim/iokit/transport.h"

namespace {

// Two services of one class; connections echo the selector and the scalars.
class EchoTransport : public macsim::iokit::Transport {
public:
    // Only the class "Echo" matches, as services 7 and 9; any other class matches nothing but
    // still succeeds.
    kern_return_t matchServices(const std::string &className,
                                std::vector<uint64_t> *services) override {
        *services = className == "Echo" ? std::vector<uint64_t>{7, 9} : std::vector<uint64_t>{};
        return KERN_SUCCESS;
    }
    kern_return_t open(uint64_t service, const macsim::iokit::TaskIdentity &task, uint32_t type,
                       uint64_t *connection) override {
        opened.push_back(service);
        lastTask = task;
        lastType = type;
        *connection = 100 + service;
        return KERN_SUCCESS;
    }
    kern_return_t close(uint64_t connection) override {
        closed.push_back(connection);
        return KERN_SUCCESS;
    }
    kern_return_t callMethod(uint64_t connection, const macsim::iokit::MethodCall &call) override {
        // Scalars are written only when there is room for two: out[0] is the connection and out[1]
        // is selector plus the first input, so selector 3 with input 5 gives 107 and 8.
        if (call.scalarOutCount != nullptr && *call.scalarOutCount >= 2) {
            call.scalarOut[0] = connection;
            call.scalarOut[1] = call.selector + call.scalarIn[0];
            *call.scalarOutCount = 2;
        }
        return KERN_SUCCESS;
    }

    std::vector<uint64_t> opened;
    std::vector<uint64_t> closed;
    macsim::iokit::TaskIdentity lastTask;
    // Starts at 99 so that reading 0 afterwards shows open passed the requested type.
    uint32_t lastType = 99;
};

class IOKitLibTest : public ::testing::Test {
protected:
    void SetUp() override { macsim::iokit::setTransport(transport); }
    void TearDown() override { macsim::iokit::setTransport(nullptr); }
    std::shared_ptr<EchoTransport> transport = std::make_shared<EchoTransport>();
};

TEST_F(IOKitLibTest, MatchingOpenCallAndClose) {
    io_iterator_t iterator = 0;
    ASSERT_EQ(KERN_SUCCESS, IOServiceGetMatchingServices(kIOMainPortDefault,
                                                         IOServiceMatching("Echo"), &iterator));
    const io_service_t first = IOIteratorNext(iterator);
    const io_service_t second = IOIteratorNext(iterator);
    EXPECT_NE(0u, first);
    EXPECT_NE(0u, second);
    EXPECT_EQ(0u, IOIteratorNext(iterator));
    EXPECT_EQ(KERN_SUCCESS, IOObjectRelease(iterator));
    EXPECT_EQ(KERN_SUCCESS, IOObjectRelease(second));

    io_connect_t connection = 0;
    // The wrong task is refused before the transport is asked, which is why opened later holds
    // only service 7.
    EXPECT_EQ(kIOReturnBadArgument, IOServiceOpen(first, mach_task_self() + 1, 0, &connection))
        << "only the calling process opens for itself";
    ASSERT_EQ(KERN_SUCCESS, IOServiceOpen(first, mach_task_self(), 0, &connection));
    // Releasing the service after opening leaves the connection working, as the call below shows.
    EXPECT_EQ(KERN_SUCCESS, IOObjectRelease(first));
    EXPECT_EQ(std::vector<uint64_t>{7}, transport->opened);
    EXPECT_EQ(uint32_t(::getuid()), transport->lastTask.uid);
    EXPECT_EQ(uint32_t(::getpid()), transport->lastTask.pid);
    EXPECT_EQ(0u, transport->lastType);

    const uint64_t in = 5;
    uint64_t out[2] = {};
    uint32_t outCount = 2;
    ASSERT_EQ(KERN_SUCCESS, IOConnectCallMethod(connection, 3, &in, 1, nullptr, 0, out, &outCount,
                                                nullptr, nullptr));
    EXPECT_EQ(107u, out[0]);
    EXPECT_EQ(8u, out[1]);

    EXPECT_EQ(kIOReturnBadArgument, IOObjectRelease(connection)) << "closed only by IOServiceClose";
    EXPECT_EQ(KERN_SUCCESS, IOServiceClose(connection));
    EXPECT_EQ(std::vector<uint64_t>{107}, transport->closed);
    // The first close erased the handle, so closing again and calling through it both fail, and
    // closed still lists 107 once.
    EXPECT_EQ(kIOReturnBadArgument, IOServiceClose(connection));
    EXPECT_EQ(kIOReturnBadArgument, IOConnectCallMethod(connection, 3, &in, 1, nullptr, 0, out,
                                                        &outCount, nullptr, nullptr));
    EXPECT_EQ(0u, macsim::iokit::openHandles());
}

// An empty match still yields a valid iterator that must be released; with the transport removed,
// matching fails as not attached, and a null description fails as a bad argument even though no
// transport is present.
TEST_F(IOKitLibTest, NoMatchAndNoTransport) {
    io_iterator_t iterator = 0;
    ASSERT_EQ(KERN_SUCCESS, IOServiceGetMatchingServices(kIOMainPortDefault,
                                                         IOServiceMatching("Other"), &iterator));
    EXPECT_EQ(0u, IOIteratorNext(iterator));
    EXPECT_EQ(KERN_SUCCESS, IOObjectRelease(iterator));

    macsim::iokit::setTransport(nullptr);
    EXPECT_EQ(kIOReturnNotAttached, IOServiceGetMatchingServices(
                                        kIOMainPortDefault, IOServiceMatching("Echo"), &iterator));
    EXPECT_EQ(kIOReturnBadArgument,
              IOServiceGetMatchingServices(kIOMainPortDefault, nullptr, &iterator));
    EXPECT_EQ(0u, macsim::iokit::openHandles());
}

} // namespace

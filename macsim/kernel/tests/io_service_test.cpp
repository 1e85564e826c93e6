/*
 * Tests the simulated kernel's sleeps, arrays, allocation-failure injection, user-client
 * connections and privilege checks. Sleeps go through a fake clock that lives for the test's
 * scope, so nothing really waits. Allocation failures are injected with failNextAllocations and
 * set back to zero, so later allocations succeed. The connection tests make EchoClient the
 * service's user-client class in SetUp and open connections for a Task. They check calls against
 * EchoClient's dispatch table, and what closing a connection or killing its task does to the
 * clients. EchoClient counts closes and deaths in static counters that SetUp resets before each
 * test.
 */
#include "macsim/clock.h"
#include "macsim/kernel/kernel_hooks.h"
#include "macsim/kernel/user_client_connection.h"

#include <IOKit/IOLib.h>
#include <IOKit/IOUserClient.h>
#include <libkern/c++/OSArray.h>
#include <libkern/c++/OSString.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Sleeps of 100 ms and 2 ms add up on the fake clock to 102 ms over two sleeps, with no real
// waiting.
TEST(KernelSleep, GoesThroughTheClockSeam) {
    macsim::ScopedFakeClock fake;
    IOSleep(100);
    IOSleep(2);
    EXPECT_EQ(fake->slept(), 102ms);
    EXPECT_EQ(fake->sleepCount(), 2);
}

TEST(KernelArray, HoldsAReferenceToEachObjectAndMayFailToGrow) {
    OSArray *array = OSArray::withCapacity(1);
    ASSERT_NE(array, nullptr);
    OSString *a = OSString::withCString("a");
    OSString *b = OSString::withCString("b");
    // Adding an object retains it: the creator's reference plus the array's gives a count of 2.
    ASSERT_TRUE(array->setObject(a));
    EXPECT_EQ(a->getRetainCount(), 2);

    // The one slot is already taken, so adding b has to grow the array; failing the next
    // allocation makes that fail and leaves b unretained.
    macsim::kernel::failNextAllocations(1);
    EXPECT_FALSE(array->setObject(b)) << "growing needs memory";
    // Zero turns injection off again, so the next setObject can grow the array.
    macsim::kernel::failNextAllocations(0);
    EXPECT_EQ(array->getCount(), 1u);
    EXPECT_EQ(b->getRetainCount(), 1);

    ASSERT_TRUE(array->setObject(b));
    EXPECT_EQ(array->getIndex(b), 1);
    // Removing index 0 drops the array's reference on a and moves b down to index 0, leaving index
    // 1 empty.
    array->removeObject(0);
    EXPECT_EQ(a->getRetainCount(), 1);
    EXPECT_EQ(array->getObject(0), b);
    EXPECT_EQ(array->getObject(1), nullptr);
    // Releasing the array drops its reference on b, back to the one the test holds.
    array->release();
    EXPECT_EQ(b->getRetainCount(), 1);
    a->release();
    b->release();
}

TEST(KernelHeap, FailsOnlyAfterTheAllocationsLetThrough) {
    // With these arguments two allocations succeed and only the third fails; the fourth succeeds
    // again.
    macsim::kernel::failNextAllocations(1, 2);
    void *first = IOMalloc(8);
    void *second = IOMalloc(8);
    void *third = IOMalloc(8);
    void *fourth = IOMalloc(8);
    EXPECT_NE(first, nullptr);
    EXPECT_NE(second, nullptr);
    EXPECT_EQ(third, nullptr);
    EXPECT_NE(fourth, nullptr);
    // Only the three blocks that were allocated are freed, each with its allocation size.
    for (void *block : {first, second, fourth}) {
        IOFree(block, 8);
    }
}

// A user client with one method: selector 0 takes one scalar and a 16-byte
// structure and gives one scalar back; selector 1 takes a structure of any size.
class EchoClient : public IOUserClient {
    OSDeclareDefaultStructors(EchoClient)

        public : IOReturn externalMethod(UInt32 selector, IOExternalMethodArguments *arguments,
                                         IOExternalMethodDispatch *, OSObject *, void *) override {
        // Each entry gives the function, then the scalar input count, structure input size, scalar
        // output count and structure output size that the base externalMethod checks a call
        // against.
        static IOExternalMethodDispatch methods[2] = {
            {&EchoClient::echo, 1, 16, 1, 0},
            {&EchoClient::measure, 0, kIOUCVariableStructureSize, 1, 0},
        };
        // An unknown selector passes a null dispatch entry, which the "no such selector" case
        // expects to come back as kIOReturnUnsupported.
        return IOUserClient::externalMethod(
            selector, arguments, selector < 2 ? &methods[selector] : nullptr, this, nullptr);
    }
    // Counts the close and terminates the client, ending it on its service.
    IOReturn clientClose() override {
        ++closes;
        terminate(0);
        return kIOReturnSuccess;
    }
    // Counts the death, then leaves the rest to the base, which AClientEndsWithItsTask expects to
    // close the client too.
    IOReturn clientDied() override {
        ++deaths;
        return IOUserClient::clientDied();
    }

    static int closes;
    static int deaths;

private:
    // Answers the input scalar plus one, so 41 gives 42.
    static IOReturn echo(OSObject *, void *, IOExternalMethodArguments *arguments) {
        arguments->scalarOutput[0] = arguments->scalarInput[0] + 1;
        return kIOReturnSuccess;
    }
    // Answers 1 for a descriptor, 0 for inline bytes.
    static IOReturn measure(OSObject *, void *, IOExternalMethodArguments *arguments) {
        arguments->scalarOutput[0] = arguments->structureInputDescriptor != nullptr ? 1 : 0;
        return kIOReturnSuccess;
    }
};

// Shared by every EchoClient instance; SetUp zeroes both before each test.
int EchoClient::closes = 0;
int EchoClient::deaths = 0;

OSDefineMetaClassAndStructors(EchoClient, IOUserClient)

    class ConnectionTest : public ::testing::Test {
protected:
    // Each test gets a fresh service that names EchoClient as its user-client class, the class
    // Connection::open instantiates.
    void SetUp() override {
        service = OSTypeAlloc(IOService);
        ASSERT_TRUE(service->init(nullptr));
        ASSERT_TRUE(service->setProperty("IOUserClientClass", "EchoClient"));
        EchoClient::closes = 0;
        EchoClient::deaths = 0;
    }
    void TearDown() override { service->release(); }

    IOService *service = nullptr;
};

TEST_F(ConnectionTest, CallsAreCheckedAgainstTheDispatchEntry) {
    macsim::kernel::Task task(UInt32(::getuid()));
    std::unique_ptr<macsim::kernel::Connection> connection;
    ASSERT_EQ(macsim::kernel::Connection::open(service, task, 0, &connection), kIOReturnSuccess);

    struct Case {
        const char *name;
        UInt32 selector;
        std::vector<UInt64> scalars;
        size_t structure;
        UInt32 outputs;
        IOReturn expected;
        UInt64 answer;
    };
    // The 4096 and 4097 cases sit on either side of the inline limit: measure answers 0 for the
    // inline structure and 1 for the descriptor.
    const Case cases[] = {
        {"as declared", 0, {41}, 16, 1, kIOReturnSuccess, 42},
        {"a scalar too many", 0, {41, 1}, 16, 1, kIOReturnBadArgument, 0},
        {"a byte short", 0, {41}, 15, 1, kIOReturnBadArgument, 0},
        {"no room for the output", 0, {41}, 16, 0, kIOReturnBadArgument, 0},
        {"variable, 4096 bytes inline", 1, {}, 4096, 1, kIOReturnSuccess, 0},
        {"variable, 4097 bytes as a descriptor", 1, {}, 4097, 1, kIOReturnSuccess, 1},
        {"no such selector", 2, {}, 0, 0, kIOReturnUnsupported, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A zero-length structure is passed as a null pointer.
        std::vector<UInt8> structure(c.structure, 0);
        UInt64 out = 0;
        UInt32 outCount = c.outputs;
        EXPECT_EQ(connection->call(c.selector, c.scalars,
                                   structure.empty() ? nullptr : structure.data(), structure.size(),
                                   &out, &outCount, nullptr, nullptr),
                  c.expected);
        // When the arguments are refused the method never runs, so out keeps its 0.
        EXPECT_EQ(out, c.answer);
    }
}

TEST_F(ConnectionTest, AClientEndsWithItsTask) {
    macsim::kernel::Task task(UInt32(::getuid()));
    std::unique_ptr<macsim::kernel::Connection> closed;
    std::unique_ptr<macsim::kernel::Connection> killed;
    ASSERT_EQ(macsim::kernel::Connection::open(service, task, 0, &closed), kIOReturnSuccess);
    ASSERT_EQ(macsim::kernel::Connection::open(service, task, 0, &killed), kIOReturnSuccess);
    EXPECT_EQ(closed->close(), kIOReturnSuccess);
    EXPECT_EQ(EchoClient::closes, 1);

    // Killing the task reaches only the connection still open: the closed one is neither told of
    // the death nor closed again, giving one death and two closes.
    task.kill();
    EXPECT_EQ(EchoClient::deaths, 1) << "only the connection still open";
    EXPECT_EQ(EchoClient::closes, 2) << "the base lets a death close the client";
    UInt64 out = 0;
    UInt32 count = 1;
    // After its task died, a connection refuses calls with kIOReturnError, and the dead task can
    // open no new connection.
    EXPECT_EQ(killed->call(0, {1}, nullptr, 0, &out, &count, nullptr, nullptr), kIOReturnError);
    std::unique_ptr<macsim::kernel::Connection> late;
    EXPECT_EQ(macsim::kernel::Connection::open(service, task, 0, &late), kIOReturnError);
}

TEST(KernelPrivilege, RootAndTheSimulatedMachinesOwnerAreAdministrators) {
    macsim::kernel::Task root(0);
    macsim::kernel::Task owner(UInt32(::getuid()));
    // The other task takes whichever of 501 and 502 is not the uid running the tests, so it is
    // neither root nor the owner.
    macsim::kernel::Task other(::getuid() == 501 ? 502 : 501);
    EXPECT_EQ(IOUserClient::clientHasPrivilege(root.handle(), kIOClientPrivilegeAdministrator),
              kIOReturnSuccess);
    EXPECT_EQ(IOUserClient::clientHasPrivilege(owner.handle(), kIOClientPrivilegeAdministrator),
              kIOReturnSuccess);
    EXPECT_EQ(IOUserClient::clientHasPrivilege(other.handle(), kIOClientPrivilegeAdministrator),
              kIOReturnNotPrivileged);
    // Even root is refused a privilege name other than the administrator's, and a null task is
    // refused too.
    EXPECT_EQ(IOUserClient::clientHasPrivilege(root.handle(), "console"), kIOReturnNotPrivileged);
    EXPECT_EQ(IOUserClient::clientHasPrivilege(nullptr, kIOClientPrivilegeAdministrator),
              kIOReturnNotPrivileged);
}

} // namespace

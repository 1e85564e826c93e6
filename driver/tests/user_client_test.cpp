/*
 * Checks the user client's external-method boundary and the driver behaviour reached through it,
 * using the DriverTest fixture's daemon client, service, task and disk helpers. callWithShape
 * turns a Shape into a call with zeroed buffers of the given sizes, so a selector's dispatch
 * checks can be probed by argument shape alone, and daemonShapes lists the accepted shape of each
 * daemon selector. Later tests cover who may connect to and hold the service, disk id assignment,
 * how pops batch queued requests and take disks in turn, the validation of bitmap and read-answer
 * buffers, and unloading with a disk that refuses termination.
 */
#include "driver/com_norvane_halcyra_userclient_v2.h"
#include "driver/tests/driver_fixture.h"
#include "macsim/kernel/kernel_hooks.h"
#include "testing/support/wait.h"

#include <IOKit/IOUserClient.h>

#include <gtest/gtest.h>

#include <future>

namespace {

using namespace drivertest;

// One call's shape: scalars in, structure in (bytes), scalars out, structure out (bytes).
struct Shape {
    UInt32 selector;
    size_t scalarsIn;
    size_t structIn;
    size_t scalarsOut;
    size_t structOut;
};

// Zero-sized structure and scalar outputs go as null pointers rather than empty buffers, so the
// call carries only the parts the shape names; the scalar input vector is always passed, possibly
// empty.
IOReturn callWithShape(Client &client, const Shape &shape) {
    std::vector<UInt64> in(shape.scalarsIn, 0);
    std::vector<UInt8> structIn(shape.structIn, 0);
    std::vector<UInt64> out(shape.scalarsOut, 0);
    std::vector<UInt8> structOut(shape.structOut, 0);
    return client.call(shape.selector, in, shape.structIn > 0 ? structIn.data() : nullptr,
                       structIn.size(), shape.scalarsOut > 0 ? &out : nullptr,
                       shape.structOut > 0 ? structOut.data() : nullptr, structOut.size());
}

// The shape the daemon uses for each selector (variable structures as descriptors).
const std::vector<Shape> &daemonShapes() {
    // Sizes above 4096 bytes, such as 128000 for the log and 8192 for pops, cross as descriptors;
    // the refusal test below shows those selectors refuse the same sizes inline.
    static const std::vector<Shape> shapes = {
        {FunctionIndexGetCount, 0, 0, 1, 0},
        {FunctionIndexGetDeviceInfo, 1, 0, 0, 112},
        {FunctionIndexRemove, 1, 0, 0, 0},
        {FunctionIndexAdd, 0, 112, 1, 0},
        {FunctionIndexTest, 0, 0, 0, 0},
        {FunctionIndexGetLog, 0, 0, 0, 128000},
        {FunctionIndexGetRequestLog, 0, 0, 0, 16000},
        {FunctionIndexSetBlocking, 0, 0, 0, 0},
        {FunctionIndexGetBlocking, 0, 0, 1, 0},
        {FunctionIndexPopRequests, 0, 0, 1, 8192},
        {FunctionIndexSetReadResponse, 0, 8192, 0, 0},
        {FunctionIndexSetAllZeroSkip, 0, 8, 0, 0},
        {FunctionIndexSetDeviceDummy, 1, 0, 0, 0},
        {FunctionIndexSetUsedBitmap, 0, 8192, 0, 0},
        {FunctionIndexSetWriteBlocking, 0, 0, 0, 0},
        {FunctionIndexGetWriteBlocking, 0, 0, 1, 0},
        {FunctionIndexSetCacheMaxNode, 2, 0, 0, 0},
    };
    return shapes;
}

// Each case changes one dimension of an accepted shape. Fixed sizes are checked exactly: 111 bytes
// of device info and 104 of add are refused, and version accepts 96 bytes but not 97. Selectors
// with no dispatch entry, 20 and 1000 here, report unsupported rather than a bad argument.
TEST_F(DriverTest, CallsThatDoNotMatchTheDispatchEntryAreRefused) {
    struct Case {
        const char *name;
        Shape shape;
        IOReturn expected;
    };
    const Case cases[] = {
        {"count as expected", {FunctionIndexGetCount, 0, 0, 1, 0}, kIOReturnSuccess},
        {"count with a scalar in", {FunctionIndexGetCount, 1, 0, 1, 0}, kIOReturnBadArgument},
        {"count without its scalar out", {FunctionIndexGetCount, 0, 0, 0, 0}, kIOReturnBadArgument},
        {"device info of 111 bytes",
         {FunctionIndexGetDeviceInfo, 1, 0, 0, 111},
         kIOReturnBadArgument},
        {"add of 104 bytes (the old driver's form)",
         {FunctionIndexAdd, 0, 104, 1, 0},
         kIOReturnBadArgument},
        {"version of 96 bytes", {FunctionIndexGetVersion, 0, 0, 0, 96}, kIOReturnSuccess},
        {"version of 97 bytes", {FunctionIndexGetVersion, 0, 0, 0, 97}, kIOReturnBadArgument},
        {"cache limit with one scalar",
         {FunctionIndexSetCacheMaxNode, 1, 0, 0, 0},
         kIOReturnBadArgument},
        // A fixed size must come inline; more than 4096 bytes would be a descriptor.
        {"all-zero skip of 8 KiB",
         {FunctionIndexSetAllZeroSkip, 0, 8192, 0, 0},
         kIOReturnBadArgument},
        {"text log as a descriptor", {FunctionIndexGetLog, 0, 0, 0, 128000}, kIOReturnSuccess},
        // Variable structures must come as descriptors; inline ones are refused.
        {"text log inline", {FunctionIndexGetLog, 0, 0, 0, 4096}, kIOReturnBadArgument},
        {"pop inline", {FunctionIndexPopRequests, 0, 0, 1, 4096}, kIOReturnBadArgument},
        {"request log inline", {FunctionIndexGetRequestLog, 0, 0, 0, 320}, kIOReturnBadArgument},
        {"selector 20", {20, 0, 0, 0, 0}, kIOReturnUnsupported},
        {"selector 1000", {1000, 0, 0, 1, 0}, kIOReturnUnsupported},
    };
    for (const Case &c : cases) {
        // The case name goes into the failure message, as these cases run without a SCOPED_TRACE.
        EXPECT_EQ(callWithShape(*daemon, c.shape), c.expected) << c.name;
    }
}

// A second client connects but never holds the service: every daemon selector refuses it as not
// open, while the version query still answers.
TEST_F(DriverTest, OnlyTheClientHoldingTheServiceMayCallItsMethods) {
    Client other(service, task);
    ASSERT_EQ(other.open, kIOReturnSuccess);
    for (const Shape &shape : daemonShapes()) {
        EXPECT_EQ(callWithShape(other, shape), kIOReturnNotOpen) << "selector " << shape.selector;
    }
    InfoVersionStruct version{};
    ASSERT_EQ(
        other.call(FunctionIndexGetVersion, {}, nullptr, 0, nullptr, &version, sizeof version),
        kIOReturnSuccess);
    EXPECT_STREQ(version.version, "1.7");
    // Closing a service it does not hold still reports success, and the daemon's count call
    // succeeding with zero disks shows the daemon kept its hold.
    EXPECT_EQ(other.closeService(), kIOReturnSuccess) << "closing what it does not hold";
    EXPECT_EQ(daemon->count(), 0u) << "and the holder keeps it";
}

// Creates the user client object directly, with no start and no connection, and calls
// externalMethod with hand-built arguments.
TEST(UserClient, AnswersTheVersionBeforeItIsStartedAndNothingElse) {
    OSObject *object = macsim::kernel::createObject("com_norvane_halcyra_userclient_v2");
    auto *client = OSDynamicCast(com_norvane_halcyra_userclient_v2, object);
    ASSERT_NE(client, nullptr);
    InfoVersionStruct version{};
    IOExternalMethodArguments arguments{};
    arguments.structureOutput = &version;
    arguments.structureOutputSize = sizeof version;
    EXPECT_EQ(client->externalMethod(FunctionIndexGetVersion, &arguments), kIOReturnSuccess);
    EXPECT_STREQ(version.version, "1.7");

    for (UInt32 selector :
         {FunctionIndexOpen, FunctionIndexClose, FunctionIndexTest, FunctionIndexSetBlocking}) {
        IOExternalMethodArguments none{};
        EXPECT_EQ(client->externalMethod(selector, &none), kIOReturnNotAttached) << selector;
    }
    // Drops the reference createObject returned, as nothing else owns the object.
    client->release();
}

TEST_F(DriverTest, OnlyAPrivilegedTaskMayConnect) {
    // Uses uid 4242 unless the test itself runs as 4242, so the stranger never shares the running
    // user's uid; uid 0 then shows root is let in.
    macsim::kernel::Task stranger(::getuid() == 4242 ? 4243 : 4242);
    Client client(service, stranger);
    EXPECT_EQ(client.open, kIOReturnNotPrivileged);
    macsim::kernel::Task root(0);
    Client admin(service, root);
    EXPECT_EQ(admin.open, kIOReturnSuccess);
}

// Each case has a second task's client take the service from the daemon, then shows the daemon
// cannot reopen it until the holder lets go by closing the service, closing its connection or
// dying.
TEST_F(DriverTest, ASecondOpenIsRefusedUntilTheHolderLetsGo) {
    struct Case {
        const char *name;
        void (*letGo)(Client &holder, macsim::kernel::Task &task);
    };
    const Case cases[] = {
        {"selector 1",
         [](Client &holder, macsim::kernel::Task &) {
             ASSERT_EQ(holder.closeService(), kIOReturnSuccess);
         }},
        {"connection closed",
         [](Client &holder, macsim::kernel::Task &) {
             ASSERT_EQ(holder.connection->close(), kIOReturnSuccess);
         }},
        {"holder died", [](Client &, macsim::kernel::Task &task) { task.kill(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh task and client per case; the daemon first gives up its own hold so the holder
        // can take the service.
        macsim::kernel::Task holderTask(UInt32(::getuid()));
        Client holder(service, holderTask);
        ASSERT_EQ(holder.open, kIOReturnSuccess);
        ASSERT_EQ(daemon->closeService(), kIOReturnSuccess);
        ASSERT_EQ(holder.openService(), kIOReturnSuccess);
        // Both attempts are refused while the holder keeps the service, and the refusal does not
        // change on a repeat.
        EXPECT_EQ(daemon->openService(), kIOReturnExclusiveAccess);
        EXPECT_EQ(daemon->openService(), IOReturn(0xE00002C5));
        // An ASSERT inside letGo returns only from the lambda, so the reopen check below still
        // runs.
        c.letGo(holder, holderTask);
        EXPECT_EQ(daemon->openService(), kIOReturnSuccess);
    }
}

// Ids count up from 1 and are never handed out again: after removing disk 2, Third gets 3, the
// failed add still uses up 4, and Fifth gets 5.
TEST_F(DriverTest, DiskIdsAreNeverReusedAndAFailedAddUsesOneUp) {
    UInt64 count = 0;
    ASSERT_EQ(daemon->add("First", MiB, false, &count), kIOReturnSuccess);
    EXPECT_EQ(count, 1u);
    ASSERT_EQ(daemon->add("Second", MiB, true, &count), kIOReturnSuccess);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(daemon->idAt(0), 1u);
    EXPECT_EQ(daemon->idAt(1), 2u);

    DeviceInfoStruct info{};
    ASSERT_EQ(daemon->info(1, &info), kIOReturnSuccess);
    EXPECT_EQ(info.id, 2u);
    EXPECT_EQ(info.size, MiB);
    EXPECT_STREQ(info.name, "Second");

    // Remove takes a list index, not an id: index 1 is disk 2, and a second remove of index 1
    // finds nothing because only one disk is left.
    ASSERT_EQ(daemon->call(FunctionIndexRemove, {1}), kIOReturnSuccess);
    EXPECT_EQ(daemon->call(FunctionIndexRemove, {1}), kIOReturnNotFound);
    ASSERT_EQ(daemon->add("Third", MiB, false, &count), kIOReturnSuccess);
    EXPECT_EQ(daemon->idAt(1), 3u);

    // The list must grow for a third disk; that allocation fails (after the
    // two names: the one the client builds and the one the storage stack gives).
    macsim::kernel::failNextAllocations(1, 2);
    EXPECT_EQ(daemon->add("Lost", MiB, false, &count), kIOReturnNoMemory);
    // Disarms the hook so the following add can allocate.
    macsim::kernel::failNextAllocations(0);
    EXPECT_EQ(count, 2u) << "the count comes back with the failure";
    EXPECT_TRUE(bsdName("Lost").empty()) << "a disk that was not listed has no media";
    ASSERT_EQ(daemon->add("Fifth", MiB, false, &count), kIOReturnSuccess);
    EXPECT_EQ(daemon->idAt(2), 5u);

    // Past the end: success, output untouched.
    DeviceInfoStruct untouched;
    // Filled with 0xAA so any field the call wrote would break the pattern.
    std::memset(&untouched, 0xAA, sizeof untouched);
    ASSERT_EQ(daemon->info(3, &untouched), kIOReturnSuccess);
    EXPECT_EQ(untouched.id, 0xAAAAAAAAu);
}

// A 5 MiB write does not fit a 4 MiB pop buffer: each pop reports too small and needing 5 MiB + 28
// bytes, and since nothing is dequeued the answer repeats. A buffer of exactly that size then gets
// the whole record.
TEST_F(DriverTest, AWriteLargerThanThePopBufferIsAnnouncedAndStaysQueued) {
    const UInt32 id = addDisk("Large", 8 * MiB);
    const std::string bsd = bsdName("Large");
    ASSERT_EQ(writeDisk(bsd, 0, std::vector<UInt8>(5 * MiB, 0x11)), kIOReturnSuccess);

    for (int attempt = 0; attempt < 2; ++attempt) {
        Pop pop = daemon->pop(4 * MiB);
        EXPECT_EQ(pop.answer, kPopBufferTooSmall);
        EXPECT_EQ(pop.needed, 5 * MiB + 28);
    }
    Pop pop = daemon->pop(5 * MiB + 28);
    EXPECT_EQ(pop.answer, kPopRecords);
    ASSERT_EQ(pop.records.size(), 1u);
    EXPECT_EQ(pop.records[0].deviceId, id);
    EXPECT_EQ(pop.records[0].length, 5 * MiB);
    EXPECT_EQ(pop.records[0].data, std::vector<UInt8>(5 * MiB, 0x11));
    // The single record has been taken, so the queue is empty.
    EXPECT_EQ(daemon->pop().answer, kPopNothingQueued);
}

// The caller learns where a batch ends from the size the call reports, so it
// never clears or searches the rest of its buffer.
TEST_F(DriverTest, APopReportsHowMuchOfItsBufferTheAnswerFilled) {
    addDisk("Sized", 8 * MiB);
    const std::string bsd = bsdName("Sized");
    // Each 4096-byte write queues one record of header plus data.
    const size_t record = kRequestHeaderSize + 4096;
    struct Case {
        const char *name;
        size_t writes;   // of 4096 bytes each
        size_t capacity; // of the pop buffer
        UInt64 answer;
        size_t records;
        size_t reported;
    };
    // Records are returned whole: one byte short of three records yields two, with 2 * record
    // reported. When not even the first fits, the answer is too small and the reported size is 4
    // rather than zero.
    for (const Case &c : {
             Case{"nothing queued", 0, 4 * MiB, kPopNothingQueued, 0, 0},
             Case{"three records in a large buffer", 3, 4 * MiB, kPopRecords, 3, 3 * record},
             Case{"three records filling the buffer exactly", 3, 3 * record, kPopRecords, 3,
                  3 * record},
             Case{"one byte short of the third", 3, 3 * record - 1, kPopRecords, 2, 2 * record},
             Case{"the first does not fit", 1, record - 1, kPopBufferTooSmall, 0, 4},
         }) {
        SCOPED_TRACE(c.name);
        for (size_t i = 0; i < c.writes; ++i) {
            ASSERT_EQ(writeDisk(bsd, i * 4096, std::vector<UInt8>(4096, UInt8(i + 1))),
                      kIOReturnSuccess);
        }
        const Pop pop = daemon->pop(c.capacity);
        EXPECT_EQ(pop.answer, c.answer);
        EXPECT_EQ(pop.records.size(), c.records);
        EXPECT_EQ(pop.reported, c.reported);
        // What stayed queued goes with the next pop.
        while (daemon->pop().answer == kPopRecords) {
        }
    }
}

TEST_F(DriverTest, PopsServeOneDiskAtATimeRoundRobin) {
    const UInt32 one = addDisk("One", 8 * MiB);
    const UInt32 two = addDisk("Two", 8 * MiB);
    const UInt32 three = addDisk("Three", 8 * MiB);
    // ASSERT_EQ inside the lambda returns only from the lambda, not from the test.
    auto write = [&](const std::string &name, size_t length) {
        ASSERT_EQ(writeDisk(bsdName(name), 0, std::vector<UInt8>(length, 1)), kIOReturnSuccess);
    };
    auto popDisk = [&](size_t capacity = 4 * MiB) {
        Pop pop = daemon->pop(capacity);
        std::vector<UInt32> disks;
        for (const Record &record : pop.records) {
            disks.push_back(record.deviceId);
        }
        return std::make_pair(pop.answer, disks);
    };
    using Result = std::pair<UInt64, std::vector<UInt32>>;

    // Only the third has requests; the next pop starts at the first again.
    write("Three", 4096);
    write("Three", 4096);
    EXPECT_EQ(popDisk(), (Result{kPopRecords, {three, three}}));
    // One and Three now each have a request; after the pop that served Three, One comes next, and
    // Two's later request goes before Three's.
    write("One", 4096);
    write("Three", 4096);
    EXPECT_EQ(popDisk(), (Result{kPopRecords, {one}}));
    write("Two", 4096);
    EXPECT_EQ(popDisk(), (Result{kPopRecords, {two}}));
    EXPECT_EQ(popDisk(), (Result{kPopRecords, {three}}));
    EXPECT_EQ(popDisk(), (Result{kPopNothingQueued, {}}));

    // A record too large for the buffer keeps the next pop on the same disk.
    write("One", 64 * 1024);
    write("Two", 4096);
    // One's 64 KiB record fits no 8 KiB buffer; both refusals keep the turn on One, so the large
    // pop returns One and only the next one returns Two.
    EXPECT_EQ(popDisk(8192).first, kPopBufferTooSmall);
    EXPECT_EQ(popDisk(8192).first, kPopBufferTooSmall);
    EXPECT_EQ(popDisk(), (Result{kPopRecords, {one}}));
    EXPECT_EQ(popDisk(), (Result{kPopRecords, {two}}));
}

// A 1 GiB disk: with 4096 bytes a bit, its bitmap is exactly 32768 bytes.
class BitmapTest : public DriverTest {
protected:
    // Installs an all-clear bitmap on the fresh 1 GiB disk and empties the request log, so each
    // firstBlockUnused call sees only its own read's entry.
    void SetUp() override {
        DriverTest::SetUp();
        id = addDisk("Bitmap", 1024 * MiB);
        bsd = bsdName("Bitmap");
        ASSERT_EQ(daemon->bitmap(id, 4096, std::vector<UInt8>(32768, 0)), kIOReturnSuccess);
        daemon->requestLog();
    }

    // Whether a read of a block not read before is still answered from the
    // installed (all clear) bitmap.
    bool firstBlockUnused() {
        std::vector<UInt8> data(4096, 0xCC);
        // Each call reads at the next 64 KiB step (64 KiB, 128 KiB, ...), so no block is read
        // twice and only the installed bitmap decides the answer; it is true only for a single
        // zero-fill log entry.
        if (readDisk(bsd, 64 * KiB * ++m_reads, data) != kIOReturnSuccess) {
            return false;
        }
        const auto log = daemon->requestLog();
        return log.size() == 1 && (log[0].deviceFlags & 0xFFFF) == driver::kRequestLogZeroFill;
    }

    // A bitmap buffer with its header fields as given.
    IOReturn send(UInt32 device, SInt32 bytesPerBit, SInt32 declared, size_t actual) {
        // The whole buffer starts as 0xFF and `actual` sets how many bitmap bytes follow the
        // header, independent of the declared count, so mismatches can be built; device, bytes per
        // bit and declared size sit at 0, 4 and 8 past the header offset.
        std::vector<UInt8> buffer(kBitmapDataOffset + actual, 0xFF);
        std::memcpy(&buffer[kBitmapHeaderOffset], &device, 4);
        std::memcpy(&buffer[kBitmapHeaderOffset + 4], &bytesPerBit, 4);
        std::memcpy(&buffer[kBitmapHeaderOffset + 8], &declared, 4);
        return daemon->call(FunctionIndexSetUsedBitmap, {}, buffer.data(), buffer.size());
    }

    UInt32 id = 0;
    std::string bsd;

private:
    int m_reads = 0;
};

// For 1 GiB at 4096 bytes a bit, 2^30 / 4096 / 8 = 32768 bytes, so 32767 and 32769 are refused;
// zero or negative bytes per bit, fewer actual bytes than declared, and an unknown disk are
// refused as well. After each refusal a fresh block must still be answered as unused.
TEST_F(BitmapTest, RefusedBitmapsLeaveTheInstalledOneInPlace) {
    struct Case {
        const char *name;
        UInt32 device; // 0: this disk
        SInt32 bytesPerBit;
        SInt32 declared;
        size_t actual;
    };
    const Case cases[] = {
        {"one byte short", 0, 4096, 32767, 32767},
        {"one byte more", 0, 4096, 32769, 32769},
        {"no bytes per bit", 0, 0, 32768, 32768},
        {"negative bytes per bit", 0, -4096, 32768, 32768},
        {"bitmap past the buffer", 0, 4096, 32768, 32767},
        {"unknown disk", 99, 4096, 32768, 32768},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(send(c.device != 0 ? c.device : id, c.bytesPerBit, c.declared, c.actual),
                  kIOReturnBadArgument);
        EXPECT_TRUE(firstBlockUnused());
    }
    // A 4096-byte buffer crosses inline and is refused whatever it holds.
    SCOPED_TRACE("inline");
    std::vector<UInt8> small(4096, 0xFF);
    EXPECT_EQ(daemon->call(FunctionIndexSetUsedBitmap, {}, small.data(), small.size()),
              kIOReturnBadArgument);
    EXPECT_TRUE(firstBlockUnused());

    // The exact length with every bit set replaces it.
    ASSERT_EQ(send(id, 4096, 32768, 32768), kIOReturnSuccess);
    auto read = std::async(std::launch::async, [&] {
        std::vector<UInt8> data(4096);
        return readDisk(bsd, 0, data);
    });
    Record record{};
    ASSERT_TRUE(vanetest::waitUntil([&] {
        Pop pop = daemon->pop();
        // The comma expression stores the first record and yields true, so waiting ends once any
        // record has been popped.
        return !pop.records.empty() && (record = pop.records[0], true);
    }));
    EXPECT_EQ(record.type, kRequestTypeRead);
    ASSERT_EQ(daemon->answer(id, 0, std::vector<UInt8>(4096, 1)), kIOReturnSuccess);
    EXPECT_EQ(read.get(), kIOReturnSuccess);
}

// A 2048-byte read at 8192 blocks on another thread while each malformed answer is refused; after
// each it must still be pending, and only the well-formed answer completes it with 0x77 bytes.
TEST_F(DriverTest, RefusedReadAnswersLeaveTheWaitingReadWaiting) {
    const UInt32 id = addDisk("Answers", MiB);
    const std::string bsd = bsdName("Answers");
    auto read = std::async(std::launch::async, [&] {
        std::vector<UInt8> data(2048, 0xCC);
        const IOReturn result = readDisk(bsd, 8192, data);
        return std::make_pair(result, data);
    });
    ASSERT_TRUE(vanetest::waitUntil([&] { return !daemon->pop().records.empty(); }));

    // An answer buffer with the given header; `actual` bytes of 0x77 follow it.
    auto send = [&](UInt32 device, UInt64 length, size_t actual, size_t total) {
        // At least header plus data, padded with zeros up to `total`; device id, offset and length
        // are packed at 0, 4 and 12 with no alignment.
        std::vector<UInt8> buffer(std::max(total, kReadAnswerHeaderSize + actual), 0);
        const UInt64 offset = 8192;
        std::memcpy(&buffer[0], &device, 4);
        std::memcpy(&buffer[4], &offset, 8);
        std::memcpy(&buffer[12], &length, 8);
        std::fill(buffer.begin() + kReadAnswerHeaderSize,
                  buffer.begin() + kReadAnswerHeaderSize + actual, 0x77);
        return daemon->call(FunctionIndexSetReadResponse, {}, buffer.data(), buffer.size());
    };
    struct Case {
        const char *name;
        UInt32 device; // 0: this disk
        UInt64 length;
        size_t actual;
        size_t total;
    };
    // In "data past the buffer" the header declares 8192 bytes while the 8192-byte buffer holds
    // only the header and 2048 bytes after it.
    const Case cases[] = {
        {"length 0", 0, 0, 2048, 8192},
        {"data past the buffer", 0, 8192, 2048, 8192},
        {"length beyond 32 bits", 0, UInt64(1) << 33, 2048, 8192},
        {"unknown disk", 42, 2048, 2048, 8192},
        // Would fit the read, but crosses inline rather than as a descriptor.
        {"inline", 0, 2048, 2048, 4096},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(send(c.device != 0 ? c.device : id, c.length, c.actual, c.total),
                  kIOReturnBadArgument);
        // A timeout means the read is still blocked, as it must be after a refused answer.
        EXPECT_EQ(read.wait_for(std::chrono::milliseconds(10)), std::future_status::timeout);
    }
    ASSERT_EQ(send(id, 2048, 2048, 8192), kIOReturnSuccess);
    EXPECT_EQ(read.get(), std::make_pair(kIOReturnSuccess, std::vector<UInt8>(2048, 0x77)));
}

// A disk that refuses termination cannot be removed and stops serving reads, yet stays listed;
// unloading must still finish, within 20 seconds here, and leaves only that disk's media behind.
TEST_F(DriverTest, StopEndsEvenWhenADiskRefusesTermination) {
    const UInt32 first = addDisk("Stuck", MiB);
    addDisk("Free", MiB);
    const std::string stuck = bsdName("Stuck");
    com_norvane_halcyra_blockdevice_v2 *stuckDisk = disk(first);
    // The extra reference keeps the disk object usable after unload, until the end of the test
    // terminates and releases it.
    stuckDisk->retain();
    macsim::kernel::refuseTermination(stuckDisk, true);

    EXPECT_EQ(daemon->call(FunctionIndexRemove, {first}), kIOReturnNotFound);
    std::vector<UInt8> data(512);
    EXPECT_EQ(readDisk(stuck, 0, data), kIOReturnNotAttached) << "left in the list, not running";
    EXPECT_EQ(daemon->count(), 2u);

    auto unload = std::async(std::launch::async, [&] { macsim::kernel::unloadDriver(service); });
    ASSERT_EQ(unload.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    service = nullptr;
    EXPECT_TRUE(bsdName("Free").empty());
    EXPECT_FALSE(bsdName("Stuck").empty()) << "the platform keeps what it would not terminate";

    // Allows termination again so the disk can be terminated, then drops the test's own reference.
    macsim::kernel::refuseTermination(stuckDisk, false);
    EXPECT_TRUE(stuckDisk->terminate(0));
    stuckDisk->release();
}

} // namespace

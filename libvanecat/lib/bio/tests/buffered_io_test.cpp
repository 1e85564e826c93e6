/*
 * Tests BufferedIO over ScriptedDevice, an in-memory device whose reads hand out queued chunks and
 * whose writes are recorded, or fail, as a shared Script directs. Clones share the Script, so the
 * test sees what the stream's loaded copy of the device did. TestController can abort, cap each
 * device read and write, and total the bytes reported. The cases cover how reads are assembled and
 * what the ring keeps, large transfers that skip the ring, error codes for failed writes, abort,
 * file transfers on a device that is neither socket nor file, getline and handover. A last case
 * runs sendfile and recvfile over a File device.
 */
#include "libvanecat/lib/bio/buffered_io.h"
#include "libvanecat/lib/bio/buffered_io_controller.h"
#include "libvanecat/lib/io/file.h"

#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// What a scripted device saw; shared by the device and its clones.
struct Script {
    std::deque<std::string> chunks; // each read returns at most one chunk
    // The size asked by each device read, in order; tests use it to count refills and to see how
    // much each refill asked for.
    std::vector<unsigned long> readAsks;
    // The bytes of each successful device write, one entry per call; failed writes add nothing.
    std::vector<std::string> writes;
    int writeErrno = 0;           // non-zero: every write fails with it
    unsigned long writeLimit = 0; // non-zero: a write takes at most this much
    // Compared with the number of successful writes so far. With 1, one write goes through; since
    // failures add no entry, every later write fails.
    int failAfter = -1;           // >= 0: writes after that many fail with EIO
};

// A byte device that is neither a socket nor a file, always ready.
class ScriptedDevice : public cat::IOBase {
public:
    explicit ScriptedDevice(std::shared_ptr<Script> script) : m_script(std::move(script)) {}
    // Records the ask. An empty queue returns 0, the end of the stream; otherwise it serves bytes
    // from the front chunk only, so one call never spans two chunks. Example: for chunks "abc" and
    // "defghij", an ask of 10 returns 3.
    long read(void *buffer, unsigned long size) override {
        m_script->readAsks.push_back(size);
        if (m_script->chunks.empty()) {
            return 0;
        }
        std::string &chunk = m_script->chunks.front();
        unsigned long n = std::min<unsigned long>(size, chunk.size());
        std::memcpy(buffer, chunk.data(), n);
        chunk.erase(0, n);
        if (chunk.empty()) {
            m_script->chunks.pop_front();
        }
        return static_cast<long>(n);
    }
    long write(const void *buffer, unsigned long size) override {
        // The checks run in this order: failAfter first, then writeErrno, then writeLimit to
        // shorten the accepted size.
        if (m_script->failAfter == static_cast<int>(m_script->writes.size())) {
            errno = EIO;
            return -1;
        }
        if (m_script->writeErrno != 0) {
            errno = m_script->writeErrno;
            return -1;
        }
        if (m_script->writeLimit != 0) {
            size = std::min(size, m_script->writeLimit);
        }
        m_script->writes.emplace_back(static_cast<const char *>(buffer), size);
        return static_cast<long>(size);
    }
    int sync() override { return 0; }
    int close() override { return 0; }
    // Always ready, so no wait blocks or times out.
    int select(Mode, int) override { return 1; }
    // The clone shares the Script, so the stream's own copy records into the same place the test
    // inspects.
    IOBase *clone() const override { return new ScriptedDevice(m_script); }

private:
    std::shared_ptr<Script> m_script;
};

class TestController : public cat::BufferedIOController {
public:
    bool abort() const override { return aborted; }
    // A cap of 0 means no limit; otherwise each size is cut to the cap.
    unsigned long controlWriteSize(unsigned long size) override {
        return cap != 0 && cap < size ? cap : size;
    }
    unsigned long controlReadSize(unsigned long size) override {
        return cap != 0 && cap < size ? cap : size;
    }
    void handleAfterWrite(unsigned long size) override { written += size; }
    void handleAfterRead(unsigned long size) override { read += size; }
    bool aborted = false;
    unsigned long cap = 0;
    unsigned long written = 0;
    unsigned long read = 0;
};

class BufferedIOTest : public ::testing::Test {
protected:
    void SetUp() override {
        ScriptedDevice device(script);
        ASSERT_EQ(stream.load(device), 0);
    }
    // Shrinks the string to the count read() returned, so a short read shows as a shorter string.
    std::string readString(unsigned long size) {
        std::string out(size, '\0');
        out.resize(stream.read(&out[0], size));
        return out;
    }
    std::shared_ptr<Script> script = std::make_shared<Script>();
    cat::BufferedIO stream;
};

// The first read takes "abc" (3) and then "defghij" (7): two asks. The second read's refill brings
// all 20 bytes and returns 10, and the third is served from the ring without asking, so the count
// stays 3.
TEST_F(BufferedIOTest, ReadAssemblesPiecesAndKeepsTheSurplus) {
    script->chunks = {"abc", "defghij", "0123456789ABCDEFGHIJ"};
    EXPECT_EQ(readString(10), "abcdefghij");
    EXPECT_EQ(script->readAsks.size(), 2U);
    // One refill brings 20 bytes for a 10-byte read; the rest serves the next.
    EXPECT_EQ(readString(10), "0123456789");
    EXPECT_EQ(stream.readBuffered(), 10U);
    EXPECT_EQ(readString(10), "ABCDEFGHIJ");
    EXPECT_EQ(script->readAsks.size(), 3U);
    EXPECT_TRUE(stream.isGoodToRead());
}

// "he" leaves "ad" in the ring. The 20002-byte read takes those 2 bytes and then asks the device
// for exactly the 20000 still missing.
TEST_F(BufferedIOTest, LargeReadsBypassTheRing) {
    std::string big(20000, 'q');
    script->chunks = {"head", big};
    EXPECT_EQ(readString(2), "he");
    EXPECT_EQ(readString(2 + 20000), "ad" + big);
    // The second device read asked for the whole remainder, not a ring's worth.
    ASSERT_EQ(script->readAsks.size(), 2U);
    EXPECT_EQ(script->readAsks[1], 20000U);
}

// After "abcd" the device returns 0: a short count with no error, and the write side stays usable.
TEST_F(BufferedIOTest, PeerCloseGivesShortCountWithoutError) {
    script->chunks = {"abcd"};
    EXPECT_EQ(readString(10), "abcd");
    EXPECT_FALSE(stream.isGoodToRead());
    EXPECT_EQ(stream.error(), 0);
    EXPECT_TRUE(stream.isGoodToWrite());
}

// The 100 bytes stay buffered. The 20000-byte write first sends them as their own device write and
// then sends itself in one write, leaving nothing buffered.
TEST_F(BufferedIOTest, WritesWaitForFlushAndLargeOnesGoStraightThrough) {
    std::string small(100, 's');
    std::string big(20000, 'B');
    EXPECT_EQ(stream.write(small.data(), small.size()), 100U);
    EXPECT_TRUE(script->writes.empty());
    EXPECT_EQ(stream.write(big.data(), big.size()), 20000U);
    ASSERT_EQ(script->writes.size(), 2U);
    EXPECT_EQ(script->writes[0], small);
    EXPECT_EQ(script->writes[1], big);
    EXPECT_EQ(stream.writeBuffered(), 0U);

    EXPECT_EQ(stream.write("tail", 4), 4U);
    EXPECT_EQ(stream.flush(), 0);
    EXPECT_EQ(script->writes.back(), "tail");
    EXPECT_EQ(stream.flush(), 0); // nothing waiting
}

TEST_F(BufferedIOTest, FailedWritesSetTheFileErrorCodes) {
    struct Case {
        int errnoValue;
        int error;
    } cases[] = {{ENOSPC, -5}, {EDQUOT, -5}, {EFBIG, -6}, {EIO, -1}};
    // Each case unloads and loads a fresh device so that it starts without the error the previous
    // case left. The 3 bytes are accepted into the buffer, so the failure shows only at flush.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.errnoValue);
        stream.unload();
        ScriptedDevice device(script);
        stream.load(device);
        script->writeErrno = c.errnoValue;
        EXPECT_EQ(stream.write("abc", 3), 3U);
        EXPECT_EQ(stream.flush(), -1);
        EXPECT_EQ(stream.error(), c.error);
        EXPECT_FALSE(stream.isGoodToWrite());
        // Sticky until cleared: a later flush keeps the bytes and fails.
        EXPECT_EQ(stream.writeBuffered(), 3U);
    }
}

// A trace: the flush's first write takes "ab"; the second fails with EIO, so flush returns -1,
// "cdef" stays in front and 2 bytes are reported. After clear, writes go through 2 bytes at a time
// ("cd", "ef"), so all the writes joined make "abcdef".
TEST_F(BufferedIOTest, PartialFlushKeepsTheRestInFront) {
    TestController controller;
    stream.setController(&controller);
    script->writeLimit = 2;
    script->failAfter = 1;
    EXPECT_EQ(stream.write("abcdef", 6), 6U);
    EXPECT_EQ(stream.flush(), -1);
    EXPECT_EQ(stream.error(), -1);
    EXPECT_EQ(stream.writeBuffered(), 4U);
    EXPECT_EQ(controller.written, 2U);

    stream.clear();
    script->failAfter = -1;
    EXPECT_EQ(stream.flush(), 0);
    std::string joined;
    for (const auto &w : script->writes) {
        joined += w;
    }
    EXPECT_EQ(joined, "abcdef");
}

// With the abort already raised, the read returns nothing and never asks the device. The error is
// -2, and clear() makes the stream good to read again.
TEST_F(BufferedIOTest, AbortStopsBeforeTheDeviceIsTouched) {
    TestController controller;
    controller.aborted = true;
    stream.setController(&controller);
    script->chunks = {"data"};
    EXPECT_EQ(readString(4), "");
    EXPECT_EQ(stream.error(), -2);
    EXPECT_TRUE(script->readAsks.empty());
    EXPECT_FALSE(stream.isGoodToRead());
    stream.clear();
    EXPECT_TRUE(stream.isGoodToRead());
}

// With a cap of 3 over 8 bytes, the asks are 3, 3 and 3, and the last gets 2. The reported total
// is 8, the bytes received, not the 9 asked.
TEST_F(BufferedIOTest, ControllerLimitsEachDeviceRead) {
    TestController controller;
    controller.cap = 3;
    stream.setController(&controller);
    script->chunks = {"abcdefgh"};
    EXPECT_EQ(readString(8), "abcdefgh");
    EXPECT_EQ(script->readAsks, (std::vector<unsigned long>{3, 3, 3}));
    EXPECT_EQ(controller.read, 8U);
}

// A ScriptedDevice is neither socket nor file, so both transfers fail with -4. A stream with no
// device at all fails the same way.
TEST_F(BufferedIOTest, FileTransfersNeedASocketOrAFile) {
    vanetest::TempDir dir;
    vanetest::writeFile(dir.file("f"), "content");
    int fd = ::open(dir.file("f").c_str(), O_RDWR);
    cat::File file(fd);
    EXPECT_EQ(stream.sendfile(file, 0, 7), -1);
    EXPECT_EQ(stream.error(), -4);
    stream.clear();
    EXPECT_EQ(stream.recvfile(file, 0, 7), -1);
    EXPECT_EQ(stream.error(), -4);
    ::close(fd);

    cat::BufferedIO empty;
    EXPECT_EQ(empty.sendfile(file, 0, 7), -1);
    EXPECT_EQ(empty.error(), -4);
}

// getline returns 1 for a line ended by a line feed and 0 when the stream's end ends it, but "cd"
// is still delivered.
TEST_F(BufferedIOTest, GetlineSplitsAtLineFeeds) {
    script->chunks = {"ab\ncd"};
    std::string line;
    EXPECT_EQ(cat::getline(stream, line), 1);
    EXPECT_EQ(line, "ab");
    EXPECT_EQ(cat::getline(stream, line), 0);
    EXPECT_EQ(line, "cd");
}

// readString(1) leaves "ropped" in the ring. After the handover those bytes are gone from the
// source and are not checked on the target. The source has no device left, so a second handover
// returns -1.
TEST_F(BufferedIOTest, HandoverMovesDeviceTimeoutAndController) {
    TestController controller;
    stream.setController(&controller);
    stream.setTimeout(7);
    script->chunks = {"dropped"};
    readString(1); // leaves bytes in the ring, which the handover drops
    cat::BufferedIO other;
    ASSERT_EQ(stream.handoverTo(other), 0);
    EXPECT_EQ(other.timeout(), 7U);
    EXPECT_EQ(other.controller(), &controller);
    EXPECT_EQ(stream.device(), nullptr);
    EXPECT_EQ(stream.readBuffered(), 0U);
    EXPECT_NE(other.device(), nullptr);
    EXPECT_EQ(stream.handoverTo(other), -1); // nothing left to hand over
}

// A File device takes the generic copy paths. The sendfile output waits in the stream's buffer
// until flush. The second part reads from the same descriptor as srcFile, and the explicit lseek
// fixes its position whatever sendfile left there.
TEST(BufferedIOFileTest, FileDeviceUsesTheGenericCopies) {
    vanetest::TempDir dir;
    std::string content;
    for (int i = 0; i < 200000; ++i) {
        content.push_back(static_cast<char>('a' + i % 26));
    }
    vanetest::writeFile(dir.file("src"), content);
    int src = ::open(dir.file("src").c_str(), O_RDONLY);
    int dst = ::open(dir.file("dst").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);

    // File range into a stream over a file.
    cat::BufferedIO out;
    cat::File dstDevice(dst);
    out.load(dstDevice);
    cat::File srcFile(src);
    EXPECT_EQ(out.sendfile(srcFile, 1000, 150000), 150000);
    EXPECT_EQ(out.flush(), 0);
    EXPECT_EQ(vanetest::readFile(dir.file("dst")), content.substr(1000, 150000));

    // A stream over a file into a file range; the stream's end stops the copy.
    cat::BufferedIO in;
    cat::File srcDevice(src);
    ::lseek(src, 199000, SEEK_SET);
    in.load(srcDevice);
    int copy = ::open(dir.file("copy").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    cat::File copyFile(copy);
    // 199000 leaves 1000 bytes in the 200000-byte source, so 1000 of the 5000 asked arrive. They
    // land from offset 10; bytes 0 to 9 of the copy are not checked.
    EXPECT_EQ(in.recvfile(copyFile, 10, 5000), 1000);
    std::string copied = vanetest::readFile(dir.file("copy"));
    EXPECT_EQ(copied.substr(10), content.substr(199000));
    // A file's seek past its end is no error; a bad descriptor is.
    cat::File bad(-1);
    EXPECT_EQ(in.recvfile(bad, 0, 10), -1);
    EXPECT_EQ(in.error(), -1);
    ::close(src);
    ::close(dst);
    ::close(copy);
}

} // namespace

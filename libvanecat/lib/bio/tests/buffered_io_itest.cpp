/*
 * Runs BufferedIO over real loopback TCP sockets and temporary files. Each test builds a TcpPair,
 * wraps the client descriptor in a Stream (a Socket plus a BufferedIO loaded from it with a
 * timeout) and drives the server end with the testing/support helpers, often from a second thread
 * so that reading and writing overlap. FlagController lets another thread raise an abort and sums
 * the sizes the stream reports after each read and write. The cases cover abort, timeout,
 * non-blocking writes, sendfile and recvfile over a socket, and how a full disk or a file-size
 * limit shows as a stream error inside a child process.
 */
#include "libvanecat/lib/bio/buffered_io.h"
#include "libvanecat/lib/bio/buffered_io_controller.h"
#include "libvanecat/lib/io/file.h"
#include "libvanecat/lib/io/socket.h"
#include "testing/support/byte_pattern.h"
#include "testing/support/child_process.h"
#include "testing/support/loopback.h"

#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <thread>

namespace {

using vanetest::pattern;
using vanetest::TcpPair;

// Its abort flag is atomic so that another thread can raise it while the stream waits. It never
// shrinks a read or write size and only adds up what the stream reports afterwards.
class FlagController : public cat::BufferedIOController {
public:
    bool abort() const override { return flag.load() != 0; }
    unsigned long controlWriteSize(unsigned long size) override { return size; }
    unsigned long controlReadSize(unsigned long size) override { return size; }
    void handleAfterWrite(unsigned long size) override { written += size; }
    void handleAfterRead(unsigned long size) override { read += size; }
    std::atomic<int> flag{0};
    unsigned long long written = 0;
    unsigned long long read = 0;
};

// socket is declared before io, so it exists when the constructor body loads it and outlives io on
// destruction. The abort test passes a timeout of 0, which its name treats as no timeout.
struct Stream {
    explicit Stream(int fd, unsigned timeout) : socket(fd) {
        io.load(socket);
        io.setTimeout(timeout);
    }
    cat::Socket socket;
    cat::BufferedIO io;
};

// The read asks for 10 bytes while the peer sends only 2. The setter spins until the controller
// has counted both, then waits 100 ms so that the reader is already waiting for more before the
// flag goes up.
TEST(BufferedIOSocketTest, AbortEndsAReadThatHasNoTimeout) {
    TcpPair pair;
    Stream stream(pair.client, 0);
    FlagController controller;
    stream.io.setController(&controller);
    ASSERT_TRUE(vanetest::sendAll(pair.server, "xy", 2));
    std::thread setter([&] {
        // Once the peer's two bytes are in, the reader is waiting for more.
        while (controller.read < 2) {
            std::this_thread::yield();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        controller.flag = 1;
    });
    char buffer[10];
    // The count is 2, not 0: bytes already delivered are kept when the abort ends the read, and
    // the abort shows as error -2.
    EXPECT_EQ(stream.io.read(buffer, sizeof(buffer)), 2U);
    setter.join();
    EXPECT_EQ(stream.io.error(), -2);
}

// With a one-second timeout and a peer that sends nothing, the read returns 0, the error is -3 and
// the stream is no longer good to read.
TEST(BufferedIOSocketTest, SilentPeerTimesOut) {
    TcpPair pair;
    Stream stream(pair.client, 1);
    char buffer[4];
    EXPECT_EQ(stream.io.read(buffer, sizeof(buffer)), 0U);
    EXPECT_EQ(stream.io.error(), -3);
    EXPECT_FALSE(stream.io.isGoodToRead());
}

// The fcntl check runs right after construction, so it is load() that set O_NONBLOCK on the
// caller's descriptor. The 8 MiB write is far more than the socket buffers hold, so write() must
// keep waiting while the peer thread drains them and still report every byte.
TEST(BufferedIOSocketTest, LoadMakesTheSocketNonBlocking) {
    TcpPair pair;
    Stream stream(pair.client, 5);
    EXPECT_NE(fcntl(pair.client, F_GETFL, 0) & O_NONBLOCK, 0);
    // A big write to a peer that reads slowly still goes through whole.
    std::string data = pattern(8 << 20, 1);
    std::string got;
    std::thread reader([&] { got = vanetest::recvAll(pair.server, data.size()); });
    EXPECT_EQ(stream.io.write(data.data(), data.size()), data.size());
    reader.join();
    EXPECT_TRUE(got == data);
}

// The range starts at 12345 and ends 100 bytes before the end of the file. "hdr" is still in the
// write buffer when sendfile starts, so finding it ahead of the range shows that sendfile flushes
// first; written is length + 3 because both parts are reported.
TEST(BufferedIOSocketTest, SendfileFlushesFirstAndSendsTheRange) {
    vanetest::TempDir dir;
    std::string content = pattern(3 << 20, 2);
    vanetest::writeFile(dir.file("src"), content);
    int fd = ::open(dir.file("src").c_str(), O_RDONLY);
    TcpPair pair;
    Stream stream(pair.client, 5);
    FlagController controller;
    stream.io.setController(&controller);
    const unsigned long long offset = 12345;
    const unsigned long long length = content.size() - offset - 100;
    std::string got;
    std::thread reader([&] { got = vanetest::recvAll(pair.server, 3 + length); });
    stream.io.write("hdr", 3);
    cat::File file(fd);
    EXPECT_EQ(stream.io.sendfile(file, offset, length), static_cast<long long>(length));
    reader.join();
    EXPECT_EQ(got.substr(0, 3), "hdr");
    EXPECT_TRUE(got.substr(3) == content.substr(offset, length));
    EXPECT_EQ(controller.written, length + 3);
    ::close(fd);
}

// The file has 10 bytes, so from offset 4 only 6 of the 100 asked exist. sendfile returns 6 and
// leaves the stream not good to write, yet those 6 bytes still reach the peer.
TEST(BufferedIOSocketTest, SendfilePastTheEndOfTheFileStopsShort) {
    vanetest::TempDir dir;
    vanetest::writeFile(dir.file("src"), "0123456789");
    int fd = ::open(dir.file("src").c_str(), O_RDONLY);
    TcpPair pair;
    Stream stream(pair.client, 5);
    cat::File file(fd);
    EXPECT_EQ(stream.io.sendfile(file, 4, 100), 6);
    EXPECT_FALSE(stream.io.isGoodToWrite());
    EXPECT_EQ(vanetest::recvAll(pair.server, 6), "456789");
    ::close(fd);
}

// The peer sends a 4-byte header and the first 100 bytes of the body in one
// piece, so that reading the header leaves 100 body bytes in the ring.
TEST(BufferedIOSocketTest, RecvfileWritesBufferedBytesAtTheOffsetThenMapsTheRest) {
    // The promise holds back the rest of the body until the header has been read, so the ring
    // holds exactly the 100 bytes that came with it.
    vanetest::TempDir dir;
    const std::string body = pattern(300000, 3);
    const std::string existing = pattern(5000, 4);
    vanetest::writeFile(dir.file("dst"), existing);
    TcpPair pair;
    std::promise<void> go;
    std::thread sender([&] {
        std::string first = "HEAD" + body.substr(0, 100);
        vanetest::sendAll(pair.server, first.data(), first.size());
        go.get_future().wait();
        vanetest::sendAll(pair.server, body.data() + 100, body.size() - 100);
    });
    Stream stream(pair.client, 5);
    FlagController controller;
    stream.io.setController(&controller);
    char header[4];
    ASSERT_EQ(stream.io.read(header, 4), 4U);
    ASSERT_EQ(stream.io.readBuffered(), 100U);
    go.set_value();

    const unsigned long long offset = 3001; // inside the file, not page aligned
    int fd = ::open(dir.file("dst").c_str(), O_RDWR);
    ::lseek(fd, static_cast<off_t>(offset), SEEK_SET);
    cat::File file(fd);
    // recvfile must first put the 100 ring bytes at offset 3001 and then take the remaining 299900
    // from the socket. The file then ends at offset + body size, and its first 3001 bytes keep the
    // old content.
    EXPECT_EQ(stream.io.recvfile(file, offset, body.size()), static_cast<long long>(body.size()));
    sender.join();
    ::close(fd);
    std::string result = vanetest::readFile(dir.file("dst"));
    ASSERT_EQ(result.size(), offset + body.size());
    EXPECT_TRUE(result.substr(0, offset) == existing.substr(0, offset));
    EXPECT_TRUE(result.substr(offset) == body);
    // The ring's bytes count again when they go to the file, so that a progress
    // reporter set for the file alone sees all of it.
    EXPECT_EQ(controller.read, 104 + body.size());
}

// After the 4-byte header read, 50 bytes wait in the ring. The mapping fails, yet recvfile returns
// those 50 and sets error -1.
TEST(BufferedIOSocketTest, MappingFailureReturnsTheBufferedCount) {
    vanetest::TempDir dir;
    TcpPair pair;
    std::string first = "HEAD" + std::string(50, 'b');
    vanetest::sendAll(pair.server, first.data(), first.size());
    Stream stream(pair.client, 5);
    char header[4];
    ASSERT_EQ(stream.io.read(header, 4), 4U);
    // A write-only descriptor cannot be mapped.
    int fd = ::open(dir.file("dst").c_str(), O_WRONLY | O_CREAT, 0600);
    cat::File file(fd);
    EXPECT_EQ(stream.io.recvfile(file, 0, 1000), 50);
    EXPECT_EQ(stream.io.error(), -1);
    ::close(fd);
}

// The peer sends 70000 bytes of a 100000-byte range and closes before the stream even exists.
// recvfile returns 70000 with error 0 and the stream not good to read, so a peer close is a short
// count, not an error.
TEST(BufferedIOSocketTest, PeerCloseDuringMappedReceiveGivesShortCount) {
    vanetest::TempDir dir;
    TcpPair pair;
    std::string part = pattern(70000, 5);
    vanetest::sendAll(pair.server, part.data(), part.size());
    pair.closeServer();
    Stream stream(pair.client, 5);
    int fd = ::open(dir.file("dst").c_str(), O_RDWR | O_CREAT, 0600);
    cat::File file(fd);
    EXPECT_EQ(stream.io.recvfile(file, 0, 100000), 70000);
    EXPECT_EQ(stream.io.error(), 0);
    EXPECT_FALSE(stream.io.isGoodToRead());
    ::close(fd);
    std::string result = vanetest::readFile(dir.file("dst"));
    EXPECT_EQ(result.size(), 100000U); // the size set for the whole range
    EXPECT_TRUE(result.substr(0, 70000) == part);
}

// Receives `size` bytes from a peer thread into `path`; returns the result of
// recvfile and the stream error through the child's exit code. The sender is
// joined before the child ends: closing the receiving end fails its writes.
int receiveInChild(const std::string &path, size_t size, long long expectResult, int expectError) {
    TcpPair pair;
    // Sends `size` bytes in 1 MiB pieces and stops at the first failed send.
    std::thread sender([&pair, size] {
        std::string data(1 << 20, 'd');
        for (size_t sent = 0; sent < size; sent += data.size()) {
            if (!vanetest::sendAll(pair.server, data.data(), std::min(data.size(), size - sent))) {
                break;
            }
        }
    });
    // 0 when recvfile gave the expected result and error, 1 for a wrong result, 2 for a wrong
    // error.
    int verdict = 0;
    {
        Stream stream(pair.client, 5);
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
        cat::File file(fd);
        long long result = stream.io.recvfile(file, 0, size);
        if (result != expectResult) {
            verdict = 1;
        } else if (stream.io.error() != expectError) {
            verdict = 2;
        }
        ::close(fd);
    }
    // Closing the client end makes the sender's remaining sends fail, so the join can finish when
    // recvfile stopped before taking everything.
    pair.closeClient();
    sender.join();
    return verdict;
}

// Both runs push 8 MiB against a 1 MiB limit. A full disk must give -1 with error -5, and the
// file-size limit must give -1 with error -6. The child's exit code carries receiveInChild's
// verdict.
TEST(BufferedIOSocketTest, FullDiskAndFileSizeLimitGiveCleanErrors) {
    vanetest::TempDir dir;
    int rc = vanetest::runOnSmallDisk(dir.path(), 1 << 20, [](const std::string &root) {
        return receiveInChild(root + "/dst", 8 << 20, -1, -5);
    });
    if (rc == vanetest::kChildSkip) {
        GTEST_SKIP() << "no private mount namespace here";
    }
    EXPECT_EQ(rc, 0) << "128 + 7 would be SIGBUS from the mapping";

    rc = vanetest::runWithFileSizeLimit(
        1 << 20, [&] { return receiveInChild(dir.file("big"), 8 << 20, -1, -6); });
    EXPECT_EQ(rc, 0);
}

} // namespace

/*
 * Integration tests that run cat::MmapHandler against a real file and a loopback TCP pair. A
 * handler is set up with init(fd, end, offset, mode), mmap_recv pulls bytes from the socket into
 * the mapped range, and unload finishes the transfer. The tests check the file size after init,
 * that read mode refuses transfers, that a closed peer reads as 0, and that a descriptor that
 * cannot be mapped fails init and a later receive.
 */
#include "libvanecat/lib/io/mmap_handler.h"
#include "testing/support/loopback.h"

#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using vanetest::TcpPair;

// Returns -1 when fstat fails, so a failed lookup shows up as a size mismatch rather than as a
// crash.
long long fileSize(int fd) {
    struct stat info;
    return ::fstat(fd, &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

// Receives everything the peer sent into the handler's range.
long receiveAll(cat::MmapHandler &handler, int socket, unsigned long size) {
    unsigned long total = 0;
    // Each call asks only for the bytes still missing. A 0 (peer closed) or a -1 ends the loop and
    // is returned unchanged, so a short transfer is never reported as complete.
    while (total < size) {
        long n = handler.mmap_recv(socket, size - total);
        if (n <= 0) {
            return n;
        }
        total += static_cast<unsigned long>(n);
    }
    return static_cast<long>(total);
}

TEST(MmapHandlerTest, UnalignedOffsetLandsExactlyAndTheFileEndsAtTheRange) {
    vanetest::TempDir dir;
    const std::string existing(20000, 'E');
    vanetest::writeFile(dir.file("dst"), existing);
    int fd = ::open(dir.file("dst").c_str(), O_RDWR);
    TcpPair pair;
    const std::string data = "0123456789abcdef";
    ASSERT_TRUE(vanetest::sendAll(pair.server, data.data(), data.size()));

    cat::MmapHandler handler;
    // mmap offsets must be page-aligned and 5003 is not, so this checks that the handler still
    // puts the first byte exactly at 5003.
    const unsigned long long offset = 5003;
    // The range ends at 5019, below the 20000-byte file, and init in write mode is expected to
    // shorten the file to exactly that size.
    ASSERT_EQ(handler.init(fd, offset + data.size(), offset, cat::MmapHandler::MODE_WRITE), 0);
    EXPECT_EQ(fileSize(fd), static_cast<long long>(offset + data.size())); // cut shorter
    EXPECT_EQ(receiveAll(handler, pair.client, data.size()), static_cast<long>(data.size()));
    EXPECT_EQ(handler.unload(), 0);
    ::close(fd);
    // Bytes before 5003 keep the old 'E' fill, the sixteen received bytes follow, and nothing
    // comes after them.
    EXPECT_EQ(vanetest::readFile(dir.file("dst")), existing.substr(0, offset) + data);
}

TEST(MmapHandlerTest, ReadModeRefusesAndPeerCloseKeepsTheSize) {
    vanetest::TempDir dir;
    int fd = ::open(dir.file("dst").c_str(), O_RDWR | O_CREAT, 0600);
    TcpPair pair;
    ASSERT_TRUE(vanetest::sendAll(pair.server, "abc", 3));

    cat::MmapHandler reader;
    ASSERT_EQ(reader.init(fd, 4096, 0, cat::MmapHandler::MODE_READ), 0);
    // A read-mode handler refuses both directions and must not consume the three waiting bytes,
    // because the writer below still receives them.
    EXPECT_EQ(reader.mmap_recv(pair.client, 3), -1);
    EXPECT_EQ(reader.mmap_send(pair.client, 3), -1);

    cat::MmapHandler writer;
    ASSERT_EQ(writer.init(fd, 10000, 0, cat::MmapHandler::MODE_WRITE), 0);
    EXPECT_EQ(writer.mmap_recv(pair.client, 100), 3); // the bytes were left in the socket
    pair.closeServer();
    // Once the peer has closed, a receive returns 0, and the file keeps the 10000 bytes init gave
    // it rather than shrinking to the three bytes written.
    EXPECT_EQ(writer.mmap_recv(pair.client, 100), 0);
    EXPECT_EQ(fileSize(fd), 10000);
    ::close(fd);
}

TEST(MmapHandlerTest, InitFailsOnADescriptorThatCannotBeMapped) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    cat::MmapHandler handler;
    // A pipe cannot be mapped, so init fails, and the failed handler then refuses a receive with
    // -1.
    EXPECT_EQ(handler.init(pipeFds[1], 100, 0, cat::MmapHandler::MODE_WRITE), -1);
    EXPECT_EQ(handler.mmap_recv(pipeFds[0], 10), -1);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

} // namespace

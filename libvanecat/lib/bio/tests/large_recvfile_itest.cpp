/*
 * Checks recvfile over a loopback socket for a range larger than 1 GiB landing at an unaligned
 * destination offset. The source is made sparse with ftruncate, and 4 KiB blocks of generated
 * bytes are written at the marks, so holes read as zeros and only the marks carry distinct data. A
 * sender thread sends the whole source with its own BufferedIO while the main thread receives into
 * the destination. Both files are then compared in 8 MiB chunks.
 */
#include "libvanecat/lib/bio/buffered_io.h"
#include "libvanecat/lib/io/file.h"
#include "libvanecat/lib/io/socket.h"
#include "testing/support/loopback.h"

#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr unsigned long long kGiB = 1ULL << 30;

// A sparse source of a little more than 1 GiB with distinct marks around the
// places where a window arithmetic fault would show: the start, both sides of
// the 1 GiB window boundary of the destination, and the end.
TEST(LargeRecvfileTest, MoreThanOneGiBLandsByteExactAcrossWindows) {
    vanetest::TempDir dir;
    // 1 GiB plus 3 MiB plus 77 bytes, so the range is not a whole number of pages or of comparison
    // chunks. The offset is 12411.
    const unsigned long long length = kGiB + 3 * 1048576 + 77;
    const unsigned long long destOffset = 3 * 4096 + 123; // not page aligned
    const std::string source = dir.file("src");
    const std::string dest = dir.file("dst");
    int src = ::open(source.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(::ftruncate(src, static_cast<off_t>(length)), 0);
    const unsigned long long marks[] = {0,    4000,           kGiB - 5000,  kGiB - 1,
                                        kGiB, kGiB + 1048576, length - 4096};
    // A small linear congruential generator; the `| 1` below keeps every byte nonzero, so a mark
    // cannot be mistaken for a hole.
    unsigned seed = 7;
    for (unsigned long long at : marks) {
        char block[4096];
        for (char &c : block) {
            seed = seed * 1103515245U + 12345U;
            c = static_cast<char>((seed >> 16) | 1); // never zero
        }
        // The min cuts a block that would run past the end; with the last mark at length - 4096,
        // the whole block fits.
        size_t size = static_cast<size_t>(std::min<unsigned long long>(sizeof(block), length - at));
        ASSERT_EQ(::pwrite(src, block, size, static_cast<off_t>(at)), static_cast<ssize_t>(size));
    }

    vanetest::TcpPair pair;
    long long sent = -1;
    std::thread sender([&] {
        cat::Socket socket(pair.server);
        cat::BufferedIO out;
        out.load(socket);
        cat::File file(src);
        sent = out.sendfile(file, 0, length);
    });
    int dst = ::open(dest.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ::lseek(dst, static_cast<off_t>(destOffset), SEEK_SET);
    cat::Socket socket(pair.client);
    cat::BufferedIO in;
    in.load(socket);
    cat::File file(dst);
    // The destination's position was set to destOffset beforehand, matching the offset passed
    // here.
    long long received = in.recvfile(file, destOffset, length);
    sender.join();
    EXPECT_EQ(sent, static_cast<long long>(length));
    ASSERT_EQ(received, static_cast<long long>(length)) << "stream error " << in.error();
    // The file must end exactly at destOffset + length, with nothing beyond the range.
    EXPECT_EQ(::lseek(dst, 0, SEEK_END), static_cast<off_t>(destOffset + length));

    // Compare everything, chunk by chunk; the lead-in before the offset is zeros.
    std::vector<char> a(8 << 20), b(8 << 20);
    std::vector<char> zeros(destOffset, 0);
    ASSERT_EQ(::pread(dst, a.data(), destOffset, 0), static_cast<ssize_t>(destOffset));
    EXPECT_EQ(std::memcmp(a.data(), zeros.data(), destOffset), 0);
    for (unsigned long long at = 0; at < length; at += a.size()) {
        size_t size = static_cast<size_t>(std::min<unsigned long long>(a.size(), length - at));
        ASSERT_EQ(::pread(src, a.data(), size, static_cast<off_t>(at)), static_cast<ssize_t>(size));
        ASSERT_EQ(::pread(dst, b.data(), size, static_cast<off_t>(destOffset + at)),
                  static_cast<ssize_t>(size));
        ASSERT_EQ(std::memcmp(a.data(), b.data(), size), 0) << "mismatch in chunk at " << at;
    }
    ::close(src);
    ::close(dst);
}

} // namespace

// A clone of a large sparse file (a virtual disk's cache image) keeps its
// bytes and its holes: a byte-by-byte copy would fill the host's disk.
#include "macsim/copyfile.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

const off_t kGiB = 1024LL * 1024 * 1024;

void writeAt(int fd, off_t offset, const std::string &bytes) {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
              ::pwrite(fd, bytes.data(), bytes.size(), offset));
}

std::string readAt(const std::string &path, off_t offset, size_t length) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    std::string bytes(length, '\0');
    const ssize_t got = ::pread(fd, &bytes[0], length, offset);
    ::close(fd);
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return bytes;
}

TEST(CopyfileTest, ACloneOfASparseFileKeepsItsDataItsHolesAndItsMode) {
    vanetest::TempDir dir;
    const std::string from = dir.file("image");
    const std::string to = dir.file("clone");
    const int fd = ::open(from.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    writeAt(fd, 4096, "first extent");
    writeAt(fd, 3 * kGiB, "second extent");
    // The file ends in a hole.
    ASSERT_EQ(0, ::ftruncate(fd, 8 * kGiB));
    ::close(fd);
    // An older clone of another size is replaced.
    const int old = ::open(to.c_str(), O_WRONLY | O_CREAT, 0644);
    writeAt(old, 10 * kGiB, "stale");
    ::close(old);

    copyfile_state_t state = copyfile_state_alloc();
    ASSERT_EQ(0, copyfile(from.c_str(), to.c_str(), state,
                          COPYFILE_CLONE | COPYFILE_RECURSIVE | COPYFILE_DATA | COPYFILE_XATTR));
    copyfile_state_free(state);

    struct stat st {};
    ASSERT_EQ(0, ::stat(to.c_str(), &st));
    EXPECT_EQ(8 * kGiB, st.st_size);
    EXPECT_EQ(0600u, st.st_mode & 07777);
    // Allocated blocks (512 bytes each): a few MiB at most, not gigabytes.
    EXPECT_LT(st.st_blocks * 512, 64LL * 1024 * 1024);
    EXPECT_EQ("first extent", readAt(to, 4096, 12));
    EXPECT_EQ("second extent", readAt(to, 3 * kGiB, 13));
    EXPECT_EQ(std::string(16, '\0'), readAt(to, 2 * kGiB, 16));
    EXPECT_EQ(std::string(16, '\0'), readAt(to, 8 * kGiB - 16, 16));
}

} // namespace
